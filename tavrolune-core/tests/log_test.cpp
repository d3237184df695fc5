/*
 * Tests the logging layer in several parts. It covers Filter parsing of directive strings and
 * single-level options, and Capture recording what passes its filter together with the active span
 * path. It also checks the console, plain and journal sinks' output formats, the profiling hooks
 * in a build without a profiler, and the refusal of a second logger install. The free logging
 * functions reach a Capture that is never passed to them, so a Capture sees records only while it
 * is in scope. Sinks that write to standard streams are observed by pointing the stream at a pipe.
 * The journal sink writes to a Unix datagram socket bound in a temporary directory.
 */
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/log_sinks.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty or wholly invalid directive string falls back to info. A directive names a target
// prefix that must end at a "::" boundary, so "tracker" does not cover "trackers", and the longest
// matching prefix decides. Without a bare level, unmatched targets pass nothing. Level names are
// taken case-insensitively and surrounding spaces are trimmed.
TEST(Filter, DirectivesDecideByLevelAndLongestTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {"", Level::Info, "tavrolune_model", true},
        {"", Level::Debug, "tavrolune_model", false},
        {"not a level!", Level::Info, "x", true},  // nothing valid: info and above
        {"not a level!", Level::Debug, "x", false},
        {"debug", Level::Debug, "x", true},
        {"debug", Level::Trace, "x", false},
        {"warn", Level::Info, "x", false},
        {"warn", Level::Error, "x", true},
        {"off", Level::Error, "x", false},
        {"info,tavrolune_model::tracker=debug", Level::Debug, "tavrolune_model::tracker", true},
        {"info,tavrolune_model::tracker=debug", Level::Debug, "tavrolune_model::tracker::kalman", true},
        {"info,tavrolune_model::tracker=debug", Level::Debug, "tavrolune_model::trackers", false},
        {"info,tavrolune_model::tracker=debug", Level::Debug, "tavrolune_model", false},
        {"info,tavrolune_model=warn,tavrolune_model::nms=trace", Level::Trace, "tavrolune_model::nms", true},
        {"info,tavrolune_model=warn,tavrolune_model::nms=trace", Level::Info, "tavrolune_model::fps", false},
        {"tavrolune_camera=debug", Level::Error, "tavrolune_model", false},  // others pass nothing
        {"TRACE", Level::Trace, "x", true},
        {" debug , bogus=level ", Level::Debug, "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
        // A fresh Filter is parsed for every row, so no row depends on another.
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes);
    }
}

// What a settings check refuses: a directive the filter would skip without a word.
TEST(Filter, SkippedDirectiveIsTheFirstOneParseLeavesOut) {
    // A bare word without "=" is taken as a target name, even "warning", "verbose" or "6", so it
    // is never reported. A trailing empty piece is not reported either. Reported are: an empty
    // target as in "=info"; a level after "=" that is no level name, as in "x=3"; and a target
    // with a space, as in "a b". Only the first such piece is returned, trimmed.
    struct Case {
        const char* directives;
        std::optional<std::string> skipped;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"info", std::nullopt},
        {" debug , tavrolune_model::tracker = trace ", std::nullopt},
        {"warning", std::nullopt},
        {"tavrolune_model", std::nullopt},
        {"a-b:c=Trace", std::nullopt},
        {"info,", std::nullopt},
        {"not a level!", "not a level!"},
        {"verbose", std::nullopt},  // a target's name
        {"debug, bogus=level ", "bogus=level"},
        {"=info", "=info"},
        {"x=3", "x=3"},
        {"warn,a b,c d", "a b"},
        {"6", std::nullopt},  // a target's name, though it reads like a level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directives);
        EXPECT_EQ(Filter::skipped_directive(c.directives), c.skipped);
    }
}

// from_level_text accepts one level name in any case, or a digit from 0 to 5, where 0 means off
// and 1 to 5 run from error to trace. Anything else yields no filter, including "6", "warning",
// empty text and a directive list.
TEST(Filter, LevelTextOfALevelOption) {
    struct Case {
        const char* text;
        std::optional<Level> least_severe_passing;  // nothing: off
        bool accepted;
    };
    const Case cases[] = {
        {"info", Level::Info, true},
        {"DEBUG", Level::Debug, true},
        {"Trace", Level::Trace, true},
        {"warn", Level::Warn, true},
        {"error", Level::Error, true},
        {"off", std::nullopt, true},
        {"0", std::nullopt, true},
        {"1", Level::Error, true},
        {"4", Level::Debug, true},
        {"5", Level::Trace, true},
        {"6", std::nullopt, false},
        {"verbose", std::nullopt, false},
        {"warning", std::nullopt, false},
        {"", std::nullopt, false},
        {"info,x=debug", std::nullopt, false},
    };
    const Level all[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto filter = Filter::from_level_text(c.text);
        ASSERT_EQ(filter.has_value(), c.accepted);
        if (!filter) continue;
        for (const Level level : all) {
            // Level compares with error as the smallest value. For example, text "1" gives error
            // as least severe, so only level error satisfies <= and passes.
            const bool expected = c.least_severe_passing && level <= *c.least_severe_passing;
            EXPECT_EQ(filter->enabled(level, "tavrolune_replay::services"), expected) << level_name(level);
        }
    }
}

