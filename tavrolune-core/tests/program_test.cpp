#include "tavrolune-core/src/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/thread.hpp"
#include "testing/src/testing.hpp"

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
// body that ends the process itself never reaches the exit below.
[[noreturn]] void run_toy(std::vector<const char*> arguments, const Ending& ending, const Body& body) {
    arguments.insert(arguments.begin(), "toy");
    const int status = run(static_cast<int>(arguments.size()), arguments.data(), parse_toy, ending, body);
    std::exit(status + 100);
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

// Starts a thread named "blocked" that never ends, and leaves it for the process's end to take.
// The lock and the condition are never destroyed: the end of the process would wait for the
// thread that waits on them.
void leave_a_thread_blocked() {
    static auto* mutex = new std::mutex;
    static auto* never = new std::condition_variable;
    std::thread([] {
        name_this_thread("blocked");
        std::unique_lock lock(*mutex);
        never->wait(lock, [] { return false; });
    }).detach();
}

// The immediate end, with a thread that would never let an orderly one finish.
Result<void> end_now_beside_a_thread(const ToyArgs& a) {
    leave_a_thread_blocked();
    print_line(a.say);
    end_now(a.fail ? 1 : 0);
}

Ending plain_ending() { return Ending{.report = print_error}; }

Ending recorder_like_ending() {
    return Ending{.report = [](const Error& e) { print_line("Error: " + e.to_string()); }};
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
    // run_toy adds 100 to the status main would return.
    const std::vector<Case> cases = {
        {"the body returns", {}, plain_ending(), say_or_fail, 100, "^$"},
        {"the body fails",
         {"--fail", "--say", "/m.tflite"},
         plain_ending(),
         say_or_fail,
         101,
         "^open /m.tflite\n$"},
        {"every end a failure",
         {},
         Ending{.success_status = 1, .report = print_error},
         say_or_fail,
         101,
         "^$"},
        {"a refused command line",
         {"--bogus"},
         plain_ending(),
         unreached,
         102,
         "^error: unknown option \"--bogus\""},
        {"help", {"--help"}, plain_ending(), unreached, 100, "^$"},
        {"version", {"-V"}, plain_ending(), unreached, 100, "^$"},
        {"an exception escapes",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::runtime_error("boom"); },
         101,
         "^unexpected exception: boom\n$"},
        {"an allocation fails",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::bad_alloc(); },
         101,
         "^unexpected exception: std::bad_alloc\n$"},
        {"something that is not an exception is thrown",
         {},
         plain_ending(),
         [](const ToyArgs&) -> Result<void> { throw 7; },
         101,
         "^unexpected exception\n$"},
        {"a reader that went away",
         {},
         plain_ending(),
         write_to_closed_pipe,
         101,
         "^write to the viewer: Broken pipe"},
        {"in the program's own words",
         {"--fail", "--say", "/data"},
         recorder_like_ending(),
         say_or_fail,
         101,
         "^Error: open /data\n$"},
        {"in the program's own words, an exception",
         {},
         recorder_like_ending(),
         [](const ToyArgs&) -> Result<void> { throw std::runtime_error("boom"); },
         101,
         "^Error: unexpected exception: boom\n$"},
        // The status is the one given, the buffered output is out, main never returns.
        {"at once, with success",
         {"--say", "stopped"},
         plain_ending(),
         end_now_beside_a_thread,
         0,
         "^stopped\n$"},
        {"at once, with a failure",
         {"--fail", "--say", "stopped"},
         plain_ending(),
         end_now_beside_a_thread,
         1,
         "^stopped\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_toy(c.arguments, c.ending, c.body), ::testing::ExitedWithCode(c.status),
                    c.standard_error);
    }
}

// The file names the threads the process had when the body returned: the main one, and those the
// body left running.
TEST(ProgramFrame, NotesTheThreadsLeftWhenTheBodyHasReturned) {
    // The child is a fork of this process, which has no other thread here: it writes where the
    // temporary folder of this process is.
    GTEST_FLAG_SET(death_test_style, "fast");
    tavrolune_testing::TempDir files;
    struct ThreadsCase {
        std::string_view name;
        Body body;
        std::vector<std::string> left;  // besides the main thread
    };
    const ThreadsCase cases[] = {
        {"every thread joined",
         [](const ToyArgs& a) {
             std::thread([] { name_this_thread("joined"); }).join();
             return say_or_fail(a);
         },
         {}},
        {"a thread left running",
         [](const ToyArgs& a) {
             leave_a_thread_blocked();
             return say_or_fail(a);
         },
         {"blocked"}},
    };
    for (const ThreadsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = files / "threads";
        ::setenv(kThreadsAtExitVariable, path.c_str(), 1);
        EXPECT_EXIT(run_toy({}, plain_ending(), c.body), ::testing::ExitedWithCode(100), "^$");
        ::unsetenv(kThreadsAtExitVariable);
        std::ifstream in(path);
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        ASSERT_FALSE(names.empty());
        names.erase(names.begin());  // the main thread, named as the test program is
        EXPECT_EQ(names, c.left);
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
