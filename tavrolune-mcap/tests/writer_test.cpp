// The writer's file structure, checked byte by byte where the format fixes it and with zlib's
// CRC-32 as an independent check of every CRC.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-mcap/tests/sample_file.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_mcap {
namespace {

using ::testing::HasSubstr;
using testing::write_sample;

// Reads eight bytes at `at` in host byte order, so it matches the file's little-endian fields only
// on a little-endian host; the caller must keep `at + 8` within the vector.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Same as u64_at for a four-byte field; `at + 4` must lie within the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// zlib's CRC-32 from a zero start over the half-open range [from, to), used to check the writer's
// CRCs independently; the range must fit in zlib's uInt.
std::uint32_t zlib_crc(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
    return static_cast<std::uint32_t>(::crc32(0, b.data() + from, static_cast<uInt>(to - from)));
}

// Offsets of every top-level record, walked by hand from the magic.
std::vector<std::pair<std::uint8_t, std::size_t>> top_records(const std::vector<std::uint8_t>& b) {
    std::vector<std::pair<std::uint8_t, std::size_t>> out;
    // Skips the 8-byte leading magic; each record is one opcode byte, an 8-byte content length,
    // then the content.
    std::size_t at = 8;
    // Stops once fewer than 9 bytes remain before the closing 8-byte magic, so the magic is never
    // taken for a record.
    while (at + 9 <= b.size() - 8) {
        out.emplace_back(b[at], at);
        // The next record starts 9 bytes plus the content length further on; a Header of content
        // length L at offset 8 puts the next record at 17 + L.
        at += 9 + static_cast<std::size_t>(u64_at(b, at + 1));
    }
    return out;
}

const Compression kCompressions[] = {Compression::None, Compression::Lz4, Compression::Zstd};

TEST(Writer, FramesTheFileWithMagicHeaderFooterAndCrcs) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        // A 2048-byte chunk size makes the sample close several chunks, so chunk and message
        // indexes occur more than once.
        const auto file = write_sample(testing::options(c, 2048)).bytes;
        ASSERT_GT(file.size(), 100u);
        EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), file.begin()));
        EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), file.end() - 8));
        // Header: opcode 1, profile "", library.
        EXPECT_EQ(file[8], 0x01);
        // Header content is a 4-byte profile length, the empty profile, a 4-byte library length
        // and the library bytes.
        EXPECT_EQ(u64_at(file, 9), 4u + 4u + kLibrary.size());
        // Offset 17 is 8 bytes of magic, plus the opcode, plus the 8-byte length.
        EXPECT_EQ(u32_at(file, 17), 0u);
        EXPECT_EQ(u32_at(file, 21), kLibrary.size());

        // The Footer is the last record before the closing magic: 9 bytes of prefix plus 20 of
        // content (summary start, summary offset start, CRC), so 29 bytes.
        const std::size_t footer = file.size() - 8 - 29;
        ASSERT_EQ(file[footer], 0x02);
        EXPECT_EQ(u64_at(file, footer + 1), 20u);
        const std::uint64_t summary_start = u64_at(file, footer + 9);
        const std::uint64_t offsets_start = u64_at(file, footer + 17);
        // The summary CRC covers everything from the summary start up to, but not including, the
        // CRC field itself at footer + 25.
        EXPECT_EQ(u32_at(file, footer + 25), zlib_crc(file, summary_start, footer + 25));

        const auto records = top_records(file);
        // Opcode 0x0F is Data End, the last record of the data section.
        auto data_end = std::find_if(records.begin(), records.end(), [](auto& r) { return r.first == 0x0F; });
        ASSERT_NE(data_end, records.end());
        // Data End carries only a 4-byte CRC, so the 13-byte record ends exactly where the summary
        // begins.
        EXPECT_EQ(data_end->second + 9 + 4, summary_start);
        // The data section CRC covers the file from byte 0, including the magic and Header, up to
        // the start of Data End.
        EXPECT_EQ(u32_at(file, data_end->second + 9), zlib_crc(file, 0, data_end->second));

        // Every summary offset points at a group of records of its opcode.
        std::size_t groups = 0;
        for (const auto& [op, at] : records) {
            // Only Summary Offset records (0x0E) are checked here.
            if (op != 0x0E) {
                continue;
            }
            EXPECT_GE(at, offsets_start);
            ++groups;
            // Summary Offset content is the group's opcode byte, then its start and its length as
            // u64 values.
            const std::uint8_t group = file[at + 9];
            const std::uint64_t start = u64_at(file, at + 10);
            const std::uint64_t length = u64_at(file, at + 18);
            for (const auto& [op2, at2] : records) {
                // Every record whose offset falls in [start, start + length) must carry the
                // group's opcode.
                if (at2 >= start && at2 < start + length) {
                    EXPECT_EQ(op2, group);
                }
            }
        }
        // The writer is expected to emit one Summary Offset per non-empty summary group, six for
        // this sample.
        EXPECT_EQ(groups, 6u);  // schemas, channels, statistics, chunk, attachment, metadata indexes

        // Chunk CRCs over the uncompressed records, by an independent decompression for "none".
        for (const auto& [op, at] : records) {
            // Only uncompressed chunks are checked here, because only for those are the stored
            // bytes the records the CRC was taken over.
            if (op != 0x06 || c != Compression::None) continue;
            // Chunk content is start time, end time and uncompressed size (8 each), CRC (4),
            // compression name length (4), the name (empty for none), then the 8-byte records
            // length: at + 49.
            const std::size_t records_at = at + 9 + 8 + 8 + 8 + 4 + 4 + 0 + 8;
            const std::size_t size = static_cast<std::size_t>(u64_at(file, records_at - 8));
            // The chunk CRC sits after the three u64 fields, 24 bytes into the content.
            EXPECT_EQ(u32_at(file, at + 9 + 24), zlib_crc(file, records_at, records_at + size));
        }
    }
}

