#pragma once

// The state of a MessageStream, shared by its parts: the file-order walk (file_order.cpp), the
// time window found through the summary's chunk indexes (time_window.cpp) and the log-time merge
// of the chunks (log_time_order.cpp); reader.cpp opens it and holds what they have in common.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/chunk_read.hpp"
#include "tavrolune-mcap/src/compression.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/record_walk.hpp"

namespace tavrolune_mcap {

using detail::ChunkBuffer;
using detail::ChunkHeader;
using detail::Record;
using detail::Records;
using tavrolune::Error;
using tavrolune::Result;

struct MessageStream::State {
    std::span<const std::uint8_t> file;
    ReadOptions options;
    Decompressor decompressor;
    StreamCounters counters;
    std::map<std::uint16_t, std::shared_ptr<const Schema>> schemas;
    std::map<std::uint16_t, std::shared_ptr<const Channel>> channels;
    bool done = false;

    // File order: the top-level walk and the chunk being read.
    Records top;
    Records inner;
    bool in_chunk = false;
    std::uint64_t chunk_at = 0;  // file offset of the chunk being read
    ChunkBuffer chunk_buffer;
    ChunkBuffer definitions_buffer;  // a chunk left out of the window, read for its definitions

    // What the stream may decompress (reader.hpp): per chunk, and held at once in log-time order.
    std::uint64_t chunk_limit = 0;
    std::uint64_t held_limit = 0;

    // The time window. Without one every message is in it and no summary is read.
    bool windowed = false;
    bool in_window(std::uint64_t log_time) const noexcept {
        return options.start_time <= log_time && log_time <= options.end_time;
    }
    bool meets_window(std::uint64_t start, std::uint64_t end) const noexcept {
        return start <= options.end_time && end >= options.start_time;
    }
    // The chunks of the summary's index in file order, each with the bytes up to the next record
    // that is not its Message Index; the walk of the top-level records steps over those that lie
    // outside the window (or, in log-time order, over all of them) without reading them.
    struct IndexedChunk {
        std::uint64_t offset;
        std::uint64_t length;  // of the Chunk record
        std::uint64_t span;    // the Chunk record and its Message Index records
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<IndexedChunk> indexed;
    std::size_t next_indexed = 0;
    // The Message Index bytes after the chunk record next_top() gave last (0 when not indexed).
    std::uint64_t indexes_after = 0;
    // Whether the summary gave the schemas and channels, so that a chunk may be read in part.
    bool definitions_given = false;
    std::vector<std::uint64_t> offsets;  // needed_of()'s, kept for the next chunk

    // Log-time order. Opening the stream walks the top-level records only: definitions, loose
    // messages and the chunks with the time span their headers declare. A chunk is decompressed
    // when its start is no later than the earliest message still pending, and kept until its last
    // message has been given; so the chunks held at once are those whose spans overlap the current
    // time, and each is decompressed once.
    struct Pending {
        std::uint64_t log_time;
        std::uint64_t offset;  // of the Message record in the chunk's records (or in the file)
    };
    static bool sooner(const Pending& a, const Pending& b) {
        return a.log_time != b.log_time ? a.log_time < b.log_time : a.offset < b.offset;
    }
    enum class ChunkState : std::uint8_t { Waiting, Open, Done, Dropped };
    // A chunk known from its record or from the summary's index; in the second case its record
    // is read when the chunk is first needed.
    struct ChunkRef {
        std::uint64_t offset = 0;  // of the Chunk record in the file
        std::uint64_t length = 0;  // of the whole record
        std::uint64_t start = 0;   // declared time span
        std::uint64_t end = 0;
        std::uint64_t indexes_length = 0;  // of its Message Index records, when the index gave them
        std::optional<Record> record;
        ChunkHeader header;
        ChunkState state = ChunkState::Waiting;
    };
    // The messages of one open chunk (or the loose messages of the file), sorted by log time.
    // Its messages are kept as runs, one per channel: a channel's messages are written in time
    // order (mostly), while channels interleave with one another, so sorting each run is cheap and
    // the heap merges the runs.
    struct Run {
        std::size_t next;  // into Cursor::messages
        std::size_t end;
    };
    struct Cursor {
        std::uint32_t chunk = kLoose;
        std::span<const std::uint8_t> records;
        ChunkBuffer buffer;
        std::vector<Pending> messages;
        std::vector<Run> runs;
        std::size_t live_runs = 0;
    };
    static constexpr std::uint32_t kLoose = 0xffffffff;
    // Grouping a chunk's messages by channel: the group of each channel (kNoGroup when none), the
    // groups, and the channels that have one.
    static constexpr std::uint32_t kNoGroup = 0xffffffff;
    std::vector<std::uint32_t> group_of_channel;
    std::vector<std::vector<Pending>> groups;
    std::vector<std::uint16_t> grouped_channels;
    std::vector<ChunkRef> chunks;         // in file order
    std::vector<std::uint32_t> by_start;  // chunk numbers by declared start time, then file order
    std::size_t next_start = 0;           // the next of by_start to consider
    std::vector<Cursor> cursors;          // slots; the free ones keep their buffers for reuse
    std::vector<std::uint32_t> free_cursors;
    // The next message of each open cursor, earliest on top (a binary heap). Equal times come in
    // file order: by the place of the chunk (or loose message) in the file, then inside the chunk.
    struct Head {
        std::uint64_t log_time;
        std::uint64_t place;
        std::uint64_t offset;
        std::uint32_t cursor;
        std::uint32_t run;
        bool operator<(const Head& o) const noexcept {
            if (log_time != o.log_time) return log_time < o.log_time;
            if (place != o.place) return place < o.place;
            return offset < o.offset;
        }
    };
    std::vector<Head> heap;
    std::optional<std::uint32_t> retired;  // drained by the last message given; freed on the next call
    std::uint64_t held_bytes = 0;          // decompressed bytes of the open chunks
    std::size_t held_chunks = 0;
    // Damage, reported once everything before it in the file has been given. The error nearest the
    // start of the file wins: file order would have stopped there.
    std::optional<Error> pending;
    std::uint64_t pending_at = 0;

