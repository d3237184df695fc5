/*
 * Checks how the web server reads, checks and saves the settings files of the system's units under
 * etc/default, all inside a test root rather than the real system. Reads go through
 * service_details_from_file on a ControlState over a TestRoot. Saves go through
 * save_service_config on a FakeSystem, whose recorded calls show whether systemctl was asked about
 * a unit or told to restart it. The lower steps are tested on their own: matching a line to a key,
 * rewriting lines, quoting one value so that a POSIX shell and the service manager's parser both
 * read it back unchanged, and replacing a file while keeping its mode, owner, links and open
 * readers. Each save case checks both the reply and the file left behind.
 */
#include "tavrolune-websrv/src/service_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ServiceDetails, FileSettingsAsStringsAndWordLists) {
    struct Case {
        std::string name;
        std::string file;
        std::string expected;
    };
    // Once quotes are removed, values are split at blanks into word lists, except that an empty
    // value, or one left as blanks only, stays a string. Keys sort by their bytes, so B comes
    // before a, and a key whose first byte is above ASCII comes last. A file that is not UTF-8
    // gives an empty object.
    const Case cases[] = {
        {"strings, lists, comments and lines without =",
         "MASK_TOPIC=\"/rt/a\"\nDETECT_TOPIC=/rt/b /rt/c\n# comment\nNO_EQUALS\n",
         R"({"DETECT_TOPIC":["/rt/b","/rt/c"],"MASK_TOPIC":"/rt/a"})"},
        {"quoted words become a list", "A=\"x  y\"\n", R"({"A":["x","y"]})"},
        {"only quotes", "A=\"\"\n", R"({"A":""})"},
        {"a quoted blank stays", "A=\" \"\n", R"({"A":" "})"},
        {"quotes anywhere removed", "A=a\"b\"c\n", R"({"A":"abc"})"},
        {"the last line wins", "A=1\nA=2\n", R"({"A":"2"})"},
        {"blanks around key and value", "  KEY  =  v  \r\n", R"({"KEY":"v"})"},
        {"an empty key is kept", "=v\n", R"({"":"v"})"},
        {"split at the first =", "A=b=c\n", R"({"A":"b=c"})"},
        {"keys in byte order", "b=1\nB=2\n\xc3\xa9=3\na=4\n",
         "{\"B\":\"2\",\"a\":\"4\",\"b\":\"1\",\"\xc3\xa9\":\"3\"}"},
        {"escaped in JSON", "A=x\\y\tz\n", R"({"A":["x\\y","z"]})"},
        {"not UTF-8 reads as empty", "A=\xff\n", "{}"},
        // Read as the service manager reads what the settings save writes.
        {"escapes inside quotes",
         R"(A = "\"a\" \\ \`b\` \$c")"
         "\n",
         R"({"A":["\"a\"","\\","`b`","$c"]})"},
        {"an escaped backslash before the closing quote",
         R"(A="x\\")"
         "\n",
         R"({"A":"x\\"})"},
        {"other escapes inside quotes stay",
         R"(A="x\ny")"
         "\n",
         R"({"A":"x\\ny"})"},
        {"backslashes outside quotes stay",
         R"(A=x\$y\"z")"
         "\n",
         R"({"A":"x\\$y\\z"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so no file from one case is seen by the next.
        TestRoot t;
        t.write_default("camera", c.file);
        // The reply is 200, and its JSON text is compared byte for byte, which also fixes the
        // order of the keys.
        EXPECT_EQ(service_details_from_file(ControlState(t.root()), "camera"), Reply::json(200, c.expected));
    }
}

