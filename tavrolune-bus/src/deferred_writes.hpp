#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus {

class Link;

// The writes links leave for a moment later, made by the network thread when they fall due: a
// stream of small messages shares a few large batches instead of going out a write each. One
// timer for every link of a session; its descriptor is read by the network thread's loop.
// Thread-safe.
class DeferredWrites {
public:
    using Clock = std::chrono::steady_clock;

    DeferredWrites() = default;
    DeferredWrites(const DeferredWrites&) = delete;
    DeferredWrites& operator=(const DeferredWrites&) = delete;
    // Makes the timer; before anything is added.
    tavrolune::Result<void> open();
    int fd() const noexcept { return timer_.get(); }
    // `link` wants its queue written at `due`, for its deferral `deferral`.
    void add(std::weak_ptr<Link> link, std::uint64_t deferral, Clock::time_point due);
    struct Due {
        std::shared_ptr<Link> link;
        std::uint64_t deferral;
    };
    // Once the descriptor is readable: the writes due by now, the timer set again for the rest.
    std::vector<Due> take_due();

private:
    void arm(Clock::time_point at);

    std::mutex mutex_;
    // In the order they were added, which is that of their times (every one waits as long).
    struct Entry {
        std::weak_ptr<Link> link;
        std::uint64_t deferral;
        Clock::time_point due;
    };
    std::deque<Entry> due_;
    bool armed_ = false;
    tavrolune::UniqueFd timer_;
};

}  // namespace tavrolune_bus