    Result<void> add_definition(const Record& r, const std::string& where);

    static bool is_definition(std::uint8_t opcode) {
        return opcode == static_cast<std::uint8_t>(Opcode::Schema) ||
               opcode == static_cast<std::uint8_t>(Opcode::Channel);
    }

    Result<std::span<const std::uint8_t>> read_chunk(
        const Record& r, const ChunkHeader& c, ChunkBuffer& buffer,
        std::uint64_t needed = std::numeric_limits<std::uint64_t>::max());

    // How much of a compressed chunk the window needs: up to the record after its last message in
    // the window, as the Message Index records after the chunk (`indexes` bytes from `at`) tell;
    // nothing when none of its messages is inside. All of it when it does not reach past the
    // window's end, when it has no index, or when the summary did not give the definitions that
    // the chunk's records left unread may hold. An index that does not fit the chunk is not used.
    std::uint64_t needed_of(std::uint64_t at, std::uint64_t indexes, const ChunkHeader& c);

    // The record and header of a chunk known from the index: the index must point at a Chunk
    // record of the length it gives.
    Result<void> load(ChunkRef& ref);

    // A chunk that a walk stepped over, kept for the definitions it may hold.
    void keep_chunk(const Record& r, ChunkHeader c);

    // The next top-level record. Where an indexed chunk begins it is stepped over unread with its
    // Message Index records, when it lies outside the window or `every_chunk` asks so (it is then
    // kept in `chunks`); otherwise its record is given.
    Result<std::optional<Record>> next_top(bool every_chunk);

    // In file order, a message whose definitions are missing may have them in a chunk before
    // `place` that the window left out: those chunks are read for their definitions only. False
    // when there was none left to read.
    Result<bool> definitions_before(std::uint64_t place);

    // Missing definitions are a separate case: in log-time order they may still be found.
    enum class Fill { Ok, NoChannel, NoSchema };
    // Consecutive messages mostly share a channel: the shared pointers are assigned only when
    // they change.
    Fill resolve(const MessageHeader& h, MessageView& m);

    Error unresolved(Fill f, const Record& r, const std::string& where, const MessageView& m);

    // A message record in file order: false when it lies outside the window. `place` is the
    // file offset of the record, or of the chunk that holds it.
    Result<bool> give(const Record& r, const std::string& where, std::uint64_t place, MessageView& m);

    Result<bool> next_in_file_order(MessageView& m);

    void take_chunk_indexes();
    void index_for_log_time();
    Result<void> index_top_level(Cursor& loose);
    Head head_of(std::uint32_t cursor, std::uint32_t run) const {
        const Cursor& c = cursors[cursor];
        const Pending& p = c.messages[c.runs[run].next];
        return {p.log_time, c.chunk == kLoose ? p.offset : chunks[c.chunk].offset, p.offset, cursor, run};
    }
    void push(Head head);
    void add_runs(std::uint32_t cursor);
    void sift_down(std::size_t i);
    std::uint32_t new_cursor();
    void open_chunk(std::uint32_t chunk);
    void note_damage(Error e, std::uint64_t at);
    void drop_after(std::uint64_t at);
    bool open_chunks_before(std::uint64_t at);
    Result<bool> next_in_log_time_order(MessageView& m);
};

}  // namespace tavrolune_mcap