TEST(Writer, IndexesPointAtTheirRecords) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const auto file = write_sample(testing::options(c, 2048)).bytes;
        // The result nests two layers: an outer success and an inner optional that is empty when
        // the file has no summary.
        auto summary = read_summary(file);
        ASSERT_TRUE(summary) << summary.error().to_string();
        ASSERT_TRUE(summary->has_value());
        const Summary& s = **summary;
        // With 2048-byte chunks, the 120 messages of the sample span more than three chunks.
        ASSERT_GT(s.chunk_indexes.size(), 3u);
        for (const ChunkIndex& ci : s.chunk_indexes) {
            EXPECT_EQ(file[ci.chunk_start_offset], 0x06);
            // An index's chunk length counts the whole record, including its 9-byte prefix.
            EXPECT_EQ(ci.chunk_length, 9 + u64_at(file, ci.chunk_start_offset + 1));
            EXPECT_EQ(ci.compression, compression_name(c));
            std::uint64_t indexes = 0;
            for (const auto& [channel, at] : ci.message_index_offsets) {
                // 0x07 is a Message Index; its content starts with the 2-byte channel id.
                EXPECT_EQ(file[at], 0x07);
                std::uint16_t id;
                std::memcpy(&id, file.data() + at + 9, 2);
                EXPECT_EQ(id, channel);
                // The summed full lengths of a chunk's message indexes must equal the length the
                // chunk index records for them.
                indexes += 9 + u64_at(file, at + 1);
            }
            EXPECT_EQ(ci.message_index_length, indexes);
            // A chunk's message indexes are expected to follow it directly, with the first in
            // iteration order starting where the chunk ends.
            EXPECT_EQ(ci.chunk_start_offset + ci.chunk_length, ci.message_index_offsets.begin()->second);
        }
        ASSERT_EQ(s.attachment_indexes.size(), 1u);
        // 0x09 is Attachment and 0x0C is Metadata; each index must point at the start of its
        // record.
        EXPECT_EQ(file[s.attachment_indexes[0].offset], 0x09);
        EXPECT_EQ(s.attachment_indexes[0].name, "calibration.json");
        ASSERT_EQ(s.metadata_indexes.size(), 1u);
        EXPECT_EQ(file[s.metadata_indexes[0].offset], 0x0C);
    }
}

// Random bytes (as incompressible as video) or zeros, `size` of them.
std::vector<std::uint8_t> filler(std::size_t size, bool random, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size, 0);
    // With random false the buffer stays all zeros, which compresses well.
    if (!random) return out;
    // Multiplying by an odd constant spreads nearby seeds apart; the + 1 makes seed 0 start at 1,
    // not at 0, a state the xorshift steps would never leave.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        // The 13/7/17 shifts form a xorshift64 step; the output is deterministic per seed, so
        // readers can regenerate the expected payload.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each byte is taken from the upper half of the state.
        b = static_cast<std::uint8_t>(x >> 32);
    }
    return out;
}

