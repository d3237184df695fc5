#pragma once

// Chunk compression: zstd at its default level, lz4 in its frame format at its fast level.
// Contexts are kept between chunks; neither class is thread-safe.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_mcap {

enum class Compression { None, Lz4, Zstd };

// The name a Chunk record carries: "", "lz4" or "zstd".
std::string_view compression_name(Compression c) noexcept;

class Compressor {
public:
    explicit Compressor(Compression c);
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;

    Compression kind() const noexcept { return kind_; }
    // Replaces out with the compressed form of in. Vendor error when the library fails.
    tavrolune::Result<void> compress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

private:
    struct Contexts;
    Compression kind_;
    std::unique_ptr<Contexts> contexts_;
};

class Decompressor {
public:
    Decompressor();
    ~Decompressor();
    Decompressor(Decompressor&&) noexcept;
    Decompressor& operator=(Decompressor&&) noexcept;

    // Fills out, which must be exactly the declared uncompressed size. Protocol error for an
    // unknown compression, damaged data, or data that does not give exactly out.size() bytes.
    tavrolune::Result<void> decompress(std::string_view compression, std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out);
    // Fills only the start of out, at least its first `needed` bytes (zstd or lz4; `needed` no more
    // than out.size()), and stops: the rest of the data is not decompressed, nor checked. The bytes
    // filled, or the errors of decompress() for the part decompressed.
    tavrolune::Result<std::size_t> decompress_prefix(std::string_view compression,
                                                     std::span<const std::uint8_t> in,
                                                     std::span<std::uint8_t> out, std::size_t needed);

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace tavrolune_mcap