// Counts how often it is formatted, to show that a disabled span formats nothing.
struct Counted {
    // Points at a counter owned by the test, which the formatter below increments.
    int* formatted;
};

}  // namespace
}  // namespace tavrolune::log

// Formats a Counted as the counter's value after incrementing it, reusing the int formatter. Every
// formatting pass is therefore visible in the counter.
template <>
struct fmt::formatter<tavrolune::log::Counted> : fmt::formatter<int> {
    template <typename Context>
    auto format(const tavrolune::log::Counted& c, Context& ctx) const {
        return fmt::formatter<int>::format(++*c.formatted, ctx);
    }
};

namespace tavrolune::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// With the default filter both records pass. Span names join with ":", and a span's fields follow
// its name in braces. The spans are closed before "after" is logged, so that record has an empty
// span path.
TEST(Capture, SeesRecordsWithSpanPathAndFields) {
    Capture capture;
    {
        Span outer("tavrolune_test", "run_model");
        Span inner("tavrolune_test", "camera_dma_serialize", "width={} height={} format={}", 1920, 1080,
                   "YUYV");
        info("tavrolune_test", "found {} boxes", 3);
    }
    warn("tavrolune_test", "after");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "found 3 boxes");
    EXPECT_EQ(lines[0].spans, "run_model:camera_dma_serialize{width=1920 height=1080 format=YUYV}");
    EXPECT_EQ(lines[0].target, "tavrolune_test");
    EXPECT_EQ(lines[1].spans, "");
    EXPECT_TRUE(capture.contains(Level::Warn, "after"));
}

// Under "warn" the span is inactive and the debug call is dropped before its argument is
// formatted. Only the warn message formats its Counted, which leaves the count at 1.
TEST(Capture, DisabledLevelsFormatNothing) {
    Capture capture(Filter::parse("warn"));
    int formatted = 0;
    {
        Span span("tavrolune_test", "h264_tile", "tile={}", Counted{&formatted});
        EXPECT_FALSE(span.active());
        debug("tavrolune_test", "{}", Counted{&formatted});
        warn("tavrolune_test", "{}", Counted{&formatted});
    }
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    // The inactive span contributes nothing to the path of the warn record logged inside it.
    EXPECT_EQ(capture.lines()[0].spans, "");
}

// The Capture keeps only what its own "info" filter passes, so the debug record never reaches its
// lines.
TEST(Capture, OwnFilterDecidesWhatItKeeps) {
    Capture capture(Filter::parse("info"));
    debug("tavrolune_test", "hidden {}", 1);
    info("tavrolune_test", "shown {}", 2);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "shown 2");
}

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv or unsetenv can change what getenv
    // pointed to. name_ keeps only the pointer, so the name must outlive the object, which the
    // string literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is deleted because two copies would both restore the variable in their destructors.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What a sink writes to standard output or standard error while `write` runs.
