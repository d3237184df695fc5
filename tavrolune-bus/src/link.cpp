#include "tavrolune-bus/src/link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tavrolune_bus {

namespace {

// A Block message waiting for the links together to give back budget looks again this often:
// what other links write wakes nobody here.
constexpr auto kBudgetPoll = std::chrono::milliseconds(5);

}  // namespace

tavrolune::Result<void> DeferredWrites::open() {
    // steady_clock is CLOCK_MONOTONIC.
    timer_ = tavrolune::UniqueFd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    if (!timer_) return tavrolune::last_os_error("timerfd_create");
    return tavrolune::ok();
}

void DeferredWrites::arm(Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 disarms
    (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void DeferredWrites::add(std::weak_ptr<Link> link, std::uint64_t deferral, Clock::time_point due) {
    std::lock_guard lock{mutex_};
    due_.push_back({std::move(link), deferral, due});
    if (!armed_) {
        arm(due);
        armed_ = true;
    }
}

std::vector<DeferredWrites::Due> DeferredWrites::take_due() {
    std::uint64_t expirations = 0;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
    std::vector<Due> out;
    const auto now = Clock::now();
    std::lock_guard lock{mutex_};
    while (!due_.empty() && due_.front().due <= now) {
        if (auto link = due_.front().link.lock()) out.push_back({std::move(link), due_.front().deferral});
        due_.pop_front();
    }
    armed_ = !due_.empty();
    if (armed_) arm(due_.front().due);
    return out;
}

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

void Link::append_fragment_head(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t n,
                                std::size_t total) {
    const std::size_t start = out.size();
    out.push_back(0);
    out.push_back(0);
    codec::Writer w{out};
    wire::encode_fragment_header(
        w, {.reliable = true, .more = offset + n < total, .first = offset == 0, .drop = false, .sn = tx_sn_});
    tx_sn_ = (tx_sn_ + 1) & sn_mask_;
    const std::size_t length = out.size() - start - 2 + n;
    out[start] = static_cast<std::uint8_t>(length & 0xFF);
    out[start + 1] = static_cast<std::uint8_t>(length >> 8);
}

void Link::append_fragments(std::span<const std::uint8_t> tail) {
    close_batch();
    // The handshake refuses batches too small for a fragment head and one byte, so chunk >= 1.
    const std::size_t header = wire::fragment_head_size(sn_mask_);
    const std::size_t chunk = batch_capacity_ - header;
    const std::size_t total = scratch_.size() + tail.size();
    // The message is scratch_ then tail; `append_range(offset, n)` copies n of its bytes from offset on.
    auto append_range = [&](std::size_t offset, std::size_t n) {
        if (offset < scratch_.size()) {
            const std::size_t k = std::min(n, scratch_.size() - offset);
            pending_.insert(pending_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(offset),
                            scratch_.begin() + static_cast<std::ptrdiff_t>(offset + k));
            offset += k;
            n -= k;
        }
        if (n > 0) {
            const auto from = tail.begin() + static_cast<std::ptrdiff_t>(offset - scratch_.size());
            pending_.insert(pending_.end(), from, from + static_cast<std::ptrdiff_t>(n));
        }
    };
    // Room for all the fragments at once, growing geometrically: reserving the exact size would
    // copy the whole queue again for every large message while the queue fills up.
    const std::size_t needed = pending_.size() + total + (total / chunk + 1) * (header + 2);
    if (needed > pending_.capacity()) pending_.reserve(std::max(needed, 2 * pending_.capacity()));
    std::size_t offset = 0;
    while (offset < total) {
        const std::size_t n = std::min(chunk, total - offset);
        append_fragment_head(pending_, offset, n, total);
        append_range(offset, n);
        offset += n;
    }
}

void Link::cut_fragments(std::span<const std::uint8_t> tail) {
    const std::size_t header = wire::fragment_head_size(sn_mask_);
    const std::size_t chunk = batch_capacity_ - header;
    const std::size_t total = scratch_.size() + tail.size();
    std::vector<std::uint8_t>& heads = direct_.heads;
    std::vector<std::size_t>& head_starts = direct_.head_starts;
    heads.clear();
    head_starts.clear();
    heads.reserve((total / chunk + 1) * (header + 2));
    head_starts.reserve(total / chunk + 1);
    for (std::size_t offset = 0; offset < total; offset += chunk) {
        head_starts.push_back(heads.size());
        append_fragment_head(heads, offset, std::min(chunk, total - offset), total);
    }
    std::vector<std::span<const std::uint8_t>>& stream = direct_.stream;
    stream.clear();
    stream.reserve(3 * head_starts.size());
    const std::span<const std::uint8_t> encoded{scratch_};
    for (std::size_t i = 0; i < head_starts.size(); ++i) {
        const std::size_t end = i + 1 < head_starts.size() ? head_starts[i + 1] : heads.size();
        stream.push_back(std::span<const std::uint8_t>{heads}.subspan(head_starts[i], end - head_starts[i]));
        const std::size_t from = i * chunk;
        const std::size_t to = std::min(total, from + chunk);
        if (from < encoded.size())
            stream.push_back(encoded.subspan(from, std::min(to, encoded.size()) - from));
        if (to > encoded.size()) {
            const std::size_t at = std::max(from, encoded.size()) - encoded.size();
            stream.push_back(tail.subspan(at, to - encoded.size() - at));
        }
    }
    direct_.bytes = heads.size() + total;
}

Link::DirectWrite::Progress Link::write_stream(CongestionControl congestion) {
    const std::vector<std::span<const std::uint8_t>>& stream = direct_.stream;
    const auto deadline = Clock::now() + block_wait_;
    DirectWrite::Progress at;
    while (at.part < stream.size()) {
        constexpr std::size_t kParts = 64;
        iovec iov[kParts];
        std::size_t k = 0;
        for (std::size_t j = at.part; j < stream.size() && k < kParts; ++j, ++k) {
            const std::size_t skip = j == at.part ? at.in_part : 0;
            iov[k] = {const_cast<std::uint8_t*>(stream[j].data() + skip), stream[j].size() - skip};
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = k;
        const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            at.error = n < 0 ? errno : EPIPE;
            if (at.error == EINTR) continue;
            // A Block message goes on as long as the other end reads: the socket has room again
            // within kDirectPatience, else the rest is queued like any other message.
            if (congestion != CongestionControl::Block || (at.error != EAGAIN && at.error != EWOULDBLOCK))
                break;
            const auto now = Clock::now();
            const auto patience = std::min<Clock::duration>(kDirectPatience, deadline - now);
            pollfd p{fd_.get(), POLLOUT, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(patience);
            if (patience <= Clock::duration::zero() || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
                break;
            continue;
        }
        at.written += static_cast<std::size_t>(n);
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t here = std::min(left, stream[at.part].size() - at.in_part);
            left -= here;
            at.in_part += here;
            if (at.in_part == stream[at.part].size()) {
                ++at.part;
                at.in_part = 0;
            }
        }
    }
    return at;
}

SendResult Link::write_fragments(std::unique_lock<OwnedMutex>& lock, std::span<const std::uint8_t> tail,
                                 CongestionControl congestion) {
    cut_fragments(tail);
    writer_ = Writer::Busy;
    direct_left_ = direct_.bytes;
    lock.unlock();
    const DirectWrite::Progress at = write_stream(congestion);
    lock.lock();
    direct_left_ = 0;
    if (at.written > 0) {
        written_.fetch_add(at.written, std::memory_order_release);
        last_sent_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    const std::vector<std::span<const std::uint8_t>>& stream = direct_.stream;
    if (at.part == stream.size()) {
        writer_ = Writer::Idle;
        idle_.notify_all();
        if (!pending_.empty()) flush(lock);  // what others queued meanwhile
        return SendResult::Sent;
    }
    if (closed_ || (at.error != EAGAIN && at.error != EWOULDBLOCK)) {
        const bool failed = !closed_;
        closed_ = true;  // the peer is gone or the socket broke
        writer_ = Writer::Idle;
        room_.notify_all();
        idle_.notify_all();
        if (failed) {
            lock.unlock();
            on_failed_();
            lock.lock();
        }
        return SendResult::Closed;
    }
    // The socket is full: the rest goes into the queue, ahead of what others queued meanwhile,
    // for the network thread to write when the socket has room.
    out_.clear();
    out_pos_ = 0;
    std::size_t rest = stream[at.part].size() - at.in_part;
    for (std::size_t j = at.part + 1; j < stream.size(); ++j) rest += stream[j].size();
    out_.reserve(rest);
    out_.insert(out_.end(), stream[at.part].begin() + static_cast<std::ptrdiff_t>(at.in_part),
                stream[at.part].end());
    for (std::size_t j = at.part + 1; j < stream.size(); ++j)
        out_.insert(out_.end(), stream[j].begin(), stream[j].end());
    charged_ += out_.size();
    settle_budget();
    idle_.notify_all();
    hand_over(Clock::now());
    return SendResult::Sent;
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
