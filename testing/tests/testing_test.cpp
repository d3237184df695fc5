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
    ProgramProcess child("sleep", {"30"});
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(child.wait_exit(10ms));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), 128 + SIGTERM);
}

}  // namespace
}  // namespace tavrolune_testing
