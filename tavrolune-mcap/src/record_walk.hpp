#pragma once

// The records of an MCAP byte range as the reader walks them: the record prefix, the fields of
// Message and Chunk records, and the errors that name a damaged record with its offset. Used by
// the reader's parts only.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/format.hpp"
#include "tavrolune-mcap/src/records.hpp"

namespace tavrolune_mcap::detail {

// The Footer record: its prefix and three fields.
inline constexpr std::size_t kFooterRecord = format::kRecordPrefix + 20;

inline tavrolune::Error damaged(std::string what) {
    return tavrolune::Error{tavrolune::ErrorKind::Protocol, "mcap: " + std::move(what)};
}

inline std::uint64_t load_u64(const std::uint8_t* p) {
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
    tavrolune::Result<std::optional<Record>> next() {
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

inline format::In content_of(const Record& r, const std::string& where = {}) {
    return format::In{r.content, opcode_name(r.opcode), r.offset, where};
}

// The fields of a Message record whose content is known to hold them.
inline MessageHeader message_fields(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t>& data) {
    MessageHeader h;
    const std::uint8_t* p = content.data();
    std::memcpy(&h.channel_id, p, 2);
    std::memcpy(&h.sequence, p + 2, 4);
    std::memcpy(&h.log_time, p + 6, 8);
    std::memcpy(&h.publish_time, p + 14, 8);
    data = content.subspan(format::kMessageFields);
    return h;
}

tavrolune::Error short_message(const Record& r, const std::string& where);

inline tavrolune::Result<MessageHeader> parse_message(const Record& r, const std::string& where,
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

tavrolune::Result<ChunkHeader> parse_chunk(const Record& r);

// Protocol error when the file does not begin with the MCAP magic.
tavrolune::Result<void> check_start(std::span<const std::uint8_t> file);

}  // namespace tavrolune_mcap::detail
