#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrolune_bus {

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

}  // namespace tavrolune_bus
