#include <algorithm>

#include "tavrolune-mcap/src/stream_state.hpp"

// Messages in log-time order: the chunks opened by their declared start times and their messages
// merged through a heap of runs, one run per channel of each open chunk.
namespace tavrolune_mcap {

using detail::damaged;
using detail::load_u64;
using detail::message_fields;
using detail::parse_chunk;
using detail::parse_message;
using detail::short_message;

// Walks the top-level records up to the end of the file or the first damage; damage is kept for
// the end of the stream, so that a file still being written gives what it holds so far.
void MessageStream::State::index_for_log_time() {
    const std::uint32_t loose = new_cursor();
    auto walked = index_top_level(cursors[loose]);
    if (!walked) note_damage(std::move(walked).error(), file.size());
    Cursor& c = cursors[loose];
    c.records = file;
    std::sort(c.messages.begin(), c.messages.end(), sooner);
    c.runs.assign(1, Run{0, c.messages.size()});
    add_runs(loose);
    // The chunks outside the window stay waiting: one of them is opened only for a definition.
    by_start.clear();
    for (std::uint32_t i = 0; i < chunks.size(); ++i)
        if (meets_window(chunks[i].start, chunks[i].end)) by_start.push_back(i);
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return chunks[a].start < chunks[b].start; });
}

Result<void> MessageStream::State::index_top_level(Cursor& loose) {
    for (;;) {
        TAVROLUNE_TRY(auto r, next_top(true));
        if (!r) return {};
        const auto op = static_cast<Opcode>(r->opcode);
        if (op == Opcode::DataEnd || op == Opcode::Footer) return {};
        if (is_definition(r->opcode)) {
            TAVROLUNE_TRY_VOID(add_definition(*r, ""));
        } else if (op == Opcode::Message) {
            std::span<const std::uint8_t> data;
            TAVROLUNE_TRY(auto h, parse_message(*r, "", data));
            if (in_window(h.log_time)) loose.messages.push_back({h.log_time, r->offset});
        } else if (op == Opcode::Chunk) {
            TAVROLUNE_TRY(ChunkHeader c, parse_chunk(*r));
            keep_chunk(*r, std::move(c));
        }
    }
}

void MessageStream::State::push(Head head) {
    heap.push_back(head);
    for (std::size_t i = heap.size() - 1; i > 0;) {
        const std::size_t parent = (i - 1) / 2;
        if (!(heap[i] < heap[parent])) break;
        std::swap(heap[i], heap[parent]);
        i = parent;
    }
}

void MessageStream::State::sift_down(std::size_t i) {
    for (;;) {
        const std::size_t left = 2 * i + 1;
        if (left >= heap.size()) return;
        std::size_t least = left;
        if (left + 1 < heap.size() && heap[left + 1] < heap[left]) least = left + 1;
        if (!(heap[least] < heap[i])) return;
        std::swap(heap[i], heap[least]);
        i = least;
    }
}

std::uint32_t MessageStream::State::new_cursor() {
    if (!free_cursors.empty()) {
        const std::uint32_t slot = free_cursors.back();
        free_cursors.pop_back();
        return slot;
    }
    cursors.emplace_back();
    return static_cast<std::uint32_t>(cursors.size() - 1);
}

void MessageStream::State::note_damage(Error e, std::uint64_t at) {
    if (pending && pending_at <= at) return;
    pending = std::move(e);
    pending_at = at;
}

// After damage at file offset `at`, nothing behind it is given: the chunks not yet opened and the
// loose messages that lie after it are dropped.
void MessageStream::State::drop_after(std::uint64_t at) {
    for (ChunkRef& c : chunks) {
        if (c.state == ChunkState::Waiting && c.offset > at) c.state = ChunkState::Dropped;
    }
    for (std::size_t i = 0; i < heap.size(); ++i) {
        Cursor& c = cursors[heap[i].cursor];
        if (c.chunk != kLoose) continue;
        // The loose messages are one run.
        Run& run = c.runs[heap[i].run];
        const auto first = c.messages.begin() + static_cast<std::ptrdiff_t>(run.next);
        const auto kept =
            std::remove_if(first, c.messages.end(), [at](const Pending& p) { return p.offset > at; });
        c.messages.erase(kept, c.messages.end());
        run.end = c.messages.size();
        if (run.next == run.end) {
            c.messages.clear();
            c.runs.clear();
            c.live_runs = 0;
            free_cursors.push_back(heap[i].cursor);
            heap[i] = heap.back();
            heap.pop_back();
        } else {
            heap[i] = head_of(heap[i].cursor, heap[i].run);
        }
        std::make_heap(heap.begin(), heap.end(), [](const Head& a, const Head& b) { return b < a; });
        return;
    }
}

