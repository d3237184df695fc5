#include "tavrolune-bus/src/sample_queue.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

void SampleQueue::push(Sample sample) {
    sample.received = Clock::now();
    bool was_empty = false;
    {
        std::lock_guard lock{mutex_};
        if (closed_) return;
        if (handler_) {
            handler_(std::move(sample));
            return;
        }
        if (samples_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        was_empty = samples_.empty();
        samples_.push_back(std::move(sample));
    }
    // The receiver waits only on an empty queue, so only the first sample has to wake it.
    if (was_empty) ready_.notify_one();
}

Result<Sample> SampleQueue::pop(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    // A stop wakes the waiter; taking the lock first means the wake cannot fall between its
    // check of the token and its wait. Armed before the lock: it runs at once when already set.
    struct Waker {
        SampleQueue* queue;
        void operator()() const {
            { std::lock_guard lock{queue->mutex_}; }
            queue->ready_.notify_all();
        }
    };
    std::optional<std::stop_callback<Waker>> wake;
    if (stop.stop_possible()) wake.emplace(stop, Waker{this});
    std::unique_lock lock{mutex_};
    if (handler_) return Error{ErrorKind::InvalidArgument, "the subscriber hands its samples to a handler"};
    auto ready = [&] { return !samples_.empty() || closed_ || stop.stop_requested(); };
    if (deadline) {
        if (!ready_.wait_until(lock, *deadline, ready))
            return Error{ErrorKind::Timeout, "deadline has elapsed"};
    } else {
        ready_.wait(lock, ready);
    }
    if (samples_.empty() && !closed_) return Error{ErrorKind::Timeout, "the wait was stopped"};
    if (samples_.empty()) return Error{ErrorKind::Io, "channel is empty and closed"};
    Sample s = std::move(samples_.front());
    samples_.pop_front();
    return s;
}

std::vector<Sample> SampleQueue::take_all() {
    std::lock_guard lock{mutex_};
    std::vector<Sample> out{std::make_move_iterator(samples_.begin()),
                            std::make_move_iterator(samples_.end())};
    samples_.clear();
    return out;
}

void SampleQueue::close() {
    {
        std::lock_guard lock{mutex_};
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t SampleQueue::dropped() const {
    std::lock_guard lock{mutex_};
    return dropped_;
}

}  // namespace tavrolune_bus::detail
