#pragma once

// Message payloads for the write benchmarks, the same in every benchmark that compares with the
// MCAP library's own: kind 0 is words drawn from a vocabulary of 512 random words of 3 to 14 bytes,
// each message different (lz4 finds about 2:1, zstd more, as in detection and metadata messages),
// kind 1 all zeros, kind 2 random bytes (as incompressible as H.264 and JPEG payloads).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrolune_mcap::bench {

inline std::vector<std::vector<std::uint8_t>> payloads(std::size_t size, std::size_t count,
                                                       std::int64_t kind) {
    if (kind == 1) return std::vector<std::vector<std::uint8_t>>(count, std::vector<std::uint8_t>(size));
    std::uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    if (kind == 2) {
        std::vector<std::vector<std::uint8_t>> noise(count, std::vector<std::uint8_t>(size));
        for (auto& p : noise) {
            for (auto& b : p) b = static_cast<std::uint8_t>(next() >> 24);
        }
        return noise;
    }
    std::vector<std::vector<std::uint8_t>> words(512);
    for (auto& w : words) {
        w.resize(3 + next() % 12);
        for (auto& b : w) b = static_cast<std::uint8_t>(next());
    }
    std::vector<std::vector<std::uint8_t>> out(count);
    for (auto& p : out) {
        p.reserve(size + 16);
        while (p.size() < size) {
            const auto& w = words[next() % words.size()];
            p.insert(p.end(), w.begin(), w.end());
        }
        p.resize(size);
    }
    return out;
}

}  // namespace tavrolune_mcap::bench
