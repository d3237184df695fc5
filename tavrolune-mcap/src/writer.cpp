/*
 * Writes MCAP files through a Sink, with FileSink as a buffered sink over a file descriptor.
 * Writer::open emits the magic and the Header, and add_schema and add_channel write definition
 * records at once and hand out ids from 1. write either emits each message directly or appends it
 * to an in-memory chunk; close_chunk compresses that chunk, emits it with its Message Index
 * records and notes it in a ChunkIndex. Writer::State carries the running offset, the section
 * CRCs, the statistics and the indexes across calls. finish closes the last chunk and writes
 * DataEnd, the summary, the Footer and the closing magic. After the first sink error, every later
 * call returns that error.
 */
#include "tavrolune-mcap/src/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include "tavrolune-mcap/src/format.hpp"

namespace tavrolune_mcap {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

FileSink::FileSink(tavrolune::UniqueFd fd, std::string name, std::size_t buffer_size)
    : fd_(std::move(fd)), name_(std::move(name)), capacity_(buffer_size) {
    // Reserving the whole capacity up front means the buffered path never reallocates, since write
    // only appends while the total stays within capacity_.
    buffer_.reserve(capacity_);
}

// Any error from this last flush is dropped; callers who need it call flush before the sink is
// destroyed.
FileSink::~FileSink() { (void)flush(); }

Result<void> FileSink::write_all(const std::uint8_t* data, std::size_t size) {
    // A write may take fewer bytes than asked, so the loop carries on from where the last call
    // stopped; an interrupted call is retried by retry_on_eintr.
    while (size > 0) {
        const ssize_t n = tavrolune::retry_on_eintr([&] { return ::write(fd_.get(), data, size); });
        if (n < 0) return tavrolune::last_os_error("write ", name_);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> FileSink::write(std::span<const std::uint8_t> bytes) {
    // Bytes that still fit are buffered. Otherwise the buffer is flushed first, then a write of at
    // least the whole capacity goes straight to the file and a smaller one starts a fresh buffer.
    // With capacity 8 and 6 bytes buffered, a 4-byte write flushes the 6 and buffers the 4, while
    // a 20-byte write flushes the 6 and writes the 20 directly.
    if (buffer_.size() + bytes.size() <= capacity_) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    TAVROLUNE_TRY_VOID(flush());
    if (bytes.size() >= capacity_) return write_all(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> FileSink::flush() {
    if (buffer_.empty()) return {};
    auto written = write_all(buffer_.data(), buffer_.size());
    // The buffer is cleared even when the write failed, so a later flush does not send those bytes
    // again.
    buffer_.clear();
    return written;
}

using format::Out;

struct Writer::State {
    std::unique_ptr<Sink> sink;
    WriterOptions options;
    Compressor compressor;

    std::uint64_t offset = 0;  // bytes handed to the sink
    // Running CRCs of the data section and of the summary: emit picks one by in_summary, and each
    // stays 0 while its option is off.
    std::uint32_t data_crc = 0;
    std::uint32_t summary_crc = 0;
    bool in_summary = false;
    bool finished = false;
    std::optional<Error> failure;  // the first sink error; later writes refuse

    std::vector<Schema> schemas;  // by id - 1
    // Maps a schema's (name, encoding, data) to its id, so add_schema returns the existing id for
    // an identical schema instead of writing it twice.
    std::map<std::tuple<std::string, std::string, std::vector<std::uint8_t>>, std::uint16_t> schema_ids;
    std::vector<Channel> channels;  // by id - 1

    // The open chunk: its records, their CRC and time range, and per channel the (log time,
    // offset in the chunk) of each message.
    std::vector<std::uint8_t> chunk;
    std::uint32_t chunk_crc = 0;
    // Starts at the largest value so that the first message's log time becomes the minimum;
    // close_chunk restores it after each chunk.
    std::uint64_t chunk_start = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chunk_end = 0;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_messages;  // by channel id
    std::vector<std::uint16_t> chunk_channels;  // channels with messages in the open chunk
    // Output of the compressor, reused from chunk to chunk.
    std::vector<std::uint8_t> compressed;
    // Each record is built here and then emitted whole by emit_scratch, which empties it;
    // write_summary's groups rely on it being empty when they begin.
    std::vector<std::uint8_t> scratch;

    Statistics stats;
    std::vector<std::uint64_t> counts;  // by channel id
    std::vector<ChunkIndex> chunk_indexes;
    std::vector<AttachmentIndex> attachment_indexes;
    std::vector<MetadataIndex> metadata_indexes;

    explicit State(std::unique_ptr<Sink> s, WriterOptions o)
        : sink(std::move(s)), options(std::move(o)), compressor(options.compression) {
        // The same sentinel as chunk_start; put_statistics writes 0 in its place when no message
        // was written.
        stats.message_start_time = std::numeric_limits<std::uint64_t>::max();
    }

    Result<void> check() const {
        if (failure)
            return Error{failure->kind,
                         "mcap writer stopped after an earlier error: " + failure->to_string()};
        if (finished) return Error{ErrorKind::InvalidArgument, "mcap writer is finished"};
        return {};
    }

    // Hands bytes to the sink, keeping the running CRC of the section they belong to. A known
    // CRC of the bytes can be passed in to spare a second pass over them.
    Result<void> emit(std::span<const std::uint8_t> bytes, const std::uint32_t* known_crc = nullptr) {
        // A writer that has failed once emits nothing more and keeps returning its first error.
        if (failure) return *failure;
        std::uint32_t& crc = in_summary ? summary_crc : data_crc;
        const bool wanted = in_summary ? options.calculate_summary_crc : options.calculate_data_section_crc;
        if (wanted) {
            // With known_crc, crc32_combine merges the CRC of the bytes into the running one from
            // that CRC and the length alone, so the bytes are not read a second time.
            crc = known_crc != nullptr ? format::crc32_combine(crc, *known_crc, bytes.size())
                                       : format::crc32(crc, bytes.data(), bytes.size());
        }
        auto written = sink->write(bytes);
        if (!written) {
            // Only the first sink error is kept, and offset does not advance for bytes whose write
            // failed.
            failure = written.error();
            return written;
        }
        offset += bytes.size();
        return {};
    }

    Result<void> emit_scratch() {
        auto r = emit(scratch);
        scratch.clear();
        return r;
    }

    Result<void> close_chunk();
    // The Statistics record, into the scratch buffer.
    void put_statistics();
    // The Footer, with the offsets of the summary and of its offsets (0 for one not there), and
    // the closing magic.
    Result<void> write_footer(std::uint64_t summary_start, std::uint64_t summary_offset_start);
    Result<void> write_summary();
};

Result<Writer> Writer::open(std::unique_ptr<Sink> sink, WriterOptions options) {
    if (sink == nullptr) return Error{ErrorKind::InvalidArgument, "mcap writer needs a sink"};
    // With chunk_size 1, any message fills the chunk, so each message ends up in a chunk of its
    // own.
    if (options.chunk_size == 0) options.chunk_size = 1;
    auto state = std::make_unique<State>(std::move(sink), std::move(options));
    // The reservation is capped at 64 MiB plus 4096 bytes, so a very large chunk_size does not
    // reserve all of it up front.
    state->chunk.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(state->options.chunk_size, 64u << 20)) + 4096);
    // The file begins with the magic, followed by the Header record holding the profile and
    // library strings.
    TAVROLUNE_TRY_VOID(state->emit(kMagic));
    Out(state->scratch)
        .begin(Opcode::Header)
        .text(state->options.profile)
        .text(state->options.library)
        .finish();
    TAVROLUNE_TRY_VOID(state->emit_scratch());
    return Writer{std::move(state)};
}

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
// Assigning over a live writer finishes it first, so its file is completed before the state is
// replaced; an error from that finish is dropped.
Writer& Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        if (state_) (void)finish();
        state_ = std::move(other.state_);
    }
    return *this;
}
// Finishing here drops any error, so callers should call finish to see it; a moved-from writer
// holds no state and does nothing.
Writer::~Writer() {
    if (state_) (void)finish();
}

// Requires a writer that has not been moved from, since state_ is dereferenced as it is.
const Sink& Writer::sink() const noexcept { return *state_->sink; }

Result<std::uint16_t> Writer::add_schema(std::string_view name, std::string_view encoding,
                                         std::span<const std::uint8_t> data) {
    State& s = *state_;
    TAVROLUNE_TRY_VOID(s.check());
    auto key = std::make_tuple(std::string(name), std::string(encoding),
                               std::vector<std::uint8_t>(data.begin(), data.end()));
    // An identical schema that was already written returns its id and writes nothing.
    if (auto it = s.schema_ids.find(key); it != s.schema_ids.end()) return it->second;
    // Ids run from 1 to 65535, one more than the schema's index in schemas, so 0 is never handed
    // out.
    if (s.schemas.size() >= std::numeric_limits<std::uint16_t>::max()) {
        return Error{ErrorKind::InvalidArgument,
                     "mcap writer has no schema id left for " + std::string(name)};
    }
    Schema schema{static_cast<std::uint16_t>(s.schemas.size() + 1), std::get<0>(key), std::get<1>(key),
                  std::get<2>(key)};
    format::put_schema(s.scratch, schema);
    // Definition records go straight to the data section, not into the open chunk; if the emit
    // fails, the schema is not registered.
    TAVROLUNE_TRY_VOID(s.emit_scratch());
    s.schema_ids.emplace(std::move(key), schema.id);
    s.schemas.push_back(std::move(schema));
    return s.schemas.back().id;
}

Result<std::uint16_t> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                          std::string_view message_encoding,
                                          const std::map<std::string, std::string>& metadata) {
    State& s = *state_;
    TAVROLUNE_TRY_VOID(s.check());
    // Schema id 0 passes this check, as do ids 1 through schemas.size(); any larger id names no
    // schema written here.
    if (schema_id > s.schemas.size()) {
        return Error{ErrorKind::InvalidArgument, "add channel " + std::string(topic) +
                                                     ": unknown schema id " + std::to_string(schema_id)};
    }
    if (s.channels.size() >= std::numeric_limits<std::uint16_t>::max()) {
        return Error{ErrorKind::InvalidArgument,
                     "mcap writer has no channel id left for " + std::string(topic)};
    }
    Channel channel{static_cast<std::uint16_t>(s.channels.size() + 1), schema_id, std::string(topic),
                    std::string(message_encoding), metadata};
    format::put_channel(s.scratch, channel);
    TAVROLUNE_TRY_VOID(s.emit_scratch());
    // counts and chunk_messages grow along with channels, so all three can be indexed by channel
    // id - 1.
    s.channels.push_back(std::move(channel));
    s.counts.push_back(0);
    s.chunk_messages.emplace_back();
    return s.channels.back().id;
}

