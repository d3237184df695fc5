#pragma once

// The records of the MCAP container format that the writer produces and the reader returns.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrolune_mcap {

// 0x89 "MCAP" major version '0' "\r\n", at both ends of a file.
inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

enum class Opcode : std::uint8_t {
    Header = 0x01,
    Footer = 0x02,
    Schema = 0x03,
    Channel = 0x04,
    Message = 0x05,
    Chunk = 0x06,
    MessageIndex = 0x07,
    ChunkIndex = 0x08,
    Attachment = 0x09,
    AttachmentIndex = 0x0A,
    Statistics = 0x0B,
    Metadata = 0x0C,
    MetadataIndex = 0x0D,
    SummaryOffset = 0x0E,
    DataEnd = 0x0F,
};

// Text name of an opcode for error messages ("Chunk"), or "opcode 0x42".
std::string opcode_name(std::uint8_t opcode);

struct Schema {
    std::uint16_t id = 0;  // 0 is reserved: a channel without schema
    std::string name;
    std::string encoding;
    std::vector<std::uint8_t> data;
};

struct Channel {
    std::uint16_t id = 0;
    std::uint16_t schema_id = 0;
    std::string topic;
    std::string message_encoding;
    std::map<std::string, std::string> metadata;
};

// The fields of a Message record besides its data.
struct MessageHeader {
    std::uint16_t channel_id = 0;
    std::uint32_t sequence = 0;
    std::uint64_t log_time = 0;      // nanoseconds
    std::uint64_t publish_time = 0;  // nanoseconds
};

struct Statistics {
    std::uint64_t message_count = 0;
    std::uint16_t schema_count = 0;
    std::uint32_t channel_count = 0;
    std::uint32_t attachment_count = 0;
    std::uint32_t metadata_count = 0;
    std::uint32_t chunk_count = 0;
    std::uint64_t message_start_time = 0;  // earliest log time; 0 without messages
    std::uint64_t message_end_time = 0;    // latest log time; 0 without messages
    std::map<std::uint16_t, std::uint64_t> channel_message_counts;
};

struct ChunkIndex {
    std::uint64_t message_start_time = 0;
    std::uint64_t message_end_time = 0;
    std::uint64_t chunk_start_offset = 0;                          // file offset of the Chunk record's opcode
    std::uint64_t chunk_length = 0;                                // the whole Chunk record
    std::map<std::uint16_t, std::uint64_t> message_index_offsets;  // channel -> Message Index record
    std::uint64_t message_index_length = 0;  // all Message Index records after the chunk
    std::string compression;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

struct AttachmentIndex {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t log_time = 0;
    std::uint64_t create_time = 0;
    std::uint64_t data_size = 0;
    std::string name;
    std::string media_type;
};

struct MetadataIndex {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string name;
};

struct SummaryOffset {
    std::uint8_t group_opcode = 0;
    std::uint64_t group_start = 0;
    std::uint64_t group_length = 0;
};

}  // namespace tavrolune_mcap
