/*
 * Keeps a ring of 90 per-frame rates, returns their running average on each call, and logs a
 * summary each time the ring wraps.
 */
#include "tavrolune-model/src/fps.hpp"

#include <algorithm>
#include <numeric>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune_model::fps {

std::uint32_t log_fps(FrameRateStatistics& statistics) {
    return log_fps(statistics, std::chrono::steady_clock::now());
}

std::uint32_t log_fps(FrameRateStatistics& s, std::chrono::steady_clock::time_point now) {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.last_time).count();
    s.last_time = now;
    // An interval of 0 (two readings in the same tick) has no rate and stores 0.
    const std::uint32_t rate = interval > 0 ? static_cast<std::uint32_t>(1'000'000'000 / interval) : 0;
    s.samples[s.next_index] = rate;
    s.next_index = (s.next_index + 1) % FrameRateStatistics::kSlots;
    const std::uint64_t sum = std::accumulate(s.samples.begin(), s.samples.end(), std::uint64_t{0});
    // The sum is divided by all 90 slots even when some are still unwritten, so the first calls
    // give low averages. For example, one call after a 10 ms interval stores 100 and returns 100 /
    // 90 = 1.
    const auto average = static_cast<std::uint32_t>(sum / FrameRateStatistics::kSlots);
    // next_index returns to 0 only after every 90th call, so that is when the summary is logged.
    if (s.next_index == 0) {
        const auto [min, max] = std::minmax_element(s.samples.begin(), s.samples.end());
        tavrolune::log::debug(kLogTarget, "FPS AVG: {} MIN: {} MAX: {}", average, *min, *max);
    }
    return average;
}

}  // namespace tavrolune_model::fps