Result<void> Writer::write(const MessageHeader& header, std::span<const std::uint8_t> data) {
    State& s = *state_;
    TAVROLUNE_TRY_VOID(s.check());
    // Channel ids start at 1, so 0 and any id past the last added channel are refused before any
    // state changes.
    if (header.channel_id == 0 || header.channel_id > s.channels.size()) {
        return Error{ErrorKind::InvalidArgument,
                     "write message: unknown channel id " + std::to_string(header.channel_id)};
    }
    // The Message record's opcode, length and fixed fields are laid out by hand so the payload can
    // be copied once after them. The length counts the fields and data that follow the 9-byte
    // opcode-and-length prefix, and all values are stored in the machine's byte order.
    std::uint8_t prefix[format::kRecordPrefix + format::kMessageFields];
    const std::uint64_t length = format::kMessageFields + data.size();
    prefix[0] = static_cast<std::uint8_t>(Opcode::Message);
    std::memcpy(prefix + 1, &length, 8);
    std::memcpy(prefix + 9, &header.channel_id, 2);
    std::memcpy(prefix + 11, &header.sequence, 4);
    std::memcpy(prefix + 15, &header.log_time, 8);
    std::memcpy(prefix + 23, &header.publish_time, 8);

    const std::size_t index = header.channel_id - 1u;
    // Statistics count every message, chunked or not, before anything reaches the sink.
    ++s.stats.message_count;
    ++s.counts[index];
    s.stats.message_start_time = std::min(s.stats.message_start_time, header.log_time);
    s.stats.message_end_time = std::max(s.stats.message_end_time, header.log_time);

    // Without chunks, the prefix and the payload are emitted as two pieces, and the data CRC runs
    // over both in order.
    if (!s.options.use_chunks) {
        TAVROLUNE_TRY_VOID(s.emit(prefix));
        return s.emit(data);
    }
    // at is the message's offset inside the uncompressed chunk, which is what its Message Index
    // entry records.
    const std::uint64_t at = s.chunk.size();
    s.chunk.insert(s.chunk.end(), prefix, prefix + sizeof prefix);
    s.chunk.insert(s.chunk.end(), data.begin(), data.end());
    if (s.options.calculate_chunk_crcs) {
        // Right after the copy, while the record is still in cache.
        s.chunk_crc = format::crc32(s.chunk_crc, s.chunk.data() + at, s.chunk.size() - at);
    }
    s.chunk_start = std::min(s.chunk_start, header.log_time);
    s.chunk_end = std::max(s.chunk_end, header.log_time);
    auto& entries = s.chunk_messages[index];
    // A channel's first message in this chunk adds it to chunk_channels, so close_chunk visits
    // only the channels that have entries.
    if (entries.empty()) s.chunk_channels.push_back(header.channel_id);
    entries.emplace_back(header.log_time, at);
    // The chunk closes once it reaches chunk_size, so it can overshoot by one message: with
    // chunk_size 1000 and 990 bytes buffered, a 40-byte record brings it to 1030 before it closes.
    if (s.chunk.size() >= s.options.chunk_size) return s.close_chunk();
    return {};
}