// A file of one chunk per entry of `random` (two 5000-byte messages each: random or zeros).
std::vector<std::uint8_t> write_chunks(Compression c, const std::vector<bool>& random) {
    // Two 5000-byte messages exceed the 8192-byte chunk size, which the test below relies on to
    // get exactly one chunk per entry of `random`.
    auto writer = Writer::open(std::make_unique<BufferSink>(), testing::options(c, 8192));
    EXPECT_TRUE(writer);
    // Schema id 0 makes a schemaless channel.
    auto channel = writer->add_channel(0, "/camera/h264", "cdr");
    EXPECT_TRUE(channel);
    std::uint32_t sequence = 0;
    for (const bool r : random) {
        for (int k = 0; k < 2; ++k, ++sequence) {
            // Log time rises with sequence, so file order and log-time order are the same.
            const std::uint64_t t = 1000u + sequence;
            // Seeding with the sequence number lets the read-back check rebuild each payload.
            EXPECT_TRUE(writer->write({*channel, sequence, t, t}, filler(5000, r, sequence)));
        }
    }
    EXPECT_TRUE(writer->finish());
    return static_cast<const BufferSink&>(writer->sink()).bytes();
}

TEST(Writer, StoresAChunkThatCompressionDoesNotShrink) {
    for (const Compression c : {Compression::Lz4, Compression::Zstd}) {
        SCOPED_TRACE(std::string(compression_name(c)));
        // Random, then zeros, then random: the first and last chunks cannot shrink, the middle one
        // can.
        const std::vector<bool> random = {true, false, true};
        const auto file = write_chunks(c, random);
        std::vector<std::size_t> chunks;
        for (const auto& [op, at] : top_records(file))
            if (op == 0x06) chunks.push_back(at);
        ASSERT_EQ(chunks.size(), random.size());
        auto summary = read_summary(file);
        ASSERT_TRUE(summary && summary->has_value());
        ASSERT_EQ((*summary)->chunk_indexes.size(), random.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE(i);
            const std::size_t at = chunks[i];
            // at + 25 is the 9-byte prefix plus the start and end times: the uncompressed size.
            const std::uint64_t uncompressed = u64_at(file, at + 25);
            // at + 37 follows the uncompressed size and the 4-byte CRC: the compression name
            // length.
            const std::uint32_t name_length = u32_at(file, at + 37);
            const std::string name(file.begin() + static_cast<std::ptrdiff_t>(at + 41),
                                   file.begin() + static_cast<std::ptrdiff_t>(at + 41 + name_length));
            // The 8-byte records length follows the name, and the stored records follow that.
            const std::size_t records_at = at + 41 + name_length + 8;
            const std::uint64_t stored = u64_at(file, records_at - 8);
            const ChunkIndex& ci = (*summary)->chunk_indexes[i];
            EXPECT_EQ(ci.compression, name);
            EXPECT_EQ(ci.compressed_size, stored);
            if (random[i]) {
                // Stored as it is: the records themselves, under their own CRC.
                EXPECT_EQ(name, "");
                EXPECT_EQ(stored, uncompressed);
                // The CRC at at + 33 then covers exactly the stored bytes.
                EXPECT_EQ(u32_at(file, at + 33),
                          zlib_crc(file, records_at, records_at + static_cast<std::size_t>(stored)));
            } else {
                EXPECT_EQ(name, compression_name(c));
                EXPECT_LT(stored, uncompressed);
            }
        }
        // Every message reads back, in either order.
        for (const ReadOptions& order : {ReadOptions{}, testing::by_log_time()}) {
            auto stream = MessageStream::open(file, order);
            ASSERT_TRUE(stream);
            MessageView m;
            std::uint32_t n = 0;
            // next yields a result holding a flag; the loop ends on an error or when no message is
            // left, and n counts messages read.
            for (auto more = stream->next(m); more && *more; more = stream->next(m), ++n) {
                // Log times rise with sequence, so in both orders the n-th message read has
                // sequence n.
                ASSERT_EQ(m.header.sequence, n);
                // Two messages per chunk, so message n came from entry n / 2 of `random`.
                EXPECT_TRUE(std::ranges::equal(m.data, filler(5000, random[n / 2], n)));
            }
            EXPECT_EQ(n, 2 * random.size());
        }
        // Nothing compresses: the file is exactly the one written without compression.
        EXPECT_EQ(write_chunks(c, {true, true}), write_chunks(Compression::None, {true, true}));
    }
}

