#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus::detail {

using Clock = std::chrono::steady_clock;

// A subscriber's bounded first-in-first-out queue; a full queue drops the newest sample.
// Thread-safe: the network thread and publishers push, the subscriber's owner pops.
// With a handler there is no queue: each push hands its sample to the handler at once, under the
// queue's lock, so that samples reach it one at a time and none after close() has returned.
class SampleQueue {
public:
    using Handler = std::function<void(Sample&&)>;
    explicit SampleQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    explicit SampleQueue(Handler handler) : capacity_(0), handler_(std::move(handler)) {}
    void push(Sample sample);
    tavrolune::Result<Sample> pop(std::optional<Clock::time_point> deadline,
                                  const std::stop_token& stop = {});
    std::vector<Sample> take_all();
    void close();
    std::size_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Sample> samples_;
    std::size_t capacity_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
    Handler handler_;
};

}  // namespace tavrolune_bus::detail