// Emits the open chunk as one Chunk record followed by one Message Index record per channel, and
// keeps a ChunkIndex for the summary. The chunk reaches the sink only here, so schemas, channels,
// attachments and metadata written while it was open come before it in the file. An empty chunk
// writes nothing.
Result<void> Writer::State::close_chunk() {
    if (chunk.empty()) return {};
    std::string_view compression = compression_name(options.compression);
    std::span<const std::uint8_t> records = chunk;
    if (options.compression != Compression::None) {
        // A compressor error returns with the chunk kept as it was and without setting failure.
        TAVROLUNE_TRY_VOID(compressor.compress(chunk, compressed));
        records = compressed;
        // Records that do not shrink (video, JPEG) are stored as they are: the file is no larger
        // than without compression, and readers use them in place instead of decompressing.
        if (compressed.size() >= chunk.size()) {
            compression = compression_name(Compression::None);
            records = chunk;
        }
    }
    // offset is where the Chunk record will start, taken before its header is emitted;
    // chunk_length below is measured from it.
    const std::uint64_t chunk_offset = offset;
    Out o(scratch);
    // The header holds the time range, the uncompressed size, the CRC (0 when chunk CRCs are off),
    // the compression name and the size of the stored records.
    o.begin(Opcode::Chunk).u64(chunk_start).u64(chunk_end).u64(chunk.size());
    o.u32(options.calculate_chunk_crcs ? chunk_crc : 0).text(compression).u64(records.size());
    // The prefix's length must count the records that follow it separately.
    const std::uint64_t length = scratch.size() - format::kRecordPrefix + records.size();
    // The length is written at byte 1, right after the opcode.
    std::memcpy(scratch.data() + 1, &length, 8);
    TAVROLUNE_TRY_VOID(emit_scratch());
    // Uncompressed records already have their CRC: fold it into the data-section CRC.
    const bool crc_known = compression.empty() && options.calculate_chunk_crcs;
    TAVROLUNE_TRY_VOID(emit(records, crc_known ? &chunk_crc : nullptr));

    ChunkIndex ci;
    ci.message_start_time = chunk_start;
    ci.message_end_time = chunk_end;
    ci.chunk_start_offset = chunk_offset;
    ci.chunk_length = offset - chunk_offset;
    ci.compression = std::string(compression);
    ci.compressed_size = records.size();
    ci.uncompressed_size = chunk.size();
    const std::uint64_t indexes_offset = offset;
    // Sorting makes the Message Index records follow in ascending channel id.
    std::sort(chunk_channels.begin(), chunk_channels.end());
    for (const std::uint16_t id : chunk_channels) {
        auto& entries = chunk_messages[id - 1u];
        if (options.emit_message_indexes) {
            // Readers look entries up by time: keep them sorted, ties in file order.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            ci.message_index_offsets[id] = offset;
            Out m(scratch);
            // Each entry takes 16 bytes: a u64 log time and a u64 offset into the uncompressed
            // chunk. needed_of in time_window.cpp reads them back in this layout and gives up on a
            // length that is not a multiple of 16.
            m.begin(Opcode::MessageIndex).u16(id).u32(static_cast<std::uint32_t>(entries.size() * 16));
            for (const auto& [time, at] : entries) m.u64(time).u64(at);
            m.finish();
            TAVROLUNE_TRY_VOID(emit_scratch());
        }
        // Entries are cleared even when indexes are off, so they never carry over into the next
        // chunk.
        entries.clear();
    }
    // This is 0 when no Message Index record was written, and needed_of then reads the chunk
    // whole.
    ci.message_index_length = offset - indexes_offset;
    chunk_indexes.push_back(std::move(ci));
    ++stats.chunk_count;

    // Reset for the next chunk, with the same sentinels as a fresh State.
    chunk.clear();
    chunk_channels.clear();
    chunk_crc = 0;
    chunk_start = std::numeric_limits<std::uint64_t>::max();
    chunk_end = 0;
    return {};
}

