#pragma once

// A chunk's records made readable: decompressed into a buffer kept from chunk to chunk, within
// the bounds the reader sets, and checked against the chunk's CRC.

#include <cstdint>
#include <memory>
#include <span>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/compression.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/record_walk.hpp"

namespace tavrolune_mcap::detail {

// Decompressed chunk records. Not zero-filled first, since the decompressor writes every byte; the
// storage is kept for the next chunk.
class ChunkBuffer {
public:
    std::span<std::uint8_t> take(std::size_t size) {
        if (size > capacity_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        return {data_.get(), size};
    }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

// What the reader decompresses at most for a file of `file_size` bytes: `limit`, and no more than
// the file's own share (reader.hpp).
std::uint64_t limit_for(std::uint64_t limit, std::uint64_t file_size);

// The bound on what one chunk decompresses to, and the size of the file it was found for.
struct ChunkLimit {
    std::uint64_t bytes = 0;
    std::uint64_t file_size = 0;
};

// Turns a chunk's records into plain bytes: in place when they are stored uncompressed,
// otherwise into `buffer`, which is sized by the declared size only once that has been found
// within `limit`. Only the first `needed` bytes are decompressed (and the CRC, which covers all
// of them, left unchecked) when that is less than all of them.
tavrolune::Result<std::span<const std::uint8_t>> chunk_records(const Record& r, const ChunkHeader& c,
                                                               ChunkLimit limit, bool verify_crcs,
                                                               Decompressor& decompressor,
                                                               ChunkBuffer& buffer, std::uint64_t needed,
                                                               StreamCounters& counters);

}  // namespace tavrolune_mcap::detail
