#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "tavrolune-core/src/result.hpp"

// Channels between the threads of one program.
//
// bounded(n) and unbounded() make a first-in-first-out queue with any number of senders and one
// receiver. Sender is copyable (each copy is one more sender); Receiver is move-only. When the last
// sender is gone the receiver still gets what is queued and then Closed; when the receiver is gone
// every send fails with Closed, gives the value back, and what was still queued is destroyed.
// Every blocking call can be ended by a stop token, and receives also by a deadline.
//
// Broadcast is the stop bus of a set of workers: every reader sees every notice sent after it
// subscribed, and there is room for one unread notice, so a second broadcast waits until each
// live reader has taken the first.
//
// All operations are thread-safe.
namespace tavrolune::channel {

enum class SendError : std::uint8_t {
    Full,     // a bounded channel holds its capacity (try_send only)
    Closed,   // the receiver is gone
    Stopped,  // the stop token was triggered while waiting for room
};

// A refused send: why, and the value that was not sent.
template <typename T>
struct Rejected {
    SendError reason;
    T value;
};

enum class RecvError : std::uint8_t {
    Empty,    // nothing queued (try_recv only)
    Timeout,  // the deadline passed
    Closed,   // nothing queued and every sender is gone
    Stopped,  // the stop token was triggered while waiting
};

namespace detail {

// Wakes the waiters of a condition variable when a stop is requested. Taking the mutex first
// means the wake-up cannot fall between a waiter's check of the stop token and its wait.
struct StopWaker {
    std::mutex* mutex;
    std::condition_variable* cv;
    void operator()() const noexcept {
        { std::lock_guard lock(*mutex); }
        cv->notify_all();
    }
};
using StopWake = std::optional<std::stop_callback<StopWaker>>;

// Arms `wake` for `stop`. Call it before taking the mutex: when the stop has already been
// requested the callback runs at once, on this thread, and takes the mutex itself.
inline void arm(StopWake& wake, const std::stop_token& stop, std::mutex& mutex, std::condition_variable& cv) {
    if (stop.stop_possible()) wake.emplace(stop, StopWaker{&mutex, &cv});
}

template <typename T>
struct Queue {
    explicit Queue(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable;  // an item was queued, or the last sender left
    std::condition_variable writable;  // room was made, or the receiver left
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    // An empty sender: every send fails with Closed.
    Sender() = default;
    Sender(const Sender& other) : queue_(other.queue_) { add_sender(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value unless a bounded channel is full or the receiver is gone; never waits.
    Result<void, Rejected<T>> try_send(T value) { return push(std::move(value), false, {}); }

    // Queues the value, waiting for room in a bounded channel (an unbounded one never waits).
    // Closed when the receiver is gone or leaves while this waits; Stopped when `stop` fires.
    Result<void, Rejected<T>> send(T value, const std::stop_token& stop = {}) {
        return push(std::move(value), true, stop);
    }

    // Whether the receiver is gone (also true for an empty sender).
    bool is_closed() const {
        if (!queue_) return true;
        std::lock_guard lock(queue_->mutex);
        return !queue_->receiver_alive;
    }

    // Gives up this sender now; the channel closes when it was the last one.
    void reset() noexcept {
        if (!queue_) return;
        bool last = false;
        {
            std::lock_guard lock(queue_->mutex);
            last = --queue_->senders == 0;
        }
        if (last) queue_->readable.notify_all();
        queue_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

    void add_sender() {
        if (!queue_) return;
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }

    Result<void, Rejected<T>> push(T value, bool wait, const std::stop_token& stop) {
        if (!queue_) return Rejected<T>{SendError::Closed, std::move(value)};
        detail::Queue<T>& q = *queue_;
        detail::StopWake wake;
        if (wait) detail::arm(wake, stop, q.mutex, q.writable);
        {
            std::unique_lock lock(q.mutex);
            if (wait) {
                q.writable.wait(lock, [&] {
                    return !q.receiver_alive || q.items.size() < q.capacity || stop.stop_requested();
                });
                if (q.receiver_alive && q.items.size() >= q.capacity)
                    return Rejected<T>{SendError::Stopped, std::move(value)};
            }
            if (!q.receiver_alive) return Rejected<T>{SendError::Closed, std::move(value)};
            if (q.items.size() >= q.capacity) return Rejected<T>{SendError::Full, std::move(value)};
            q.items.push_back(std::move(value));
        }
        q.readable.notify_one();
        return {};
    }

    std::shared_ptr<detail::Queue<T>> queue_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The oldest queued value without waiting: Empty, or Closed once every sender is gone.
    Result<T, RecvError> try_recv() {
        std::unique_lock lock(queue_->mutex);
        if (queue_->items.empty()) return queue_->senders == 0 ? RecvError::Closed : RecvError::Empty;
        return pop_front(lock);
    }

    // The oldest value, waiting for one: Closed when every sender is gone and nothing is queued,
    // Stopped when `stop` fires first.
    Result<T, RecvError> recv(const std::stop_token& stop = {}) {
        return recv_until(std::chrono::steady_clock::time_point::max(), stop);
    }

    // As recv, but Timeout once the deadline (steady clock) has passed.
    Result<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline,
                                    const std::stop_token& stop = {}) {
        detail::Queue<T>& q = *queue_;
        detail::StopWake wake;
        detail::arm(wake, stop, q.mutex, q.readable);
        std::unique_lock lock(q.mutex);
        const auto ready = [&] { return !q.items.empty() || q.senders == 0 || stop.stop_requested(); };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            q.readable.wait(lock, ready);
        } else if (!q.readable.wait_until(lock, deadline, ready)) {
            return RecvError::Timeout;
        }
        if (!q.items.empty()) return pop_front(lock);
        return q.senders == 0 ? RecvError::Closed : RecvError::Stopped;
    }
    template <typename Rep, typename Period>
    Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                  const std::stop_token& stop = {}) {
        return recv_until(std::chrono::steady_clock::now() + timeout, stop);
    }

    // Every value queued, oldest first, moved to the end of `out` under one lock: for a receiver
    // that handles a stream of values, one wake-up and one lock per batch instead of per value.
    // Waits for the first value as recv does; Closed when every sender is gone and nothing is
    // queued, Stopped when `stop` fires first.
    Result<void, RecvError> recv_all(std::deque<T>& out, const std::stop_token& stop = {}) {
        detail::Queue<T>& q = *queue_;
        detail::StopWake wake;
        detail::arm(wake, stop, q.mutex, q.readable);
        std::unique_lock lock(q.mutex);
        q.readable.wait(lock, [&] { return !q.items.empty() || q.senders == 0 || stop.stop_requested(); });
        if (q.items.empty()) return q.senders == 0 ? RecvError::Closed : RecvError::Stopped;
        if (out.empty()) {
            out.swap(q.items);
        } else {
            std::move(q.items.begin(), q.items.end(), std::back_inserter(out));
            q.items.clear();
        }
        lock.unlock();
        q.writable.notify_all();
        return {};
    }

    // Newest-only receiving: when values are queued, takes them all and returns the newest (the
    // older ones are destroyed); when none is, waits for the next one and returns it. Closed when
    // the channel is closed and empty, Stopped when `stop` fires while waiting.
    Result<T, RecvError> recv_latest(const std::stop_token& stop = {}) {
        detail::Queue<T>& q = *queue_;
        std::deque<T> overtaken;
        std::unique_lock lock(q.mutex);
        if (q.items.empty()) {
            lock.unlock();
            return recv(stop);
        }
        T newest = std::move(q.items.back());
        q.items.pop_back();
        overtaken.swap(q.items);
        lock.unlock();
        q.writable.notify_all();
        return newest;  // the overtaken values are destroyed here, outside the lock
    }

    // The number of values queued at this instant.
    std::size_t size() const {
        std::lock_guard lock(queue_->mutex);
        return queue_->items.size();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

    T pop_front(std::unique_lock<std::mutex>& lock) {
        detail::Queue<T>& q = *queue_;
        T value = std::move(q.items.front());
        q.items.pop_front();
        lock.unlock();
        q.writable.notify_one();
        return value;
    }

    void reset() noexcept {
        if (!queue_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->receiver_alive = false;
            left.swap(queue_->items);
        }
        queue_->writable.notify_all();
        queue_.reset();
        // What was still queued is destroyed here, outside the lock (closing descriptors, say).
    }

    std::shared_ptr<detail::Queue<T>> queue_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto queue = std::make_shared<detail::Queue<T>>(capacity);
    return {Sender<T>(queue), Receiver<T>(queue)};
}

// A queue holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    TAVROLUNE_ASSERT(capacity > 0, "a bounded channel needs room for one value");
    return make_channel<T>(capacity);
}

// A queue without limit: sending never waits and never finds it full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

template <typename T>
class Broadcast;

namespace detail {

template <typename T>
struct BroadcastState {
    std::mutex mutex;
    std::condition_variable taken;  // a reader took the pending notice, or left
    std::optional<T> notice;
    std::uint64_t sent = 0;   // notices broadcast so far
    std::size_t readers = 0;  // live readers
    std::size_t unread = 0;   // live readers that have not taken the latest notice
    bool bus_alive = true;
};

}  // namespace detail

// One reader of a Broadcast. Move-only; destroying it stops it from holding the bus up.
template <typename T>
class BroadcastReader {
public:
    BroadcastReader(BroadcastReader&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    BroadcastReader& operator=(BroadcastReader&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    BroadcastReader(const BroadcastReader&) = delete;
    BroadcastReader& operator=(const BroadcastReader&) = delete;
    ~BroadcastReader() { reset(); }

    // The notice this reader has not seen yet, without waiting: Empty when there is none, Closed
    // when there is none and the bus is gone.
    Result<T, RecvError> try_recv() {
        bool freed = false;
        std::optional<T> notice;
        {
            std::lock_guard lock(state_->mutex);
            if (seen_ == state_->sent) return state_->bus_alive ? RecvError::Empty : RecvError::Closed;
            seen_ = state_->sent;
            notice = *state_->notice;
            freed = --state_->unread == 0;
        }
        if (freed) state_->taken.notify_all();
        return std::move(*notice);
    }

private:
    friend class Broadcast<T>;
    BroadcastReader(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    void reset() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->readers;
            if (seen_ != state_->sent) --state_->unread;
        }
        state_->taken.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t seen_ = 0;
};

// A broadcast bus with room for one unread notice. T is copied to every reader.
template <typename T>
class Broadcast {
public:
    Broadcast() : state_(std::make_shared<detail::BroadcastState<T>>()) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() {
        std::lock_guard lock(state_->mutex);
        state_->bus_alive = false;
    }

    // A reader that sees every notice broadcast from now on.
    BroadcastReader<T> subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->readers;
        return BroadcastReader<T>(state_, state_->sent);
    }

    // Sends the notice once every live reader has taken the previous one; with no reader it is
    // sent at once and lost. False, sending nothing, when `stop` fires while waiting.
    bool broadcast(T notice, const std::stop_token& stop = {}) {
        detail::StopWake wake;
        detail::arm(wake, stop, state_->mutex, state_->taken);
        std::unique_lock lock(state_->mutex);
        state_->taken.wait(lock, [&] { return state_->unread == 0 || stop.stop_requested(); });
        if (state_->unread != 0) return false;
        publish(std::move(notice));
        return true;
    }

    // Sends the notice only when no live reader still holds an unread one.
    bool try_broadcast(T notice) {
        std::lock_guard lock(state_->mutex);
        if (state_->unread != 0) return false;
        publish(std::move(notice));
        return true;
    }

private:
    void publish(T notice) {
        state_->notice = std::move(notice);
        ++state_->sent;
        state_->unread = state_->readers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace tavrolune::channel
