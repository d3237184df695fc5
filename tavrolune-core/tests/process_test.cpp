/*
 * Tests the running of a Command, meaning a program, its argument words and an optional
 * environment and search path, through three entry points: output, status and launch. output
 * returns both streams and the raw wait status. status returns only the status. launch returns a
 * child handle that can be signalled, waited on or polled, and each child can be reaped once.
 * Tests that change process-wide state, such as PATH, variables or the signal mask, restore it
 * straight after the call and before any assertion can return early.
 */
#include "tavrolune-core/src/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "testing/src/fake_commands.hpp"

namespace tavrolune::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps a script as `sh -c script`, so tests can produce exit codes, stream output and signals
// without helper programs of their own.
Command shell(std::string script) { return {"sh", {"-c", std::move(script)}}; }

TEST(ProcessOutput, CapturesBothStreamsAndTheRawWaitStatus) {
    struct Case {
        const char* name;
        std::string script;
        std::string out, err;
        int exit_code;
    };
    // The "stdin is empty" case only finishes if the child's standard input is already at end of
    // file; otherwise cat would wait forever.
    const Case cases[] = {
        {"quiet success", "exit 0", "", "", 0},
        {"both streams", "printf out; printf err >&2; exit 3", "out", "err", 3},
        // Far more than a pipe holds on each stream: neither may block the other.
        {"large streams", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", std::string(300000, '\0'),
         std::string(300000, '\0'), 0},
        {"stdin is empty", "cat; echo done", "done\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = output(shell(c.script));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->standard_output, c.out);
        EXPECT_EQ(result->standard_error, c.err);
        // The status is the raw wait status, so WIFEXITED is checked before WEXITSTATUS extracts
        // the code, for example 3 from the second case.
        ASSERT_TRUE(WIFEXITED(result->status));
        EXPECT_EQ(WEXITSTATUS(result->status), c.exit_code);
        // In these cases succeeded is expected to be true exactly when the exit code is 0.
        EXPECT_EQ(succeeded(result->status), c.exit_code == 0);
    }
}

TEST(ProcessRun, ArgumentsReachTheProgramAsWordsFromTheSearchPath) {
    tavrolune_testing::FakeCommands fakes({"systemctl"});
    const std::string path = std::getenv("PATH");
    // PATH now leads only to the fakes, and the saved value is put back right after the call,
    // before any ASSERT can leave the test early.
    ASSERT_EQ(::setenv("PATH", fakes.search_path().c_str(), 1), 0);
    // Spaces, `;`, `$(...)`, `*` and `--` must arrive unchanged and as separate words, which would
    // not happen if a shell split or expanded them.
    const std::vector<std::string> words = {"stop", "--", "a b; rm -rf /", "$(id)", "*"};
    auto ran = status({"systemctl", words});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_TRUE(succeeded(*ran));
    std::vector<std::string> expected = {"systemctl"};
    expected.insert(expected.end(), words.begin(), words.end());
    // Each recorded call is the program name followed by its arguments, and exactly one call is
    // expected.
    EXPECT_THAT(fakes.calls(), ElementsAre(expected));
}

TEST(ProcessRun, AMissingProgramIsTheSystemErrorInEveryMode) {
    const Command missing{"tavrolune-no-such-program", {}};
    auto a = launch(missing);
    auto b = status(missing);
    auto c = output(missing);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    ASSERT_FALSE(c);
    for (const Error* e : {&a.error(), &b.error(), &c.error()}) {
        EXPECT_EQ(e->kind, ErrorKind::NotFound);
        EXPECT_EQ(e->os_error, ENOENT);
        EXPECT_THAT(e->to_string(), HasSubstr("tavrolune-no-such-program"));
    }
}

// `exec` makes the signalled process the sleep itself rather than a shell waiting on it.
TEST(ProcessLaunch, ChildIsSignalledThroughItsDescriptorAndReapedOnce) {
    auto child = launch(shell("exec sleep 30"));
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_TRUE(child->signal(SIGTERM));
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(*ended));
    EXPECT_EQ(WTERMSIG(*ended), SIGTERM);
    EXPECT_FALSE(succeeded(*ended));
    // The child was reaped by the first wait, so a second wait must fail.
    EXPECT_FALSE(child->wait());
}

