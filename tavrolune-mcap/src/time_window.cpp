#include <algorithm>
#include <cstring>

#include "tavrolune-mcap/src/stream_state.hpp"

// Where a time window takes the stream: the chunks the summary's chunk indexes say meet it, the
// others stepped over unread, and how much of a chunk the window ends inside is needed.
namespace tavrolune_mcap {

using detail::damaged;
using detail::kFooterRecord;
using detail::load_u64;

// The summary's chunk indexes, when the file has them and they fit it: sorted by offset, each
// chunk with its Message Index records inside the data section and after the one before. The
// summary's definitions are taken up front, so that a chunk left out never has to be read for
// them. A file without a summary, or with an index that does not fit, is walked record by record.
void MessageStream::State::take_chunk_indexes() {
    auto summary = read_summary(file);
    if (!summary || !*summary || (*summary)->chunk_indexes.empty()) return;
    const Summary& s = **summary;
    const std::uint64_t data_end = load_u64(file.data() + file.size() - kMagic.size() - kFooterRecord + 9);
    std::vector<IndexedChunk> list;
    list.reserve(s.chunk_indexes.size());
    for (const ChunkIndex& ci : s.chunk_indexes) {
        const std::uint64_t at = ci.chunk_start_offset;
        if (at > data_end || ci.chunk_length < format::kRecordPrefix || ci.chunk_length > data_end - at ||
            ci.message_index_length > data_end - at - ci.chunk_length)
            return;
        list.push_back({at, ci.chunk_length, ci.chunk_length + ci.message_index_length, ci.message_start_time,
                        ci.message_end_time});
    }
    std::sort(list.begin(), list.end(),
              [](const IndexedChunk& a, const IndexedChunk& b) { return a.offset < b.offset; });
    std::uint64_t free_from = top.position();  // after the Header
    for (const IndexedChunk& c : list) {
        if (c.offset < free_from) return;
        free_from = c.offset + c.span;
    }
    indexed = std::move(list);
    schemas = s.schemas;
    channels = s.channels;
    definitions_given = !s.channels.empty();
    counters.used_chunk_indexes = true;
}

Result<std::optional<Record>> MessageStream::State::next_top(bool every_chunk) {
    indexes_after = 0;
    while (next_indexed < indexed.size()) {
        const IndexedChunk& c = indexed[next_indexed];
        const std::uint64_t at = top.position();
        if (at < c.offset) break;
        if (at > c.offset) {
            return damaged("the summary's Chunk Index points at offset " + std::to_string(c.offset) +
                           ", inside the record before it");
        }
        ++next_indexed;
        if (!every_chunk && meets_window(c.start, c.end)) {
            TAVROLUNE_TRY(auto r, top.next());
            if (!r || r->opcode != static_cast<std::uint8_t>(Opcode::Chunk) ||
                format::kRecordPrefix + r->content.size() != c.length) {
                return damaged("the summary's Chunk Index points at offset " + std::to_string(c.offset) +
                               ", where no Chunk record of " + std::to_string(c.length) + " bytes begins");
            }
            indexes_after = c.span - c.length;
            return r;
        }
        chunks.push_back({c.offset, c.length, c.start, c.end, c.span - c.length, std::nullopt, {}});
        top.seek(c.offset + c.span);
    }
    return top.next();
}

std::uint64_t MessageStream::State::needed_of(std::uint64_t at, std::uint64_t indexes, const ChunkHeader& c) {
    const std::uint64_t all = c.uncompressed_size;
    if (!definitions_given || indexes == 0 || c.compression.empty() || c.end <= options.end_time) return all;
    offsets.clear();
    bool inside = false;
    std::uint64_t last_inside = 0;
    Records records(file.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(indexes)), 0, "");
    for (;;) {
        auto r = records.next();
        if (!r) return all;
        if (!*r) break;
        if ((*r)->opcode != static_cast<std::uint8_t>(Opcode::MessageIndex)) continue;
        const auto content = (*r)->content;
        if (content.size() < 6) return all;
        std::uint32_t length;
        std::memcpy(&length, content.data() + 2, 4);
        if (length % 16 != 0 || length > content.size() - 6) return all;
        for (std::size_t k = 6; k < 6 + std::size_t{length}; k += 16) {
            const std::uint64_t time = load_u64(content.data() + k);
            const std::uint64_t offset = load_u64(content.data() + k + 8);
            if (offset >= all) return all;
            offsets.push_back(offset);
            if (!in_window(time)) continue;
            last_inside = inside ? std::max(last_inside, offset) : offset;
            inside = true;
        }
    }
    if (!inside) return 0;
    std::uint64_t next = all;
    for (const std::uint64_t offset : offsets)
        if (offset > last_inside) next = std::min(next, offset);
    return next;
}

}  // namespace tavrolune_mcap