// Sorts each run of a cursor that needs it and puts the runs on the heap; a cursor without
// messages is freed at once.
void MessageStream::State::add_runs(std::uint32_t cursor) {
    Cursor& c = cursors[cursor];
    c.live_runs = 0;
    for (std::uint32_t i = 0; i < c.runs.size(); ++i) {
        const Run& run = c.runs[i];
        if (run.next == run.end) continue;
        const auto first = c.messages.begin() + static_cast<std::ptrdiff_t>(run.next);
        const auto last = c.messages.begin() + static_cast<std::ptrdiff_t>(run.end);
        if (!std::is_sorted(first, last, sooner)) std::sort(first, last, sooner);
        ++c.live_runs;
        push(head_of(cursor, i));
    }
    if (c.live_runs == 0) {
        c.messages.clear();
        c.runs.clear();
        free_cursors.push_back(cursor);
    }
}

// Decompresses a chunk, takes its definitions and queues its messages. Damage ends the stream
// at this chunk (after the messages before it); the messages read before the damaged record count,
// as they do in file order.
void MessageStream::State::open_chunk(std::uint32_t chunk) {
    ChunkRef& ref = chunks[chunk];
    ref.state = ChunkState::Open;
    const std::uint32_t slot = new_cursor();
    Cursor& c = cursors[slot];
    c.chunk = chunk;
    c.messages.clear();
    c.runs.clear();
    if (group_of_channel.empty()) group_of_channel.assign(std::size_t{1} << 16, kNoGroup);
    auto walked = [&]() -> Result<void> {
        TAVROLUNE_TRY_VOID(load(ref));
        if (!ref.header.compression.empty() && held_bytes + ref.header.uncompressed_size > held_limit) {
            return damaged("Chunk record at offset " + std::to_string(ref.offset) + ": " +
                           std::to_string(held_chunks + 1) + " chunks overlap in time with " +
                           std::to_string(held_bytes + ref.header.uncompressed_size) +
                           " uncompressed bytes, more than the reader holds at once (" +
                           std::to_string(held_limit) + ")");
        }
        TAVROLUNE_TRY(c.records,
                      read_chunk(*ref.record, ref.header, c.buffer,
                                 needed_of(ref.offset + ref.length, ref.indexes_length, ref.header)));
        Records in(c.records, 0, " in the chunk at offset " + std::to_string(ref.offset));
        for (;;) {
            TAVROLUNE_TRY(auto r, in.next());
            if (!r) return {};
            if (is_definition(r->opcode)) {
                TAVROLUNE_TRY_VOID(add_definition(*r, in.where()));
            } else if (r->opcode == static_cast<std::uint8_t>(Opcode::Message)) {
                std::span<const std::uint8_t> data;
                TAVROLUNE_TRY(auto h, parse_message(*r, in.where(), data));
                if (!in_window(h.log_time)) continue;
                std::uint32_t& group = group_of_channel[h.channel_id];
                if (group == kNoGroup) {
                    group = static_cast<std::uint32_t>(grouped_channels.size());
                    grouped_channels.push_back(h.channel_id);
                    if (groups.size() <= group) groups.emplace_back();
                }
                groups[group].push_back({h.log_time, r->offset});
            }
        }
    }();
    for (std::size_t g = 0; g < grouped_channels.size(); ++g) {
        c.runs.push_back({c.messages.size(), c.messages.size() + groups[g].size()});
        c.messages.insert(c.messages.end(), groups[g].begin(), groups[g].end());
        groups[g].clear();
        group_of_channel[grouped_channels[g]] = kNoGroup;
    }
    grouped_channels.clear();
    if (!walked) {
        note_damage(std::move(walked).error(), ref.offset);
        drop_after(ref.offset);
    }
    if (c.messages.empty()) {
        ref.state = ChunkState::Done;
        c.runs.clear();
        free_cursors.push_back(slot);
        return;
    }
    if (!ref.header.compression.empty()) held_bytes += ref.header.uncompressed_size;
    ++held_chunks;
    counters.most_chunks_held = std::max(counters.most_chunks_held, held_chunks);
    add_runs(slot);
}

