#include "tavrolune-bus/src/sample_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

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

// The queue this thread serves for, while it waits on it: what its work pushes there needs no wake.
thread_local const SampleQueue* t_serving_for = nullptr;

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

void SampleQueue::run_one(Sample&& sample) {
    if (handler_closed_.load()) return;
    const HandlerCall frame{this, t_handler_calls};
    t_handler_calls = &frame;
    handler_(std::move(sample));
    t_handler_calls = frame.outer;
}

void SampleQueue::call_all(std::span<Sample> samples) {
    auto run = [&] {
        for (Sample& sample : samples) run_one(std::move(sample));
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

void SampleQueue::keep_spare(std::vector<Sample>& container) {
    container.clear();
    const std::size_t room = container.capacity();
    if (room == 0 || room > kRetainedSamples || spare_samples_ + room > kSpareSamples)
        return;  // freed by the caller's container going
    spare_samples_ += room;
    spare_.push_back(std::move(container));
}

std::vector<Sample> SampleQueue::take_spare() {
    if (spare_.empty()) return {};
    // The largest: the one least likely to grow under the next batch.
    auto largest = std::max_element(spare_.begin(), spare_.end(),
                                    [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    std::vector<Sample> out = std::move(*largest);
    *largest = std::move(spare_.back());
    spare_.pop_back();
    spare_samples_ -= out.capacity();
    return out;
}

void SampleQueue::drop_front() {
    keep_spare(chunks_[front_++]);
    head_ = 0;
    if (front_ == chunks_.size()) {
        chunks_.clear();
        front_ = 0;
    }
}

void SampleQueue::push(Sample sample) {
    sample.received = Clock::now();
    if (is_handler_) {
        call_all({&sample, 1});
        return;
    }
    Wake wake = Wake::None;
    {
        std::lock_guard lock{mutex_};
        if (closed_) return;
        if (size_ >= capacity_) {
            ++dropped_;
            return;
        }
        wake = arrival();
        if (size_ == 0) {
            chunks_.clear();
            front_ = head_ = 0;
            chunks_.push_back(take_spare());
        }
        chunks_.back().push_back(std::move(sample));
        ++size_;
    }
    signal(wake);
}

std::size_t SampleQueue::push_all(std::vector<Sample>& samples) {
    const auto received = Clock::now();  // the batch came together
    for (Sample& sample : samples) sample.received = received;
    if (is_handler_) {
        call_all(samples);
        samples.clear();
        return 0;
    }
    Wake wake = Wake::None;
    std::vector<Sample> past;     // what the queue had no room for, destroyed outside the lock
    std::vector<Sample> blocked;  // of those, what waits for room
    {
        std::lock_guard lock{mutex_};
        if (!closed_ && !samples.empty()) {
            const std::size_t room = capacity_ - std::min(capacity_, size_);
            const std::size_t taken = std::min(room, samples.size());
            for (std::size_t i = taken; i < samples.size(); ++i) {
                const bool waits = samples[i].congestion_control == CongestionControl::Block && !given_up_;
                auto& into = waits ? blocked : past;
                into.push_back(std::move(samples[i]));
            }
            samples.resize(taken);
            dropped_ += past.size();
            left_behind_ = left_behind_ || !blocked.empty();
            if (taken > 0) {
                wake = arrival();
                size_ += taken;
                std::vector<Sample>* last = chunks_.size() == front_ ? nullptr : &chunks_.back();
                // Joined to the last container queued when it has room for them (the receiver has
                // not taken it yet): a trickle does not make a container per batch, and a receiver
                // that falls behind finds fewer containers to gather.
                if (last != nullptr && last->capacity() - last->size() >= taken) {
                    last->insert(last->end(), std::make_move_iterator(samples.begin()),
                                 std::make_move_iterator(samples.end()));
                    samples.clear();
                } else {
                    // The whole container changes hands; the caller goes on in an emptied one.
                    if (front_ > 0 && 2 * front_ >= chunks_.size()) {
                        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(front_));
                        front_ = 0;
                    }
                    chunks_.push_back(std::move(samples));
                    samples = take_spare();
                }
            }
        }
    }
    signal(wake);
    samples.clear();
    if (!blocked.empty()) {
        samples.swap(blocked);
        return samples.size();
    }
    give_back_if_large(samples);
    return 0;
}

void SampleQueue::wake(bool all) {
    wakes_.fetch_add(1);
    futex_wake(wakes_, all ? INT32_MAX : 1);
    if (serving_.load()) rouse_server();
}

SampleQueue::Wake SampleQueue::arrival() const noexcept {
    // The receiver waits only on an empty queue, so only the first sample may have to wake it.
    if (size_ > 0) return Wake::None;
    if (serving_.load(std::memory_order_relaxed) && t_serving_for != this) return Wake::Server;
    return waiting_ > 0 ? Wake::Sleeper : Wake::None;
}

void SampleQueue::signal(Wake wake) {
    switch (wake) {
        case Wake::None:
            return;
        case Wake::Sleeper:
            this->wake(false);
            return;
        case Wake::Server:
            wakes_.fetch_add(1);  // a receiver about to sleep instead sees the change
            rouse_server();
            return;
    }
}

void SampleQueue::rouse_server() {
    if (const auto server = server_.lock()) server->rouse();
}

bool SampleQueue::wait_ready(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline,
                             const std::stop_token& stop) {
    std::optional<Clock::time_point> began;  // once the queue was found empty
    bool may_serve = serve_next_;
    while (true) {
        // Read before the checks: whatever changes them afterwards (a push, a close, a stop)
        // changes the word too, so the wait below either sees the change or is woken.
        const std::uint32_t seen = wakes_.load();
        if (size() > 0) {
            // Answers: what it waited for came soon, and little of it (a stream comes in batches
            // that a reader of its own keeps the receiver's thread free of).
            if (began)
                serve_next_ = Clock::now() - *began <= kServeAfter &&
                              size_ * chunks_[front_][head_].payload.size() <= kServeBytes;
            return true;
        }
        if (closed_ || stop.stop_requested()) return true;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            if (began) serve_next_ = false;
            return false;
        }
        if (!began) began = now;
        if (may_serve) {
            may_serve = serve(lock, deadline);
            continue;
        }
        ++waiting_;
        lock.unlock();
        futex_wait(wakes_, seen, deadline);
        lock.lock();
        --waiting_;
    }
}

bool SampleQueue::serve(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
    auto server = server_.lock();
    if (!server || !server->enter()) return false;
    // Pushes see the flag under the lock: one that finds the queue empty from now on rouses the
    // wait, but for those of this thread's own work.
    serving_.store(true, std::memory_order_relaxed);
    lock.unlock();
    const SampleQueue* outer = std::exchange(t_serving_for, this);
    const bool served = server->serve(deadline);
    t_serving_for = outer;
    server->leave();
    server.reset();  // not under the lock: the last holder closes the session, and its queues
    lock.lock();
    serving_.store(false, std::memory_order_relaxed);
    return served;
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
    taken_at_ = Clock::now();
    given_up_ = false;
    if (!wait_ready(lock, deadline, stop)) return Error{ErrorKind::Timeout, "deadline has elapsed"};
    if (size() == 0 && !closed_) return Error{ErrorKind::Timeout, "the wait was stopped"};
    if (size() == 0) return Error{ErrorKind::Io, "channel is empty and closed"};
    Sample s = std::move(chunks_[front_][head_++]);
    --size_;
    if (head_ == chunks_[front_].size()) drop_front();
    if (room_made()) {
        lock.unlock();
        room_();
    }
    return s;
}

void SampleQueue::take_all(std::vector<Sample>& into) {
    into.clear();
    std::vector<std::vector<Sample>> taken;
    std::size_t taken_before = 0;  // slots already popped, at the front of the first
    std::vector<Sample> excess;    // a container no longer needed, freed outside the lock
    bool room = false;
    {
        // Only containers change hands under the lock, so that the delivering thread never waits
        // for samples being moved.
        std::lock_guard lock{mutex_};
        taken_at_ = Clock::now();
        given_up_ = false;
        if (size_ == 0) return;
        if (chunks_.size() == front_ + 1) {
            // One container: the caller's goes on in its place, for the next batch (one grown
            // large is freed, outside the lock).
            excess = std::move(into);
            keep_spare(excess);
            into = std::move(chunks_[front_]);
            chunks_.clear();
            front_ = 0;
            into.erase(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(std::exchange(head_, 0)));
            if (excess.capacity() == 0 && spare_.size() > kSpareContainers) {
                excess = std::move(spare_.back());
                spare_.pop_back();
                spare_samples_ -= excess.capacity();
            }
        } else {
            taken.reserve(chunks_.size() - front_);
            for (std::size_t i = front_; i < chunks_.size(); ++i) taken.push_back(std::move(chunks_[i]));
            chunks_.clear();
            front_ = 0;
            taken_before = std::exchange(head_, 0);
        }
        size_ = 0;
        room = room_made();
    }
    if (room) room_();
    if (taken.empty()) return;
    gather(taken, taken_before, into);
    std::lock_guard lock{mutex_};
    for (auto& container : taken) keep_spare(container);
}

void SampleQueue::gather(std::vector<std::vector<Sample>>& taken, std::size_t skip,
                         std::vector<Sample>& into) {
    // Several containers: the samples are moved into the caller's, on the taking thread. A receiver that fell
    // behind goes on in the same memory from one take to the next, and the containers go back to the
    // delivering thread.
    std::size_t total = 0;
    for (const auto& container : taken) total += container.size();
    total -= skip;
    if (into.capacity() < total) into.reserve(std::max(total, 2 * into.capacity()));
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto from = taken[i].begin() + static_cast<std::ptrdiff_t>(i == 0 ? skip : 0);
        into.insert(into.end(), std::make_move_iterator(from), std::make_move_iterator(taken[i].end()));
    }
}

void SampleQueue::close() {
    bool room = false;
    {
        std::lock_guard lock{mutex_};
        closed_ = true;
        room = room_made();
    }
    if (room) room_();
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

bool SampleQueue::untaken_for(Clock::duration idle, Clock::time_point now) const {
    std::lock_guard lock{mutex_};
    return now - taken_at_ >= idle;
}

void SampleQueue::give_up(std::vector<Sample>& samples) {
    {
        std::lock_guard lock{mutex_};
        dropped_ += samples.size();
        given_up_ = true;
        left_behind_ = false;
    }
    samples.clear();
}

std::size_t SampleQueue::dropped() const {
    std::lock_guard lock{mutex_};
    return dropped_;
}

}  // namespace tavrolune_bus::detail
