/*
 * Out-of-line parts of the batch reader: handing the shared read buffer from one reader to
 * another, and the one non-blocking recv. A reader's remainder lives either at the front of the
 * scratch, with the scratch's holder_ pointing back at that reader, or in the reader's own kept_
 * vector. take brings it to the front, spilling whichever reader sat there, and hold leaves the
 * tail of a read there. Each destructor clears the other side's pointer, so neither is left
 * pointing at a destroyed object.
 */
#include "tavrolune-bus/src/batch_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrolune_bus {

ReadScratch::~ReadScratch() {
    if (holder_ != nullptr) holder_->scratch_ = nullptr;
}

BatchReader::~BatchReader() {
    if (scratch_ != nullptr && scratch_->holder_ == this) scratch_->holder_ = nullptr;
}

std::size_t BatchReader::kept() const noexcept {
    if (scratch_ != nullptr && scratch_->holder_ == this) return scratch_->held_;
    return kept_.size();
}

void BatchReader::spill() {
    ReadScratch& scratch = *scratch_;
    kept_.assign(scratch.bytes_.begin(), scratch.bytes_.begin() + static_cast<std::ptrdiff_t>(scratch.held_));
    scratch.holder_ = nullptr;
    scratch_ = nullptr;
}

std::size_t BatchReader::take(ReadScratch& scratch) {
    // Sized once, so the longest remainder plus a full read always fit.
    if (scratch.bytes_.empty()) scratch.bytes_.resize(ReadScratch::kMaxKept + ReadScratch::kReadSize);
    if (scratch.holder_ == this) return scratch.held_;  // still where this reader left it
    if (scratch.holder_ != nullptr) scratch.holder_->spill();
    std::copy(kept_.begin(), kept_.end(), scratch.bytes_.begin());
    const std::size_t kept = kept_.size();
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(kept_);  // an idle link keeps no memory
    return kept;
}

void BatchReader::hold(ReadScratch& scratch, std::size_t from, std::size_t end) {
    const std::size_t rest = end - from;
    if (from > 0 && rest > 0) std::memmove(scratch.bytes_.data(), scratch.bytes_.data() + from, rest);
    scratch.holder_ = rest > 0 ? this : nullptr;
    scratch.held_ = rest;
    scratch_ = rest > 0 ? &scratch : nullptr;
}

BatchReader::Outcome BatchReader::receive(int fd, std::span<std::uint8_t> into) {
    while (true) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) {
            // A read that fills half the span or more, e.g. 128 KiB of a 256 KiB span, reports
            // More because the socket may hold further bytes.
            const auto bytes = static_cast<std::size_t>(n);
            return {bytes >= into.size() / 2 ? Status::More : Status::Drained, 0, bytes};
        }
        if (n == 0) return {Status::Ended, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Status::Drained, 0, 0};
        return {Status::Failed, errno, 0};
    }
}

}  // namespace tavrolune_bus
