// A link's messages too large for a batch: cut into Fragments, each in a batch of its own, and
// written straight from the sender's bytes when nothing is queued before them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "tavrolune-bus/src/link.hpp"

namespace tavrolune_bus {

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

}  // namespace tavrolune_bus