TEST(Writer, StatisticsCountWhatWasWritten) {
    const auto sample = write_sample(testing::options(Compression::Zstd, 4096));
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    const Summary& s = **summary;
    ASSERT_TRUE(s.statistics);
    // Three channels with the default 40 messages each.
    EXPECT_EQ(s.statistics->message_count, 120u);
    // Two, although add_schema was called three times: the repeated identical schema returned the
    // existing id.
    EXPECT_EQ(s.statistics->schema_count, 2u);
    EXPECT_EQ(s.statistics->channel_count, 3u);
    EXPECT_EQ(s.statistics->attachment_count, 1u);
    EXPECT_EQ(s.statistics->metadata_count, 1u);
    EXPECT_EQ(s.statistics->chunk_count, s.chunk_indexes.size());
    // The earliest message is channel 3's first, written 5 ms before the base time.
    EXPECT_EQ(s.statistics->message_start_time, 1'700'000'000'000'000'000ull - 5'000'000u);
    // The latest are channels 1 and 2 at i = 39, 39 × 10 ms after the base time.
    EXPECT_EQ(s.statistics->message_end_time, 1'700'000'000'000'000'000ull + 39 * 10'000'000ull);
    // Channel ids are expected to be 1, 2 and 3, in the order the channels were added.
    const std::map<std::uint16_t, std::uint64_t> counts = {{1, 40}, {2, 40}, {3, 40}};
    EXPECT_EQ(s.statistics->channel_message_counts, counts);
    ASSERT_EQ(s.schemas.size(), 2u);
    ASSERT_EQ(s.channels.size(), 3u);
    EXPECT_EQ(s.channels.at(3)->schema_id, 1u);  // two topics of one type share the schema
    EXPECT_EQ(s.channels.at(2)->metadata.at("offered_qos_profiles"), "");
}

TEST(Writer, OneSchemaRecordServesTwoTopicsOfTheSameType) {
    const auto file = write_sample(testing::options(Compression::None)).bytes;
    const auto records = top_records(file);
    const auto data_end =
        std::find_if(records.begin(), records.end(), [](auto& r) { return r.first == 0x0F; });
    // Counting only up to Data End leaves out the schema and channel copies repeated in the
    // summary; 0x03 is Schema and 0x04 is Channel.
    EXPECT_EQ(std::count_if(records.begin(), data_end, [](auto& r) { return r.first == 0x03; }), 2);
    EXPECT_EQ(std::count_if(records.begin(), data_end, [](auto& r) { return r.first == 0x04; }), 3);
}

TEST(Writer, OptionsLeaveOutWhatIsTurnedOff) {
    WriterOptions options = testing::options(Compression::None);
    options.emit_statistics = false;
    options.emit_summary_offsets = false;
    options.emit_message_indexes = false;
    options.emit_chunk_indexes = false;
    options.emit_attachment_indexes = false;
    options.emit_metadata_indexes = false;
    options.repeat_schemas = false;
    options.repeat_channels = false;
    options.calculate_chunk_crcs = false;
    options.calculate_data_section_crc = false;
    options.calculate_summary_crc = false;
    const auto file = write_sample(options).bytes;
    const auto records = top_records(file);
    // Message Index, Chunk Index, Attachment Index, Statistics, Metadata Index and Summary Offset
    // must all be absent.
    for (std::uint8_t op : {std::uint8_t{0x07}, std::uint8_t{0x08}, std::uint8_t{0x0A}, std::uint8_t{0x0B},
                            std::uint8_t{0x0D}, std::uint8_t{0x0E}}) {
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](auto& r) { return r.first == op; }), 0)
            << int(op);
    }
    const std::size_t footer = file.size() - 8 - 29;
    // A zero summary start in the Footer marks a file without a summary section.
    EXPECT_EQ(u64_at(file, footer + 9), 0u);  // no summary section at all
    auto summary = read_summary(file);
    ASSERT_TRUE(summary);
    // Reading succeeds, but the optional holds no summary.
    EXPECT_FALSE(summary->has_value());

    // Without chunks, messages sit in the data section.
    WriterOptions flat_options;
    // All other options keep their defaults; only chunking is turned off.
    flat_options.use_chunks = false;
    const auto flat = write_sample(flat_options).bytes;
    const auto flat_records = top_records(flat);
    // All 120 messages appear as top-level Message records (0x05).
    EXPECT_EQ(
        std::count_if(flat_records.begin(), flat_records.end(), [](auto& r) { return r.first == 0x05; }),
        120);
    EXPECT_EQ(
        std::count_if(flat_records.begin(), flat_records.end(), [](auto& r) { return r.first == 0x06; }), 0);
}

