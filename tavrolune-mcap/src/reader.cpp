/*
 * Opens a stream of MCAP messages over bytes held in memory, and holds the State helpers that
 * register definitions, load indexed chunks, read chunk records and attach a channel and schema to
 * each message. open checks the magic and the Header record and sets the byte limits. When a time
 * window or log-time order needs it, open also does the index work before the first next(). next()
 * passes each call to the file-order or log-time walker and marks the stream done at the first end
 * or error. Schemas and channels are held by shared pointer and keyed by id. A later definition
 * with the same id replaces the earlier one, while a MessageView that already holds the old one
 * keeps it.
 */
#include "tavrolune-mcap/src/reader.hpp"

#include <fcntl.h>

#include <limits>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-mcap/src/stream_state.hpp"

namespace tavrolune_mcap {

using detail::check_start;
using detail::chunk_records;
using detail::content_of;
using detail::damaged;
using detail::limit_for;
using detail::load_u64;
using detail::parse_chunk;

Result<MessageStream> MessageStream::open(std::span<const std::uint8_t> file, ReadOptions options) {
    TAVROLUNE_TRY_VOID(check_start(file));
    auto state = std::make_unique<State>();
    state->file = file;
    state->options = options;
    // The file-level walker starts just past the 8 magic bytes, with an empty `where` so its
    // errors name plain file offsets.
    state->top = Records(file, kMagic.size(), "");
    TAVROLUNE_TRY(auto header, state->top.next());
    // A file that ends right after the magic gives no record, and is refused the same way as a
    // first record with another opcode.
    if (!header || header->opcode != static_cast<std::uint8_t>(Opcode::Header)) {
        return damaged("no Header record after the magic at offset 8");
    }
    state->chunk_limit = limit_for(options.max_chunk_size, file.size());
    state->held_limit = limit_for(options.max_held_bytes, file.size());
    // The window counts as set only when a bound differs from its default, so default options
    // never go through the window path.
    state->windowed =
        options.start_time != 0 || options.end_time != std::numeric_limits<std::uint64_t>::max();
    // For example, start_time 10 and end_time 5 give a stream that is already done, so the first
    // next() returns false without reading anything.
    if (options.start_time > options.end_time) {
        state->done = true;  // an empty window
        return MessageStream{std::move(state)};
    }
    if (state->windowed) state->take_chunk_indexes();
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
    // An error and the normal end both set done, so an error is returned once and every later call
    // returns false at the check above.
    if (!r || !*r) s.done = true;
    return r;
}

const StreamCounters& MessageStream::counters() const noexcept { return state_->counters; }

Result<void> MessageStream::State::add_definition(const Record& r, const std::string& where) {
    if (r.opcode == static_cast<std::uint8_t>(Opcode::Schema)) {
        TAVROLUNE_TRY(Schema schema, format::parse_schema(content_of(r, where)));
        const auto id = schema.id;
        // Assigning by id means a repeated Schema id replaces the stored pointer rather than
        // failing.
        schemas[id] = std::make_shared<const Schema>(std::move(schema));
    } else {
        TAVROLUNE_TRY(Channel channel, format::parse_channel(content_of(r, where)));
        const auto id = channel.id;
        channels[id] = std::make_shared<const Channel>(std::move(channel));
    }
    return {};
}

Result<std::span<const std::uint8_t>> MessageStream::State::read_chunk(const Record& r, const ChunkHeader& c,
                                                                       ChunkBuffer& buffer,
                                                                       std::uint64_t needed) {
    // The count goes up before the chunk is read, so a chunk whose decompression fails is still
    // counted.
    ++counters.chunks_read;
    return chunk_records(r, c, {chunk_limit, file.size()}, options.verify_crcs, decompressor, buffer, needed,
                         counters);
}

Result<void> MessageStream::State::load(ChunkRef& ref) {
    if (ref.record) return {};
    const std::uint8_t* at = file.data() + ref.offset;  // inside the file: checked with the index
    // The opcode must be Chunk, and the stored content length must equal the index's whole-record
    // length minus the prefix. For example, an index length of 1009 needs a stored length of 1000.
    if (at[0] != static_cast<std::uint8_t>(Opcode::Chunk) ||
        load_u64(at + 1) != ref.length - format::kRecordPrefix) {
        return damaged("the summary's Chunk Index points at offset " + std::to_string(ref.offset) +
                       ", where no Chunk record of " + std::to_string(ref.length) + " bytes begins");
    }
    const Record r{at[0],
                   file.subspan(static_cast<std::size_t>(ref.offset) + format::kRecordPrefix,
                                static_cast<std::size_t>(ref.length) - format::kRecordPrefix),
                   ref.offset};
    // The chunk is parsed before ref.record is set, so a parse failure leaves the ref unloaded and
    // the early return above does not skip it next time.
    TAVROLUNE_TRY(ref.header, parse_chunk(r));
    ref.record = r;
    return {};
}

void MessageStream::State::keep_chunk(const Record& r, ChunkHeader c) {
    const std::uint64_t start = c.start;
    const std::uint64_t end = c.end;
    // The length stored is prefix plus content, which is the whole-record measure the index check
    // in load compares against.
    chunks.push_back({r.offset, format::kRecordPrefix + r.content.size(), start, end, 0, r, std::move(c)});
}

MessageStream::State::Fill MessageStream::State::resolve(const MessageHeader& h, MessageView& m) {
    auto channel = channels.find(h.channel_id);
    if (channel == channels.end()) return Fill::NoChannel;
    // Comparing first skips a shared_ptr copy when the message is on the same channel as the
    // view's last one.
    if (m.channel != channel->second) m.channel = channel->second;
    // Schema id 0 is reserved for a channel without a schema, so no lookup is made.
    if (m.channel->schema_id == 0) {
        m.schema = nullptr;
        return Fill::Ok;
    }
    auto schema = schemas.find(m.channel->schema_id);
    if (schema == schemas.end()) return Fill::NoSchema;
    if (m.schema != schema->second) m.schema = schema->second;
    return Fill::Ok;
}

Error MessageStream::State::unresolved(Fill f, const Record& r, const std::string& where,
                                       const MessageView& m) {
    if (f == Fill::NoChannel) {
        return damaged("Message record at offset " + std::to_string(r.offset) + where + " names channel " +
                       std::to_string(m.header.channel_id) + ", which no Channel record before it defines");
    }
    // Only NoSchema reaches here, and resolve has already set m.channel before returning it, so
    // the pointer is valid.
    return damaged("Channel " + std::to_string(m.channel->id) + " names schema " +
                   std::to_string(m.channel->schema_id) + ", which no Schema record defines");
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return tavrolune::last_os_error("open ", path);
    TAVROLUNE_TRY(auto mapping, tavrolune::Mapping::map_file(fd.get()));
    return MappedFile{std::move(mapping)};
}

}  // namespace tavrolune_mcap
