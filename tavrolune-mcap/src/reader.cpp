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

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::string where_;
};

In content_of(const Record& r, const std::string& where = {}) {
    return In{r.content, opcode_name(r.opcode), r.offset, where};
}

Result<MessageHeader> parse_message(const Record& r, const std::string& where,
                                    std::span<const std::uint8_t>& data) {
    if (r.content.size() < format::kMessageFields) {
        return damaged("Message record at offset " + std::to_string(r.offset) + where + " has " +
                       std::to_string(r.content.size()) +
                       " content bytes, fewer than its 22 bytes of fields");
    }
    MessageHeader h;
    const std::uint8_t* p = r.content.data();
    std::memcpy(&h.channel_id, p, 2);
    std::memcpy(&h.sequence, p + 2, 4);
    std::memcpy(&h.log_time, p + 6, 8);
    std::memcpy(&h.publish_time, p + 14, 8);
    data = r.content.subspan(format::kMessageFields);
    return h;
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

// Turns a chunk's records into plain bytes: in place when they are stored uncompressed,
// otherwise into `buffer`.
Result<std::span<const std::uint8_t>> chunk_records(const Record& r, const ChunkHeader& c,
                                                    const ReadOptions& options, Decompressor& decompressor,
                                                    std::vector<std::uint8_t>& buffer) {
    const std::string where = "Chunk record at offset " + std::to_string(r.offset);
    std::span<const std::uint8_t> plain;
    if (c.compression.empty()) {
        if (c.uncompressed_size != c.records.size()) {
            return damaged(where + ": uncompressed size " + std::to_string(c.uncompressed_size) +
                           " differs from its " + std::to_string(c.records.size()) + " record bytes");
        }
        plain = c.records;
    } else {
        if (c.uncompressed_size > options.max_chunk_size) {
            return damaged(where + ": declares " + std::to_string(c.uncompressed_size) +
                           " uncompressed bytes, more than the reader accepts (" +
                           std::to_string(options.max_chunk_size) + ")");
        }
        buffer.resize(static_cast<std::size_t>(c.uncompressed_size));
        auto done = decompressor.decompress(c.compression, c.records, buffer);
        if (!done) return damaged(where + ": " + done.error().to_string());
        plain = buffer;
    }
    if (options.verify_crcs && c.uncompressed_crc != 0) {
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

}  // namespace

Result<std::optional<Summary>> read_summary(std::span<const std::uint8_t> file) {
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
    if (summary_start == 0) return std::optional<Summary>{};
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
    std::map<std::uint16_t, std::shared_ptr<const Schema>> schemas;
    std::map<std::uint16_t, std::shared_ptr<const Channel>> channels;
    bool done = false;

    // File order: the top-level walk and the chunk being read.
    Records top;
    Records inner;
    bool in_chunk = false;
    std::vector<std::uint8_t> chunk_buffer;

    // Log-time order: every message, sorted, and the chunks they sit in.
    struct Entry {
        std::uint64_t log_time;
        std::uint32_t chunk;   // index into chunks, or kTopLevel
        std::uint64_t offset;  // of the Message record in the file or in the chunk's records
    };
    static constexpr std::uint32_t kTopLevel = 0xffffffff;
    struct ChunkRef {
        Record record;
        ChunkHeader header;
    };
    std::vector<Entry> entries;
    std::size_t next_entry = 0;
    std::vector<ChunkRef> chunks;
    std::optional<Error> pending;  // damage met while indexing, reported after what came before it
    std::uint32_t loaded_chunk = kTopLevel;
    std::span<const std::uint8_t> loaded;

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

    Result<void> fill(const Record& r, const std::string& where, MessageView& m) {
        TAVROLUNE_TRY(m.header, parse_message(r, where, m.data));
        auto channel = channels.find(m.header.channel_id);
        if (channel == channels.end()) {
            return damaged("Message record at offset " + std::to_string(r.offset) + where +
                           " names channel " + std::to_string(m.header.channel_id) +
                           ", which no Channel record before it defines");
        }
        m.channel = channel->second;
        m.schema = nullptr;
        if (m.channel->schema_id != 0) {
            auto schema = schemas.find(m.channel->schema_id);
            if (schema == schemas.end()) {
                return damaged("Channel " + std::to_string(m.channel->id) + " names schema " +
                               std::to_string(m.channel->schema_id) + ", which no Schema record defines");
            }
            m.schema = schema->second;
        }
        return {};
    }

    Result<bool> next_in_file_order(MessageView& m);
    void index_for_log_time();
    Result<void> index_records();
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
    if (options.order == ReadOptions::Order::LogTime) state->index_for_log_time();
    return MessageStream{std::move(state)};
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

Result<bool> MessageStream::State::next_in_file_order(MessageView& m) {
    for (;;) {
        if (in_chunk) {
            TAVROLUNE_TRY(auto r, inner.next());
            if (!r) {
                in_chunk = false;
                continue;
            }
            if (r->opcode == static_cast<std::uint8_t>(Opcode::Message)) {
                TAVROLUNE_TRY_VOID(fill(*r, inner.where(), m));
                return true;
            }
            if (is_definition(r->opcode)) TAVROLUNE_TRY_VOID(add_definition(*r, inner.where()));
            continue;
        }
        TAVROLUNE_TRY(auto r, top.next());
        if (!r) return false;  // the file ends between records: as far as it was written
        switch (static_cast<Opcode>(r->opcode)) {
            case Opcode::Message:
                TAVROLUNE_TRY_VOID(fill(*r, "", m));
                return true;
            case Opcode::Schema:
            case Opcode::Channel:
                TAVROLUNE_TRY_VOID(add_definition(*r, ""));
                break;
            case Opcode::Chunk: {
                TAVROLUNE_TRY(ChunkHeader c, parse_chunk(*r));
                TAVROLUNE_TRY(auto plain, chunk_records(*r, c, options, decompressor, chunk_buffer));
                inner = Records(plain, 0, " in the chunk at offset " + std::to_string(r->offset));
                in_chunk = true;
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

// Indexes every message up to the end of the file or the first damage; damage is kept for the
// end of the stream, so that a file still being written gives what it holds so far.
void MessageStream::State::index_for_log_time() {
    auto indexed = index_records();
    if (!indexed) pending = std::move(indexed).error();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.log_time < b.log_time; });
}

Result<void> MessageStream::State::index_records() {
    std::vector<std::uint8_t> buffer;
    for (;;) {
        TAVROLUNE_TRY(auto r, top.next());
        if (!r) break;
        const auto op = static_cast<Opcode>(r->opcode);
        if (op == Opcode::DataEnd || op == Opcode::Footer) break;
        if (is_definition(r->opcode)) {
            TAVROLUNE_TRY_VOID(add_definition(*r, ""));
        } else if (op == Opcode::Message) {
            std::span<const std::uint8_t> data;
            TAVROLUNE_TRY(auto h, parse_message(*r, "", data));
            entries.push_back({h.log_time, kTopLevel, r->offset});
        } else if (op == Opcode::Chunk) {
            // The records are needed now for their definitions and message times, and again
            // when their turn comes.
            TAVROLUNE_TRY(ChunkHeader c, parse_chunk(*r));
            TAVROLUNE_TRY(auto plain, chunk_records(*r, c, options, decompressor, buffer));
            const auto index = static_cast<std::uint32_t>(chunks.size());
            Records in(plain, 0, " in the chunk at offset " + std::to_string(r->offset));
            // Messages of a chunk count only once the whole chunk has been read.
            const std::size_t before = entries.size();
            auto walked = [&]() -> Result<void> {
                for (;;) {
                    TAVROLUNE_TRY(auto inner_record, in.next());
                    if (!inner_record) return {};
                    if (is_definition(inner_record->opcode)) {
                        TAVROLUNE_TRY_VOID(add_definition(*inner_record, in.where()));
                    } else if (inner_record->opcode == static_cast<std::uint8_t>(Opcode::Message)) {
                        std::span<const std::uint8_t> data;
                        TAVROLUNE_TRY(auto h, parse_message(*inner_record, in.where(), data));
                        entries.push_back({h.log_time, index, inner_record->offset});
                    }
                }
            }();
            if (!walked) {
                entries.resize(before);
                return walked;
            }
            chunks.push_back({*r, std::move(c)});
        }
    }
    return {};
}

Result<bool> MessageStream::State::next_in_log_time_order(MessageView& m) {
    if (next_entry == entries.size()) {
        if (pending) return *std::exchange(pending, std::nullopt);
        return false;
    }
    const Entry e = entries[next_entry++];
    std::span<const std::uint8_t> bytes = file;
    std::string where;
    if (e.chunk != kTopLevel) {
        const ChunkRef& c = chunks[e.chunk];
        where = " in the chunk at offset " + std::to_string(c.record.offset);
        if (loaded_chunk != e.chunk) {
            TAVROLUNE_TRY(loaded, chunk_records(c.record, c.header, options, decompressor, chunk_buffer));
            loaded_chunk = e.chunk;
        }
        bytes = loaded;
    }
    Records one(bytes, static_cast<std::size_t>(e.offset), where);
    TAVROLUNE_TRY(auto r, one.next());
    if (!r) return damaged("message at offset " + std::to_string(e.offset) + where + " is gone");
    TAVROLUNE_TRY_VOID(fill(*r, where, m));
    return true;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        const int err = errno;
        return tavrolune::os_error("open " + path, err);
    }
    TAVROLUNE_TRY(auto mapping, tavrolune::Mapping::map_file(fd.get()));
    return MappedFile{std::move(mapping)};
}

}  // namespace tavrolune_mcap
