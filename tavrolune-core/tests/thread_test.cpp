#include "tavrolune-core/src/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
    EXPECT_FALSE(has_thread("core_test_thr"));
}

TEST(NamedThreadDeathTest, NameLongerThanTheKernelKeepsIsABug) {
    EXPECT_DEATH(name_this_thread(std::string(kMaxThreadName + 1, 'x')), "thread name longer");
}

}  // namespace
}  // namespace tavrolune
