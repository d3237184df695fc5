/*
 * Tests get_upload_credentials against an uploader defaults file written into a fresh TestRoot. A
 * table of file texts pins which lines count and what reply each file gives. A missing file must
 * give the system's error text in both the reply and an Error log line. A successful read must log
 * the topic at Debug, while no logged message may hold the URL or the token.
 */
#include "tavrolune-websrv/src/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The cases pin the parsing rules through the replies alone. Keys count only from the start of a
// line, so indented and # lines are passed over. A later line overrides an earlier one, and a
// longer key such as JWT_EXPIRY still sets jwt. A value holding = leaves its key empty. Quotes are
// stripped while blanks inside them stay, and the first empty key is named in the order URL, JWT,
// TOPIC.
TEST(UploadCredentials, RepliesFromTheLastQualifyingLines) {
    struct Case {
        std::string name;
        std::string file;
        Reply expected;
    };
    const Case cases[] = {
        {"quoted values", "URL=\"https://u\"\nJWT=\"t.k.n\"\nTOPIC=\"/t\"\n",
         Reply::json(200, R"({"url":"https://u","jwt":"t.k.n","topic":"/t"})")},
        {"blanks around, inside quotes kept", "URL = https://u  \nJWT=\" a b \"\nTOPIC=x\n",
         Reply::json(200, R"({"url":"https://u","jwt":" a b ","topic":"x"})")},
        {"the second URL wins", "URL=one\nURL=two\nJWT=j\nTOPIC=t\n",
         Reply::json(200, R"({"url":"two","jwt":"j","topic":"t"})")},
        {"a longer key counts", "URL=u\nJWT=j\nJWT_EXPIRY=3600\nTOPIC=t",
         Reply::json(200, R"({"url":"u","jwt":"3600","topic":"t"})")},
        {"a value with = is passed over", "URL=u\nJWT=a=b\nTOPIC=t\n",
         Reply::bare(400, "Found empty string for JWT")},
        {"indented and commented lines ignored", " URL=u\n#URL=u\nJWT=j\nTOPIC=t\n",
         Reply::bare(400, "Found empty string for URL")},
        {"missing topic", "URL=u\nJWT=j\n", Reply::bare(400, "Found empty string for TOPIC")},
        {"URL named first", "TOPIC=t\n", Reply::bare(400, "Found empty string for URL")},
        {"empty after quotes", "URL=\"\"\nJWT=j\nTOPIC=t\n", Reply::bare(400, "Found empty string for URL")},
        {"not UTF-8", "URL=u\nJWT=\xff\nTOPIC=t\n", Reply::bare(400, "stream did not contain valid UTF-8")},
        {"carriage returns", "URL=u\r\nJWT=j\r\nTOPIC=t\r\n",
         Reply::json(200, R"({"url":"u","jwt":"j","topic":"t"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so no file carries over from the case before.
        TestRoot t;
        t.write_default("uploader", c.file);
        EXPECT_EQ(get_upload_credentials(t.root()), c.expected);
    }
}

TEST(UploadCredentials, MissingFileGivesTheSystemText) {
    TestRoot t;
    tavrolune::log::Capture capture;
    // The reply carries the operating system's message with its error number as is, and the same
    // text is logged at Error.
    EXPECT_EQ(get_upload_credentials(t.root()), Reply::bare(400, "No such file or directory (os error 2)"));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, "No such file or directory (os error 2)"));
}

TEST(UploadCredentials, TheTokenNeverReachesTheLog) {
    TestRoot t;
    // Both the host and the token hold "secret", so the check on every logged line below covers
    // the URL as well as the JWT.
    t.write_default("uploader", "URL=https://secret-host\nJWT=secret.token.value\nTOPIC=/rec\n");
    tavrolune::log::Capture capture;
    EXPECT_EQ(get_upload_credentials(t.root()).status, 200);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug, "Topic = /rec"));
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line.message, Not(HasSubstr("secret")));
    }
}

}  // namespace
}  // namespace tavrolune_websrv