TEST(ServiceDetails, NamesThatAreNotTheSystemsOwnAndMissingFilesGiveAnEmptyObject) {
    TestRoot t;
    // A file outside etc/default, reached from it by ../secret/x, to show that a name with a path
    // part reads nothing.
    fs::create_directories(t.dir() / "etc/secret");
    t.write_default("../secret/x", "B=2\n");
    // Files of /etc/default that belong to other programs stay unread, whatever their mode.
    for (const std::string other : {"useradd", "ssh", "imu", "camera.service"})
        t.write_default(other, "A=1\n");
    ::chmod((t.dir() / "etc/default/ssh").c_str(), 0600);
    const ControlState state(t.root());
    // Empty names, dot names, paths and the files of other programs all give 200 with {}, the same
    // as a missing file.
    for (const std::string name :
         {"model", "", ".", "..", "../secret/x", "a/b", "useradd", "ssh", "imu", "camera.service"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(service_details_from_file(state, name), Reply::json(200, "{}"));
    }
    // A unit the options add has its settings read like the system's own.
    EXPECT_EQ(service_details_from_file(ControlState(t.root(), {"imu"}), "imu"),
              Reply::json(200, R"({"A":"1"})"));
}

TEST(ServiceDetails, ProcessVariantReportsTheOptions) {
    args::Args settings;
    // With default options, the settings come in a fixed order rather than sorted as in the file
    // variant, and the flags are JSON booleans.
    EXPECT_EQ(
        service_details_from_args(settings),
        Reply::json(200,
                    R"({"MASK_TOPIC":"/rt/model/mask_compressed","DETECT_TOPIC":"/rt/model/boxes2d",)"
                    R"("H264_TOPIC":"/rt/camera/h264","DRAW_BOX":true,"DRAW_BOX_TEXT":true,"MIRROR":true})"));
    settings.draw_labels = false;
    // A quote in a value appears escaped in the JSON.
    settings.mask = "/m\"";
    EXPECT_EQ(service_details_from_args(settings).body,
              R"({"MASK_TOPIC":"/m\"","DETECT_TOPIC":"/rt/model/boxes2d",)"
              R"("H264_TOPIC":"/rt/camera/h264","DRAW_BOX":true,"DRAW_BOX_TEXT":false,"MIRROR":true})");
}

TEST(LineSetsKey, LiteralKeyUnderUnicodeCaseFolding) {
    struct Case {
        std::string line;
        std::string key;
        bool sets;
    };
    // Keys match under simple Unicode case folding, with blanks (Unicode ones included) allowed
    // around the key, and only as whole keys. A longer name, a commented line or a line without =
    // does not match, and a dot or star in the key is a plain character.
    const Case cases[] = {
        {"STORAGE=/old", "storage", true},
        {"  STORAGE =  /old # c", "Storage", true},
        {"\t\xc2\xa0STORAGE\xe3\x80\x80=x", "STORAGE", true},  // Unicode blanks around the key
        {"STORAGE_DIR=/x", "storage", false},
        {"XSTORAGE=/x", "storage", false},
        {"# STORAGE=/x", "storage", false},
        {"STORAGE /x", "storage", false},
        {"A.B=1", "a.b", true},
        {"AxB=1", "a.b", false},  // the key is literal, not a pattern
        {"A*=1", "a*", true},
        {"AAA=1", "a*", false},
        {"\xc3\x84RGER=1", "\xc3\xa4rger", true},  // Ä and ä
        {"\xce\xa3IGMA=1", "\xcf\x82igma", true},  // final sigma folds with capital sigma
        {"K=1", "\xe2\x84\xaa", true},             // Kelvin sign folds to k
        {"STRASSE=1",
         "stra\xc3\x9f"
         "e",
         false},               // ß is not ss under simple folding
        {" a=1", " a", true},  // a key that begins with a blank
        {"=1", "", true},
        {"A==1", "a=", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " / " + c.key);
        EXPECT_EQ(line_sets_key(c.line, c.key), c.sets);
    }
}

