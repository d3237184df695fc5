#include "tavrolune-mcap/src/format.hpp"

#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdio>

namespace tavrolune_mcap {

std::string opcode_name(std::uint8_t opcode) {
    static constexpr const char* kNames[] = {
        "",         "Header",         "Footer",         "Schema",     "Channel",          "Message",
        "Chunk",    "Message Index",  "Chunk Index",    "Attachment", "Attachment Index", "Statistics",
        "Metadata", "Metadata Index", "Summary Offset", "Data End"};
    if (opcode >= 1 && opcode <= 0x0F) return kNames[opcode];
    char text[16];
    std::snprintf(text, sizeof text, "opcode 0x%02x", opcode);
    return text;
}

}  // namespace tavrolune_mcap

namespace tavrolune_mcap::format {

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
    // ISA-L folds with carry-less multiplication; its results chain exactly like zlib's.
    return crc32_gzip_refl(crc, data, size);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b) noexcept {
    return static_cast<std::uint32_t>(::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(size_b)));
}

Out& Out::map(const std::map<std::string, std::string>& m) {
    std::size_t size = 0;
    for (const auto& [k, v] : m) size += 8 + k.size() + v.size();
    u32(static_cast<std::uint32_t>(size));
    for (const auto& [k, v] : m) text(k).text(v);
    return *this;
}

tavrolune::Error In::error(const std::string& what) const {
    return tavrolune::Error{tavrolune::ErrorKind::Protocol,
                            what_ + " record at offset " + std::to_string(offset_) + where_ + ": " + what};
}

tavrolune::Result<std::span<const std::uint8_t>> In::bytes(std::uint64_t size, std::string_view field) {
    if (data_.size() - pos_ < size) {
        return error(std::string(field) + " of " + std::to_string(size) +
                     " bytes runs past the end of the record (" + std::to_string(data_.size() - pos_) +
                     " left)");
    }
    auto r = data_.subspan(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return r;
}

tavrolune::Result<std::string> In::text() {
    TAVROLUNE_TRY(const std::uint32_t size, u32());
    TAVROLUNE_TRY(auto b, bytes(size, "string"));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tavrolune::Result<In> In::sized(std::string_view field) {
    TAVROLUNE_TRY(const std::uint32_t size, u32());
    TAVROLUNE_TRY(auto b, bytes(size, field));
    return In{b, what_, offset_, where_};
}

tavrolune::Result<std::map<std::string, std::string>> In::string_map() {
    TAVROLUNE_TRY(In entries, sized("map"));
    std::map<std::string, std::string> m;
    while (!entries.at_end()) {
        TAVROLUNE_TRY(std::string key, entries.text());
        TAVROLUNE_TRY(std::string value, entries.text());
        m.insert_or_assign(std::move(key), std::move(value));
    }
    return m;
}

tavrolune::Result<Schema> parse_schema(In in) {
    Schema s;
    TAVROLUNE_TRY(s.id, in.u16());
    TAVROLUNE_TRY(s.name, in.text());
    TAVROLUNE_TRY(s.encoding, in.text());
    TAVROLUNE_TRY(const std::uint32_t size, in.u32());
    TAVROLUNE_TRY(auto data, in.bytes(size, "schema data"));
    s.data.assign(data.begin(), data.end());
    return s;
}

tavrolune::Result<Channel> parse_channel(In in) {
    Channel c;
    TAVROLUNE_TRY(c.id, in.u16());
    TAVROLUNE_TRY(c.schema_id, in.u16());
    TAVROLUNE_TRY(c.topic, in.text());
    TAVROLUNE_TRY(c.message_encoding, in.text());
    TAVROLUNE_TRY(c.metadata, in.string_map());
    return c;
}

tavrolune::Result<Statistics> parse_statistics(In in) {
    Statistics s;
    TAVROLUNE_TRY(s.message_count, in.u64());
    TAVROLUNE_TRY(s.schema_count, in.u16());
    TAVROLUNE_TRY(s.channel_count, in.u32());
    TAVROLUNE_TRY(s.attachment_count, in.u32());
    TAVROLUNE_TRY(s.metadata_count, in.u32());
    TAVROLUNE_TRY(s.chunk_count, in.u32());
    TAVROLUNE_TRY(s.message_start_time, in.u64());
    TAVROLUNE_TRY(s.message_end_time, in.u64());
    TAVROLUNE_TRY(In counts, in.sized("channel message counts"));
    while (!counts.at_end()) {
        TAVROLUNE_TRY(const std::uint16_t id, counts.u16());
        TAVROLUNE_TRY(const std::uint64_t n, counts.u64());
        s.channel_message_counts[id] = n;
    }
    return s;
}

tavrolune::Result<ChunkIndex> parse_chunk_index(In in) {
    ChunkIndex c;
    TAVROLUNE_TRY(c.message_start_time, in.u64());
    TAVROLUNE_TRY(c.message_end_time, in.u64());
    TAVROLUNE_TRY(c.chunk_start_offset, in.u64());
    TAVROLUNE_TRY(c.chunk_length, in.u64());
    TAVROLUNE_TRY(In offsets, in.sized("message index offsets"));
    while (!offsets.at_end()) {
        TAVROLUNE_TRY(const std::uint16_t id, offsets.u16());
        TAVROLUNE_TRY(const std::uint64_t offset, offsets.u64());
        c.message_index_offsets[id] = offset;
    }
    TAVROLUNE_TRY(c.message_index_length, in.u64());
    TAVROLUNE_TRY(c.compression, in.text());
    TAVROLUNE_TRY(c.compressed_size, in.u64());
    TAVROLUNE_TRY(c.uncompressed_size, in.u64());
    return c;
}

tavrolune::Result<AttachmentIndex> parse_attachment_index(In in) {
    AttachmentIndex a;
    TAVROLUNE_TRY(a.offset, in.u64());
    TAVROLUNE_TRY(a.length, in.u64());
    TAVROLUNE_TRY(a.log_time, in.u64());
    TAVROLUNE_TRY(a.create_time, in.u64());
    TAVROLUNE_TRY(a.data_size, in.u64());
    TAVROLUNE_TRY(a.name, in.text());
    TAVROLUNE_TRY(a.media_type, in.text());
    return a;
}

tavrolune::Result<MetadataIndex> parse_metadata_index(In in) {
    MetadataIndex m;
    TAVROLUNE_TRY(m.offset, in.u64());
    TAVROLUNE_TRY(m.length, in.u64());
    TAVROLUNE_TRY(m.name, in.text());
    return m;
}

tavrolune::Result<SummaryOffset> parse_summary_offset(In in) {
    SummaryOffset s;
    TAVROLUNE_TRY(s.group_opcode, in.u8());
    TAVROLUNE_TRY(s.group_start, in.u64());
    TAVROLUNE_TRY(s.group_length, in.u64());
    return s;
}

void put_schema(std::vector<std::uint8_t>& out, const Schema& s) {
    Out o(out);
    o.begin(Opcode::Schema).u16(s.id).text(s.name).text(s.encoding);
    o.u32(static_cast<std::uint32_t>(s.data.size())).raw(s.data.data(), s.data.size());
    o.finish();
}

void put_channel(std::vector<std::uint8_t>& out, const Channel& c) {
    Out o(out);
    o.begin(Opcode::Channel)
        .u16(c.id)
        .u16(c.schema_id)
        .text(c.topic)
        .text(c.message_encoding)
        .map(c.metadata);
    o.finish();
}

}  // namespace tavrolune_mcap::format
