#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus::detail {

using Clock = std::chrono::steady_clock;

// Where a subscriber's samples go: a bounded first-in-first-out queue, whose owner takes them
// from it, or a handler called by the thread that delivers them, one call at a time.
//
// The queue drops the newest samples when it is full. It lives in one vector and a read index:
// a container that was emptied is reused, and take_all swaps containers with its caller instead
// of building a new one. A waiting receiver is woken only when there is one.
//
// Thread-safe: the network thread and publishers push, the subscriber's owner pops.
class SampleQueue {
public:
    using Handler = std::function<void(Sample&&)>;

    explicit SampleQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    explicit SampleQueue(Handler handler) : capacity_(0), is_handler_(true), handler_(std::move(handler)) {}
    SampleQueue(const SampleQueue&) = delete;
    SampleQueue& operator=(const SampleQueue&) = delete;

    // True when samples go to a handler rather than into the queue.
    bool calls_handler() const noexcept { return is_handler_; }

    // One sample: queued, or handed to the handler on the calling thread.
    void push(Sample sample);
    // Samples in their order, queued under one lock (those past the capacity are dropped and
    // counted), or handed to the handler one by one within one turn. `samples` comes back empty, possibly
    // with another container's memory to fill next.
    void push_all(std::vector<Sample>& samples);

    tavrolune::Result<Sample> pop(std::optional<Clock::time_point> deadline,
                                  const std::stop_token& stop = {});
    // Everything queued, oldest first, into `into` (emptied first); never waits.
    void take_all(std::vector<Sample>& into);
    // Ends the deliveries: receivers see the queue closed; a handler is not called again, and once
    // this returns no call is under way on another thread (a call to close from within the
    // handler does not wait for itself). The handler is destroyed then.
    void close();
    std::size_t dropped() const;

    // An emptied container larger than this many samples goes back to the allocator rather than
    // being kept for reuse: a burst leaves no lasting memory behind.
    static constexpr std::size_t kRetainedSamples = 8192;

private:
    void call_all(std::span<Sample> samples);
    std::size_t size() const noexcept { return samples_.size() - head_; }
    bool wait_ready(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline,
                    const std::stop_token& stop);
    void wake(bool all);

    mutable std::mutex mutex_;
    // Changed, and the futex on it woken, when a waiting receiver may have something to see. A
    // futex of its own rather than a condition variable: a receiver woken by one takes the mutex
    // back as contended and pays one more system call to release it, on every wake.
    std::atomic<std::uint32_t> wakes_{0};
    std::vector<Sample> samples_;  // queued from head_ on
    std::size_t head_ = 0;
    std::size_t capacity_;
    std::size_t dropped_ = 0;
    std::size_t waiting_ = 0;  // receivers in a wait
    bool closed_ = false;

    const bool is_handler_ = false;
    std::mutex calls_mutex_;  // held while the handler runs: a close waits for the call under way
    Handler handler_;
    std::atomic<bool> handler_closed_{false};
};

}  // namespace tavrolune_bus::detail
