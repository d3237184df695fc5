/*
 * Tests log_fps, which the cases show keeps a ninety-slot window of per-frame rates, returns the
 * window's truncated average, and on every ninetieth call logs the average, minimum and maximum at
 * debug level. The feed helper moves a fake steady_clock time point forward by a fixed interval
 * before each call, so each test controls every interval exactly.
 */
#include "tavrolune-model/src/fps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune_model::fps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrolune::log::Capture;
using tavrolune::log::Level;

// Calls log_fps with the given intervals in turn; returns the last average.
std::uint32_t feed(FrameRateStatistics& s, Clock::time_point& now, std::chrono::nanoseconds interval,
                   int calls) {
    std::uint32_t average = 0;
    for (int i = 0; i < calls; ++i) {
        now += interval;
        average = log_fps(s, now);
    }
    return average;
}

TEST(FrameRate, AverageOverNinetySlotsTruncated) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds interval;
        int calls;
        std::uint32_t average;
    };
    // The expected averages divide by all ninety slots, with unfilled slots counted as zero: 45
    // calls at 30 fps give 45 × 30 / 90 = 15, and 89 calls give 2670 / 90 = 29.67, truncated to
    // 29.
    const Case cases[] = {
        {"a steady 25 fps fills every slot", 40ms, 90, 25},
        {"33,333,333 ns is 30 fps, truncated", 33'333'333ns, 90, 30},
        {"half the window at 30 fps", 33'333'333ns, 45, 15},
        {"one slot short at 30 fps", 33'333'333ns, 89, 29},
        {"a stall of a second or more stores 0", 1500ms, 90, 0},
        {"two readings in one tick store 0", 0ns, 90, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{};
        FrameRateStatistics s(now);
        EXPECT_EQ(feed(s, now, c.interval, c.calls), c.average);
    }
}

TEST(FrameRate, EveryNinetiethCallLogsAverageMinimumAndMaximum) {
    Capture capture(tavrolune::log::Filter::parse("tavrolune_model::fps=debug"));
    Clock::time_point now{};
    FrameRateStatistics s(now);
    feed(s, now, 33'333'333ns, 89);
    EXPECT_TRUE(capture.lines().empty());
    // A stalled camera in an otherwise steady window lowers the average and sets the minimum.
    feed(s, now, 1500ms, 1);
    // Only the ninetieth call logs: 89 slots of 30 and one of 0 give 2670 / 90, truncated to 29.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "FPS AVG: 29 MIN: 0 MAX: 30");
    EXPECT_EQ(capture.lines()[0].level, Level::Debug);
    EXPECT_EQ(capture.lines()[0].target, "tavrolune_model::fps");
    feed(s, now, 40ms, 10);  // 100 calls so far: still one record
    EXPECT_EQ(capture.lines().size(), 1u);
    feed(s, now, 40ms, 170);
    // Calls 181 to 270 are all 40 ms, so the third record holds no 30 fps or stalled slot.
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[2].message, "FPS AVG: 25 MIN: 25 MAX: 25");
}

}  // namespace
}  // namespace tavrolune_model::fps
