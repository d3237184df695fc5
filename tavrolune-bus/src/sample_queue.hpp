#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus::detail {

using Clock = std::chrono::steady_clock;

// A receiver that finds the queue empty may serve the session meanwhile (QueueServer): it waits
// for the links' events itself and does the network thread's work they bring, so that what it
// waits for wakes it where it waits and not the network thread first, which would then have to
// wake it. One receiver of a session serves at a time; the others sleep. Thread-safe.
class QueueServer {
public:
    virtual ~QueueServer() = default;
    // Takes the one place of a serving receiver; false when another holds it, or when the calling
    // thread cannot serve (it is inside a turn of the session's work already, or the session ends).
    virtual bool enter() = 0;
    // Waits for the session's events, at most until `until`, and does the work they bring; a
    // rouse() ends the wait. Between enter() and leave(). False when the network thread is busy
    // with those events: the receiver sleeps for the rest of its wait.
    virtual bool serve(std::optional<Clock::time_point> until) = 0;
    virtual void leave() = 0;
    // Ends the serving receiver's wait: what it waits for came another way.
    virtual void rouse() = 0;
};

// Where a subscriber's samples go: a bounded first-in-first-out queue, whose owner takes them
// from it, or a handler called by the thread that delivers them, one call at a time.
//
// A full queue drops the newest samples that were published with congestion control Drop; those
// published with Block are left to the deliverer, which holds them (and stops reading their link)
// until the queue has room again and says so (on_room), or until the queue has been taken from by
// no one for as long as a Block sample may wait (give_up): those are then dropped and counted, and
// so are the Block samples it has no room for until it is taken from again.
//
// It holds the containers it was given in the order they came, read from an index into the
// first: a batch's samples join the last one when it has room for them, else their container is
// queued as it is, and nothing queued is moved again by the delivering thread. Emptied containers
// are kept for the next batches; take_all trades containers with its caller when one holds
// everything, and otherwise gathers them into the caller's container on the caller's thread. A
// waiting receiver is woken only when there is one, and one that serves the session while it
// waits is not woken by what its own work pushes.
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

    // One sample: queued (dropped and counted when the queue is full), or handed to the handler
    // on the calling thread.
    void push(Sample sample);
    // Samples in their order, queued under one lock, or handed to the handler one by one within
    // one turn. Of those past the capacity, Drop samples are dropped and counted, and Block ones
    // stay in `samples`, in their order, for the caller to push again once on_room's callback
    // has run; returns how many stayed. Otherwise `samples` comes back empty, possibly with an
    // emptied container's memory to fill next.
    std::size_t push_all(std::vector<Sample>& samples);
    // `notify` runs, on a thread that takes from the queue or closes it and outside its lock,
    // once a push_all that left samples behind can go on: the queue is at most half full, or
    // closed. Set before anything is pushed.
    void on_room(std::function<void()> notify) { room_ = std::move(notify); }
    // What a receiver finding the queue empty may serve while it waits. Set before anything is
    // pushed.
    void served_by(std::weak_ptr<QueueServer> server) { server_ = std::move(server); }
    // Whether no one has taken from the queue (or tried to) for `idle`.
    bool untaken_for(Clock::duration idle, Clock::time_point now) const;
    // Drops and counts `samples`, left behind by push_all, and the Block samples that find no
    // room until the queue is taken from again.
    void give_up(std::vector<Sample>& samples);

    tavrolune::Result<Sample> pop(std::optional<Clock::time_point> deadline,
                                  const std::stop_token& stop = {});
    // Everything queued, oldest first, into `into` (emptied first); never waits.
    void take_all(std::vector<Sample>& into);
    // Samples handed to the handler one at a time by the delivering thread, all in one turn from
    // begin_run() to end_run(), within which close() from another thread waits. A thread in a
    // turn begins no other one.
    void begin_run() { calls_mutex_.lock(); }
    void run_one(Sample&& sample);
    void end_run() { calls_mutex_.unlock(); }
    // Ends the deliveries: receivers see the queue closed; a handler is not called again, and once
    // this returns no call is under way on another thread (a call to close from within the
    // handler does not wait for itself). The handler is destroyed then.
    void close();
    std::size_t dropped() const;

    // Emptied containers are kept for the containers still queued to come back through: up to
    // kSpareSamples samples of room in all, none larger than kRetainedSamples. Once the queue is
    // taken from one container at a time again, a spare beyond kSpareContainers is freed at every
    // take: a burst leaves no lasting memory behind.
    static constexpr std::size_t kRetainedSamples = 8192;
    static constexpr std::size_t kSpareSamples = 65536;
    static constexpr std::size_t kSpareContainers = 4;

