#include "tavrolune-mcap/src/reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-mcap/src/compression.hpp"
#include "tavrolune-mcap/src/format.hpp"

namespace tavrolune_mcap {

using format::In;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

constexpr std::size_t kFooterRecord = format::kRecordPrefix + 20;

Error damaged(std::string what) { return Error{ErrorKind::Protocol, "mcap: " + std::move(what)}; }

std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct Record {
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> content;
    std::uint64_t offset = 0;  // of the opcode, in the file or in the chunk's records
};

// Walks the records of a byte range. `where` says which range, for errors ("" for the file,
// " in the chunk at offset N" inside a chunk).
class Records {
public:
    Records() = default;
    Records(std::span<const std::uint8_t> bytes, std::uint64_t start, std::string where)
        : bytes_(bytes), pos_(start), where_(std::move(where)) {}

    // The next record, nothing at the end of the range, or an error for a record cut short.
    Result<std::optional<Record>> next() {
        if (pos_ == bytes_.size()) return std::optional<Record>{};
        const std::size_t left = bytes_.size() - pos_;
        if (left < format::kRecordPrefix) {
            return damaged("ends inside the record prefix at offset " + std::to_string(pos_) + where_ + " (" +
                           std::to_string(left) + " of 9 bytes)");
        }
        const std::uint8_t opcode = bytes_[pos_];
        const std::uint64_t length = load_u64(bytes_.data() + pos_ + 1);
        if (length > left - format::kRecordPrefix) {
            return damaged("ends inside the " + opcode_name(opcode) + " record at offset " +
                           std::to_string(pos_) + where_ + " (" + std::to_string(length) +
                           " content bytes declared, " + std::to_string(left - format::kRecordPrefix) +
                           " left)");
        }
        Record r{opcode, bytes_.subspan(pos_ + format::kRecordPrefix, static_cast<std::size_t>(length)),
                 pos_};
        pos_ += format::kRecordPrefix + static_cast<std::size_t>(length);
        return std::optional<Record>{r};
    }
    bool at_end() const noexcept { return pos_ == bytes_.size(); }
    const std::string& where() const noexcept { return where_; }
    std::uint64_t position() const noexcept { return pos_; }
    // Goes on at `at`, which the caller knows to begin a record (or to be the end of the range).
    void seek(std::uint64_t at) noexcept {
        pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(at, bytes_.size()));
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string where_;
};

In content_of(const Record& r, const std::string& where = {}) {
    return In{r.content, opcode_name(r.opcode), r.offset, where};
}

// The fields of a Message record whose content is known to hold them.
MessageHeader message_fields(std::span<const std::uint8_t> content, std::span<const std::uint8_t>& data) {
    MessageHeader h;
    const std::uint8_t* p = content.data();
    std::memcpy(&h.channel_id, p, 2);
    std::memcpy(&h.sequence, p + 2, 4);
    std::memcpy(&h.log_time, p + 6, 8);
    std::memcpy(&h.publish_time, p + 14, 8);
    data = content.subspan(format::kMessageFields);
    return h;
}

Error short_message(const Record& r, const std::string& where) {
    return damaged("Message record at offset " + std::to_string(r.offset) + where + " has " +
                   std::to_string(r.content.size()) + " content bytes, fewer than its 22 bytes of fields");
}

Result<MessageHeader> parse_message(const Record& r, const std::string& where,
                                    std::span<const std::uint8_t>& data) {
    if (r.content.size() < format::kMessageFields) return short_message(r, where);
    return message_fields(r.content, data);
}

// The fields of a Chunk record before its records, and the records' bytes.
struct ChunkHeader {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t uncompressed_crc = 0;
    std::string compression;
    std::span<const std::uint8_t> records;
};

Result<ChunkHeader> parse_chunk(const Record& r) {
    In in = content_of(r);
    ChunkHeader c;
    TAVROLUNE_TRY(c.start, in.u64());
    TAVROLUNE_TRY(c.end, in.u64());
    TAVROLUNE_TRY(c.uncompressed_size, in.u64());
    TAVROLUNE_TRY(c.uncompressed_crc, in.u32());
    TAVROLUNE_TRY(c.compression, in.text());
    TAVROLUNE_TRY(const std::uint64_t size, in.u64());
    TAVROLUNE_TRY(c.records, in.bytes(size, "records"));
    return c;
}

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
std::uint64_t limit_for(std::uint64_t limit, std::uint64_t file_size) {
    const std::uint64_t share = file_size > std::numeric_limits<std::uint64_t>::max() / kChunkSizePerFileByte
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : file_size * kChunkSizePerFileByte;
    return std::min(limit, std::max(kChunkSizeFloor, share));
}

// The bound on what one chunk decompresses to, and the size of the file it was found for.
struct ChunkLimit {
    std::uint64_t bytes = 0;
    std::uint64_t file_size = 0;
};

// Turns a chunk's records into plain bytes: in place when they are stored uncompressed,
// otherwise into `buffer`, which is sized by the declared size only once that has been found
// within `limit`. Only the first `needed` bytes are decompressed (and the CRC, which covers all
// of them, left unchecked) when that is less than all of them.
Result<std::span<const std::uint8_t>> chunk_records(const Record& r, const ChunkHeader& c, ChunkLimit limit,
                                                    bool verify_crcs, Decompressor& decompressor,
                                                    ChunkBuffer& buffer, std::uint64_t needed,
                                                    StreamCounters& counters) {
    const std::string where = "Chunk record at offset " + std::to_string(r.offset);
    std::span<const std::uint8_t> plain;
    if (c.compression.empty()) {
        if (c.uncompressed_size != c.records.size()) {
            return damaged(where + ": uncompressed size " + std::to_string(c.uncompressed_size) +
                           " differs from its " + std::to_string(c.records.size()) + " record bytes");
        }
        plain = c.records;
    } else {
        if (c.uncompressed_size > limit.bytes) {
            return damaged(where + ": declares " + std::to_string(c.uncompressed_size) +
                           " uncompressed bytes, more than the reader accepts (" +
                           std::to_string(limit.bytes) + " for a file of " + std::to_string(limit.file_size) +
                           " bytes)");
        }
        const auto out = buffer.take(static_cast<std::size_t>(c.uncompressed_size));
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
    if (verify_crcs && c.uncompressed_crc != 0) {
        const std::uint32_t crc = format::crc32(0, plain.data(), plain.size());
        if (crc != c.uncompressed_crc) {
            return damaged(where + ": CRC of the records is " + std::to_string(crc) + ", the chunk says " +
                           std::to_string(c.uncompressed_crc));
        }
    }
    return plain;
}

Result<void> check_start(std::span<const std::uint8_t> file) {
    if (file.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
        return damaged("file of " + std::to_string(file.size()) +
                       " bytes does not begin with the MCAP magic at offset 0");
    }
    return {};
}

// Where a finished file's summary stands, by its Footer: the Footer's offset, and the summary's
// (0 for a file without one). The Footer must lie before the closing magic, point inside the file
// and, with a CRC, match the summary's bytes.
struct SummaryPlace {
    std::size_t footer_at = 0;
    std::uint64_t summary_start = 0;
};

Result<SummaryPlace> summary_place(std::span<const std::uint8_t> file) {
    TAVROLUNE_TRY_VOID(check_start(file));
    if (file.size() < 2 * kMagic.size() + kFooterRecord ||
        !std::equal(kMagic.begin(), kMagic.end(), file.end() - static_cast<std::ptrdiff_t>(kMagic.size()))) {
        return damaged(
            "file of " + std::to_string(file.size()) +
            " bytes does not end with a footer and the MCAP magic (still being written, or cut off)");
    }
    const std::size_t footer_at = file.size() - kMagic.size() - kFooterRecord;
    const std::uint8_t* footer = file.data() + footer_at;
    if (footer[0] != static_cast<std::uint8_t>(Opcode::Footer) || load_u64(footer + 1) != 20) {
        return damaged("no Footer record at offset " + std::to_string(footer_at));
    }
    const std::uint64_t summary_start = load_u64(footer + 9);
    const std::uint64_t summary_offset_start = load_u64(footer + 17);
    std::uint32_t summary_crc;
    std::memcpy(&summary_crc, footer + 25, 4);
    if (summary_start == 0) return SummaryPlace{footer_at, 0};
    if (summary_start < kMagic.size() || summary_start > footer_at ||
        (summary_offset_start != 0 &&
         (summary_offset_start < summary_start || summary_offset_start > footer_at))) {
        return damaged("Footer at offset " + std::to_string(footer_at) +
                       " points outside the file: summary at " + std::to_string(summary_start) +
                       ", summary offsets at " + std::to_string(summary_offset_start));
    }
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
    Records records(file.first(footer_at), static_cast<std::size_t>(summary_start), " in the summary");
    for (;;) {
        TAVROLUNE_TRY(auto r, records.next());
        if (!r) break;
        In in = content_of(*r, " in the summary");
        switch (static_cast<Opcode>(r->opcode)) {
            case Opcode::Schema: {
                TAVROLUNE_TRY(Schema schema, format::parse_schema(in));
                const auto id = schema.id;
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

    Result<void> add_definition(const Record& r, const std::string& where) {
        if (r.opcode == static_cast<std::uint8_t>(Opcode::Schema)) {
            TAVROLUNE_TRY(Schema schema, format::parse_schema(content_of(r, where)));
            const auto id = schema.id;
            schemas[id] = std::make_shared<const Schema>(std::move(schema));
        } else {
            TAVROLUNE_TRY(Channel channel, format::parse_channel(content_of(r, where)));
            const auto id = channel.id;
            channels[id] = std::make_shared<const Channel>(std::move(channel));
        }
        return {};
    }

    static bool is_definition(std::uint8_t opcode) {
        return opcode == static_cast<std::uint8_t>(Opcode::Schema) ||
               opcode == static_cast<std::uint8_t>(Opcode::Channel);
    }

    Result<std::span<const std::uint8_t>> read_chunk(
        const Record& r, const ChunkHeader& c, ChunkBuffer& buffer,
        std::uint64_t needed = std::numeric_limits<std::uint64_t>::max()) {
        ++counters.chunks_read;
        return chunk_records(r, c, {chunk_limit, file.size()}, options.verify_crcs, decompressor, buffer,
                             needed, counters);
    }

    // How much of a compressed chunk the window needs: up to the record after its last message in
    // the window, as the Message Index records after the chunk (`indexes` bytes from `at`) tell;
    // nothing when none of its messages is inside. All of it when it does not reach past the
    // window's end, when it has no index, or when the summary did not give the definitions that
    // the chunk's records left unread may hold. An index that does not fit the chunk is not used.
    std::uint64_t needed_of(std::uint64_t at, std::uint64_t indexes, const ChunkHeader& c) {
        const std::uint64_t all = c.uncompressed_size;
        if (!definitions_given || indexes == 0 || c.compression.empty() || c.end <= options.end_time)
            return all;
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

    // The record and header of a chunk known from the index: the index must point at a Chunk
    // record of the length it gives.
    Result<void> load(ChunkRef& ref) {
        if (ref.record) return {};
        const std::uint8_t* at = file.data() + ref.offset;  // inside the file: checked with the index
        if (at[0] != static_cast<std::uint8_t>(Opcode::Chunk) ||
            load_u64(at + 1) != ref.length - format::kRecordPrefix) {
            return damaged("the summary's Chunk Index points at offset " + std::to_string(ref.offset) +
                           ", where no Chunk record of " + std::to_string(ref.length) + " bytes begins");
        }
        const Record r{at[0],
                       file.subspan(static_cast<std::size_t>(ref.offset) + format::kRecordPrefix,
                                    static_cast<std::size_t>(ref.length) - format::kRecordPrefix),
                       ref.offset};
        TAVROLUNE_TRY(ref.header, parse_chunk(r));
        ref.record = r;
        return {};
    }

    // A chunk that a walk stepped over, kept for the definitions it may hold.
    void keep_chunk(const Record& r, ChunkHeader c) {
        const std::uint64_t start = c.start;
        const std::uint64_t end = c.end;
        chunks.push_back(
            {r.offset, format::kRecordPrefix + r.content.size(), start, end, 0, r, std::move(c)});
    }

    // The next top-level record. Where an indexed chunk begins it is stepped over unread with its
    // Message Index records, when it lies outside the window or `every_chunk` asks so (it is then
    // kept in `chunks`); otherwise its record is given.
    Result<std::optional<Record>> next_top(bool every_chunk) {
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
                                   ", where no Chunk record of " + std::to_string(c.length) +
                                   " bytes begins");
                }
                indexes_after = c.span - c.length;
                return r;
            }
            chunks.push_back({c.offset, c.length, c.start, c.end, c.span - c.length, std::nullopt, {}});
            top.seek(c.offset + c.span);
        }
        return top.next();
    }

    // In file order, a message whose definitions are missing may have them in a chunk before
    // `place` that the window left out: those chunks are read for their definitions only. False
    // when there was none left to read.
    Result<bool> definitions_before(std::uint64_t place) {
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

    // Missing definitions are a separate case: in log-time order they may still be found.
    enum class Fill { Ok, NoChannel, NoSchema };
    // Consecutive messages mostly share a channel: the shared pointers are assigned only when
    // they change.
    Fill resolve(const MessageHeader& h, MessageView& m) {
        auto channel = channels.find(h.channel_id);
        if (channel == channels.end()) return Fill::NoChannel;
        if (m.channel != channel->second) m.channel = channel->second;
        if (m.channel->schema_id == 0) {
            m.schema = nullptr;
            return Fill::Ok;
        }
        auto schema = schemas.find(m.channel->schema_id);
        if (schema == schemas.end()) return Fill::NoSchema;
        if (m.schema != schema->second) m.schema = schema->second;
        return Fill::Ok;
    }

    Error unresolved(Fill f, const Record& r, const std::string& where, const MessageView& m) {
        if (f == Fill::NoChannel) {
            return damaged("Message record at offset " + std::to_string(r.offset) + where +
                           " names channel " + std::to_string(m.header.channel_id) +
                           ", which no Channel record before it defines");
        }
        return damaged("Channel " + std::to_string(m.channel->id) + " names schema " +
                       std::to_string(m.channel->schema_id) + ", which no Schema record defines");
    }

    // A message record in file order: false when it lies outside the window. `place` is the
    // file offset of the record, or of the chunk that holds it.
    Result<bool> give(const Record& r, const std::string& where, std::uint64_t place, MessageView& m) {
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

Result<MessageStream> MessageStream::open(std::span<const std::uint8_t> file, ReadOptions options) {
    TAVROLUNE_TRY_VOID(check_start(file));
    auto state = std::make_unique<State>();
    state->file = file;
    state->options = options;
    state->top = Records(file, kMagic.size(), "");
    TAVROLUNE_TRY(auto header, state->top.next());
    if (!header || header->opcode != static_cast<std::uint8_t>(Opcode::Header)) {
        return damaged("no Header record after the magic at offset 8");
    }
    state->chunk_limit = limit_for(options.max_chunk_size, file.size());
    state->held_limit = limit_for(options.max_held_bytes, file.size());
    state->windowed =
        options.start_time != 0 || options.end_time != std::numeric_limits<std::uint64_t>::max();
    if (options.start_time > options.end_time) {
        state->done = true;  // an empty window
        return MessageStream{std::move(state)};
    }
    if (state->windowed) state->take_chunk_indexes();
    if (options.order == ReadOptions::Order::LogTime) state->index_for_log_time();
    return MessageStream{std::move(state)};
}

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

MessageStream::MessageStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageStream::MessageStream(MessageStream&&) noexcept = default;
MessageStream& MessageStream::operator=(MessageStream&&) noexcept = default;
MessageStream::~MessageStream() = default;

Result<bool> MessageStream::next(MessageView& message) {
    State& s = *state_;
    if (s.done) return false;
    auto r = s.options.order == ReadOptions::Order::LogTime ? s.next_in_log_time_order(message)
                                                            : s.next_in_file_order(message);
    if (!r || !*r) s.done = true;
    return r;
}

const StreamCounters& MessageStream::counters() const noexcept { return state_->counters; }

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

Result<MappedFile> MappedFile::open(const std::string& path) {
    tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return tavrolune::last_os_error("open ", path);
    TAVROLUNE_TRY(auto mapping, tavrolune::Mapping::map_file(fd.get()));
    return MappedFile{std::move(mapping)};
}

}  // namespace tavrolune_mcap
