#include "tavrolune-bus/src/link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tavrolune_bus {

namespace {

// A Block message waiting for the links together to give back budget looks again this often:
// what other links write wakes nobody here.
constexpr auto kBudgetPoll = std::chrono::milliseconds(5);

}  // namespace

Link::Link(tavrolune::UniqueFd fd, std::function<void(bool)> on_blocked, std::function<void()> on_failed,
           std::shared_ptr<SendBudget> budget, std::shared_ptr<DeferredWrites> deferred)
    : fd_(std::move(fd)),
      on_blocked_(std::move(on_blocked)),
      on_failed_(std::move(on_failed)),
      budget_(std::move(budget)),
      deferred_(std::move(deferred)) {
    last_sent_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Link::~Link() { close(); }

void Link::configure(std::uint16_t batch_size, std::uint64_t sn_mask, std::uint64_t initial_sn,
                     std::size_t queue_limit, std::chrono::microseconds block_wait) {
    TAVROLUNE_ASSERT(batch_size >= wire::min_batch_size(sn_mask), "batch size below what a fragment needs");
    std::lock_guard lock{mutex_};
    batch_capacity_ = batch_size - 2u;
    sn_mask_ = sn_mask;
    tx_sn_ = initial_sn & sn_mask;
    queue_limit_ = queue_limit;
    block_wait_ = block_wait;
}

bool Link::has_room() const {
    if (pending_.size() >= queue_limit_) return false;
    return budget_ == nullptr || pending_.size() < kFairShare || !budget_->exhausted();
}

SendResult Link::wait_for_room(std::unique_lock<OwnedMutex>& lock, CongestionControl congestion) {
    if (congestion == CongestionControl::Drop) {
        if (budget_) budget_->dropped.fetch_add(1, std::memory_order_relaxed);
        return SendResult::Dropped;
    }
    const auto deadline = Clock::now() + block_wait_;
    while (!stalled_ && !closed_ && !has_room()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            stalled_ = true;
            break;
        }
        const auto until = std::min(deadline, now + kBudgetPoll);
        if (writer_ == Writer::WaitWritable) {
            // The socket is full: this thread waits for it and writes, rather than waiting for the
            // network thread to see it writable (which may be this very thread, forwarding).
            lock.unlock();
            pollfd p{fd_.get(), POLLOUT, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
            lock.lock();
            if (writer_ == Writer::WaitWritable && !closed_) {
                writer_ = Writer::Idle;
                flush(lock);
            }
        } else if ((writer_ == Writer::Idle || writer_ == Writer::Deferred) && !pending_.empty()) {
            write_now(lock);
        } else {
            room_.wait_until(lock, until);
        }
    }
    if (closed_) return SendResult::Closed;
    if (stalled_) {
        if (budget_) budget_->block_timeouts.fetch_add(1, std::memory_order_relaxed);
        return SendResult::Dropped;
    }
    return SendResult::Sent;
}

bool Link::charge(std::size_t before, bool control) {
    const std::size_t added = pending_.size() - before;
    charged_ += added;
    settle_budget();
    if (control) control_pending_ += added;
    if (control_pending_ <= queue_limit_) return true;
    // A peer that lets this much pile up does not read what it is sent (or asks for more than it
    // reads): the link ends here rather than grow.
    closed_ = true;
    overflowed_ = true;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    pending_.clear();
    control_pending_ = 0;
    open_batch_ = kNone;
    uncharge(charged_ - (out_.size() - out_pos_));
    room_.notify_all();
    on_failed_();
    return false;
}

void Link::uncharge(std::size_t bytes) {
    charged_ -= bytes;
    settle_budget();
}

void Link::settle_budget() {
    // The shared total is told of this queue's changes a few KiB at a time, and exactly once the
    // queue is empty: every put changing one counter that every link's writer changes too would
    // make each put wait for that counter's cache line.
    if (!budget_) return;
    if (charged_ >= budgeted_ + kBudgetStep) {
        budget_->add(charged_ - budgeted_);
        budgeted_ = charged_;
    } else if (budgeted_ >= charged_ + kBudgetStep || (charged_ == 0 && budgeted_ > 0)) {
        budget_->remove(budgeted_ - charged_);
        budgeted_ = charged_;
    }
}

void Link::release_memory() {
    direct_ = {};
    std::vector<std::uint8_t>().swap(pending_);
    std::vector<std::uint8_t>().swap(out_);
    std::vector<std::uint8_t>().swap(scratch_);
    out_pos_ = 0;
}

void Link::open_frame() {
    open_batch_ = pending_.size();
    pending_.push_back(0);
    pending_.push_back(0);
    codec::Writer w{pending_};
    wire::encode_frame_header(w, {.reliable = true, .sn = tx_sn_});
    tx_sn_ = (tx_sn_ + 1) & sn_mask_;
}

void Link::close_batch() {
    if (open_batch_ == kNone) return;
    const std::size_t length = pending_.size() - open_batch_ - 2;
    pending_[open_batch_] = static_cast<std::uint8_t>(length & 0xFF);
    pending_[open_batch_ + 1] = static_cast<std::uint8_t>(length >> 8);
    open_batch_ = kNone;
}

void Link::send_transport(const std::function<void(codec::Writer&)>& encode) {
    std::unique_lock lock{mutex_};
    if (closed_) return;
    close_batch();
    const std::size_t start = pending_.size();
    pending_.push_back(0);
    pending_.push_back(0);
    codec::Writer w{pending_};
    encode(w);
    open_batch_ = start;
    close_batch();
    if (!charge(start, true)) return;
    write_now(lock);  // it goes now, with what waits
}

void Link::send_handshake(const std::function<void(codec::Writer&)>& encode) { send_transport(encode); }

void Link::flush(std::unique_lock<OwnedMutex>& lock) {
    if (writer_ != Writer::Idle || closed_) return;
    writer_ = Writer::Busy;
    bool wrote = false;
    while (true) {
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
            // What came while this write was under way, less than a batch's worth, waits a moment
            // for more, in a batch still open: a stream does not go out a write per message.
            if (wrote && !pending_.empty() && pending_.size() < kWriteAt && defer(Clock::now())) {
                idle_.notify_all();
                return;
            }
            close_batch();
            if (pending_.empty()) break;
            out_.swap(pending_);
            control_pending_ = 0;
            stalled_ = false;
            room_.notify_all();
        }
        const std::uint8_t* data = out_.data() + out_pos_;
        const std::size_t size = out_.size() - out_pos_;
        lock.unlock();
        const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int err = errno;
        lock.lock();
        if (n > 0) {
            wrote = true;
            out_pos_ += static_cast<std::size_t>(n);
            uncharge(static_cast<std::size_t>(n));
            written_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
            last_sent_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (closed_) break;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            idle_.notify_all();
            hand_over(Clock::now());
            return;
        }
        closed_ = true;  // the peer is gone or the socket broke
        writer_ = Writer::Idle;
        room_.notify_all();
        idle_.notify_all();
        lock.unlock();
        on_failed_();
        lock.lock();
        return;
    }
    writer_ = Writer::Idle;
    idle_.notify_all();
}

