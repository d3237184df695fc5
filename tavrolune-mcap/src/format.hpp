#pragma once

// Little-endian field encoding of MCAP records, shared by the writer and the reader (internal).

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/records.hpp"

namespace tavrolune_mcap::format {

// opcode (1) + content length (8)
inline constexpr std::size_t kRecordPrefix = 9;
// channel id, sequence, log time, publish time
inline constexpr std::size_t kMessageFields = 2 + 4 + 8 + 8;

// CRC-32 (the zlib/gzip polynomial), continuing from crc; 0 starts a new one.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;
// The CRC of a then b, from their CRCs and b's length.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b) noexcept;

// Appends fields to a byte vector.
class Out {
public:
    explicit Out(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    Out& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Out& u16(std::uint16_t v) { return put(v); }
    Out& u32(std::uint32_t v) { return put(v); }
    Out& u64(std::uint64_t v) { return put(v); }
    Out& raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    Out& text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        return raw(s.data(), s.size());
    }
    Out& map(const std::map<std::string, std::string>& m);
    // Starts a record; finish() fills in its length once the content is written.
    Out& begin(Opcode op) {
        start_ = bytes_.size();
        u8(static_cast<std::uint8_t>(op));
        return u64(0);
    }
    void finish() {
        const std::uint64_t length = bytes_.size() - start_ - kRecordPrefix;
        std::memcpy(bytes_.data() + start_ + 1, &length, 8);
    }

private:
    template <typename U>
    Out& put(U v) {
        std::uint8_t b[sizeof(U)];
        std::memcpy(b, &v, sizeof(U));  // the format is little endian, as is every target here
        return raw(b, sizeof(U));
    }
    std::vector<std::uint8_t>& bytes_;
    std::size_t start_ = 0;
};

// Reads fields of one record's content; every read is checked against the content's end, and a
// failure names the record and its file offset.
class In {
public:
    // `where` follows the offset in errors: empty in the file, " in the chunk at offset N" inside one.
    In(std::span<const std::uint8_t> content, std::string what, std::uint64_t offset, std::string where = {})
        : data_(content), what_(std::move(what)), offset_(offset), where_(std::move(where)) {}

    tavrolune::Result<std::uint8_t> u8() { return scalar<std::uint8_t>("uint8"); }
    tavrolune::Result<std::uint16_t> u16() { return scalar<std::uint16_t>("uint16"); }
    tavrolune::Result<std::uint32_t> u32() { return scalar<std::uint32_t>("uint32"); }
    tavrolune::Result<std::uint64_t> u64() { return scalar<std::uint64_t>("uint64"); }
    tavrolune::Result<std::string> text();
    tavrolune::Result<std::span<const std::uint8_t>> bytes(std::uint64_t size, std::string_view field);
    // Everything left in the content.
    std::span<const std::uint8_t> rest() {
        auto r = data_.subspan(pos_);
        pos_ = data_.size();
        return r;
    }
    tavrolune::Result<std::map<std::string, std::string>> string_map();
    // A uint32 byte length and the bytes it counts, for the map and list fields.
    tavrolune::Result<In> sized(std::string_view field);
    bool at_end() const noexcept { return pos_ == data_.size(); }
    tavrolune::Error error(const std::string& what) const;

private:
    template <typename U>
    tavrolune::Result<U> scalar(std::string_view type) {
        if (data_.size() - pos_ < sizeof(U)) return error(std::string(type) + " past the end of the record");
        U v;
        std::memcpy(&v, data_.data() + pos_, sizeof(U));
        pos_ += sizeof(U);
        return v;
    }
    std::span<const std::uint8_t> data_;
    std::string what_;  // the record's name
    std::uint64_t offset_;
    std::string where_;
    std::size_t pos_ = 0;
};

// Record contents (without the opcode and length prefix), parsed.
tavrolune::Result<Schema> parse_schema(In in);
tavrolune::Result<Channel> parse_channel(In in);
tavrolune::Result<Statistics> parse_statistics(In in);
tavrolune::Result<ChunkIndex> parse_chunk_index(In in);
tavrolune::Result<AttachmentIndex> parse_attachment_index(In in);
tavrolune::Result<MetadataIndex> parse_metadata_index(In in);
tavrolune::Result<SummaryOffset> parse_summary_offset(In in);

// Record contents, written (prefix included).
void put_schema(std::vector<std::uint8_t>& out, const Schema& s);
void put_channel(std::vector<std::uint8_t>& out, const Channel& c);

}  // namespace tavrolune_mcap::format
