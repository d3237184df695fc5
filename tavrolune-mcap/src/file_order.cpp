#include "tavrolune-mcap/src/stream_state.hpp"

// Messages in the order the file holds them: the top-level records, and each chunk in the window
// decompressed when the walk reaches it.
namespace tavrolune_mcap {

using detail::parse_chunk;
using detail::parse_message;

Result<bool> MessageStream::State::next_in_file_order(MessageView& m) {
    for (;;) {
        if (in_chunk) {
            TAVROLUNE_TRY(auto r, inner.next());
            if (!r) {
                in_chunk = false;
                continue;
            }
            if (r->opcode == static_cast<std::uint8_t>(Opcode::Message)) {
                TAVROLUNE_TRY(const bool given, give(*r, inner.where(), chunk_at, m));
                if (given) return true;
                continue;
            }
            if (is_definition(r->opcode)) TAVROLUNE_TRY_VOID(add_definition(*r, inner.where()));
            continue;
        }
        TAVROLUNE_TRY(auto r, next_top(false));
        if (!r) return false;  // the file ends between records: as far as it was written
        switch (static_cast<Opcode>(r->opcode)) {
            case Opcode::Message: {
                TAVROLUNE_TRY(const bool given, give(*r, "", r->offset, m));
                if (given) return true;
                break;
            }
            case Opcode::Schema:
            case Opcode::Channel:
                TAVROLUNE_TRY_VOID(add_definition(*r, ""));
                break;
            case Opcode::Chunk: {
                TAVROLUNE_TRY(ChunkHeader c, parse_chunk(*r));
                if (!meets_window(c.start, c.end)) {
                    keep_chunk(*r, std::move(c));
                    break;
                }
                const std::uint64_t needed =
                    needed_of(r->offset + format::kRecordPrefix + r->content.size(), indexes_after, c);
                TAVROLUNE_TRY(auto plain, read_chunk(*r, c, chunk_buffer, needed));
                inner = Records(plain, 0, " in the chunk at offset " + std::to_string(r->offset));
                in_chunk = true;
                chunk_at = r->offset;
                counters.most_chunks_held = 1;
                break;
            }
            case Opcode::DataEnd:
            case Opcode::Footer:
                return false;
            default:
                break;  // indexes, attachments, metadata: not messages
        }
    }
}

Result<bool> MessageStream::State::give(const Record& r, const std::string& where, std::uint64_t place,
                                        MessageView& m) {
    TAVROLUNE_TRY(m.header, parse_message(r, where, m.data));
    if (!in_window(m.header.log_time)) return false;
    Fill f = resolve(m.header, m);
    if (f != Fill::Ok) {
        TAVROLUNE_TRY(const bool read, definitions_before(place));
        if (read) f = resolve(m.header, m);
    }
    if (f != Fill::Ok) return unresolved(f, r, where, m);
    return true;
}

Result<bool> MessageStream::State::definitions_before(std::uint64_t place) {
    bool read = false;
    for (ChunkRef& ref : chunks) {
        if (ref.offset >= place || ref.state != ChunkState::Waiting) continue;
        ref.state = ChunkState::Done;
        read = true;
        TAVROLUNE_TRY_VOID(load(ref));
        TAVROLUNE_TRY(auto plain, read_chunk(*ref.record, ref.header, definitions_buffer));
        Records in(plain, 0, " in the chunk at offset " + std::to_string(ref.offset));
        for (;;) {
            TAVROLUNE_TRY(auto r, in.next());
            if (!r) break;
            if (is_definition(r->opcode)) TAVROLUNE_TRY_VOID(add_definition(*r, in.where()));
        }
    }
    return read;
}

}  // namespace tavrolune_mcap