Result<void> Writer::write_attachment(std::uint64_t log_time, std::uint64_t create_time,
                                      std::string_view name, std::string_view media_type,
                                      std::span<const std::uint8_t> data) {
    State& s = *state_;
    TAVROLUNE_TRY_VOID(s.check());
    const std::uint64_t at = s.offset;
    Out o(s.scratch);
    o.begin(Opcode::Attachment).u64(log_time).u64(create_time).text(name).text(media_type).u64(data.size());
    o.raw(data.data(), data.size());
    // The CRC covers every field before it.
    const std::uint32_t crc = s.options.calculate_attachment_crcs
                                  ? format::crc32(0, s.scratch.data() + format::kRecordPrefix,
                                                  s.scratch.size() - format::kRecordPrefix)
                                  : 0;
    // The CRC starts after the 9-byte opcode-and-length prefix, at the log time; with the option
    // off, 0 is written.
    o.u32(crc).finish();
    TAVROLUNE_TRY_VOID(s.emit_scratch());
    // The index gives the whole Attachment record's offset and length, taken from offset before
    // and after it is emitted.
    s.attachment_indexes.push_back(
        {at, s.offset - at, log_time, create_time, data.size(), std::string(name), std::string(media_type)});
    ++s.stats.attachment_count;
    return {};
}