TEST(ProcessLaunch, ChildDoesNotInheritBlockedSignals) {
    // The replay keeps SIGINT blocked for its signal thread; a command it runs must still die of it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupt, &before), 0);
    // If the blocked mask reached the child, SIGINT would stay pending, the script would exit 0
    // and WIFSIGNALED would be false.
    auto ran = status(shell("kill -INT $$; exit 0"));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(WIFSIGNALED(*ran));
    EXPECT_EQ(WTERMSIG(*ran), SIGINT);
}

TEST(ProcessRun, ChildEnvironmentAddsToTheCallersWithoutChangingIt) {
    ASSERT_EQ(::setenv("TAVROLUNE_TEST_KEEP", "kept", 1), 0);
    ASSERT_EQ(::setenv("TAVROLUNE_TEST_SET", "old", 1), 0);
    Command command =
        shell("printf '%s|%s|%s' \"$TAVROLUNE_TEST_KEEP\" \"$TAVROLUNE_TEST_SET\" \"$TAVROLUNE_TEST_NEW\"");
    // TAVROLUNE_TEST_SET is overridden, TAVROLUNE_TEST_NEW is added with a space and a newline
    // kept intact, and TAVROLUNE_TEST_KEEP passes through untouched.
    command.environment = {{"TAVROLUNE_TEST_SET", "new"}, {"TAVROLUNE_TEST_NEW", "a b\nc"}};
    auto ran = output(command);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->standard_output, "kept|new|a b\nc");
    EXPECT_STREQ(std::getenv("TAVROLUNE_TEST_SET"), "old");
    EXPECT_EQ(std::getenv("TAVROLUNE_TEST_NEW"), nullptr);
    ::unsetenv("TAVROLUNE_TEST_KEEP");
    ::unsetenv("TAVROLUNE_TEST_SET");
}

TEST(ProcessRun, ASearchPathOfItsOwnFindsTheProgramAndBecomesTheChildsPath) {
    tavrolune_testing::FakeCommands fakes({"systemctl", "sudo"});
    // The fakes are not on this process's PATH: only the command's search path leads to them, and
    // the fake sudo finds the fake systemctl through the PATH it was given.
    Command command{"sudo", {"systemctl", "start", "--", "x"}};
    command.search_path = fakes.bin().string() + ":/usr/bin:/bin";
    auto ran = status(command);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_THAT(fakes.calls(), ElementsAre(ElementsAre("sudo", "systemctl", "start", "--", "x"),
                                           ElementsAre("systemctl", "start", "--", "x")));

    tavrolune_testing::TempDir dir;
    dir.write("not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        int err;
    };
    // ENOENT is expected for a name absent from the search path, and EACCES for a file that exists
    // there but cannot be run.
    const Case cases[] = {{"tavrolune-no-such-program", ENOENT}, {"not-executable", EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Command missing{c.program, {}};
        // The search path is only the temporary directory, so no system directory is consulted.
        missing.search_path = dir.path().string();
        auto failed = launch(missing);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().os_error, c.err);
    }
}

TEST(ProcessLaunch, TryWaitReapsOnlyAnEndedChild) {
    auto child = launch(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    // The outer result succeeds while the inner optional stays empty for a child that has not
    // ended.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->signal(SIGKILL));
    std::optional<int> ended;
    // SIGKILL is not delivered instantly, so try_wait is polled until it yields a status.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        auto r = child->try_wait();
        if (r && r->has_value()) ended = **r;
        return ended.has_value();
    }));
    EXPECT_TRUE(WIFSIGNALED(*ended));
    EXPECT_TRUE(child->reaped());
    // Once reaped, try_wait fails instead of returning an empty optional.
    EXPECT_FALSE(child->try_wait());
}

TEST(ProcessOutputForm, TextWhenUtf8AndByteValuesOtherwise) {
    // Each stream is judged on its own: "active\n" is valid UTF-8 and printed quoted and escaped,
    // while "\xff\x01" is not and becomes the decimal bytes 255 and 1.
    EXPECT_EQ(output_form({256, "active\n", "\xff\x01"}),
              "Output { status: 256, stdout: \"active\\n\", stderr: [255, 1] }");
    // Empty streams print as empty quoted strings, not as empty byte lists.
    EXPECT_EQ(output_form({0, "", ""}), "Output { status: 0, stdout: \"\", stderr: \"\" }");
}

}  // namespace
}  // namespace tavrolune::process
