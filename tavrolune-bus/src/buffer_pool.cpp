/*
 * A mutex-guarded pool of byte vectors. take and take_kept hand out the kept buffer whose room
 * fits most closely; share wraps a buffer in a shared_ptr whose deleter passes it to give_back if
 * the pool still exists; release_idle empties the pool once no take has come for a while. Kept
 * buffers are bounded both in count and in total room.
 */
#include "tavrolune-bus/src/buffer_pool.hpp"

namespace tavrolune_bus::detail {

// The constructor is private, so a pool exists only under a shared_ptr, which weak_from_this in
// share relies on.
std::shared_ptr<BufferPool> BufferPool::create() { return std::shared_ptr<BufferPool>{new BufferPool()}; }

std::vector<std::uint8_t> BufferPool::take(std::size_t capacity) {
    std::vector<std::uint8_t> out = take_kept(capacity);
    if (out.capacity() < capacity) out.reserve(capacity);
    return out;
}

std::vector<std::uint8_t> BufferPool::take_kept(std::size_t capacity) {
    std::vector<std::uint8_t> out;
    // Every kept buffer has at least kSmallest room; e.g. for 1000 bytes even a 4096-byte buffer
    // holds more than twice that, so the lock is skipped.
    if (capacity * 2 < kSmallest) return out;  // no kept buffer is small enough to serve it
    {
        std::lock_guard lock{mutex_};
        last_take_ = std::chrono::steady_clock::now();
        // The closest fit among those large enough and not wastefully so.
        std::size_t best = kept_.size();
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            const std::size_t room = kept_[i].capacity();
            // For 3000 bytes, rooms from 3000 to 6001 qualify, since room / 2 rounds down.
            if (room < capacity || room / 2 > capacity) continue;
            if (best == kept_.size() || room < kept_[best].capacity()) best = i;
        }
        if (best < kept_.size()) {
            out.swap(kept_[best]);
            kept_bytes_ -= out.capacity();
            kept_[best].swap(kept_.back());
            kept_.pop_back();
        }
    }
    return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> BufferPool::share(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
    // The pool may be gone by the time the last sample is: then the buffer is simply freed.
    return {
        owned.release(), [pool = weak_from_this()](const std::vector<std::uint8_t>* buffer) {
            std::unique_ptr<std::vector<std::uint8_t>> back{const_cast<std::vector<std::uint8_t>*>(buffer)};
            if (auto alive = pool.lock()) alive->give_back(std::move(*back));
        }};
}

void BufferPool::give_back(std::vector<std::uint8_t> bytes) {
    const std::size_t room = bytes.capacity();
    if (room < kSmallest) return;
    bytes.clear();
    std::lock_guard lock{mutex_};
    if (kept_.size() >= kMaxBuffers || kept_bytes_ + room > kMaxBytes) return;  // freed on return
    kept_bytes_ += room;
    kept_.push_back(std::move(bytes));
}

void BufferPool::release_idle(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration idle) {
    std::vector<std::vector<std::uint8_t>> gone;
    {
        std::lock_guard lock{mutex_};
        if (kept_.empty() || now - last_take_ < idle) return;
        // The buffers are freed when gone goes out of scope, after the lock is released.
        gone.swap(kept_);
        kept_bytes_ = 0;
    }
}

std::size_t BufferPool::kept_bytes() const {
    std::lock_guard lock{mutex_};
    return kept_bytes_;
}

}  // namespace tavrolune_bus::detail