std::string output_of(int stream, const std::function<void()>& write) {
    int pipe_fds[2];
    // On pipe failure the marker text is returned, which fails any expectation on the real output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "<no pipe>";
    UniqueFd read_end{pipe_fds[0]};
    // A close-on-exec duplicate of the original stream is kept so it can be put back after the
    // write.
    UniqueFd saved{::fcntl(stream, F_DUPFD_CLOEXEC, 0)};
    ::dup2(pipe_fds[1], stream);
    ::close(pipe_fds[1]);
    // Between the two dup2 calls, everything the sink writes to the stream lands in the pipe. The
    // separate write end has already been closed, so the stream is its only writer.
    write();
    ::dup2(saved.get(), stream);
    char buf[4096];
    // A single read takes at most 4096 bytes of what the pipe holds, which is enough for the
    // one-line records written here.
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// An info record with target "tavrolune_test", message "hello" and span path "run_model", shared
// by the console and plain sink tests.
const Record kRecord{Level::Info, "tavrolune_test", "hello", std::chrono::system_clock::now(), "run_model"};

TEST(ConsoleSink, OneLinePerRecordOnStandardOutput) {
    // Without colour a line reads: UTC timestamp with six fractional digits and a Z, two spaces,
    // the level right-aligned in five columns, then the spans, target and message, each followed
    // by ": " except the message.
    const auto plain = console_sink(Filter{}, false);
    EXPECT_THAT(
        output_of(STDOUT_FILENO, [&] { plain->write(kRecord); }),
        ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                                "run_model: tavrolune_test: hello\n"));
    // With colour on, the padded level is wrapped in an ANSI colour escape and a reset.
    const auto coloured = console_sink(Filter{}, true);
    EXPECT_THAT(output_of(STDOUT_FILENO, [&] { coloured->write(kRecord); }),
                HasSubstr("\x1b[32m INFO\x1b[0m"));
    {
        ScopedEnv no_color("NO_COLOR", "1");
        // Colour is turned off only by a non-empty NO_COLOR; an empty value leaves color_from_env
        // returning true.
        EXPECT_FALSE(color_from_env());
    }
    {
        ScopedEnv no_color("NO_COLOR", "");
        EXPECT_TRUE(color_from_env());
    }
}

TEST(PlainSink, FilterAndStyleFromTheEnvironment) {
    // LOG_LEVEL is removed so the test runner's environment cannot change the default, which
    // admits info but not debug.
    ScopedEnv level("LOG_LEVEL", nullptr);
    {
        // LOG_STYLE "always" forces escapes even though standard error is a pipe here. The line
        // starts with "[" and ends with the target in the bracket, then the message.
        ScopedEnv style("LOG_STYLE", "always");
        const auto sink = plain_sink();
        EXPECT_TRUE(sink->enabled(Level::Info, "tavrolune_recorder"));
        EXPECT_FALSE(sink->enabled(Level::Debug, "tavrolune_recorder"));
        const std::string line = output_of(STDERR_FILENO, [&] { sink->write(kRecord); });
        EXPECT_THAT(line, ::testing::StartsWith("["));
        EXPECT_THAT(line, HasSubstr("\x1b["));
        EXPECT_THAT(line, ::testing::EndsWith("tavrolune_test] hello\n"));
    }
    {
        ScopedEnv style("LOG_STYLE", "never");
        // LOG_LEVEL "debug" widens the filter, and LOG_STYLE "never" suppresses every escape.
        ScopedEnv debug("LOG_LEVEL", "debug");
        const auto sink = plain_sink();
        EXPECT_TRUE(sink->enabled(Level::Debug, "tavrolune_websrv"));
        EXPECT_THAT(output_of(STDERR_FILENO, [&] { sink->write(kRecord); }), Not(HasSubstr("\x1b[")));
    }
}

// The build has no profiler; the hooks compile in every form the programs use and do nothing.
static_assert(!profiling::available());
// The Capture shows that the profiling calls, including both frame_mark forms, produce no log
// records when no profiler is built in.
TEST(Profiling, HooksAreCallableWithoutAProfiler) {
    Capture capture;
    profiling::start();
    {
        profiling::Zone zone("run_model");
        profiling::frame_mark();
        profiling::frame_mark("h264");
        profiling::plot("fps", 30.0);
        profiling::message("loaded");
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Install, SecondLoggerIsRefused) {
    // The first install must succeed here, so this holds only if nothing in the process installed
    // a logger earlier. The second is then refused as Internal.
    EXPECT_TRUE(install({}));
    const Result<void> refused = install_plain_logger();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Internal);
    EXPECT_EQ(refused.error().to_string(), "setting default subscriber failed");
}

// A datagram socket the test binds stands in for the journal.
class JournalSocket {
public:
    // dir_ is declared before path_ and fd_, so it is constructed before the initializer reads its
    // path. It is also destroyed after the socket is closed.
    JournalSocket() : path_((dir_.path() / "journal.socket").string()) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The temporary path must fit in sun_path for the bind to name the intended file.
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // The next datagram, and the descriptor it carries when `fd` is given.
    std::string receive(int* fd = nullptr) {
        // A 64 KiB buffer; a larger datagram would be cut to this size.
        char buf[65536];
        iovec io{buf, sizeof buf};
        // Room for one descriptor's control message, aligned as cmsghdr requires.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) return "<none>";
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(h), sizeof passed);
                // A descriptor the caller did not ask for is closed, so receiving never leaves one
                // open.
                if (fd != nullptr)
                    *fd = passed;
                else
                    ::close(passed);
            }
        }
        return std::string(buf, static_cast<std::size_t>(n));
    }
    const std::string& path() const { return path_; }

