#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Buffers for received messages, lent out as the shared storage of samples' payloads and taken
// back when the last sample that refers to one is destroyed, on whichever thread that happens.
// A steady stream of messages then goes on in memory whose pages are already there, instead of
// faulting in fresh ones for every message. What the pool keeps while nobody uses it is bounded.
namespace tavrolune_bus::detail {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Kept at most: this many buffers, this many bytes of room in all. Smaller buffers than
    // kSmallest are not worth keeping.
    static constexpr std::size_t kMaxBuffers = 16;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    static constexpr std::size_t kSmallest = 4096;

    static std::shared_ptr<BufferPool> create();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer with room for at least `capacity` bytes: a kept one with no more than twice
    // that room, else a new one.
    std::vector<std::uint8_t> take(std::size_t capacity);
    // The same, but only a kept buffer: without one, an empty buffer without room.
    std::vector<std::uint8_t> take_kept(std::size_t capacity);
    // `bytes` as shared, immutable storage that comes back to the pool once released.
    std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes);
    // A buffer no longer needed: kept when there is room for it, else freed.
    void give_back(std::vector<std::uint8_t> bytes);

    // Frees what is kept once nothing was taken for `idle`: memory a burst left behind goes
    // back, as much as a steady stream keeps.
    void release_idle(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration idle = std::chrono::seconds(1));

    // The room of the buffers kept now.
    std::size_t kept_bytes() const;

private:
    BufferPool() = default;

    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t kept_bytes_ = 0;
    std::chrono::steady_clock::time_point last_take_;
};

}  // namespace tavrolune_bus::detail