TEST(Writer, RefusesUnknownIdsAndWritesAfterFinish) {
    auto writer = Writer::open(std::make_unique<BufferSink>());
    ASSERT_TRUE(writer);
    // Schema 7 was never added, so the channel is refused as an invalid argument, while schema 0
    // on the next call is accepted as schemaless.
    auto no_schema = writer->add_channel(7, "/x", "cdr");
    ASSERT_FALSE(no_schema);
    EXPECT_EQ(no_schema.error().kind, tavrolune::ErrorKind::InvalidArgument);
    auto schemaless = writer->add_channel(0, "/raw", "cdr");
    ASSERT_TRUE(schemaless);
    const std::uint8_t byte = 1;
    // The header fields are channel, sequence, log time and publish time; channel 9 does not
    // exist.
    auto bad = writer->write({9, 0, 0, 0}, {&byte, 1});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().to_string(), HasSubstr("unknown channel id 9"));
    ASSERT_TRUE(writer->write({*schemaless, 0, 5, 5}, {&byte, 1}));
    ASSERT_TRUE(writer->finish());
    // Once finished, a further finish succeeds without writing anything.
    EXPECT_TRUE(writer->finish());  // a second finish does nothing
    auto late = writer->write({*schemaless, 1, 6, 6}, {&byte, 1});
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().to_string(), HasSubstr("finished"));
}

class FailingSink final : public Sink {
public:
    // The budget is the total number of bytes the sink will accept before every larger write
    // fails.
    explicit FailingSink(std::size_t budget) : budget_(budget) {}
    tavrolune::Result<void> write(std::span<const std::uint8_t> bytes) override {
        // A write that does not fit fails whole with ENOSPC and leaves the budget untouched.
        if (bytes.size() > budget_) return tavrolune::os_error("write disk", ENOSPC);
        budget_ -= bytes.size();
        return {};
    }
    tavrolune::Result<void> flush() override { return {}; }

private:
    std::size_t budget_;
};

TEST(Writer, ASinkFailureStopsTheWriterAndFinishReportsIt) {
    // 200 bytes admit the magic and Header, while the 64-byte chunk size makes the first 100-byte
    // message close a chunk that no longer fits.
    auto writer = Writer::open(std::make_unique<FailingSink>(200), testing::options(Compression::None, 64));
    ASSERT_TRUE(writer);
    auto channel = writer->add_channel(0, "/t", "cdr");
    ASSERT_TRUE(channel);
    const std::vector<std::uint8_t> data(100, 7);
    auto first = writer->write({*channel, 0, 1, 1}, data);  // closes a chunk the sink cannot take
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().os_error, ENOSPC);
    // The writer keeps the first failure, and every later call is refused by pointing to it.
    auto second = writer->write({*channel, 1, 2, 2}, data);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().to_string(), HasSubstr("earlier error"));
    auto finished = writer->finish();
    ASSERT_FALSE(finished);
    // finish reports the original sink error, not a fresh one.
    EXPECT_EQ(finished.error().os_error, ENOSPC);
}

TEST(Writer, WritesThroughAFileSinkToDisk) {
    tavrolune_testing::TempDir dir;
    const std::string path = (dir / "run.mcap").string();
    // O_EXCL ensures the writer starts from a new empty file in the temporary directory.
    tavrolune::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    ASSERT_TRUE(fd);
    auto writer =
        Writer::open(std::make_unique<FileSink>(std::move(fd), path), testing::options(Compression::Lz4));
    ASSERT_TRUE(writer);
    auto schema = writer->add_schema("std_msgs/msg/String", "ros2msg", testing::bytes_of("string data\n"));
    auto channel = writer->add_channel(*schema, "/chatter", "cdr");
    ASSERT_TRUE(schema && channel);
    // 100,000 bytes in a repeating mod-251 pattern, large but well under the default chunk size.
    std::vector<std::uint8_t> big(100'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(writer->write({*channel, 0, 10, 10}, big));
    ASSERT_TRUE(writer->write({*channel, 1, 20, 20}, testing::bytes_of("small")));
    ASSERT_TRUE(writer->finish());

    auto mapped = MappedFile::open(path);
    ASSERT_TRUE(mapped) << mapped.error().to_string();
    // Default read options; both messages are expected in written order.
    auto stream = MessageStream::open(mapped->bytes());
    ASSERT_TRUE(stream);
    MessageView m;
    ASSERT_TRUE(*stream->next(m));
    EXPECT_EQ(std::vector<std::uint8_t>(m.data.begin(), m.data.end()), big);
    ASSERT_TRUE(*stream->next(m));
    EXPECT_EQ(m.channel->topic, "/chatter");
    EXPECT_EQ(m.schema->name, "std_msgs/msg/String");
    // The file holds exactly the two messages written.
    EXPECT_FALSE(*stream->next(m));
}

}  // namespace
}  // namespace tavrolune_mcap
