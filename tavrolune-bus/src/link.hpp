#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-core/src/fd.hpp"

// The send side of one TCP link: network messages are written into length-prefixed batches,
// each batch one reliable Frame; a message too large for a batch goes out as Fragments, each in
// a batch of its own. Whoever finds the socket idle writes what has queued, so a lone message
// leaves at once and messages put while a write is under way share the next batch.
namespace tavrolune_bus {

enum class SendResult : std::uint8_t { Sent, Dropped, Closed };

// What the send queues of every link of a session hold together, and what they refused: a
// total that peers which never read cannot push past, whatever their number. Thread-safe.
class SendBudget {
public:
    explicit SendBudget(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const noexcept { return limit_; }
    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    bool exhausted() const noexcept { return used() >= limit_; }
    void add(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    // Messages refused by a full queue (congestion control Drop), and messages given up after
    // waiting the longest a Block message may wait.
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> block_timeouts{0};

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

class Link {
public:
    using Clock = std::chrono::steady_clock;

    // `on_blocked(true)` asks the owner to report writability of the socket, `false` to stop;
    // `on_failed` reports a write error, or a queue that outgrew its bound (overflowed()). Both
    // may be called from any sending thread. `budget`, when given, is shared with the session's
    // other links.
    Link(tavrolune::UniqueFd fd, std::function<void(bool)> on_blocked, std::function<void()> on_failed,
         std::shared_ptr<SendBudget> budget = nullptr);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int fd() const noexcept { return fd_.get(); }

    // Parameters fixed by the handshake; set once, before the first network message. A Block
    // message waits at most `block_wait` for room.
    void configure(std::uint16_t batch_size, std::uint64_t sn_mask, std::uint64_t initial_sn,
                   std::size_t queue_limit, std::chrono::microseconds block_wait = std::chrono::seconds(5));

    // Queues one network message: what `encode(Writer&)` writes followed by the bytes of `tail`
    // (a payload, copied once, straight into the batches). `size_hint` is the size of the encoded
    // part, roughly; a message that cannot fit a batch is fragmented without a first attempt.
    // Data has room while the queue holds less than its limit and, once the links together hold
    // their budget, less than a fair share. Without room, Drop refuses the message; Block waits
    // for room, at most the block wait (then the message is given up and counted, and until the
    // queue has room again further Block messages are refused at once, so that a stalled peer
    // holds up its senders once per stall). `force` ignores the data limit (declarations and
    // answers are never lost to it); such messages may fill the queue's size on top of its data,
    // and past that the link is closed.
    // `express` writes at once, never waiting to share a batch.
    template <typename Encode>
    SendResult send(Encode&& encode, std::span<const std::uint8_t> tail, std::size_t size_hint,
                    CongestionControl congestion, bool force = false, bool express = false) {
        std::unique_lock lock{mutex_};
        if (closed_) return SendResult::Closed;
        if (!force && !has_room()) {
            if (const SendResult waited = wait_for_room(lock, congestion); waited != SendResult::Sent)
                return waited;
        }
        const std::size_t before = pending_.size();
        append(encode, tail, size_hint);
        if (!charge(before, force)) return SendResult::Closed;
        const auto now = Clock::now();
        // What was left to the network thread and is still waiting for it (the thread is busy
        // elsewhere) is written by this sender: delivery never waits on the network thread for
        // longer than kTakeBack while messages keep coming.
        if (writer_ == Writer::WaitWritable && now - handed_over_ >= kTakeBack) writer_ = Writer::Idle;
        if (!express && !force && writer_ == Writer::Idle && now - last_sent() < kBatchWindow) {
            // Messages are coming faster than single writes: let the network thread write them
            // a moment later, with those that follow meanwhile, in fewer and larger batches.
            hand_over(now);
            return SendResult::Sent;
        }
        flush(lock);
        return SendResult::Sent;
    }

    // Queues a network message without writing it and without looking at the data limit; kick()
    // then writes what is queued. The routing queues its declarations this way, in the order it
    // makes them, while it holds its own lock, and writes after releasing it. Never blocks; a
    // queue that passes its bound closes the link (Closed).
    template <typename Encode>
    SendResult enqueue(Encode&& encode, std::size_t size_hint) {
        std::lock_guard lock{mutex_};
        if (closed_) return SendResult::Closed;
        const std::size_t before = pending_.size();
        append(encode, {}, size_hint);
        return charge(before, true) ? SendResult::Sent : SendResult::Closed;
    }
    // Writes what is queued unless a write is under way or waits for the socket (that one takes
    // it along).
    void kick();

    // Queues a transport message (KeepAlive, Close) in a batch of its own, outside any Frame.
    void send_transport(const std::function<void(codec::Writer&)>& encode);
    // Queues a handshake message before configure(): its own batch, written at once.
    void send_handshake(const std::function<void(codec::Writer&)>& encode);

    // The socket became writable after a short write.
    void on_writable();
    // Writes what is queued for up to `timeout`, blocking; used for the farewell Close.
    void drain(std::chrono::milliseconds timeout);
    // Stops all sending: queued bytes are dropped, waiting senders return Closed. Returns once no
    // thread is inside a write, so that the descriptor may be closed.
    void close();
    bool closed() const;
    // Whether the link closed itself because its queue passed its bound (a peer that does not
    // read what it is sent, or asks for more than it reads).
    bool overflowed() const;

    // Bytes of network messages this link has written since it opened, and the count at which
    // the last message queued so far will have been written: a message queued when
    // queued_through() was n has left once written_through() >= n.
    std::uint64_t written_through() const noexcept { return written_.load(std::memory_order_acquire); }
    std::uint64_t queued_through() const;
    // Bytes queued and not yet written to the socket.
    std::size_t unwritten() const;
    // Gives the memory of an idle queue back once nothing was written for `idle`.
    void release_idle(std::chrono::milliseconds idle);

    Clock::time_point last_sent() const noexcept {
        return Clock::time_point{Clock::duration{last_sent_.load(std::memory_order_relaxed)}};
    }

private:
    // Length prefix, Frame header, SN of up to 4 bytes, some slack.
    static constexpr std::size_t kFrameOverhead = 16;
    // A message put this soon after the last write joins the next batch instead of being written
    // alone; shorter than any round trip, so a request/response exchange is not delayed.
    static constexpr std::chrono::microseconds kBatchWindow{10};
    // A sender takes back the writing it left to the network thread once it has waited this long.
    static constexpr std::chrono::milliseconds kTakeBack{1};
    // What a queue may hold of data while the links together are over their budget.
    static constexpr std::size_t kFairShare = std::size_t{64} * 1024;
    enum class Writer : std::uint8_t { Idle, Busy, WaitWritable };

    // The network thread writes what is queued once the socket is writable (WaitWritable).
    void hand_over(Clock::time_point now) {
        writer_ = Writer::WaitWritable;
        handed_over_ = now;
        on_blocked_(true);
    }

    // Appends one network message to the queue: into the open batch, a batch of its own, or as
    // Fragments when it cannot fit a batch.
    template <typename Encode>
    void append(Encode& encode, std::span<const std::uint8_t> tail, std::size_t size_hint) {
        if (size_hint + tail.size() + kFrameOverhead > batch_capacity_) {
            scratch_.clear();
            codec::Writer w{scratch_};
            encode(w);
            append_fragments(tail);
        } else {
            append_message(encode, tail);
        }
    }

    template <typename Encode>
    void append_message(Encode& encode, std::span<const std::uint8_t> tail) {
        const bool fresh = open_batch_ == kNone;
        if (fresh) open_frame();
        const std::size_t before = pending_.size();
        codec::Writer w{pending_};
        encode(w);
        w.raw(tail);
        if (pending_.size() - open_batch_ - 2 <= batch_capacity_) return;
        // Too large for what is left of this batch: try a batch of its own, else fragment.
        if (!fresh) {
            pending_.resize(before);
            close_batch();
            open_frame();
            const std::size_t again = pending_.size();
            encode(w);
            w.raw(tail);
            if (pending_.size() - open_batch_ - 2 <= batch_capacity_) return;
            scratch_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(again), pending_.end());
        } else {
            scratch_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(before), pending_.end());
        }
        pending_.resize(open_batch_);
        open_batch_ = kNone;
        tx_sn_ = (tx_sn_ - 1) & sn_mask_;  // give back the Frame's SN
        append_fragments({});
    }

    void open_frame();
    void close_batch();
    // Cuts scratch_ followed by `tail` into Fragments.
    void append_fragments(std::span<const std::uint8_t> tail);
    void flush(std::unique_lock<std::mutex>& lock);
    bool has_room() const;
    SendResult wait_for_room(std::unique_lock<std::mutex>& lock, CongestionControl congestion);
    // Charges what was appended since the queue held `before` bytes to the budget; false when
    // control messages (`control`: declarations, answers, transport messages) waiting to be
    // taken for writing passed the queue's size, which closes the link.
    bool charge(std::size_t before, bool control);
    void uncharge(std::size_t bytes);
    void release_memory();

    static constexpr std::size_t kNone = SIZE_MAX;

    tavrolune::UniqueFd fd_;
    std::function<void(bool)> on_blocked_;
    std::function<void()> on_failed_;
    std::shared_ptr<SendBudget> budget_;

    mutable std::mutex mutex_;
    std::condition_variable room_;  // the queue shrank, or the link closed
    std::condition_variable idle_;  // no write is under way
    std::vector<std::uint8_t> pending_;
    std::size_t open_batch_ = kNone;  // offset of the batch being filled
    std::vector<std::uint8_t> out_;   // being written by the writer, outside the lock
    std::size_t out_pos_ = 0;
    std::vector<std::uint8_t> scratch_;
    Writer writer_ = Writer::Idle;
    Clock::time_point handed_over_;  // when the writing was last left to the network thread
    bool closed_ = false;
    bool overflowed_ = false;
    bool stalled_ = false;             // a Block wait ran out; cleared when the queue has room again
    std::size_t charged_ = 0;          // of the budget: pending_ and what is left of out_
    std::size_t control_pending_ = 0;  // bytes of control messages in pending_

    std::size_t batch_capacity_ = 65535 - 2;  // bytes of a batch after its length prefix
    std::uint64_t sn_mask_ = 0x0FFFFFFF;
    std::uint64_t tx_sn_ = 0;
    std::size_t queue_limit_ = 4u << 20;
    std::chrono::microseconds block_wait_ = std::chrono::seconds(5);
    std::atomic<std::uint64_t> written_{0};
    std::atomic<Clock::rep> last_sent_{0};
};

}  // namespace tavrolune_bus