TEST(RewriteSettings, ReplacesEveryMatchingLineAndNothingElse) {
    struct Case {
        std::string name;
        std::string text;
        // The members of a save request. fileName is matched against lines like any other key, as
        // the FILENAME case shows.
        json members;
        std::string expected;
    };
    // A line that sets a member's key becomes KEY = "value", with the key upper-cased; other lines
    // stay as they were. CR LF line ends become LF, and the text gets a final LF unless it is
    // empty.
    const Case cases[] = {
        {"the recorder's storage",
         "# recorder\n  STORAGE=/old # keep?\nCOMPRESSION=zstd\n",
         {{"fileName", "recorder"}, {"storage", "/data/rec"}},
         "# recorder\nSTORAGE = \"/data/rec\"\nCOMPRESSION=zstd\n"},
        {"a member without a line is not added", "A=1\r\nB=2", {{"fileName", "x"}, {"C", "3"}}, "A=1\nB=2\n"},
        {"values that are not strings become empty",
         "A=1\nB=2\nC=3\n",
         {{"a", true}, {"b", 5}, {"c", nullptr}},
         "A = \"\"\nB = \"\"\nC = \"\"\n"},
        {"a setting twice is replaced twice", "A=1\nA=2\n", {{"a", "x"}}, "A = \"x\"\nA = \"x\"\n"},
        {"first member in byte order wins", "A=1\n", {{"a", "lower"}, {"A", "upper"}}, "A = \"upper\"\n"},
        {"fileName counts as a member", "FILENAME=old\n", {{"fileName", "svc"}}, "FILENAME = \"svc\"\n"},
        {"upper case by Unicode",
         "stra\xc3\x9f"
         "e=1\n",
         {{"stra\xc3\x9f"
           "e",
           "v"}},
         "STRASSE = \"v\"\n"},
        {"empty text", "", {{"a", "x"}}, ""},
    };
    // When two members fold to one key, the one first in byte order wins: A comes before a, so A=1
    // becomes A = "upper". Values that are not strings are written as empty, and upper-casing
    // follows Unicode, so a key may grow, as STRASSE shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite_settings(c.text, c.members), c.expected);
    }
}