private:
    tavrolune_testing::TempDir dir_;
    std::string path_;
    UniqueFd fd_;
};

// Creating the sink sends an empty probe datagram before any record. A warn record maps to
// PRIORITY=4, and the identifier given to journal_sink becomes SYSLOG_IDENTIFIER.
TEST(JournalSink, ProbesThenSendsNativeFields) {
    JournalSocket journal;
    auto sink = journal_sink(Filter::parse("debug"), "tavrolune-camera", journal.path());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(journal.receive(), "");  // the empty probe datagram
    const Record record{Level::Warn, "tavrolune_camera", "two\nlines", std::chrono::system_clock::now(), ""};
    sink->write(record);
    const std::string datagram = journal.receive();
    EXPECT_THAT(datagram, ::testing::HasSubstr("PRIORITY=4\n"));
    EXPECT_THAT(datagram, ::testing::HasSubstr("SYSLOG_IDENTIFIER=tavrolune-camera\n"));
    // A value with a line end goes as name, line end, 64-bit little-endian length, bytes.
    const std::string expected =
        std::string("MESSAGE\n") + std::string("\x09\0\0\0\0\0\0\0", 8) + "two\nlines\n";
    // The message "two\nlines" holds a line end, so it is sent in the length-prefixed form. Its 9
    // bytes give the little-endian length 09 followed by seven zero bytes, and a closing line end
    // follows the value.
    EXPECT_THAT(datagram, ::testing::HasSubstr(expected));
}

TEST(JournalSink, PrioritiesPerLevel) {
    JournalSocket journal;
    // Filter::at(Level::Trace) passes every level, so each row below reaches the socket.
    auto sink = journal_sink(Filter::at(Level::Trace), "x", journal.path());
    ASSERT_NE(sink, nullptr);
    (void)journal.receive();
    const std::pair<Level, const char*> cases[] = {{Level::Error, "PRIORITY=3\n"},
                                                   {Level::Warn, "PRIORITY=4\n"},
                                                   {Level::Info, "PRIORITY=5\n"},
                                                   {Level::Debug, "PRIORITY=6\n"},
                                                   {Level::Trace, "PRIORITY=7\n"}};
    for (const auto& [level, priority] : cases) {
        sink->write(Record{level, "t", "m", std::chrono::system_clock::now(), ""});
        // Error to trace map to priorities 3 to 7, info to 5. PRIORITY is the first field of every
        // datagram.
        EXPECT_THAT(journal.receive(), ::testing::StartsWith(priority));
    }
}

// A record larger than a datagram can hold arrives as an empty datagram carrying a sealed memfd.
TEST(JournalSink, OversizedRecordTravelsInASealedMemfd) {
    JournalSocket journal;
    auto sink = journal_sink(Filter{}, "x", journal.path());
    ASSERT_NE(sink, nullptr);
    (void)journal.receive();
    // A message of 5 << 20 = 5242880 bytes, beyond the 64 KiB a receive here can hold.
    const std::string big(5u << 20, 'm');
    sink->write(Record{Level::Info, "t", big, std::chrono::system_clock::now(), ""});
    int fd = -1;
    // The datagram itself is empty; the record arrives only as the descriptor passed with
    // SCM_RIGHTS.
    const std::string datagram = journal.receive(&fd);
    EXPECT_EQ(datagram, "");
    ASSERT_GE(fd, 0);
    UniqueFd record{fd};
    // The memfd must carry the write seal, so its content cannot change after it is sent.
    EXPECT_NE(::fcntl(record.get(), F_GET_SEALS) & F_SEAL_WRITE, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(record.get(), &st), 0);
    // The whole record is read back by its size from offset 0.
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    ASSERT_EQ(::pread(record.get(), content.data(), content.size(), 0), st.st_size);
    EXPECT_THAT(content, ::testing::StartsWith("PRIORITY=5\nSYSLOG_IDENTIFIER=x\n"));
    // A single-line message is sent as plain MESSAGE=value, with no length prefix.
    EXPECT_THAT(content, ::testing::EndsWith("MESSAGE=" + big + "\n"));
}

TEST(JournalSink, UnreachableJournalIsLeftOutSilently) {
    tavrolune_testing::TempDir dir;
    // When nothing listens at the path, journal_sink returns nullptr rather than an error.
    EXPECT_EQ(journal_sink(Filter{}, "x", (dir.path() / "missing.socket").string()), nullptr);
}

}  // namespace
}  // namespace tavrolune::log