private:
    void call_all(std::span<Sample> samples);
    std::size_t size() const noexcept { return size_; }
    // The front container is done with: kept for reuse, or freed.
    void drop_front();
    // Empties `container` and keeps its memory for the next batches when there is room; else the
    // caller's container keeps it (to be freed).
    void keep_spare(std::vector<Sample>& container);
    std::vector<Sample> take_spare();
    // Gathers the samples of `taken` into `into`, from `skip` on in the first.
    static void gather(std::vector<std::vector<Sample>>& taken, std::size_t skip, std::vector<Sample>& into);
    bool wait_ready(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline,
                    const std::stop_token& stop);
    // Under the lock, after a take: whether room_ is to be called (once the lock is released).
    bool room_made() {
        if (!left_behind_ || (size_ > capacity_ / 2 && !closed_)) return false;
        left_behind_ = false;
        return true;
    }
    void wake(bool all);
    // Serves the session for one wait, the lock released meanwhile; false when this receiver may
    // not, or should not go on (it sleeps instead).
    bool serve(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline);
    // Who a sample pushed now must tell: nobody (the queue holds some already, or the pushing
    // thread is the one that serves for its receiver), a receiver asleep, or one serving.
    // Under the lock, before the push.
    enum class Wake : std::uint8_t { None, Sleeper, Server };
    Wake arrival() const noexcept;
    void signal(Wake wake);
    void rouse_server();

    mutable std::mutex mutex_;
    // Changed, and the futex on it woken, when a waiting receiver may have something to see. A
    // futex of its own rather than a condition variable: a receiver woken by one takes the mutex
    // back as contended and pays one more system call to release it, on every wake.
    std::atomic<std::uint32_t> wakes_{0};
    // Queued, oldest first: the containers from chunks_[front_] on, the first of them read from
    // head_ on. Those before front_ were emptied by receives.
    std::vector<std::vector<Sample>> chunks_;
    std::size_t front_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;                    // samples queued
    std::vector<std::vector<Sample>> spare_;  // emptied containers, with their memory
    std::size_t spare_samples_ = 0;           // the room of those
    std::size_t capacity_;
    std::size_t dropped_ = 0;
    std::size_t waiting_ = 0;  // receivers asleep in a wait
    // Whether the next wait on the empty queue serves the session: the last one was no longer
    // than kServeAfter and ended with at most kServeBytes of payloads. The receiver is waiting for
    // answers that come soon, where a wake would cost it a good share of its wait; one that waits
    // long sleeps, and so does the reader of a stream, which gains from another thread reading for
    // it more than it loses to the wakes, and leaves the session's events to the network thread.
    bool serve_next_ = false;
    static constexpr auto kServeAfter = std::chrono::milliseconds(1);
    static constexpr std::size_t kServeBytes = std::size_t{16} * 1024;
    // A receiver serves for this queue (in QueueServer::serve, its lock released).
    std::atomic<bool> serving_{false};
    std::weak_ptr<QueueServer> server_;
    bool closed_ = false;
    bool left_behind_ = false;  // a push_all left Block samples to its caller
    bool given_up_ = false;     // Block samples past the capacity are dropped until the next take
    Clock::time_point taken_at_ = Clock::now();
    std::function<void()> room_;

    const bool is_handler_ = false;
    std::mutex calls_mutex_;  // held while the handler runs: a close waits for the call under way
    Handler handler_;
    std::atomic<bool> handler_closed_{false};
};

}  // namespace tavrolune_bus::detail
