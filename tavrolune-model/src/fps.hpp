#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// How many frames a second the frame loop handles: the rates of the last 90 frames, their
// average for the loop's trace line, and every 90 frames the average, minimum and maximum in the
// log.
namespace tavrolune_model::fps {

constexpr std::string_view kLogTarget = "tavrolune_model::fps";

// Owned and used by the service task alone. Intervals come from the monotonic clock, so a clock
// set back (time synchronisation) cannot give a negative interval.
struct FrameRateStatistics {
    static constexpr std::size_t kSlots = 90;

    explicit FrameRateStatistics(std::chrono::steady_clock::time_point start) noexcept : last_time(start) {}

    std::array<std::uint32_t, kSlots> samples{};  // frames per second; slots never written count 0
    std::size_t next_index = 0;
    std::chrono::steady_clock::time_point last_time;
};

// Stores the rate of the interval since the previous call, 1 000 000 000 ÷ its nanoseconds
// (truncated; an interval of a second or more, or of 0, stores 0), and returns the average of
// the 90 slots (truncated). Every 90th call writes "FPS AVG: {} MIN: {} MAX: {}" at debug level.
std::uint32_t log_fps(FrameRateStatistics& statistics);
// The same at a given reading of the monotonic clock.
std::uint32_t log_fps(FrameRateStatistics& statistics, std::chrono::steady_clock::time_point now);

}  // namespace tavrolune_model::fps