// The service manager reads a double-quoted value with the escapes of a POSIX shell; the shell
// is the reader at hand that applies them, and it would also run anything that escaped them. The
// shell takes no blanks around "=", which the service manager skips, so the line loses them.
std::string read_back_by_shell(const fs::path& file, const std::string& key) {
    // env -i empties the environment, so only what the file sets is seen. The file is passed as $0
    // and sourced, and printf %s prints the value with no newline added.
    const std::string command = "env -i /bin/sh -c '. \"$0\"; printf %s \"$" + key + "\"' " + file.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    // fread returns 0 at the end of the output, which ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(SettingLine, HostileValuesReadBackExactly) {
    tavrolune_testing::TempDir dir;
    // The values include command substitution in both forms, which would create the file ran if
    // the shell ever ran a value, and also the empty text.
    const std::string values[] = {
        "plain",
        "a\"b",
        "back\\slash\\",
        "$HOME and ${HOME}",
        "$(touch " + (dir.path() / "ran").string() + ")",
        "`touch " + (dir.path() / "ran").string() + "`",
        "\\$ \\\" \\` \\\\",
        "  spaced  out  ",
        "'single'",
        "tab\there \xc3\xa9",
        "",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(is_writable_setting_value(value));
        std::string line = setting_line("key", value);
        // setting_line upper-cases the key and puts blanks around the = sign.
        ASSERT_EQ(line.substr(0, 6), "KEY = ");
        // Replaces the 3 characters " = " at offset 3 with "=". For example, KEY = "plain" becomes
        // KEY="plain", which the shell reads as an assignment.
        line.replace(3, 3, "=");
        // The OTHER line is read back too, to show the written line does not disturb its
        // neighbour.
        const fs::path file = dir.write("settings", "OTHER=1\n" + line);
        EXPECT_EQ(read_back_by_shell(file, "KEY"), value);
        EXPECT_EQ(read_back_by_shell(file, "OTHER"), "1");
    }
    // None of the values was run as a command.
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    // Values that hold LF, CR or NUL are refused; the 3-byte string keeps its NUL in place.
    for (const std::string& value : {std::string("a\nEVIL=1"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_FALSE(is_writable_setting_value(value));
}

// What the settings pages write is what the units then get, read as the service manager reads it.
TEST(SettingLine, TheServiceManagerReadsBackEveryValue) {
    // Quotes, backslashes, dollars, backticks, blanks, #, ; and = inside values, all of which the
    // service manager's parser must give back unchanged.
    const std::string values[] = {"plain",  "two words",         "\"quoted\"", "back\\slash", "$HOME",
                                  "`date`", "'single'",          " padded ",   "#hash",       ";semi",
                                  "a=b",    "\u00fcn\u00efcode", "",           "\\n",         "tail\\",
                                  "\\\"",   "$(x) ${y}"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string line = setting_line("key", value);
        // OTHER=1 is appended right after the line, so setting_line must end its line with a
        // newline for OTHER to be read as a setting of its own.
        EXPECT_EQ(tavrolune::service_manager::parse_environment("# before\n" + line + "OTHER=1\n"),
                  (tavrolune::service_manager::Environment{{"KEY", value}, {"OTHER", "1"}}))
            << line;
    }
}

TEST(ReplaceFile, KeepsModeOwnerAndLinks) {
    tavrolune_testing::TempDir dir;
    const fs::path file = dir.write("svc", "old\n");
    // The mode is set before the root check, and it is checked again after the replace.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Without root, the owner cannot be changed, so the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
    fs::create_symlink(file, dir.path() / "link");

    // The path given is the link. The replace must write through it to the target and leave the
    // link a link.
    ASSERT_TRUE(replace_file((dir.path() / "link").string(), "new\n"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(tavrolune_testing::read_file(file), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A replace does not create a missing file; it fails instead.
    EXPECT_FALSE(replace_file((dir.path() / "missing").string(), "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ReplaceFile, AReaderSeesTheOldOrTheNewTextNeverAMix) {
    tavrolune_testing::TempDir dir;
    // 100000 bytes each, so a read that met a half-written file would find both letters.
    const std::string old_text(100000, 'o');
    const std::string new_text(100000, 'n');
    const fs::path file = dir.write("svc", old_text);
    // An open reader keeps the old file whole: the new text arrives as another file.
    FILE* reader = std::fopen(file.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(replace_file(file.string(), new_text));
    std::string seen(old_text.size(), '\0');
    // The reader opened before the replace still gets all 100000 old bytes.
    EXPECT_EQ(std::fread(seen.data(), 1, seen.size(), reader), old_text.size());
    std::fclose(reader);
    EXPECT_EQ(seen, old_text);
    // A new open sees only the new text.
    EXPECT_EQ(tavrolune_testing::read_file(file), new_text);
}

TEST(SaveServiceConfig, RewritesTheFileAndRestartsARunningService) {
    using Calls = std::vector<std::vector<std::string>>;
    const tavrolune_testing::TempDir storage;
    // The web server cannot start without its certificate and key; the other programs leave them.
    const std::string old_text =
        "# recorder\n  STORAGE=/old # c\nCOMPRESSION=zstd\nTLS_CERT=/c\nTLS_KEY=/k\n";
    // The save drops the blanks before STORAGE and its trailing comment, and writes the whole line
    // anew with the quoted value; the other lines stay as they were.
    const std::string new_text = "# recorder\nSTORAGE = \"" + storage.path().string() +
                                 "\"\nCOMPRESSION=zstd\nTLS_CERT=/c\nTLS_KEY=/k\n";
    const std::string saved = "Configuration saved successfully and service status checked.";
    struct Case {
        std::string name;
        std::string service;
        std::vector<std::string> programs;
        std::string active_answer;
        Reply expected;
        Calls calls;
    };
    // In every case that has systemctl, the first call asks whether the unit is active.
    const Calls query = {{"systemctl", "is-active", "--", "recorder"}};
    // Only an active unit other than webui and replay is restarted. Without systemctl, the reply
    // is 500 and no call is made, yet the file has already been written.
    const Case cases[] = {
        {"inactive", "recorder", {"systemctl"}, "inactive\n", Reply::bare(200, saved), query},
        {"active",
         "recorder",
         {"systemctl"},
         "active\n",
         Reply::bare(200, saved),
         {query[0], {"systemctl", "restart", "--", "recorder"}}},
        {"the web server's own unit",
         "webui",
         {"systemctl"},
         "active\n",
         Reply::bare(200, saved),
         {{"systemctl", "is-active", "--", "webui"}}},
        // A replay plays to its end with the settings it started with.
        {"a running replay",
         "replay",
         {"systemctl"},
         "active\n",
         Reply::bare(200,
                     "Configuration saved. The running replay keeps the settings it started with; the next "
                     "replay takes these."),
         {{"systemctl", "is-active", "--", "replay"}}},
        {"a replay that does not run",
         "replay",
         {"systemctl"},
         "inactive\n",
         Reply::bare(200, saved),
         {{"systemctl", "is-active", "--", "replay"}}},
        {"no systemctl", "recorder", {"sudo"}, "", Reply::bare(500, "Error handling service status"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system(c.programs);
        system.root().write_default(c.service, old_text);
        // The fake systemctl answers the unit's query with active_answer and exit code 0.
        system.fakes().reply("systemctl", c.service, c.active_answer, "", 0);
        // Captures the log, so the debug line that names the file path can be checked.
        tavrolune::log::Capture capture;
        EXPECT_EQ(save_service_config(system.state(),
                                      {{"fileName", c.service}, {"storage", storage.path().string()}}),
                  c.expected);
        EXPECT_EQ(system.root().read_default(c.service), new_text);  // written even when the check fails
        // The recorded calls are compared in order, so an unexpected restart or an extra query
        // fails the test.
        EXPECT_EQ(system.calls(), c.calls);
        EXPECT_TRUE(
            capture.contains(tavrolune::log::Level::Debug,
                             "Configuration file path: " + system.state().root.default_file(c.service)));
    }
}

TEST(SaveServiceConfig, RefusalsLeaveEverythingAlone) {
    struct Case {
        std::string name;
        json body;
        Reply expected;
    };
    // The fileName must be the plain name of a system unit whose file exists. A value must be text
    // with no line end or NUL. A storage folder or document root must be an existing absolute
    // directory outside the system's folders, with /tmp/../ judged as /. Keys are matched under
    // case folding, and STORAGE_DIR is checked as storage too.
    const Case cases[] = {
        {"not an object", json::array({"recorder"}), Reply::bare(400, "Missing fileName")},
        {"no fileName", {{"storage", "/x"}}, Reply::bare(400, "Missing fileName")},
        {"fileName not a string", {{"fileName", 5}}, Reply::bare(400, "Invalid fileName")},
        {"a path", {{"fileName", "../recorder"}}, Reply::bare(400, "Invalid fileName")},
        {"dot dot", {{"fileName", ".."}}, Reply::bare(400, "Invalid fileName")},
        {"an option", {{"fileName", "-h"}}, Reply::bare(400, "Invalid fileName")},
        {"a blank", {{"fileName", "rec order"}}, Reply::bare(400, "Invalid fileName")},
        {"a line break in a value",
         {{"fileName", "recorder"}, {"storage", "/x\nEVIL=1"}},
         Reply::bare(400, "Invalid setting STORAGE: the value holds a line end or NUL")},
        {"a carriage return",
         {{"fileName", "recorder"}, {"storage", "/x\rEVIL=1"}},
         Reply::bare(400, "Invalid setting STORAGE: the value holds a line end or NUL")},
        {"a NUL",
         {{"fileName", "recorder"}, {"other", std::string("/x\0y", 4)}},
         Reply::bare(400, "Invalid setting OTHER: the value holds a line end or NUL")},
        {"a file of the system that does not exist",
         {{"fileName", "camera"}},
         Reply::bare(500, "Error reading configuration file")},
        // Only the system's own services: any other file of /etc/default stays unread and unwritten.
        {"another program's file",
         {{"fileName", "useradd"}, {"SHELL", "/bin/sh"}},
         Reply::bare(400, "Invalid fileName")},
        {"a unit with its suffix", {{"fileName", "recorder.service"}}, Reply::bare(400, "Invalid fileName")},
        {"a file that does not exist", {{"fileName", "missing"}}, Reply::bare(400, "Invalid fileName")},
        // A storage folder must be an existing directory outside the operating system's own.
        {"the root as storage",
         {{"fileName", "recorder"}, {"storage", "/"}},
         Reply::bare(400, "Invalid setting STORAGE: / is a folder of the operating system (/)")},
        {"the root spelled otherwise",
         {{"fileName", "recorder"}, {"STORAGE", "/tmp/../"}},
         Reply::bare(400, "Invalid setting STORAGE: /tmp/../ is a folder of the operating system (/)")},
        {"a system folder",
         {{"fileName", "recorder"}, {"Storage", "/etc"}},
         Reply::bare(400, "Invalid setting STORAGE: /etc is a folder of the operating system (/etc)")},
        {"below a system folder",
         {{"fileName", "recorder"}, {"storage", "/usr/lib/x86_64-linux-gnu"}},
         Reply::bare(400,
                     "Invalid setting STORAGE: /usr/lib/x86_64-linux-gnu is a folder of the operating system "
                     "(/usr/lib/x86_64-linux-gnu)")},
        {"the folder of the users",
         {{"fileName", "recorder"}, {"storage", "/home"}},
         Reply::bare(400, "Invalid setting STORAGE: /home is a folder of the operating system (/home)")},
        {"a key the server reads as storage",
         {{"fileName", "recorder"}, {"storage_dir", "/var"}},
         Reply::bare(400, "Invalid setting STORAGE_DIR: /var is a folder of the operating system (/var)")},
        {"a key spelled with another letter",
         {{"fileName", "recorder"}, {"\u017ftorage", "/"}},
         Reply::bare(400, "Invalid setting STORAGE: / is a folder of the operating system (/)")},
        {"a relative path",
         {{"fileName", "recorder"}, {"storage", "tmp"}},
         Reply::bare(400, "Invalid setting STORAGE: tmp is not an absolute path")},
        {"a path that does not exist",
         {{"fileName", "recorder"}, {"storage", "/tmp/no/such/dir"}},
         Reply::bare(400, "Invalid setting STORAGE: stat /tmp/no/such/dir: No such file or directory")},
        {"a regular file",
         {{"fileName", "recorder"}, {"storage", "/etc/passwd"}},
         Reply::bare(400, "Invalid setting STORAGE: /etc/passwd is not a directory")},
        {"not a text",
         {{"fileName", "recorder"}, {"storage", 5}},
         Reply::bare(400, "Invalid setting STORAGE: the value is not a text")},
        {"the document root at the root",
         {{"fileName", "webui"}, {"docroot", "/"}},
         Reply::bare(400, "Invalid setting DOCROOT: / is a folder of the operating system (/)")},
        {"the document root in /etc",
         {{"fileName", "webui"}, {"DOCROOT", "/etc/ssl"}},
         Reply::bare(400,
                     "Invalid setting DOCROOT: /etc/ssl is a folder of the operating system (/etc/ssl)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with three files. After the refusal, all three must still hold their
        // text, no file may appear for missing or next to etc, and no program may have been
        // called.
        FakeSystem system;
        system.root().write_default("recorder", "STORAGE=/old\n");
        system.root().write_default("webui", "DOCROOT=/old\n");
        system.root().write_default("useradd", "SHELL=/bin/bash\n");
        EXPECT_EQ(save_service_config(system.state(), c.body), c.expected);
        EXPECT_EQ(system.root().read_default("recorder"), "STORAGE=/old\n");
        EXPECT_EQ(system.root().read_default("webui"), "DOCROOT=/old\n");
        EXPECT_EQ(system.root().read_default("useradd"), "SHELL=/bin/bash\n");
        EXPECT_FALSE(fs::exists(system.root().dir() / "etc/default/missing"));
        // etc/recorder is where ../recorder would land, so its absence shows the path was not
        // followed.
        EXPECT_FALSE(fs::exists(system.root().dir() / "etc/recorder"));
        EXPECT_TRUE(system.calls().empty());
    }
}

// The settings file of a unit as the install writes it.
std::string installed_settings(const std::string& unit) {
    std::string text = tavrolune_testing::read_file(fs::path(TAVROLUNE_DEFAULTS_DIR) / (unit + ".in"));
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"@TAVROLUNE_MODEL@", "/m.tflite"},
                                      {"@TAVROLUNE_DOCROOT@", "/usr/share/webui"}}) {
        // Searching from the start each time replaces every occurrence; the loop ends because
        // neither value contains a placeholder.
        for (std::size_t at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, word.size(), value);
    }
    return text;
}

// A running service takes a new value only when its program would start with it; otherwise the
// reply names the key and the program's reason, and neither the file nor the service is touched.
TEST(SaveServiceConfig, TheServicesProgramDecidesWhatIsWritten) {
    struct Case {
        std::string name;
        std::string service;
        json members;
        int status;
        std::vector<std::string> reply_words;  // the reply begins with the first
        // When set, this text, not the installed settings, is the file the case starts from.
        std::string file = {};                 // empty: the installed settings
    };
    // Each value is judged as the unit's program would judge its option, so the reply quotes the
    // program's own message. The whole file after the change is judged too, which is why lines the
    // request leaves alone can refuse a save, and why a request that repairs a bad line is
    // accepted.
    const Case cases[] = {
        {"a size without its space",
         "camera",
         {{"CAMERA_SIZE", "1280x720"}},
         400,
         {"Invalid setting CAMERA_SIZE: invalid value \"1280x720\" for --camera-size", "CAMERA_SIZE"}},
        {"a size", "camera", {{"CAMERA_SIZE", "1280 720"}}, 200, {"Configuration saved"}},
        {"one side of a size",
         "camera",
         {{"CAMERA_SIZE", "1280"}},
         400,
         {"Invalid setting CAMERA_SIZE: --camera-size needs 2 values"}},
        {"a mirroring it does not have",
         "camera",
         {{"mirror", "sideways"}},
         400,
         {"Invalid setting MIRROR: invalid value \"sideways\"",
          "possible values: none, horizontal, vertical, both"}},
        {"a flag spelled otherwise",
         "camera",
         {{"JPEG", "yes"}},
         400,
         {"Invalid setting JPEG: ", "true, false"}},
        {"a threshold in words",
         "model",
         {{"THRESHOLD", "high"}},
         400,
         {"Invalid setting THRESHOLD: invalid value \"high\" for --threshold"}},
        {"a threshold", "model", {{"THRESHOLD", "0.6"}, {"IOU", "0.5"}}, 200, {"Configuration saved"}},
        {"a count past its type",
         "model",
         {{"MASK_COMPRESSION_LEVEL", "2147483648"}},
         400,
         {"Invalid setting MASK_COMPRESSION_LEVEL: ", "number too large"}},
        {"a speed in words",
         "replay",
         {{"REPLAY_SPEED", "fast"}},
         400,
         {"Invalid setting REPLAY_SPEED: invalid value \"fast\" for --replay-speed"}},
        {"a level the replay does not have",
         "replay",
         {{"LOG_LEVEL", "verbose"}},
         400,
         {"Invalid setting LOG_LEVEL: invalid value \"verbose\" for --log-level"}},
        {"a compression the recorder does not have",
         "recorder",
         {{"COMPRESSION", "gzip"}},
         400,
         {"Invalid setting COMPRESSION: ", "possible values: none, lz4, zstd"}},
        {"a compression", "recorder", {{"COMPRESSION", "zstd"}}, 200, {"Configuration saved"}},
        {"a log directive the logger would skip",
         "recorder",
         {{"LOG_LEVEL", "debug,bogus=level"}},
         400,
         {"Invalid setting LOG_LEVEL: the log filter LOG_LEVEL cannot read the directive \"bogus=level\""}},
        {"log directives",
         "recorder",
         {{"LOG_LEVEL", "debug,tavrolune_recorder=trace"}},
         200,
         {"Configuration saved"}},
        {"a log style",
         "webui",
         {{"LOG_STYLE", "colour"}},
         400,
         {"Invalid setting LOG_STYLE: invalid value \"colour\" for LOG_STYLE: possible values: auto, always, "
          "never"}},
        {"a bus mode", "model", {{"MODE", "hub"}}, 400, {"Invalid setting MODE: ", "router, peer, client"}},
        {"the web server without its certificate", "webui", {{"TLS_CERT", ""}}, 200, {"Configuration saved"}},
        // Lines the save leaves as they were are the program's too.
        {"options that exclude each other",
         "webui",
         {{"TLS_CERT", "/other.pem"}},
         400,
         {"Invalid settings of webui: --mask <MASK> cannot be used together with --system"},
         "SYSTEM=\"true\"\nMASK=\"/rt/other\"\nTLS_CERT=\"/c.pem\"\nTLS_KEY=\"/k.pem\"\n"},
        {"a file its program already refuses",
         "camera",
         {{"CAMERA", "/dev/video0"}},
         400,
         {"Invalid settings of camera: invalid value \"sideways\" for --mirror"},
         "CAMERA=\"/dev/video3\"\nMIRROR=sideways\n"},
        {"mending the file",
         "camera",
         {{"MIRROR", "none"}},
         200,
         {"Configuration saved"},
         "CAMERA=\"/dev/video3\"\nMIRROR=sideways\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system({"systemctl"});
        const std::string old_text = c.file.empty() ? installed_settings(c.service) : c.file;
        system.root().write_default(c.service, old_text);
        // Every unit reports active, so each accepted save is followed by a restart unless the
        // unit is webui.
        system.fakes().reply("systemctl", c.service, "active\n", "", 0);
        json body = c.members;
        // fileName is added after the members, so it overrides any fileName they hold.
        body["fileName"] = c.service;
        const Reply reply = save_service_config(system.state(), body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        ASSERT_FALSE(c.reply_words.empty());
        EXPECT_THAT(reply.body, ::testing::StartsWith(c.reply_words.front()));
        for (const std::string& word : c.reply_words) EXPECT_THAT(reply.body, ::testing::HasSubstr(word));
        // A refused save leaves the file as it was and calls no program, not even the status
        // query.
        if (c.status != 200) {
            EXPECT_EQ(system.root().read_default(c.service), old_text);
            EXPECT_TRUE(system.calls().empty());
            continue;
        }
        // An accepted save writes exactly what rewrite_settings makes of the old text and the
        // request.
        EXPECT_EQ(system.root().read_default(c.service), rewrite_settings(old_text, body));
        const std::vector<std::string> restart = {"systemctl", "restart", "--", c.service};
        const auto calls = system.calls();
        // Counts restarts among the recorded calls: 0 for webui, and exactly 1 for any other
        // accepted unit.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), restart), c.service == "webui" ? 0 : 1);
    }
}

TEST(SaveServiceConfig, AFileThatCannotBeReplacedStaysAsItWas) {
    FakeSystem system({"systemctl"});
    const fs::path file = system.root().write_default("recorder", "STORAGE=/old\n");
    // The file itself is writable by anyone, so only the directories' mode 0755 stands in another
    // user's way.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    for (const fs::path& dir :
         {system.root().dir(), system.root().dir() / "etc", system.root().dir() / "etc/default"})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // The directory takes no new file from another user, so the save cannot put its file there:
    // tried by a child that gives up its rights, since root may write anywhere.
    const auto saved = as_another_user([&] {
        return save_service_config(system.state(), {{"fileName", "recorder"}, {"storage", "/tmp"}}) ==
               Reply::bare(500, "Error saving configuration");
    });
    if (!saved) GTEST_SKIP() << "cannot change to another user here";
    EXPECT_TRUE(*saved);
    // The file, which the other user could have written in place, still holds its old text.
    EXPECT_EQ(system.root().read_default("recorder"), "STORAGE=/old\n");
    EXPECT_TRUE(system.calls().empty());
}

}  // namespace
}  // namespace tavrolune_websrv
