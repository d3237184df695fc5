#include "tavrolune-core/src/thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune {
namespace {

bool has_thread(const std::string& name) {
    for (const std::string& n : tavrolune_testing::thread_names())
        if (n == name) return true;
    return false;
}

TEST(NamedThread, RunsNamedUntilAskedToStopAndIsJoinedWhenDestroyed) {
    std::atomic<bool> running = false;
    std::atomic<bool> stopped = false;
    {
        auto thread = start_named_thread("core_test_thr", [&](std::stop_token stop) {
            running = true;
            while (!stop.stop_requested()) std::this_thread::yield();
            stopped = true;
        });
        ASSERT_TRUE(thread) << thread.error().to_string();
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return running.load(); }));
        EXPECT_TRUE(has_thread("core_test_thr"));
    }
    // Destroying the thread asked the body to stop and waited for it.
    EXPECT_TRUE(stopped);
    // A joined thread's task entry may stay listed for a moment while the kernel finishes its exit.
    EXPECT_TRUE(tavrolune_testing::wait_until([] { return !has_thread("core_test_thr"); }));
}

// In a child process of its own: the watcher and the blocked signal stay there.
TEST(WatchSignalsDeathTest, ASignalToTheProcessReachesTheHandlerOnItsThread) {
    EXPECT_EXIT(
        {
            const std::thread::id caller = std::this_thread::get_id();
            auto watched = watch_signals({SIGUSR1}, [caller](int number) {
                const bool elsewhere = std::this_thread::get_id() != caller;
                std::_Exit(number == SIGUSR1 && elsewhere && has_thread("signals") ? 7 : 1);
            });
            if (!watched) std::_Exit(2);
            ::kill(::getpid(), SIGUSR1);  // without the block, its default action would end us
            // The handler ends the process; this only bounds the wait for it.
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(NamedThreadDeathTest, NameLongerThanTheKernelKeepsIsABug) {
    EXPECT_DEATH(name_this_thread(std::string(kMaxThreadName + 1, 'x')), "thread name longer");
}

// On a thread of its own, which may change its scheduling freely: the slice is asked for while the
// value lives, the nice value stays, and the kernel's own slice comes back.
TEST(PromptWakeups, AsksForAShortSliceAndKeepsTheNiceValue) {
    std::thread([] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 3), 0);  // this thread only, on Linux
        const auto before = this_thread_scheduling();
        ASSERT_TRUE(before);
        {
            const PromptWakeups prompt;
            const auto during = this_thread_scheduling();
            ASSERT_TRUE(during);
            EXPECT_EQ(during->nice, 3);
            EXPECT_EQ(during->policy, before->policy);
            // A kernel that keeps requested slices reports the one asked for; an older one reports
            // none for an ordinary thread.
            if (prompt.asked() && during->slice != 0) {
                EXPECT_EQ(during->slice, 100'000u);
            }
        }
        const auto after = this_thread_scheduling();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->nice, 3);
        EXPECT_EQ(after->slice, before->slice);
    }).join();
}

}  // namespace
}  // namespace tavrolune
