#pragma once

// Message payloads for the write benchmarks, the same in every benchmark that compares with the
// MCAP library's own. Each message is a slice of one pool of 4 MiB, the next slice for the next
// message, so that no two messages of a chunk share their bytes. Kind 0 fills the pool with words
// drawn from a vocabulary of 512 random words of 3 to 14 bytes (lz4 finds about 2:1, zstd more, as
// in detection and metadata messages), kind 1 with zeros, kind 2 with random bytes (as
// incompressible as H.264 and JPEG payloads).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tavrolune_mcap::bench {

class Payloads {
public:
    Payloads(std::size_t message_size, std::int64_t kind) : size_(message_size), pool_(kPool + message_size) {
        std::uint64_t x = 88172645463325252ull;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        if (kind == 2) {
            for (auto& b : pool_) b = static_cast<std::uint8_t>(next() >> 24);
        } else if (kind == 0) {
            std::vector<std::vector<std::uint8_t>> words(512);
            for (auto& w : words) {
                w.resize(3 + next() % 12);
                for (auto& b : w) b = static_cast<std::uint8_t>(next());
            }
            for (std::size_t at = 0; at < pool_.size();) {
                const auto& w = words[next() % words.size()];
                const std::size_t n = std::min(w.size(), pool_.size() - at);
                std::memcpy(pool_.data() + at, w.data(), n);
                at += n;
            }
        }
    }
    // Message i: the pool's next slice, wrapping after 4 MiB.
    std::span<const std::uint8_t> operator[](std::size_t i) const {
        return {pool_.data() + (i * size_) % kPool, size_};
    }
    std::size_t message_size() const noexcept { return size_; }
    std::span<const std::uint8_t> pool() const noexcept { return pool_; }

private:
    static constexpr std::size_t kPool = 4u << 20;
    std::size_t size_;
    std::vector<std::uint8_t> pool_;
};

}  // namespace tavrolune_mcap::bench
