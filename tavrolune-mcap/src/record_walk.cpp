/*
 * Out-of-line helpers for the record walk: the error for a Message record too short for its fixed
 * fields, the field parse of a Chunk record, and the check for the leading magic. Every failure
 * here is a Protocol error built by damaged, naming the offset where it applies.
 */
#include "tavrolune-mcap/src/record_walk.hpp"

#include <algorithm>

namespace tavrolune_mcap::detail {

using tavrolune::Error;
using tavrolune::Result;

Error short_message(const Record& r, const std::string& where) {
    return damaged("Message record at offset " + std::to_string(r.offset) + where + " has " +
                   std::to_string(r.content.size()) + " content bytes, fewer than its 22 bytes of fields");
}

Result<ChunkHeader> parse_chunk(const Record& r) {
    format::In in = content_of(r);
    ChunkHeader c;
    // The fields are read in their stored order. Any read that runs past the content returns In's
    // error at once through TAVROLUNE_TRY.
    TAVROLUNE_TRY(c.start, in.u64());
    TAVROLUNE_TRY(c.end, in.u64());
    TAVROLUNE_TRY(c.uncompressed_size, in.u64());
    TAVROLUNE_TRY(c.uncompressed_crc, in.u32());
    TAVROLUNE_TRY(c.compression, in.text());
    TAVROLUNE_TRY(const std::uint64_t size, in.u64());
    TAVROLUNE_TRY(c.records, in.bytes(size, "records"));
    return c;
}

Result<void> check_start(std::span<const std::uint8_t> file) {
    // The size test runs first, so std::equal never reads beyond a file shorter than the 8 magic
    // bytes.
    if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
        return damaged("file of " + std::to_string(file.size()) +
                       " bytes does not begin with the MCAP magic at offset 0");
    }
    return {};
}

}  // namespace tavrolune_mcap::detail
