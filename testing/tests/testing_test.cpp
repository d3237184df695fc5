/*
 * Tests the test helpers: Inbox collecting values that other threads hand to its sink, and
 * ProgramProcess starting a program found through PATH, capturing its output, setting its
 * environment, reporting its exit or signal status and passing sanitizer reports on to the test's
 * standard error.
 */
#include "testing/src/testing.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/src/program.hpp"

namespace tavrolune_testing {
namespace {

TEST(Inbox, CollectsFromOtherThreadsAndOutlivesNothing) {
    std::function<void(int)> late;
    {
        Inbox<int> inbox;
        auto sink = inbox.sink();
        late = sink;
        std::thread sender([sink] {
            for (int i = 0; i < 3; ++i) sink(i);
        });
        EXPECT_TRUE(inbox.wait_for(3));
        sender.join();
        EXPECT_EQ(inbox.items(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(inbox.front(), 0);
        EXPECT_FALSE(inbox.wait_for(4, 10ms));
    }
    late(9);  // the inbox is gone; its storage lives as long as the sink
}

TEST(ProgramProcess, RunsFromPathWithItsOwnOutputAndEnvironment) {
    ::setenv("TAVROLUNE_CHILD_GONE", "x", 1);
    // A value sets a variable for the child and nullopt removes one; the parent set
    // TAVROLUNE_CHILD_GONE just before, so "unset" in the output shows the removal.
    ProgramProcess child(
        "sh", {"-c", "echo \"$TAVROLUNE_CHILD_SET${TAVROLUNE_CHILD_GONE:-unset}\"; echo err >&2; exit 3"},
        {{"TAVROLUNE_CHILD_SET", "set-"}, {"TAVROLUNE_CHILD_GONE", std::nullopt}});
    ::unsetenv("TAVROLUNE_CHILD_GONE");
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait_exit(5s), 3);
    EXPECT_EQ(child.out(), "set-unset\n");
    EXPECT_EQ(child.err(), "err\n");
}

TEST(ProgramProcess, ASignalEndsItWithStatusAbove128EvenWhenTheTestBlocksIt) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // Started while SIGTERM is blocked, a mask a child inherits across fork and exec; the later
    // SIGTERM ends it only if the child's mask is cleared, giving 128 + 15 = 143.
    ProgramProcess child("sleep", {"30"});
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(child.wait_exit(10ms));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), 128 + SIGTERM);
}

// A sanitizer's finding in a program's standard error must reach the test's log, which CI reads
// for them; anything else the program wrote stays in its file.
TEST(ProgramProcess, PassesOnlyAnUndefinedBehaviourReportToTheTestsStandardError) {
    const struct {
        std::string written;
        bool passed_on;
    } cases[] = {
        {"camera.cpp:12:7: runtime error: signed integer overflow\n", true},
        {"Error: open /dev/video3: no such file\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        ::testing::internal::CaptureStderr();
        {
            ProgramProcess child("sh", {"-c", "printf '%s' \"$1\" >&2", "sh", c.written});
            ASSERT_GT(child.pid(), 0);
            EXPECT_EQ(child.wait_exit(5s), 0);
        }
        const std::string seen = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen.find(c.written) != std::string::npos, c.passed_on) << seen;
    }
}

}  // namespace
}  // namespace tavrolune_testing