Result<void> Writer::write_metadata(std::string_view name,
                                    const std::map<std::string, std::string>& metadata) {
    State& s = *state_;
    TAVROLUNE_TRY_VOID(s.check());
    const std::uint64_t at = s.offset;
    Out(s.scratch).begin(Opcode::Metadata).text(name).map(metadata).finish();
    TAVROLUNE_TRY_VOID(s.emit_scratch());
    // As with attachments, the index gives the record's own place and size in the file.
    s.metadata_indexes.push_back({at, s.offset - at, std::string(name)});
    ++s.stats.metadata_count;
    return {};
}

namespace {

void put_chunk_index(std::vector<std::uint8_t>& scratch, const ChunkIndex& ci) {
    Out o(scratch);
    o.begin(Opcode::ChunkIndex).u64(ci.message_start_time).u64(ci.message_end_time);
    o.u64(ci.chunk_start_offset).u64(ci.chunk_length);
    // Byte length of the offsets: 10 bytes per entry, a u16 channel id and a u64 record offset.
    o.u32(static_cast<std::uint32_t>(ci.message_index_offsets.size() * 10));
    for (const auto& [id, at] : ci.message_index_offsets) o.u16(id).u64(at);
    o.u64(ci.message_index_length).text(ci.compression).u64(ci.compressed_size).u64(ci.uncompressed_size);
    o.finish();
}

void put_attachment_index(std::vector<std::uint8_t>& scratch, const AttachmentIndex& a) {
    Out o(scratch);
    o.begin(Opcode::AttachmentIndex).u64(a.offset).u64(a.length).u64(a.log_time).u64(a.create_time);
    o.u64(a.data_size).text(a.name).text(a.media_type).finish();
}

}  // namespace

