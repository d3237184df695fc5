/*
 * Tests the error-handling layer: Result values, the TAVROLUNE_TRY macro, context chains, the
 * mapping from errno to ErrorKind, the plain and detailed text forms of an Error, errors that
 * carry a typed value, last_os_error and the assertion macro. The helpers parse_positive and
 * doubled give a small success-or-failure path that the Result tests share. Most tests are tables
 * of cases, and SCOPED_TRACE names the row that failed.
 */
#include "tavrolune-core/src/result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavrolune {
namespace {

using ::testing::HasSubstr;

// Returns its argument when it is above zero. Otherwise it returns an InvalidArgument error that
// names the value, so zero fails as well.
Result<int> parse_positive(int v) {
    // The Error converts implicitly into Result<int>, and the plain int on the next line does the
    // same.
    if (v <= 0) return Error{ErrorKind::InvalidArgument, "value " + std::to_string(v) + " is not positive"};
    return v;
}

Result<int> doubled(int v) {
    // On success TAVROLUNE_TRY binds x and the code goes on. On failure it returns the error from
    // doubled unchanged, so the doubling is skipped: doubled(4) gives 8, and doubled(-1) gives
    // "value -1 is not positive".
    TAVROLUNE_TRY(const int x, parse_positive(v));
    return 2 * x;
}

TEST(Result, TryPassesValuesAndReturnsErrors) {
    ASSERT_TRUE(doubled(4));
    EXPECT_EQ(*doubled(4), 8);
    auto bad = doubled(-1);
    // A Result tests false when it holds an error.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(bad.error().message, "value -1 is not positive");
}

TEST(Error, ToStringChainsContextAndOsText) {
    // ENOENT passed with the message sets the kind to NotFound through the errno mapping.
    Error inner = os_error("open /m.tflite", ENOENT);
    EXPECT_EQ(inner.kind, ErrorKind::NotFound);
    // context is called on an rvalue, so inner is not used after this line. The outer error keeps
    // the inner error's kind, and to_string joins context, message and system text with ": ".
    Error outer = std::move(inner).context("load model");
    EXPECT_EQ(outer.kind, ErrorKind::NotFound);
    EXPECT_EQ(outer.to_string(), "load model: open /m.tflite: No such file or directory");
}

TEST(Error, ErrnoKinds) {
    struct Case {
        int err;
        ErrorKind kind;
    };
    // ESRCH maps to NotFound just as ENOENT does, and ECONNABORTED falls under the general Io kind
    // together with EIO.
    const Case cases[] = {{ENOENT, ErrorKind::NotFound},         {ESRCH, ErrorKind::NotFound},
                          {EACCES, ErrorKind::PermissionDenied}, {EPERM, ErrorKind::PermissionDenied},
                          {EINVAL, ErrorKind::InvalidArgument},  {ETIMEDOUT, ErrorKind::Timeout},
                          {ECONNABORTED, ErrorKind::Io},         {EIO, ErrorKind::Io}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(kind_of_errno(c.err), c.kind);
    }
}

TEST(Error, DetailedFormIsTheTypedValuesOrTheInputOutputRecord) {
    struct Case {
        const char* name;
        Error error;
        const char* detailed;
    };
    // Each detailed form is a record. An errno error gives an Os record whose kind name is
    // Uncategorized for ESRCH, even though kind_of_errno calls ESRCH NotFound. Worded errors give
    // a Custom record in which InvalidArgument shows as InvalidInput, Protocol as InvalidData and
    // Internal as Other, and the context joins the message. A message_error shows only its
    // escaped, quoted message.
    const Case cases[] = {
        // The record form of an errno shows the system's text; the message stays in to_string().
        {"errno", os_error("pidfd_open pid 7", ESRCH),
         "Os { code: 3, kind: Uncategorized, message: \"No such process\" }"},
        {"words", Error{ErrorKind::InvalidArgument, "g2d_blit failed"},
         "Custom { kind: InvalidInput, error: \"g2d_blit failed\" }"},
        {"words with context", Error{ErrorKind::Protocol, "short"}.context("read labels.txt"),
         "Custom { kind: InvalidData, error: \"read labels.txt: short\" }"},
        {"an internal failure", Error{ErrorKind::Internal, "index 3 of 3"},
         "Custom { kind: Other, error: \"index 3 of 3\" }"},
        {"a message alone", message_error(ErrorKind::Protocol, "a \"b\"\nc"), "\"a \\\"b\\\"\\nc\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.detailed(), c.detailed);
    }
    // The plain form keeps the message that the Os record leaves out.
    EXPECT_EQ(os_error("pidfd_open pid 7", ESRCH).to_string(), "pidfd_open pid 7: No such process");
    // The overload that takes a bare errno adds the number in parentheses after the system text.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Error, SystemTextsComeFromTheErrnoBehindTheErrorOrItsOwnText) {
    struct Case {
        const char* name;
        Error error;
        int os_error;
        const char* errno_form;
        const char* os_form;
    };
    // os_error_of finds the errno even under context, because it looks into the source. errno_text
    // gives the bare system text, and os_error_text adds the number. When the errno is 0, both
    // give the error's full to_string rather than a text for errno 0.
    const Case cases[] = {
        {"errno", os_error("open /m.mcap", ENOENT), ENOENT, "No such file or directory",
         "No such file or directory (os error 2)"},
        // Context added on the way up leaves the errno in the source.
        {"errno below context", os_error("mmap", ENOMEM).context("map /m.mcap"), ENOMEM,
         "Cannot allocate memory", "Cannot allocate memory (os error 12)"},
        // A failure the OS did not report reads as itself, not as "Success (os error 0)".
        {"no errno", Error{ErrorKind::InvalidArgument, "map fd 3: size 0"}, 0, "map fd 3: size 0",
         "map fd 3: size 0"},
        {"no errno with context", Error{ErrorKind::Protocol, "short"}.context("read labels.txt"), 0,
         "read labels.txt: short", "read labels.txt: short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os_error_of(c.error), c.os_error);
        EXPECT_EQ(errno_text(c.error), c.errno_form);
        EXPECT_EQ(os_error_text(c.error), c.os_form);
    }
}

// Values whose text forms some interface fixes.
struct Fixed {
    int code = 0;
    // An error that carries a Fixed takes its to_string and detailed from these two members, so
    // code 7 reads "fixed 7".
    std::string to_string() const { return "fixed " + std::to_string(code); }
    std::string detailed() const { return "Fixed { code: " + std::to_string(code) + " }"; }
};
// Serves only as a second type, so that get<OtherFixed> on an error that carries a Fixed can be
// shown to return null.
struct OtherFixed {
    std::string to_string() const { return "other"; }
    std::string detailed() const { return "OtherFixed"; }
};

TEST(Error, CarriesATypedValueThroughCopiesAndKeepsItUnderContext) {
    // carrying stores the Fixed value under the given kind. The text forms then come from Fixed
    // itself, not from a message.
    const Error error = carrying(ErrorKind::Vendor, Fixed{7});
    EXPECT_EQ(error.kind, ErrorKind::Vendor);
    EXPECT_EQ(error.to_string(), "fixed 7");
    EXPECT_EQ(error.detailed(), "Fixed { code: 7 }");
    const Error copy = error;  // NOLINT(performance-unnecessary-copy-initialization): copies share the value
    // get<T> returns a pointer to the carried value only when its type is exactly T. It returns
    // null for any other type and for an error made from words.
    ASSERT_NE(copy.get<Fixed>(), nullptr);
    EXPECT_EQ(copy.get<Fixed>()->code, 7);
    EXPECT_EQ(copy.get<OtherFixed>(), nullptr);
    EXPECT_EQ(Error(ErrorKind::Io, "plain").get<Fixed>(), nullptr);

    // Error(error) makes a non-const copy that context can consume. The copy becomes outer.source,
    // and outer itself holds only words, so get<Fixed> finds the value only through source.
    Error outer = Error(error).context("load plug-in");
    EXPECT_EQ(outer.to_string(), "load plug-in: fixed 7");
    EXPECT_EQ(outer.get<Fixed>(), nullptr);  // the outer error is told in words
    ASSERT_NE(outer.source, nullptr);
    EXPECT_NE(outer.source->get<Fixed>(), nullptr);
}

// A value whose text form itself sets errno, as a call made while the words are put together might.
struct Disturbing {
    // Writes EINVAL to errno while it builds its text, so a caller that read errno after building
    // the message would see EINVAL instead of the real failure.
    std::string to_string() const {
        errno = EINVAL;
        return "tcp/127.0.0.1:7447";
    }
};

TEST(Error, LastOsErrorReadsErrnoBeforeItsWordsAreMade) {
    // The space in the path shows that a path is joined into the message as it stands, without
    // quotes.
    const std::filesystem::path path = "/data/a b.mcap";
    const std::string text = "recorder";
    struct Case {
        const char* name;
        int err;
        std::function<Error()> make;
        std::string message;
    };
    // last_os_error joins all its arguments (strings, paths, string views, integers and values
    // with to_string) into the message. It takes os_error and kind from errno as it was on entry,
    // so the Disturbing row still records EADDRINUSE.
    const Case cases[] = {
        {"a text alone", ENOENT, [] { return last_os_error("memfd_create"); }, "memfd_create"},
        {"a path", ENOENT, [&] { return last_os_error("open ", path); }, "open /data/a b.mcap"},
        {"numbers", EPERM, [] { return last_os_error("pidfd_getfd pid ", 42, " fd ", std::uint32_t{7}); },
         "pidfd_getfd pid 42 fd 7"},
        {"a text and a string view", EACCES,
         [&] { return last_os_error("stop ", text, " in ", std::string_view("unit")); },
         "stop recorder in unit"},
        {"a value that disturbs errno while its text is made", EADDRINUSE,
         [] { return last_os_error("bind listener ", Disturbing{}); }, "bind listener tcp/127.0.0.1:7447"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // errno is set as the last step before make(), so that nothing in between can overwrite
        // it.
        errno = c.err;
        const Error e = c.make();
        EXPECT_EQ(e.os_error, c.err);
        EXPECT_EQ(e.kind, kind_of_errno(c.err));
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(Result, ContextIsAddedOnlyToAnError) {
    // context leaves a success as it is. On a failure it prefixes the message and keeps the kind,
    // so the error reads "read count: value 0 is not positive".
    EXPECT_EQ(*parse_positive(3).context("read count"), 3);
    auto bad = parse_positive(0).context("read count");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(bad.error().to_string(), "read count: value 0 is not positive");
    Result<void> failed = Error{ErrorKind::Io, "write"};
    // Result<void> behaves the same way. The ok() on the last line shows that a void success stays
    // a success after context.
    auto with_context = std::move(failed).context("flush");
    ASSERT_FALSE(with_context);
    EXPECT_EQ(with_context.error().to_string(), "flush: write");
    EXPECT_TRUE(ok().context("flush"));
}

TEST(Result, VoidResultCarriesError) {
    Result<void> good = ok();
    EXPECT_TRUE(good);
    Result<void> bad = Error{ErrorKind::Io, "write"};
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().to_string(), HasSubstr("write"));
}

TEST(AssertDeathTest, BrokenInvariantAborts) {
    // The abort message is "assertion failed: ", then the condition's source text, then the
    // message. The + is escaped because EXPECT_DEATH matches a regular expression.
    EXPECT_DEATH(TAVROLUNE_ASSERT(1 + 1 == 3, "arithmetic"), "assertion failed: 1 \\+ 1 == 3: arithmetic");
}

}  // namespace
}  // namespace tavrolune
