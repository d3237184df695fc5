/*
 * Checks the camera's video helpers with table-driven cases: the bitrate estimate made at key
 * frames, the four quarter crops of a picture and their names, and the rate limit that skips tile
 * frames captured too soon. Each case builds a fresh estimator or limit and feeds it in order, so
 * every expectation also depends on the calls before it in that case.
 */
#include "tavrolune-camera/src/video.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_camera::video {
namespace {

using moxtrellian_sys::Rect;
using std::chrono::milliseconds;

// A key frame with more than 1000 bytes counted before it yields those bytes times 8 over a
// million as megabits and restarts the count at its own size. With 1000 or fewer counted it yields
// nothing and its bytes are added on. In the third case, 600 then a key of 400 makes 1000, 300
// makes 1300, and the key of 200 gives 0.0104 and a count of 200.
TEST(BitrateEstimator, KeyFramesCloseTheGroupTheyEnd) {
    struct Picture {
        std::uint64_t bytes;
        bool key;
        std::optional<double> megabits;
        std::uint64_t count_after;
    };
    struct Case {
        std::string_view name;
        std::vector<Picture> pictures;
    };
    const Case cases[] = {
        {"a first key frame finds nothing counted", {{5000, true, std::nullopt, 5000}}},
        {"125000 bytes since the key frame make 1 Mbit",
         {{50000, true, std::nullopt, 50000},
          {40000, false, std::nullopt, 90000},
          {35000, false, std::nullopt, 125000},
          {60000, true, 1.0, 60000}}},
        {"a key frame with 1000 bytes or fewer counted neither estimates nor restarts",
         {{600, false, std::nullopt, 600},
          {400, true, std::nullopt, 1000},
          {300, false, std::nullopt, 1300},
          {200, true, 1300 * 8 / 1e6, 200}}},
        {"1001 bytes are enough", {{1001, false, std::nullopt, 1001}, {10, true, 1001 * 8 / 1e6, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitrateEstimator estimator;
        for (const Picture& p : c.pictures) {
            const std::optional<double> got = estimator.count(p.bytes, p.key);
            // Presence is asserted first, so a missing estimate stops the case here instead of
            // reading an empty optional below.
            ASSERT_EQ(got.has_value(), p.megabits.has_value());
            if (got) {
                EXPECT_DOUBLE_EQ(*got, *p.megabits);
            }
            EXPECT_EQ(estimator.bytes_since_key(), p.count_after);
        }
    }
}

// Each tile is half the width by half the height, both rounded down, and the right and bottom
// tiles start at those halves. At 4294967295 by 1 the half width is 2147483647 and the half height
// is 0, so every tile is empty and the bottom ones start at row 0.
TEST(Tiles, QuartersOfThePicture) {
    struct Case {
        std::uint32_t width, height;
        std::array<Rect, 4> crops;  // TopLeft, TopRight, BottomLeft, BottomRight
    };
    const Case cases[] = {
        {3840,
         2160,
         {{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 1080, 1920, 1080}, {1920, 1080, 1920, 1080}}}},
        {1920, 1080, {{{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}}}},
        // An odd size leaves the last column and row out of every tile.
        {3841,
         2161,
         {{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 1080, 1920, 1080}, {1920, 1080, 1920, 1080}}}},
        {4294967295u,
         1,
         {{{0, 0, 2147483647, 0},
           {2147483647, 0, 2147483647, 0},
           {0, 0, 2147483647, 0},
           {2147483647, 0, 2147483647, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        for (std::size_t i = 0; i < kTilePositions.size(); ++i) {
            SCOPED_TRACE(std::string(tile_name(kTilePositions[i])));
            EXPECT_EQ(tile_crop(kTilePositions[i], c.width, c.height), c.crops[i]);
        }
    }
}

// The positions must run 0 to 3 in this order, because the crop table above is indexed by them,
// and each thread name must fit within kMaxThreadName.
TEST(Tiles, NamesAndThreadNames) {
    const char* names[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    const char* threads[] = {"h264_tile_tl", "h264_tile_tr", "h264_tile_bl", "h264_tile_br"};
    for (std::size_t i = 0; i < kTilePositions.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kTilePositions[i]), i);
        EXPECT_EQ(tile_name(kTilePositions[i]), names[i]);
        EXPECT_EQ(tile_thread_name(kTilePositions[i]), threads[i]);
        EXPECT_LE(tile_thread_name(kTilePositions[i]).size(), tavrolune::kMaxThreadName);
    }
}

// The interval is 1000 ms over fps, rounded down: 15 gives 66, 30 gives 33 and 1001 gives 0. A
// capture is taken once at least that long has passed since the last capture taken. Across a
// second, 2.065 s is 65.001 ms after 1.999999 s and is skipped, while 2.065999 s is exactly 66 ms
// after it and is taken. An earlier capture time counts as no time passed.
TEST(TileRateLimit, SkipsFramesCapturedSoonerThanTheMinimumIntervalAfterTheLastTaken) {
    struct Capture {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
    };
    struct Case {
        std::string_view name;
        std::uint32_t fps;
        milliseconds interval;
        std::vector<Capture> captures;
        std::vector<bool> accepted;
    };
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        // Frames every 33.3 ms: one of two is taken at 15 per second, the first included.
        {"15 per second",
         15,
         milliseconds(66),
         {{100, 0}, {100, 33'333'333}, {100, 66'666'667}, {100, 100'000'000}, {100, 133'333'333}},
         {true, false, true, false, true}},
        {"30 per second takes 33.3 ms",
         30,
         milliseconds(33),
         {{5, 0}, {5, 33'333'333}, {5, 66'666'667}},
         {true, true, true}},
        {"1 per second",
         1,
         milliseconds(1000),
         {{7, 0}, {7, 999'000'000}, {8, 0}, {8, 500'000'000}, {9, 0}},
         {true, false, true, false, true}},
        {"across a second",
         15,
         milliseconds(66),
         {{1, 999'999'000}, {2, 65'000'000}, {2, 65'999'000}},
         {true, false, true}},
        {"above 1000 skips nothing", 1001, milliseconds(0), {{3, 0}, {3, 0}, {3, 1}}, {true, true, true}},
        {"a capture time going back counts as no time",
         10,
         milliseconds(100),
         {{4, 100'000'000}, {4, 95'000'000}, {4, 200'000'000}},
         {true, false, true}},
        {"seconds at their extremes",
         15,
         milliseconds(66),
         {{kMin, 0}, {kMax, 999'999'999}, {kMax, 0}},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TileRateLimit limit(c.fps);
        EXPECT_EQ(limit.min_interval(), c.interval);
        for (std::size_t i = 0; i < c.captures.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(limit.accept(c.captures[i].seconds, c.captures[i].nanoseconds), c.accepted[i]);
        }
    }
}

}  // namespace
}  // namespace tavrolune_camera::video
