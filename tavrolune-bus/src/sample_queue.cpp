#include "tavrolune-bus/src/sample_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// The handlers this thread is running, innermost first: a handler may put to a subscriber of its
// own session, whose handler then runs inside it.
struct HandlerCall {
    const SampleQueue* queue;
    const HandlerCall* outer;
};
thread_local const HandlerCall* t_handler_calls = nullptr;

bool inside_handler_of(const SampleQueue* queue) {
    for (const HandlerCall* c = t_handler_calls; c != nullptr; c = c->outer)
        if (c->queue == queue) return true;
    return false;
}

// Sleeps while `word` holds `seen`, until woken or the deadline (steady_clock is CLOCK_MONOTONIC).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::optional<Clock::time_point> deadline) {
    timespec until{};
    if (deadline) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                    deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<std::uint32_t>& word, int waiters) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr,
                    nullptr, 0);
}

void give_back_if_large(std::vector<Sample>& container) {
    if (container.capacity() > SampleQueue::kRetainedSamples) container = {};
}

}  // namespace

void SampleQueue::call_all(std::span<Sample> samples) {
    auto run = [&] {
        for (Sample& sample : samples) {
            if (handler_closed_.load()) return;
            const HandlerCall frame{this, t_handler_calls};
            t_handler_calls = &frame;
            handler_(std::move(sample));
            t_handler_calls = frame.outer;
        }
    };
    // A handler that puts to its own subscriber runs again within its own call, on this thread,
    // which holds the turn already.
    if (inside_handler_of(this)) {
        run();
        return;
    }
    std::lock_guard lock{calls_mutex_};
    run();
}

void SampleQueue::push(Sample sample) {
    sample.received = Clock::now();
    if (is_handler_) {
        call_all({&sample, 1});
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock{mutex_};
        if (closed_) return;
        if (size() >= capacity_) {
            ++dropped_;
            return;
        }
        // The receiver waits only on an empty queue, so only the first sample may have to wake it.
        wake = size() == 0 && waiting_ > 0;
        // Slots before the read index are reused once they are half of the container: the
        // container stays within twice the capacity and each sample moves once at most.
        if (head_ > 0 && samples_.size() == samples_.capacity() && 2 * head_ >= samples_.size()) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        samples_.push_back(std::move(sample));
    }
    if (wake) this->wake(false);
}

void SampleQueue::push_all(std::vector<Sample>& samples) {
    const auto received = Clock::now();  // the batch came together
    for (Sample& sample : samples) sample.received = received;
    if (is_handler_) {
        call_all(samples);
        samples.clear();
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock{mutex_};
        if (!closed_ && !samples.empty()) {
            const std::size_t room = capacity_ - std::min(capacity_, size());
            const std::size_t taken = std::min(room, samples.size());
            dropped_ += samples.size() - taken;
            samples.resize(taken);
            if (taken > 0) {
                wake = size() == 0 && waiting_ > 0;
                if (size() == 0) {
                    // The whole container changes hands; the caller gets the emptied one back.
                    samples_.clear();
                    head_ = 0;
                    samples_.swap(samples);
                } else {
                    if (head_ > 0 && 2 * head_ >= samples_.size()) {
                        samples_.erase(samples_.begin(),
                                       samples_.begin() + static_cast<std::ptrdiff_t>(head_));
                        head_ = 0;
                    }
                    samples_.insert(samples_.end(), std::make_move_iterator(samples.begin()),
                                    std::make_move_iterator(samples.end()));
                }
            }
        }
    }
    if (wake) this->wake(false);
    samples.clear();
    give_back_if_large(samples);
}

void SampleQueue::wake(bool all) {
    wakes_.fetch_add(1);
    futex_wake(wakes_, all ? INT32_MAX : 1);
}

bool SampleQueue::wait_ready(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline,
                             const std::stop_token& stop) {
    while (true) {
        // Read before the checks: whatever changes them afterwards (a push, a close, a stop)
        // changes the word too, so the wait below either sees the change or is woken.
        const std::uint32_t seen = wakes_.load();
        if (size() > 0 || closed_ || stop.stop_requested()) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        ++waiting_;
        lock.unlock();
        futex_wait(wakes_, seen, deadline);
        lock.lock();
        --waiting_;
    }
}

Result<Sample> SampleQueue::pop(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    if (is_handler_)
        return Error{ErrorKind::InvalidArgument, "the subscriber hands its samples to a handler"};
    // A stop wakes the waiter: the change of the futex word cannot fall between its check of the
    // token and its wait. Armed before the lock: it runs at once when already set.
    struct Waker {
        SampleQueue* queue;
        void operator()() const { queue->wake(true); }
    };
    std::optional<std::stop_callback<Waker>> wake;
    if (stop.stop_possible()) wake.emplace(stop, Waker{this});
    std::unique_lock lock{mutex_};
    if (!wait_ready(lock, deadline, stop)) return Error{ErrorKind::Timeout, "deadline has elapsed"};
    if (size() == 0 && !closed_) return Error{ErrorKind::Timeout, "the wait was stopped"};
    if (size() == 0) return Error{ErrorKind::Io, "channel is empty and closed"};
    Sample s = std::move(samples_[head_++]);
    if (head_ == samples_.size()) {
        samples_.clear();
        head_ = 0;
        give_back_if_large(samples_);
    }
    return s;
}

void SampleQueue::take_all(std::vector<Sample>& into) {
    into.clear();
    std::size_t taken_before = 0;  // slots already popped, at the front of what is taken
    {
        // Only containers change hands under the lock, so that the network thread never waits
        // for samples being moved; the queue goes on in the caller's emptied container.
        std::lock_guard lock{mutex_};
        samples_.swap(into);
        taken_before = head_;
        head_ = 0;
        give_back_if_large(samples_);
    }
    into.erase(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(taken_before));
}

void SampleQueue::close() {
    {
        std::lock_guard lock{mutex_};
        closed_ = true;
    }
    wake(true);
    if (!is_handler_) return;
    handler_closed_.store(true);
    // Called by the handler itself (it undeclared its own subscriber): it cannot wait for its
    // own return, and the handler stays until the queue goes.
    if (inside_handler_of(this)) return;
    Handler gone;
    {
        std::lock_guard lock{calls_mutex_};  // once the call under way has returned
        gone = std::move(handler_);
    }
}

std::size_t SampleQueue::dropped() const {
    std::lock_guard lock{mutex_};
    return dropped_;
}

}  // namespace tavrolune_bus::detail
