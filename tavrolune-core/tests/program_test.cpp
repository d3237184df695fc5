#include "tavrolune-core/src/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune::program {
namespace {

struct ToyArgs {
    std::string say = "hello";
    bool fail = false;
};

options::Command toy_command(ToyArgs& a) {
    options::Command c("toy", "1.0.0", "Toy program");
    c.value("say", a.say).help("what to say");
    c.flag("fail", a.fail).help("end with an error");
    return c;
}

options::Parsed<ToyArgs> parse_toy(const std::vector<std::string>& arguments,
                                   const options::Environment& environment) {
    return options::parse_into(toy_command, arguments, environment);
}

using Body = std::function<Result<void>(ToyArgs)>;

// Runs the frame on `arguments` in the death test's child and ends the child with its status; a
// frame that ends the process itself never reaches the exit below.
[[noreturn]] void run_toy(std::vector<const char*> arguments, const Ending& ending, const Body& body) {
    arguments.insert(arguments.begin(), "toy");
    const int status = run(static_cast<int>(arguments.size()), arguments.data(), parse_toy, ending, body);
    std::exit(ending.end_at_once ? 77 : status);
}

Result<void> say_or_fail(const ToyArgs& a) {
    if (a.fail) return Error{ErrorKind::NotFound, "open " + a.say};
    return {};
}

// A write into a pipe that nobody reads: the write's error, not the end of the program.
Result<void> write_to_closed_pipe(const ToyArgs&) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return os_error("pipe", errno);
    UniqueFd reader{ends[0]};
    const UniqueFd writer{ends[1]};
    reader.reset();
    if (::write(writer.get(), "x", 1) < 0) return os_error("write to the viewer", errno);
    return {};
}

// A thread that never ends, which the body leaves behind for the process's end to take.
Result<void> leave_a_thread_blocked(const ToyArgs& a) {
    static std::mutex mutex;
    static std::condition_variable never;
    std::thread([] {
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
    }).detach();
    return say_or_fail(a);
}

Ending plain_ending() { return Ending{.report = print_error}; }

Ending recorder_like_ending() {
    return Ending{.report = [](const Error& e) { print_line("Error: " + e.to_string()); },
                  .end_at_once = true};
}

struct Case {
    const char* name;
    std::vector<const char*> arguments;
    Ending ending;
    Body body;
    int status;
    const char* standard_error;  // a pattern of what standard error holds
};

TEST(ProgramFrame, EndsWithTheStatusOfEachKindOfEndAndTellsTheErrorOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Body unreached = [](const ToyArgs&) -> Result<void> {
        print_line("the body ran");
        return {};
    };
    const std::vector<Case> cases = {
        {"the body returns", {}, plain_ending(), say_or_fail, 0, "^$"},
        {"the body fails",
         {"--fail", "--say", "/m.tflite"},
         plain_ending(),
         say_or_fail,
         1,
         "^open /m.tflite\n$"},
        {"every end a failure", {}, Ending{.success_status = 1, .report = print_error}, say_or_fail, 1, "^$"},
        {"a refused command line",
         {"--bogus"},
         plain_ending(),
         unreached,
         2,
         "^error: unknown option \"--bogus\""},
        {"help", {"--help"}, plain_ending(), unreached, 0, "^$"},
        {"version", {"-V"}, plain_ending(), unreached, 0, "^$"},
        {"an exception escapes",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::runtime_error("boom"); },
         1,
         "^unexpected exception: boom\n$"},
        {"an allocation fails",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::bad_alloc(); },
         1,
         "^unexpected exception: std::bad_alloc\n$"},
        {"something that is not an exception is thrown",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw 7; },
         1,
         "^unexpected exception\n$"},
        {"a reader that went away",
         {},
         plain_ending(),
         write_to_closed_pipe,
         1,
         "^write to the viewer: Broken pipe"},
        {"at once, after success", {}, recorder_like_ending(), leave_a_thread_blocked, 0, "^$"},
        {"at once, after a failure",
         {"--fail", "--say", "/data"},
         recorder_like_ending(),
         leave_a_thread_blocked,
         1,
         "^Error: open /data\n$"},
        {"at once, after an exception",
         {},
         recorder_like_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::runtime_error("boom"); },
         1,
         "^Error: unexpected exception: boom\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_toy(c.arguments, c.ending, c.body), ::testing::ExitedWithCode(c.status),
                    c.standard_error);
    }
}

TEST(ProgramFrame, ShowsHelpAndVersionOnStandardOutputAndRefusalsOnStandardError) {
    struct OutcomeCase {
        options::Outcome outcome;
        int status;
        bool on_standard_error;
    };
    const OutcomeCase cases[] = {
        {{options::Outcome::Kind::Help, "Usage: toy\n"}, 0, false},
        {{options::Outcome::Kind::Version, "toy 1.0.0\n"}, 0, false},
        {{options::Outcome::Kind::Error, "error: unexpected argument\n"}, 2, true},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.outcome.text);
        if (c.on_standard_error) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(detail::show_outcome(c.outcome), c.status);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.outcome.text);
        } else {
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(detail::show_outcome(c.outcome), c.status);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.outcome.text);
        }
    }
}

}  // namespace
}  // namespace tavrolune::program