// Opens, in file order, every chunk not yet opened that lies before file offset `at`, for the
// definitions it may hold. False when there was none.
bool MessageStream::State::open_chunks_before(std::uint64_t at) {
    bool opened = false;
    for (std::uint32_t i = 0; i < chunks.size() && chunks[i].offset < at; ++i) {
        if (chunks[i].state != ChunkState::Waiting) continue;
        open_chunk(i);
        opened = true;
    }
    return opened;
}

Result<bool> MessageStream::State::next_in_log_time_order(MessageView& m) {
    if (retired) {
        // The message given last lay in this cursor's chunk; the caller has moved on from it.
        Cursor& c = cursors[*retired];
        if (c.chunk != kLoose) {
            ChunkRef& ref = chunks[c.chunk];
            ref.state = ChunkState::Done;
            if (!ref.header.compression.empty()) held_bytes -= ref.header.uncompressed_size;
            --held_chunks;
        }
        c.messages.clear();
        c.runs.clear();
        c.records = {};
        free_cursors.push_back(*std::exchange(retired, std::nullopt));
    }
    // Every chunk that may hold a message at or before the earliest pending one is opened first.
    while (next_start < by_start.size()) {
        const std::uint32_t chunk = by_start[next_start];
        if (chunks[chunk].state != ChunkState::Waiting) {
            ++next_start;
            continue;
        }
        if (!heap.empty() && chunks[chunk].start > heap.front().log_time) break;
        ++next_start;
        open_chunk(chunk);
    }
    if (heap.empty()) {
        if (pending) return *std::exchange(pending, std::nullopt);
        return false;
    }
    const std::uint32_t slot = heap.front().cursor;
    const std::uint32_t run_index = heap.front().run;
    Cursor& c = cursors[slot];
    Run& run = c.runs[run_index];
    const Pending p = c.messages[run.next++];
    if (run.next < run.end) {
        heap.front() = head_of(slot, run_index);
    } else {
        if (--c.live_runs == 0) retired = slot;
        heap.front() = heap.back();
        heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
    // The cursor slots may move when a chunk is opened below; the records they point to do not.
    const std::uint32_t chunk = c.chunk;
    const std::span<const std::uint8_t> records = c.records;
    const auto where = [&] {
        return chunk == kLoose ? std::string()
                               : " in the chunk at offset " + std::to_string(chunks[chunk].offset);
    };
    // The record was walked when its chunk was opened; it is taken again without the walk's checks
    // of the prefix, all but the bounds.
    if (p.offset > records.size() || records.size() - p.offset < format::kRecordPrefix ||
        load_u64(records.data() + p.offset + 1) > records.size() - p.offset - format::kRecordPrefix) {
        return damaged("message at offset " + std::to_string(p.offset) + where() + " is gone");
    }
    const Record r{records[p.offset],
                   records.subspan(static_cast<std::size_t>(p.offset) + format::kRecordPrefix,
                                   static_cast<std::size_t>(load_u64(records.data() + p.offset + 1))),
                   p.offset};
    if (r.content.size() < format::kMessageFields) return short_message(r, where());
    m.header = message_fields(r.content, m.data);
    Fill f = resolve(m.header, m);
    // A definition may sit in a chunk before this message that is not open yet, its messages
    // being later; file order would have read it by now.
    if (f != Fill::Ok && open_chunks_before(chunk == kLoose ? p.offset : chunks[chunk].offset))
        f = resolve(m.header, m);
    if (f != Fill::Ok) return unresolved(f, r, where(), m);
    return true;
}

}  // namespace tavrolune_mcap
