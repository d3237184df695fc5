/*
 * Finds and parses the summary section of a finished MCAP file. summary_place reads the Footer
 * just before the closing magic. It checks that the Footer's summary and summary-offset positions
 * fall between the leading magic and the Footer, and checks the summary CRC when one is stored.
 * read_summary then walks the records from the summary start up to the Footer and gathers
 * definitions, statistics and indexes into a Summary. A file whose Footer gives a summary start of
 * 0 yields an empty optional, not an error.
 */
#include <algorithm>
#include <cstring>

#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/record_walk.hpp"

namespace tavrolune_mcap {

using detail::check_start;
using detail::content_of;
using detail::damaged;
using detail::kFooterRecord;
using detail::load_u64;
using detail::Records;
using format::In;
using tavrolune::Result;

namespace {

// Where a finished file's summary stands, by its Footer: the Footer's offset, and the summary's
// (0 for a file without one). The Footer must lie before the closing magic, point inside the file
// and, with a CRC, match the summary's bytes.
struct SummaryPlace {
    std::size_t footer_at = 0;
    std::uint64_t summary_start = 0;
};

Result<SummaryPlace> summary_place(std::span<const std::uint8_t> file) {
    TAVROLUNE_TRY_VOID(check_start(file));
    // The file must hold at least the leading magic, a Footer and the trailing magic; a file still
    // being written has no trailing magic yet and is refused here.
    if (file.size() < 2 * kMagic.size() + kFooterRecord ||
        !std::equal(kMagic.begin(), kMagic.end(), file.end() - static_cast<std::ptrdiff_t>(kMagic.size()))) {
        return damaged(
            "file of " + std::to_string(file.size()) +
            " bytes does not end with a footer and the MCAP magic (still being written, or cut off)");
    }
    // The Footer has a fixed size, so its place follows from the file size alone.
    const std::size_t footer_at = file.size() - kMagic.size() - kFooterRecord;
    const std::uint8_t* footer = file.data() + footer_at;
    // The Footer's length field must be 20: two u64 offsets and a u32 CRC, read below at +9, +17
    // and +25.
    if (footer[0] != static_cast<std::uint8_t>(Opcode::Footer) || load_u64(footer + 1) != 20) {
        return damaged("no Footer record at offset " + std::to_string(footer_at));
    }
    const std::uint64_t summary_start = load_u64(footer + 9);
    const std::uint64_t summary_offset_start = load_u64(footer + 17);
    std::uint32_t summary_crc;
    std::memcpy(&summary_crc, footer + 25, 4);
    // Zero means there is no summary; the summary-offset position is then not checked at all.
    if (summary_start == 0) return SummaryPlace{footer_at, 0};
    // A summary-offset start of 0 means there are none; otherwise it must lie inside the summary,
    // between its start and the Footer.
    if (summary_start < kMagic.size() || summary_start > footer_at ||
        (summary_offset_start != 0 &&
         (summary_offset_start < summary_start || summary_offset_start > footer_at))) {
        return damaged("Footer at offset " + std::to_string(footer_at) +
                       " points outside the file: summary at " + std::to_string(summary_start) +
                       ", summary offsets at " + std::to_string(summary_offset_start));
    }
    // A stored CRC of 0 means none was computed, so nothing is checked. The CRC covers the summary
    // records and the Footer's first 25 bytes (opcode, length and both offsets) and stops before
    // the CRC field; Writer::State::write_footer computes it over the same bytes.
    if (summary_crc != 0) {
        const std::size_t start = static_cast<std::size_t>(summary_start);
        const std::uint32_t crc = format::crc32(0, file.data() + start, footer_at + 25 - start);
        if (crc != summary_crc) {
            return damaged("summary CRC is " + std::to_string(crc) + ", the Footer says " +
                           std::to_string(summary_crc));
        }
    }
    return SummaryPlace{footer_at, summary_start};
}

}  // namespace

Result<std::optional<Summary>> read_summary(std::span<const std::uint8_t> file) {
    TAVROLUNE_TRY(const SummaryPlace place, summary_place(file));
    if (place.summary_start == 0) return std::optional<Summary>{};
    const std::size_t footer_at = place.footer_at;
    const std::uint64_t summary_start = place.summary_start;
    Summary s;
    // The walk is bounded by file.first(footer_at), so it ends at the Footer instead of reading it
    // as a summary record; a damaged record ends the whole read with its error.
    Records records(file.first(footer_at), static_cast<std::size_t>(summary_start), " in the summary");
    for (;;) {
        TAVROLUNE_TRY(auto r, records.next());
        // An empty result means the walk has reached the Footer.
        if (!r) break;
        In in = content_of(*r, " in the summary");
        switch (static_cast<Opcode>(r->opcode)) {
            case Opcode::Schema: {
                TAVROLUNE_TRY(Schema schema, format::parse_schema(in));
                const auto id = schema.id;
                // Keyed by id: a later record with the same id replaces the earlier one.
                s.schemas[id] = std::make_shared<const Schema>(std::move(schema));
                break;
            }
            case Opcode::Channel: {
                TAVROLUNE_TRY(Channel channel, format::parse_channel(in));
                const auto id = channel.id;
                s.channels[id] = std::make_shared<const Channel>(std::move(channel));
                break;
            }
            case Opcode::Statistics: {
                // If several Statistics records appear, the last one parsed is kept.
                TAVROLUNE_TRY(s.statistics, format::parse_statistics(in));
                break;
            }
            case Opcode::ChunkIndex: {
                TAVROLUNE_TRY(ChunkIndex ci, format::parse_chunk_index(in));
                s.chunk_indexes.push_back(std::move(ci));
                break;
            }
            case Opcode::AttachmentIndex: {
                TAVROLUNE_TRY(AttachmentIndex a, format::parse_attachment_index(in));
                s.attachment_indexes.push_back(std::move(a));
                break;
            }
            case Opcode::MetadataIndex: {
                TAVROLUNE_TRY(MetadataIndex m, format::parse_metadata_index(in));
                s.metadata_indexes.push_back(std::move(m));
                break;
            }
            case Opcode::SummaryOffset: {
                TAVROLUNE_TRY(SummaryOffset o, format::parse_summary_offset(in));
                s.summary_offsets.push_back(o);
                break;
            }
            default:
                break;  // records a later version may add
        }
    }
    return std::optional<Summary>{std::move(s)};
}

}  // namespace tavrolune_mcap
