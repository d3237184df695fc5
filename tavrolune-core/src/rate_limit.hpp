#pragma once

#include <chrono>
#include <cstddef>

namespace tavrolune {

// Lets a repeated event (a warning, a log line, an answer) through at most once a period and
// counts the ones held back, so that a peer that provokes it thousands of times a second costs
// one a second. Not thread-safe: one per thread (or per object used from one thread at a time).
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimit(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // Whether to let it through now; `held_back` is set to how many were suppressed since the
    // last one let through.
    bool allow(std::size_t& held_back, Clock::time_point now = Clock::now()) {
        if (logged_ && now - last_ < period_) {
            ++suppressed_;
            return false;
        }
        logged_ = true;
        last_ = now;
        held_back = suppressed_;
        suppressed_ = 0;
        return true;
    }

    // How many were suppressed since the last one let through.
    std::size_t held_back() const noexcept { return suppressed_; }

private:
    Clock::duration period_;
    Clock::time_point last_{};
    bool logged_ = false;
    std::size_t suppressed_ = 0;
};

}  // namespace tavrolune