void Writer::State::put_statistics() {
    Out o(scratch);
    // With no messages the start still holds its sentinel, so 0 is written instead.
    const std::uint64_t start = stats.message_count == 0 ? 0 : stats.message_start_time;
    // The schema count fits in a u16 because add_schema stops at 65535.
    o.begin(Opcode::Statistics).u64(stats.message_count).u16(static_cast<std::uint16_t>(schemas.size()));
    o.u32(static_cast<std::uint32_t>(channels.size())).u32(stats.attachment_count).u32(stats.metadata_count);
    o.u32(stats.chunk_count).u64(start).u64(stats.message_end_time);
    std::size_t with_messages = 0;
    // Only channels with at least one message get a count entry of 10 bytes, with the id being the
    // index plus 1.
    for (const std::uint64_t n : counts) with_messages += n > 0 ? 1 : 0;
    o.u32(static_cast<std::uint32_t>(with_messages * 10));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] > 0) o.u16(static_cast<std::uint16_t>(i + 1)).u64(counts[i]);
    }
    o.finish();
}

Result<void> Writer::State::write_footer(std::uint64_t summary_start, std::uint64_t summary_offset_start) {
    // A part exists only if something was emitted since its start; otherwise the Footer gives 0,
    // which summary_place reads as none.
    const bool has_summary = offset > summary_start;
    const bool has_offsets = offset > summary_offset_start;
    Out footer(scratch);
    footer.begin(Opcode::Footer)
        .u64(has_summary ? summary_start : 0)
        .u64(has_offsets ? summary_offset_start : 0);
    // The summary CRC runs from the summary's first byte through the footer's offset fields, so
    // the footer's length goes in before it is taken.
    const std::uint64_t footer_length = 20;
    std::memcpy(scratch.data() + 1, &footer_length, 8);
    std::uint32_t crc = 0;
    // The CRC continues summary_crc over the Footer's bytes so far (opcode, length and both
    // offsets), the same range summary_place checks; without a summary it is 0.
    if (options.calculate_summary_crc && has_summary)
        crc = format::crc32(summary_crc, scratch.data(), scratch.size());
    footer.u32(crc);
    TAVROLUNE_TRY_VOID(emit_scratch());
    // The closing magic ends the file, and summary_place requires it.
    return emit(kMagic);
}

