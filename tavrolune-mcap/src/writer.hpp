#pragma once

// MCAP writer: magic and Header, Schema and Channel records, Messages gathered into chunks (with
// their Message Indexes), Attachments and Metadata, Data End with the data-section CRC, and a
// summary section (schemas, channels, statistics, chunk/attachment/metadata indexes, summary
// offsets) closed by the Footer and its CRC.
//
// One writer is used from one thread at a time. After a failed write the writer refuses further
// records; finish() then writes what it still can.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/compression.hpp"
#include "tavrolune-mcap/src/records.hpp"

namespace tavrolune_mcap {

inline constexpr std::string_view kLibrary = "tavrolune-mcap 0.1.0";

// Where the bytes go. Writes arrive in file order; nothing seeks back.
class Sink {
public:
    virtual ~Sink() = default;
    virtual tavrolune::Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    virtual tavrolune::Result<void> flush() = 0;
};

// Writes to an open file through a buffer (small records are gathered, large ones pass straight
// through). Io errors name the file.
class FileSink final : public Sink {
public:
    FileSink(tavrolune::UniqueFd fd, std::string name, std::size_t buffer_size = 8192);
    ~FileSink() override;
    tavrolune::Result<void> write(std::span<const std::uint8_t> bytes) override;
    tavrolune::Result<void> flush() override;

private:
    tavrolune::Result<void> write_all(const std::uint8_t* data, std::size_t size);
    tavrolune::UniqueFd fd_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
    std::size_t capacity_;
};

// Collects the file in memory.
class BufferSink final : public Sink {
public:
    tavrolune::Result<void> write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    tavrolune::Result<void> flush() override { return {}; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

struct WriterOptions {
    std::string profile;                 // Header profile; empty for none
    std::string library{kLibrary};       // Header library
    bool use_chunks = true;              // gather messages into Chunk records
    std::uint64_t chunk_size = 786'432;  // uncompressed bytes of records per chunk
    // A chunk that compression would not make smaller is stored as it is.
    Compression compression = Compression::Zstd;
    bool emit_statistics = true;
    bool emit_summary_offsets = true;
    bool emit_message_indexes = true;
    bool emit_chunk_indexes = true;
    bool emit_attachment_indexes = true;
    bool emit_metadata_indexes = true;
    bool repeat_schemas = true;   // Schema records again in the summary
    bool repeat_channels = true;  // Channel records again in the summary
    bool calculate_chunk_crcs = true;
    bool calculate_data_section_crc = true;
    bool calculate_summary_crc = true;
    bool calculate_attachment_crcs = true;
};

class Writer {
public:
    // Writes the magic and the Header. Io errors come from the sink.
    static tavrolune::Result<Writer> open(std::unique_ptr<Sink> sink, WriterOptions options = {});

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Finishes the file if finish() was not called, ignoring errors.
    ~Writer();

    // Ids from 1. A schema identical in name, encoding and data to one already added gets that id.
    tavrolune::Result<std::uint16_t> add_schema(std::string_view name, std::string_view encoding,
                                                std::span<const std::uint8_t> data);
    // Ids from 1. InvalidArgument for a schema id that was not added (0 means no schema).
    tavrolune::Result<std::uint16_t> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                 std::string_view message_encoding,
                                                 const std::map<std::string, std::string>& metadata = {});
    // InvalidArgument for an unknown channel.
    tavrolune::Result<void> write(const MessageHeader& header, std::span<const std::uint8_t> data);
    tavrolune::Result<void> write_attachment(std::uint64_t log_time, std::uint64_t create_time,
                                             std::string_view name, std::string_view media_type,
                                             std::span<const std::uint8_t> data);
    tavrolune::Result<void> write_metadata(std::string_view name,
                                           const std::map<std::string, std::string>& metadata);

    // Closes the open chunk and writes Data End, the summary, the Footer and the magic, then
    // flushes the sink. Once finished, further calls do nothing.
    tavrolune::Result<void> finish();

    // The sink, e.g. to read a BufferSink's bytes after finish().
    const Sink& sink() const noexcept;

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavrolune_mcap
