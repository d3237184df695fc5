#pragma once

// MCAP reader over a file held in memory (usually a read-only mapping): the summary section, and
// the messages in file order or in log-time order. Nothing is copied out of the file but what a
// chunk decompresses to.
//
// Damaged input is an error naming the record and its file offset, never an over-read. A file
// without a summary (still being written, or cut off) is read by walking its records; one that
// ends inside a record yields every message before it and then one error for the cut record.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/records.hpp"

namespace tavrolune_mcap {

struct Summary {
    std::map<std::uint16_t, std::shared_ptr<const Schema>> schemas;
    std::map<std::uint16_t, std::shared_ptr<const Channel>> channels;
    std::optional<Statistics> statistics;
    std::vector<ChunkIndex> chunk_indexes;
    std::vector<AttachmentIndex> attachment_indexes;
    std::vector<MetadataIndex> metadata_indexes;
    std::vector<SummaryOffset> summary_offsets;
};

// Reads the summary through the footer at the end of the file. Protocol error when the bytes are
// not a complete MCAP file (magic missing at either end, footer or summary damaged, summary CRC
// wrong); nothing when the footer says the file has no summary section.
tavrolune::Result<std::optional<Summary>> read_summary(std::span<const std::uint8_t> file);

// Whatever these limits say, a chunk may declare at most max(kChunkSizeFloor, kChunkSizePerFileByte
// × the file's size) uncompressed bytes, and log-time order holds no more than that at once: a
// small file cannot make the reader allocate much more than itself (a 33 KB zstd chunk can declare
// 1 GiB), while real recordings, whose chunks are a few hundred KiB, never come near.
inline constexpr std::uint64_t kChunkSizeFloor = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kChunkSizePerFileByte = 64;

struct ReadOptions {
    enum class Order { File, LogTime };
    Order order = Order::File;
    bool verify_crcs = true;  // chunk CRCs, where the writer stored them
    // A chunk declaring more uncompressed bytes than this is refused as damage.
    std::uint64_t max_chunk_size = std::uint64_t{1} << 30;
    // In log-time order, the chunks whose time spans overlap are held decompressed together; a
    // chunk that would take them past this many bytes is refused as damage.
    std::uint64_t max_held_bytes = std::uint64_t{1} << 30;
    // Only the messages logged from start_time to end_time, both included (none when the start is
    // after the end), in either order. A file whose summary has chunk indexes is read through
    // them: only the chunks whose time spans meet the window are read and decompressed (a chunk
    // that the window ends inside only up to its last message in the window, as its message
    // indexes tell; the CRC of such a chunk, which covers all its records, is not checked), and the
    // records between chunks are walked for loose messages and definitions. A file without them
    // is walked from the start, still leaving the chunks outside the window compressed.
    std::uint64_t start_time = 0;
    std::uint64_t end_time = std::numeric_limits<std::uint64_t>::max();
};

// What a stream has done so far.
struct StreamCounters {
    std::uint64_t chunks_read = 0;         // chunks decompressed (or checked, when stored uncompressed)
    std::size_t most_chunks_held = 0;      // chunks held at once
    bool used_chunk_indexes = false;       // the window was found through the summary's chunk indexes
    std::uint64_t bytes_decompressed = 0;  // of the chunks stored compressed
};

// One message; `data` (and the record behind it) stays valid until the stream moves on.
struct MessageView {
    std::shared_ptr<const Channel> channel;
    std::shared_ptr<const Schema> schema;  // null when the channel has none
    MessageHeader header;
    std::span<const std::uint8_t> data;
};

class MessageStream {
public:
    // Protocol error when the file does not begin with the MCAP magic and a Header record. In
    // log-time order the top-level records are walked here, and each chunk is decompressed once,
    // when its turn comes (by the start time its header declares). Damage ends the stream after
    // the messages that lie before it in the file (and those of chunks already open), as in file
    // order.
    static tavrolune::Result<MessageStream> open(std::span<const std::uint8_t> file,
                                                 ReadOptions options = {});

    MessageStream(MessageStream&&) noexcept;
    MessageStream& operator=(MessageStream&&) noexcept;
    ~MessageStream();

    // True with `message` filled in; false at the end. An error ends the stream: after it, next()
    // returns false.
    tavrolune::Result<bool> next(MessageView& message);

    const StreamCounters& counters() const noexcept;

private:
    struct State;
    explicit MessageStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A whole file mapped read-only; an empty file gives an empty range.
class MappedFile {
public:
    // Io (or NotFound, PermissionDenied) error naming the path.
    static tavrolune::Result<MappedFile> open(const std::string& path);
    std::span<const std::uint8_t> bytes() const noexcept { return {mapping_.data(), mapping_.size()}; }

private:
    explicit MappedFile(tavrolune::Mapping m) : mapping_(std::move(m)) {}
    tavrolune::Mapping mapping_;
};

}  // namespace tavrolune_mcap
