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
#include "tavrolune-bus/src/deferred_writes.hpp"
#include "tavrolune-bus/src/owned_mutex.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/send_budget.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The send side of one TCP link: network messages are written into length-prefixed batches,
// each batch one reliable Frame; a message too large for a batch goes out as Fragments, each in
// a batch of its own. Whoever finds the socket idle writes what has queued, so a lone message
// leaves at once and messages put while a write is under way share the next batch.
namespace tavrolune_bus {

enum class SendResult : std::uint8_t { Sent, Dropped, Closed };

class Link : public std::enable_shared_from_this<Link> {
public:
    using Clock = std::chrono::steady_clock;

    // `on_blocked(true)` asks the owner to report writability of the socket, `false` to stop;
    // `on_failed` reports a write error, or a queue that outgrew its bound (overflowed()). Both
    // may be called from any sending thread. `budget`, when given, is shared with the session's
    // other links.
    // `deferred`, when given, makes the writes that a stream of messages leaves for a moment later;
    // without it they are handed to the owner at once, as writability.
    Link(tavrolune::UniqueFd fd, std::function<void(bool)> on_blocked, std::function<void()> on_failed,
         std::shared_ptr<SendBudget> budget = nullptr, std::shared_ptr<DeferredWrites> deferred = nullptr);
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
    // `express` writes at once, never waiting to share a batch. `stream`: the sender puts in
    // quick succession (to several links, each seeing its puts further apart than the sender
    // makes them), so the message waits a moment for those that follow, as one does that comes
    // soon after the link's last write, and the batch is written by the network thread.
    template <typename Encode>
    SendResult send(Encode&& encode, std::span<const std::uint8_t> tail, std::size_t size_hint,
                    CongestionControl congestion, bool force = false, bool express = false,
                    bool stream = false) {
        std::unique_lock lock{mutex_};
        if (closed_) return SendResult::Closed;
        if (!force && !has_room()) {
            if (const SendResult waited = wait_for_room(lock, congestion); waited != SendResult::Sent)
                return waited;
        }
        if (!force && fragmented(size_hint, tail) && writer_ == Writer::Idle && pending_.empty() &&
            out_pos_ == out_.size()) {
            // Nothing is queued before it: the fragments are written from the caller's bytes,
            // and only what the socket does not take is copied into the queue.
            scratch_.clear();
            codec::Writer w{scratch_};
            encode(w);
            return write_fragments(lock, tail, congestion);
        }
        const std::size_t before = pending_.size();
        append(encode, tail, size_hint);
        if (!charge(before, force)) return SendResult::Closed;
        if (writer_ == Writer::Busy) return SendResult::Sent;  // the write under way takes it along
        if (writer_ == Writer::Deferred) {
            // A write is due a moment later; what may not wait goes now, and so does a batch's
            // worth: of many small messages written by this sender, whose cache holds them (the
            // network thread's write would leave the queue's memory in another processor's cache,
            // to be fetched back message by message), of fewer larger ones by the network thread,
            // so that the next batch fills while this one is written. Small messages that come
            // too slowly to fill a batch before the write falls due are written by this sender
            // too, shortly before (the clock read once every kAgeCheck of them).
            ++deferred_messages_;
            const bool small = deferred_messages_ * kSmallMessage >= pending_.size();
            const bool full = pending_.size() >= kWriteAt;
            const bool falling_due = small && !full && deferred_messages_ % kAgeCheck == 0 &&
                                     Clock::now() - deferred_at_ >= kBatchDelay - kBatchDelay / 4;
            if (stream && !express && !force) {
                // A stream to several links: the sender only appends, and the network thread
                // writes every link's batch, so that the sender's time goes on the next put to
                // all of them rather than into one link's write.
                if (full) hand_over(Clock::now());
            } else if (express || force || (full && small) || falling_due) {
                write_now(lock);
            } else if (full) {
                hand_over(Clock::now());
            }
            return SendResult::Sent;
        }
        const bool streamed = stream && !express && !force;
        // A stream's batches are the network thread's to write: the sender waits for no clock
        // while one is left to it.
        if (streamed && writer_ == Writer::WaitWritable) return SendResult::Sent;
        const auto now = Clock::now();
        if (writer_ == Writer::WaitWritable) {
            // What was left to the network thread and is still waiting for it (the thread is busy
            // elsewhere) is written by this sender: delivery never waits on the network thread for
            // longer than kTakeBack while messages keep coming.
            if (now - handed_over_ < kTakeBack) return SendResult::Sent;
            writer_ = Writer::Idle;
        } else if (streamed && pending_.size() >= kWriteAt) {
            hand_over(now);
            return SendResult::Sent;
        } else if (!express && !force && (stream || now - last_sent() < kBatchWindow) &&
                   pending_.size() < kWriteAt) {
            // Messages are coming faster than single writes: they wait a moment for those that
            // follow, to go out together in fewer and larger batches.
            if (!defer(now)) hand_over(now);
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
    // The write this link left for later, its deferral `deferral`, is due (DeferredWrites): what
    // is queued is written, unless a sender wrote it meanwhile (and may have left another for later).
    void write_due(std::uint64_t deferral);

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
    // How long such a message waits at most for others to join it, and how much may gather
    // before a sender writes it at once.
    static constexpr std::chrono::microseconds kBatchDelay{100};
    static constexpr std::size_t kWriteAt = std::size_t{32} * 1024;
    // Messages at most this large on average are small.
    static constexpr std::size_t kSmallMessage = 128;
    // A stream of small messages reads the clock once every this many.
    static constexpr std::size_t kAgeCheck = 256;
    // A sender takes back the writing it left to the network thread once it has waited this long.
    static constexpr std::chrono::milliseconds kTakeBack{1};
    // How long a message written straight to the socket waits for room before the rest is queued.
    static constexpr std::chrono::milliseconds kDirectPatience{2};
    // What a queue may hold of data while the links together are over their budget.
    static constexpr std::size_t kFairShare = std::size_t{64} * 1024;
    // How far the shared budget may lag what a queue holds.
    static constexpr std::size_t kBudgetStep = std::size_t{4} * 1024;
    // Deferred: a write of what is queued is due with DeferredWrites, and whoever puts a batch's
    // worth meanwhile writes it.
    enum class Writer : std::uint8_t { Idle, Busy, WaitWritable, Deferred };

    // The network thread writes what is queued once the socket is writable (WaitWritable).
    void hand_over(Clock::time_point now) {
        writer_ = Writer::WaitWritable;
        handed_over_ = now;
        on_blocked_(true);
    }

    // Leaves the queue's write for kBatchDelay later; false when there is no DeferredWrites to
    // make it.
    bool defer(Clock::time_point now);
    // Writes what is queued now, taking over a write left for later.
    void write_now(std::unique_lock<OwnedMutex>& lock) {
        if (writer_ == Writer::Deferred) writer_ = Writer::Idle;
        flush(lock);
    }

    // Whether a message cannot fit a batch: it is sent as Fragments without a first attempt.
    bool fragmented(std::size_t size_hint, std::span<const std::uint8_t> tail) const noexcept {
        return size_hint + tail.size() + kFrameOverhead > batch_capacity_;
    }

    // Appends one network message to the queue: into the open batch, a batch of its own, or as
    // Fragments when it cannot fit a batch.
    template <typename Encode>
    void append(Encode& encode, std::span<const std::uint8_t> tail, std::size_t size_hint) {
        if (fragmented(size_hint, tail)) {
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

    // Writes scratch_ followed by `tail` as Fragments straight to the socket, the queue being
    // empty; called with the lock held and no write under way, returns with it held. What the
    // socket does not take is queued for the network thread, as a queued message would be; a
    // Block message waits for the socket while the other end reads it (up to kDirectPatience for
    // room each time), so that a stalled peer costs one such wait before its messages queue.
    SendResult write_fragments(std::unique_lock<OwnedMutex>& lock, std::span<const std::uint8_t> tail,
                               CongestionControl congestion);
    // Makes direct_ the Fragments of scratch_ followed by `tail`, taking their sequence numbers.
    void cut_fragments(std::span<const std::uint8_t> tail);

    void open_frame();
    void close_batch();
    // Appends to `out` the length prefix and Fragment header of the fragment that carries `n`
    // bytes from `offset` of a message of `total` bytes, and takes its sequence number.
    void append_fragment_head(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t n,
                              std::size_t total);
    // Cuts scratch_ followed by `tail` into Fragments.
    void append_fragments(std::span<const std::uint8_t> tail);
    void flush(std::unique_lock<OwnedMutex>& lock);
    bool has_room() const;
    SendResult wait_for_room(std::unique_lock<OwnedMutex>& lock, CongestionControl congestion);
    // Charges what was appended since the queue held `before` bytes to the budget; false when
    // control messages (`control`: declarations, answers, transport messages) waiting to be
    // taken for writing passed the queue's size, which closes the link.
    bool charge(std::size_t before, bool control);
    void uncharge(std::size_t bytes);
    // Brings the shared budget within kBudgetStep of charged_ (to it exactly when that is 0).
    void settle_budget();
    void release_memory();

    static constexpr std::size_t kNone = SIZE_MAX;

    tavrolune::UniqueFd fd_;
    std::function<void(bool)> on_blocked_;
    std::function<void()> on_failed_;
    std::shared_ptr<SendBudget> budget_;
    std::shared_ptr<DeferredWrites> deferred_;

    // Taken on every put: its usual sender takes it without an atomic step.
    mutable OwnedMutex mutex_;
    std::condition_variable_any room_;  // the queue shrank, or the link closed
    std::condition_variable_any idle_;  // no write is under way
    std::vector<std::uint8_t> pending_;
    std::size_t open_batch_ = kNone;  // offset of the batch being filled
    std::vector<std::uint8_t> out_;   // being written by the writer, outside the lock
    std::size_t out_pos_ = 0;
    std::vector<std::uint8_t> scratch_;
    std::size_t direct_left_ = 0;  // bytes of a message being written by write_fragments, not yet counted
    // The fragments' heads and the parts of the stream that write_fragments writes: the writer's
    // alone, kept from one message to the next.
    struct DirectWrite {
        std::vector<std::uint8_t> heads;
        std::vector<std::size_t> head_starts;
        std::vector<std::span<const std::uint8_t>> stream;
        std::size_t bytes = 0;  // of the stream
        struct Progress {
            std::size_t part = 0;     // of the stream, the first not written whole
            std::size_t in_part = 0;  // bytes of it written
            std::size_t written = 0;
            int error = 0;  // of the write that stopped
        };
    } direct_;
    // Writes direct_'s stream, without the lock, as far as the socket takes it.
    DirectWrite::Progress write_stream(CongestionControl congestion);
    Writer writer_ = Writer::Idle;
    // Counts the writes left for later; changed under the lock, read without it by a due write
    // that is long overtaken (a stream's sender writes its batches itself, and leaves the next
    // one for later at once), which then leaves the senders' lock alone.
    std::atomic<std::uint64_t> deferral_{0};
    std::size_t deferred_messages_ = 0;  // put since the last write was left for later
    Clock::time_point deferred_at_;      // when it was
    Clock::time_point handed_over_;      // when the writing was last left to the network thread
    bool closed_ = false;
    bool overflowed_ = false;
    bool stalled_ = false;             // a Block wait ran out; cleared when the queue has room again
    std::size_t charged_ = 0;          // of the budget: pending_ and what is left of out_
    std::size_t budgeted_ = 0;         // of charged_, what the shared budget has been told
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