void Link::kick() {
    std::unique_lock lock{mutex_};
    write_now(lock);
}

void Link::write_due(std::uint64_t deferral) {
    if (deferral != deferral_.load(std::memory_order_relaxed)) return;  // a sender wrote it meanwhile
    std::unique_lock lock{mutex_};
    if (writer_ != Writer::Deferred || deferral != deferral_.load(std::memory_order_relaxed)) return;
    write_now(lock);
}

bool Link::defer(Clock::time_point now) {
    if (!deferred_) return false;
    std::weak_ptr<Link> self = weak_from_this();
    if (self.expired()) return false;  // not owned by a shared_ptr: no one could make the write
    writer_ = Writer::Deferred;
    deferred_messages_ = 0;
    deferred_at_ = now;
    const std::uint64_t deferral = deferral_.load(std::memory_order_relaxed) + 1;
    deferral_.store(deferral, std::memory_order_relaxed);
    deferred_->add(std::move(self), deferral, now + kBatchDelay);
    return true;
}

void Link::on_writable() {
    std::unique_lock lock{mutex_};
    if (writer_ != Writer::WaitWritable) {
        // A sender took the write over meanwhile; it asks again when it finds the socket full.
        on_blocked_(false);
        return;
    }
    writer_ = Writer::Idle;
    on_blocked_(false);
    flush(lock);
}

void Link::drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock{mutex_};
    while (!closed_ && (writer_ != Writer::Idle || !pending_.empty() || out_pos_ < out_.size())) {
        if (writer_ == Writer::Busy) {
            idle_.wait_until(lock, deadline);
        } else {
            if (writer_ == Writer::WaitWritable) {
                lock.unlock();
                pollfd p{fd_.get(), POLLOUT, 0};
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
                lock.lock();
                if (writer_ == Writer::WaitWritable) writer_ = Writer::Idle;
            }
            write_now(lock);
        }
        if (Clock::now() >= deadline) break;
    }
}

void Link::close() {
    std::unique_lock lock{mutex_};
    if (!closed_ && fd_) ::shutdown(fd_.get(), SHUT_RDWR);  // the peer sees the end at once
    closed_ = true;
    pending_.clear();
    control_pending_ = 0;
    open_batch_ = kNone;
    room_.notify_all();
    idle_.wait(lock, [this] { return writer_ != Writer::Busy; });
    // Nothing of the queue is sent any more: its memory goes back at once.
    uncharge(charged_);
    release_memory();
}

bool Link::closed() const {
    std::lock_guard lock{mutex_};
    return closed_;
}

bool Link::overflowed() const {
    std::lock_guard lock{mutex_};
    return overflowed_;
}

std::uint64_t Link::queued_through() const {
    std::lock_guard lock{mutex_};
    return written_.load(std::memory_order_relaxed) + direct_left_ + (out_.size() - out_pos_) +
           pending_.size();
}

std::size_t Link::unwritten() const {
    std::lock_guard lock{mutex_};
    return direct_left_ + (out_.size() - out_pos_) + pending_.size();
}

void Link::release_idle(std::chrono::milliseconds idle) {
    std::lock_guard lock{mutex_};
    if (writer_ != Writer::Idle || !pending_.empty() || out_pos_ != out_.size()) return;
    const std::size_t direct = direct_.heads.capacity() +
                               sizeof(std::size_t) * direct_.head_starts.capacity() +
                               sizeof(std::span<const std::uint8_t>) * direct_.stream.capacity();
    if (pending_.capacity() + out_.capacity() + scratch_.capacity() + direct <= kFairShare) return;
    if (Clock::now() - last_sent() < idle) return;
    release_memory();
}

}  // namespace tavrolune_bus
