/*
 * Turns one chunk record into its plain record bytes, either viewing them in place or
 * decompressing them into the caller's buffer. limit_for works out how many uncompressed bytes a
 * chunk may declare, scaling a share with the file's size; chunk_records refuses any compressed
 * chunk that declares more. chunk_records also checks the declared sizes and, when asked, the
 * records' CRC. Each refusal is reported as damaged and names the chunk's offset.
 */
#include "tavrolune-mcap/src/chunk_read.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tavrolune_mcap::detail {

using tavrolune::Result;

std::uint64_t limit_for(std::uint64_t limit, std::uint64_t file_size) {
    // The product saturates at the maximum instead of wrapping, so a huge file size cannot wrap
    // the share round to a small number.
    const std::uint64_t share = file_size > std::numeric_limits<std::uint64_t>::max() / kChunkSizePerFileByte
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : file_size * kChunkSizePerFileByte;
    // The file's share is raised to kChunkSizeFloor at least, then capped by the caller's limit,
    // which wins even when it is below the floor.
    return std::min(limit, std::max(kChunkSizeFloor, share));
}

Result<std::span<const std::uint8_t>> chunk_records(const Record& r, const ChunkHeader& c, ChunkLimit limit,
                                                    bool verify_crcs, Decompressor& decompressor,
                                                    ChunkBuffer& buffer, std::uint64_t needed,
                                                    StreamCounters& counters) {
    const std::string where = "Chunk record at offset " + std::to_string(r.offset);
    std::span<const std::uint8_t> plain;
    if (c.compression.empty()) {
        // An uncompressed chunk's declared size must equal its stored bytes; the result then views
        // those bytes without copying them.
        if (c.uncompressed_size != c.records.size()) {
            return damaged(where + ": uncompressed size " + std::to_string(c.uncompressed_size) +
                           " differs from its " + std::to_string(c.records.size()) + " record bytes");
        }
        plain = c.records;
    } else {
        // Checked before the buffer is taken at this size, so a damaged size field is refused
        // rather than sized for.
        if (c.uncompressed_size > limit.bytes) {
            return damaged(where + ": declares " + std::to_string(c.uncompressed_size) +
                           " uncompressed bytes, more than the reader accepts (" +
                           std::to_string(limit.bytes) + " for a file of " + std::to_string(limit.file_size) +
                           " bytes)");
        }
        const auto out = buffer.take(static_cast<std::size_t>(c.uncompressed_size));
        // When the caller needs only a prefix, only that much is decompressed and returned, and
        // this early return skips the CRC check, which covers all the records.
        if (needed < c.uncompressed_size) {
            auto done = decompressor.decompress_prefix(c.compression, c.records, out,
                                                       static_cast<std::size_t>(needed));
            if (!done) return damaged(where + ": " + done.error().to_string());
            counters.bytes_decompressed += *done;
            return std::span<const std::uint8_t>(out.first(static_cast<std::size_t>(needed)));
        }
        auto done = decompressor.decompress(c.compression, c.records, out);
        if (!done) return damaged(where + ": " + done.error().to_string());
        counters.bytes_decompressed += out.size();
        plain = out;
    }
    // A chunk whose CRC field is zero is never checked, even with verify_crcs set.
    if (verify_crcs && c.uncompressed_crc != 0) {
        const std::uint32_t crc = format::crc32(0, plain.data(), plain.size());
        if (crc != c.uncompressed_crc) {
            return damaged(where + ": CRC of the records is " + std::to_string(crc) + ", the chunk says " +
                           std::to_string(c.uncompressed_crc));
        }
    }
    return plain;
}

}  // namespace tavrolune_mcap::detail