Result<void> Writer::State::write_summary() {
    // Everything from here up to the Footer is the summary, and in_summary sends its bytes into
    // summary_crc.
    const std::uint64_t summary_start = offset;
    in_summary = true;
    std::vector<SummaryOffset> groups;
    // Writes one group of records and notes where it stands.
    auto group = [&](Opcode op, auto&& put_records) -> Result<void> {
        const std::uint64_t start = offset;
        put_records();
        // A group whose putter wrote nothing, such as an empty index list, is neither emitted nor
        // given a SummaryOffset.
        if (scratch.empty()) return {};
        TAVROLUNE_TRY_VOID(emit_scratch());
        groups.push_back({static_cast<std::uint8_t>(op), start, offset - start});
        return {};
    };
    if (options.repeat_schemas) {
        TAVROLUNE_TRY_VOID(group(Opcode::Schema, [&] {
            for (const Schema& schema : schemas) format::put_schema(scratch, schema);
        }));
    }
    // Repeated channels let this library's reader take its definitions from the summary
    // (definitions_given in time_window.cpp) and read a chunk only in part.
    if (options.repeat_channels) {
        TAVROLUNE_TRY_VOID(group(Opcode::Channel, [&] {
            for (const Channel& channel : channels) format::put_channel(scratch, channel);
        }));
    }
    if (options.emit_statistics) {
        TAVROLUNE_TRY_VOID(group(Opcode::Statistics, [&] { put_statistics(); }));
    }
    // Without chunk indexes, take_chunk_indexes finds none and the reader walks the file record by
    // record.
    if (options.emit_chunk_indexes) {
        TAVROLUNE_TRY_VOID(group(Opcode::ChunkIndex, [&] {
            for (const ChunkIndex& ci : chunk_indexes) put_chunk_index(scratch, ci);
        }));
    }
    if (options.emit_attachment_indexes) {
        TAVROLUNE_TRY_VOID(group(Opcode::AttachmentIndex, [&] {
            for (const AttachmentIndex& a : attachment_indexes) put_attachment_index(scratch, a);
        }));
    }
    if (options.emit_metadata_indexes) {
        TAVROLUNE_TRY_VOID(group(Opcode::MetadataIndex, [&] {
            for (const MetadataIndex& m : metadata_indexes) {
                Out(scratch).begin(Opcode::MetadataIndex).u64(m.offset).u64(m.length).text(m.name).finish();
            }
        }));
    }
    // Taken even when no offsets follow, in which case write_footer sees nothing after it and
    // writes 0.
    const std::uint64_t summary_offset_start = offset;
    // SummaryOffset records point at each group written above; they go out in a single emit, and
    // none are written when there was no group.
    if (options.emit_summary_offsets && !groups.empty()) {
        for (const SummaryOffset& g : groups) {
            Out(scratch)
                .begin(Opcode::SummaryOffset)
                .u8(g.group_opcode)
                .u64(g.group_start)
                .u64(g.group_length)
                .finish();
        }
        TAVROLUNE_TRY_VOID(emit_scratch());
    }
    return write_footer(summary_start, summary_offset_start);
}

Result<void> Writer::finish() {
    State& s = *state_;
    // The flag is set before any work, so a second call returns success without writing, and later
    // writes are refused.
    if (s.finished) return {};
    s.finished = true;
    // After a sink failure nothing more can reach the file: report the failure.
    if (s.failure) return *s.failure;
    // The last chunk must be emitted before DataEnd so that its messages lie inside the data
    // section.
    TAVROLUNE_TRY_VOID(s.close_chunk());
    Out o(s.scratch);
    // DataEnd carries the CRC of every byte emitted so far, or 0 when that option is off.
    o.begin(Opcode::DataEnd).u32(s.options.calculate_data_section_crc ? s.data_crc : 0).finish();
    TAVROLUNE_TRY_VOID(s.emit_scratch());
    TAVROLUNE_TRY_VOID(s.write_summary());
    auto flushed = s.sink->flush();
    // A failed final flush is also kept as the writer's failure.
    if (!flushed) s.failure = flushed.error();
    return flushed;
}

}  // namespace tavrolune_mcap
