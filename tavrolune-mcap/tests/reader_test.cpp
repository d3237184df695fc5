// Reading back: both orders, files still being written or cut off, and damage that must be
// reported with where it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "tavrolune-mcap/src/format.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/tests/sample_file.hpp"

namespace tavrolune_mcap {
namespace {

using ::testing::HasSubstr;
using testing::SampleFile;
using testing::write_sample;
using testing::WrittenMessage;

// The result of reading a whole stream. error is set when open or next fails, and counters are
// taken even after an error.
struct ReadBack {
    std::vector<WrittenMessage> messages;
    std::vector<std::string> topics;
    std::optional<tavrolune::Error> error;
    StreamCounters counters;
};

ReadBack read_all(std::span<const std::uint8_t> file, ReadOptions options = {}) {
    ReadBack out;
    auto stream = MessageStream::open(file, options);
    if (!stream) {
        out.error = stream.error();
        return out;
    }
    MessageView m;
    // The guard caps a stream that never ends at 100,000 messages, so the test fails instead of
    // hanging.
    for (int guard = 0; guard < 100'000; ++guard) {
        auto more = stream->next(m);
        if (!more) {
            out.error = more.error();
            // After an error, the next call must succeed with false: the stream stays ended and
            // does not report the error again.
            EXPECT_FALSE(*stream->next(m)) << "the stream goes on after an error";
            break;
        }
        if (!*more) break;
        // The payload is copied out of the view, so ReadBack can be compared after the stream is
        // gone.
        out.messages.push_back(
            {m.header.channel_id, m.header.sequence, m.header.log_time, {m.data.begin(), m.data.end()}});
        out.topics.push_back(m.channel->topic);
    }
    out.counters = stream->counters();
    return out;
}

// Two messages are the same only if channel, sequence, log time and every payload byte agree.
bool same(const WrittenMessage& a, const WrittenMessage& b) {
    return a.channel_id == b.channel_id && a.sequence == b.sequence && a.log_time == b.log_time &&
           a.data == b.data;
}

const Compression kCompressions[] = {Compression::None, Compression::Lz4, Compression::Zstd};

TEST(Reader, GivesEveryMessageInFileOrder) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        // 2048-byte chunks, so the sample spans several chunks.
        const SampleFile sample = write_sample(testing::options(c, 2048));
        const ReadBack back = read_all(sample.bytes);
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_EQ(back.messages.size(), sample.messages.size());
        for (std::size_t i = 0; i < back.messages.size(); ++i)
            ASSERT_TRUE(same(back.messages[i], sample.messages[i])) << i;
        // In file order the second message is on /camera/jpeg.
        EXPECT_EQ(back.topics[1], "/camera/jpeg");
    }
}

TEST(Reader, GivesEveryMessageInLogTimeOrder) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const SampleFile sample = write_sample(testing::options(c, 2048));
        std::vector<WrittenMessage> expected = sample.messages;
        // The sort is stable, so messages of one instant keep their file order. The reader must
        // give them in that order too, because the comparison below is index by index.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
        // If the first message by log time were also first in the file, this test would not tell
        // the orders apart.
        ASSERT_NE(expected[0].channel_id, sample.messages[0].channel_id);  // the orders do differ
        const ReadBack back = read_all(sample.bytes, testing::by_log_time());
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_EQ(back.messages.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(same(back.messages[i], expected[i])) << i;
    }
}

// Two channels, the second `lag` messages behind the first in log time, as when one sensor's
// clock or queue runs late; small chunks, so that the lag spans many of them.
SampleFile write_lagging(Compression compression, int lag) {
    SampleFile out;
    // 2048-byte chunks; each 100-byte message fills part of one, so the 600 rounds span many
    // chunks.
    auto writer = Writer::open(std::make_unique<BufferSink>(), testing::options(compression, 2048));
    EXPECT_TRUE(writer);
    auto schema =
        writer->add_schema("tavrolune_msgs/msg/DmaBuffer", "ros2msg", testing::bytes_of("uint32 pid\n"));
    const std::uint16_t channels[] = {*writer->add_channel(*schema, "/camera/dma", "cdr"),
                                      *writer->add_channel(*schema, "/camera/late", "cdr")};
    // lag 0 writes only the first channel, so chunks follow one another in time.
    const int streams = lag == 0 ? 1 : 2;
    for (std::uint32_t i = 0; i < 600; ++i) {
        for (int c = 0; c < streams; ++c) {
            const std::uint64_t t =
                1'000'000'000'000ull + (i + (c == 0 ? std::uint32_t(lag) : 0u)) * 10'000'000ull;
            // A 100-byte payload filled with (i + c) truncated to a byte, so messages of the two
            // channels differ.
            std::vector<std::uint8_t> data(100, static_cast<std::uint8_t>(i + c));
            EXPECT_TRUE(writer->write({channels[c], i, t, t}, data));
            out.messages.push_back({channels[c], i, t, std::move(data)});
        }
    }
    EXPECT_TRUE(writer->finish());
    // The writer was opened with a BufferSink, so the cast to BufferSink matches the sink's real
    // type.
    out.bytes = static_cast<const BufferSink&>(writer->sink()).bytes();
    return out;
}

TEST(Reader, LogTimeOrderDecompressesEachChunkOnceAndHoldsOnlyTheOverlappingOnes) {
    struct Case {
        std::string name;
        Compression compression;
        int lag;
    };
    const Case cases[] = {
        {"one channel, zstd", Compression::Zstd, 0},
        {"a channel 100 messages late, zstd", Compression::Zstd, 100},
        {"a channel 100 messages late, lz4", Compression::Lz4, 100},
        {"a channel 100 messages late, stored", Compression::None, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SampleFile sample = write_lagging(c.compression, c.lag);
        auto summary = read_summary(sample.bytes);
        ASSERT_TRUE(summary && summary->has_value());
        const auto& chunks = (*summary)->chunk_indexes;
        // The most chunks whose spans hold the start of another: what must be open together.
        std::size_t overlap = 0;
        for (const ChunkIndex& a : chunks) {
            overlap = std::max<std::size_t>(overlap,
                                            std::count_if(chunks.begin(), chunks.end(), [&](const auto& b) {
                                                return b.message_start_time <= a.message_start_time &&
                                                       a.message_start_time <= b.message_end_time;
                                            }));
        }
        ASSERT_GT(chunks.size(), 20u);
        if (c.lag == 0) {
            // With one channel, no chunk starts inside another's span.
            ASSERT_EQ(overlap, 1u);
        }
        // Even with overlap, fewer than half the chunks are open at once, so a reader holding
        // every chunk would break the bound below.
        ASSERT_LT(overlap, chunks.size() / 2);

        std::vector<WrittenMessage> expected = sample.messages;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
        auto stream = MessageStream::open(sample.bytes, testing::by_log_time());
        ASSERT_TRUE(stream);
        MessageView m;
        std::size_t i = 0;
        for (auto more = stream->next(m); more && *more; more = stream->next(m), ++i) {
            ASSERT_LT(i, expected.size());
            ASSERT_TRUE(same(
                {m.header.channel_id, m.header.sequence, m.header.log_time, {m.data.begin(), m.data.end()}},
                expected[i]))
                << i;
        }
        EXPECT_EQ(i, expected.size());
        // Every chunk is decompressed exactly once, though its messages are given interleaved with
        // those of other chunks.
        EXPECT_EQ(stream->counters().chunks_read, chunks.size());
        // The reader never holds more chunks than the overlap computed above.
        EXPECT_LE(stream->counters().most_chunks_held, overlap);
    }
}

TEST(Reader, LogTimeOrderRefusesToHoldMoreThanItsLimit) {
    const SampleFile sample = write_lagging(Compression::Zstd, 100);
    ReadOptions options = testing::by_log_time();
    // Room for three 2048-byte chunks (6144 bytes). The lagging file needs more chunks held at
    // once than that, so the reader must refuse with the limit named.
    options.max_held_bytes = 3 * 2048;
    const ReadBack back = read_all(sample.bytes, options);
    ASSERT_TRUE(back.error);
    EXPECT_THAT(back.error->to_string(), HasSubstr("more than the reader holds at once (6144)"));
    // What came before the refused chunk was given, in order.
    ASSERT_FALSE(back.messages.empty());
    EXPECT_TRUE(std::is_sorted(back.messages.begin(), back.messages.end(),
                               [](const auto& a, const auto& b) { return a.log_time < b.log_time; }));
}

TEST(Reader, AFileStillBeingWrittenGivesItsCompleteChunks) {
    // A sample cut before Data End. The first check below shows that read_summary refuses it.
    const SampleFile sample = write_sample(testing::options(Compression::Zstd, 2048), 40, false);
    // No Data End, summary or footer yet; the last chunk is still in the writer's memory.
    auto summary = read_summary(sample.bytes);
    // read_summary refuses a file with no Footer, rather than giving an empty summary.
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error().to_string(), HasSubstr("still being written, or cut off"));
    const ReadBack back = read_all(sample.bytes);
    ASSERT_FALSE(back.error) << back.error->to_string();
    // More than 60 messages come back, but not all of them: the stream gives every complete chunk
    // and stops cleanly without an error.
    ASSERT_GT(back.messages.size(), 60u);
    ASSERT_LT(back.messages.size(), sample.messages.size());
    for (std::size_t i = 0; i < back.messages.size(); ++i)
        ASSERT_TRUE(same(back.messages[i], sample.messages[i]));
}

// Cut at every length: the summary is refused unless the file is whole, and the stream gives a
// prefix of the messages and then ends or reports the cut record once. (Under the sanitizers this
// also shows that nothing past the cut is read.)
TEST(Reader, EveryCutGivesAPrefixOfTheMessages) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const SampleFile sample = write_sample(testing::options(c, 1024), 12);
        // Stored files are cut at every length; compressed ones at every third length, to keep the
        // run short.
        for (std::size_t n = 0; n < sample.bytes.size(); n += (c == Compression::None ? 1 : 3)) {
            std::vector<std::uint8_t> cut(sample.bytes.begin(),
                                          sample.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            // With the capacity trimmed to the cut, a sanitizer flags any read past the last kept
            // byte.
            cut.shrink_to_fit();
            // n stays below the full size, so every cut file lacks its Footer, and read_summary
            // must refuse all of them.
            ASSERT_FALSE(read_summary(cut)) << n;
            const ReadBack back = read_all(cut);
            ASSERT_LE(back.messages.size(), sample.messages.size());
            for (std::size_t i = 0; i < back.messages.size(); ++i)
                ASSERT_TRUE(same(back.messages[i], sample.messages[i]));
            // An error is allowed only as a Protocol error whose text gives an offset.
            if (back.error) {
                EXPECT_EQ(back.error->kind, tavrolune::ErrorKind::Protocol);
                EXPECT_THAT(back.error->to_string(), HasSubstr("offset")) << n;
            }
            // In log-time order: the same messages, sorted, and the same end.
            const ReadBack by_time = read_all(cut, testing::by_log_time());
            auto sorted = back.messages;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
            ASSERT_EQ(by_time.messages.size(), sorted.size()) << n;
            for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_TRUE(same(by_time.messages[i], sorted[i]));
            // Both orders end the same way: both with an error, or both without one.
            EXPECT_EQ(static_cast<bool>(by_time.error), static_cast<bool>(back.error)) << n;
        }
    }
}

TEST(Reader, DamageIsReportedWithItsOffset) {
    const SampleFile sample = write_sample(testing::options(Compression::None, 2048));
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    // The second chunk by index, so its offset is past the Header and the first chunk.
    const ChunkIndex chunk = (*summary)->chunk_indexes.at(1);
    const std::string at = std::to_string(chunk.chunk_start_offset);
    auto flipped = [&](std::size_t i) {
        auto b = sample.bytes;
        // XOR with 0x40 flips one bit, leaving the record's length fields alone when the byte is
        // inside the records.
        b[i] ^= 0x40;
        return b;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::string expected;
    };
    // The 8 bytes after the chunk's one-byte opcode are its record length. 2^60 makes the record
    // run far past the end of the file.
    auto huge_length = sample.bytes;
    const std::uint64_t length = 1ull << 60;
    std::memcpy(huge_length.data() + chunk.chunk_start_offset + 1, &length, 8);
    const Case cases[] = {
        {"chunk record byte",
         flipped(static_cast<std::size_t>(chunk.chunk_start_offset + chunk.chunk_length - 3)),
         "Chunk record at offset " + at + ": CRC of the records"},
        {"chunk length", huge_length, "ends inside the Chunk record at offset " + at},
        {"not mcap", std::vector<std::uint8_t>(64, 'x'), "does not begin with the MCAP magic"},
        {"empty", {}, "file of 0 bytes does not begin with the MCAP magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadBack back = read_all(c.file);
        ASSERT_TRUE(back.error);
        EXPECT_EQ(back.error->kind, tavrolune::ErrorKind::Protocol);
        EXPECT_THAT(back.error->to_string(), HasSubstr(c.expected));
    }

    // 60 bytes from the end lies before the 29-byte Footer and the 8-byte closing magic, in the
    // summary, so the summary CRC fails.
    auto summary_byte = flipped(sample.bytes.size() - 60);
    auto damaged_summary = read_summary(summary_byte);
    ASSERT_FALSE(damaged_summary);
    EXPECT_THAT(damaged_summary.error().to_string(), HasSubstr("summary CRC"));
}

TEST(Reader, CompressedChunksThatLieAboutTheirSizeAreRefused) {
    for (const Compression c : {Compression::Lz4, Compression::Zstd}) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const SampleFile sample = write_sample(testing::options(c, 2048));
        auto summary = read_summary(sample.bytes);
        ASSERT_TRUE(summary && summary->has_value());
        const std::size_t at = static_cast<std::size_t>((*summary)->chunk_indexes.at(0).chunk_start_offset);
        auto smaller = sample.bytes;
        std::uint64_t size;
        std::memcpy(&size, smaller.data() + at + 9 + 16, 8);
        // One byte less than the size the data really decompresses to, so decompression and the
        // declared size disagree.
        size -= 1;
        std::memcpy(smaller.data() + at + 9 + 16, &size, 8);
        const ReadBack back = read_all(smaller);
        ASSERT_TRUE(back.error);
        EXPECT_THAT(back.error->to_string(), HasSubstr("Chunk record at offset " + std::to_string(at)));

        auto bomb = sample.bytes;
        // 2^40 bytes is beyond what the reader accepts, and it must refuse before decompressing.
        const std::uint64_t huge = 1ull << 40;
        std::memcpy(bomb.data() + at + 9 + 16, &huge, 8);
        const ReadBack refused = read_all(bomb);
        ASSERT_TRUE(refused.error);
        EXPECT_THAT(refused.error->to_string(), HasSubstr("more than the reader accepts"));
    }
}

// A chunk written by hand whose Channel record claims a topic longer than the record.
TEST(Reader, DamageInsideAChunkNamesTheRecordAndTheChunk) {
    std::vector<std::uint8_t> records;
    format::Out inner(records);
    // A Channel record with id 1 and schema 0, whose topic length field says 200 while only the 2
    // bytes "/x" follow.
    inner.begin(Opcode::Channel).u16(1).u16(0).u32(200).raw("/x", 2).finish();
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    format::Out o(file);
    o.begin(Opcode::Header).text("").text("hand").finish();
    const std::size_t chunk_at = file.size();
    // Chunk fields: start and end time 0, uncompressed size, a CRC field of 0, an empty
    // compression name, then the records' length. The Channel is its first record, hence "offset 0
    // in the chunk".
    o.begin(Opcode::Chunk).u64(0).u64(0).u64(records.size()).u32(0).text("").u64(records.size());
    o.raw(records.data(), records.size()).finish();
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        ReadOptions options;
        options.order = order;
        const ReadBack back = read_all(file, options);
        ASSERT_TRUE(back.error);
        EXPECT_THAT(
            back.error->to_string(),
            HasSubstr("Channel record at offset 0 in the chunk at offset " + std::to_string(chunk_at) +
                      ": string of 200 bytes runs past the end of the record"));
    }
}

// A file without summary, written by hand: uncompressed chunks of one message each on channel 1, at
// the given times; the first chunk also holds the Channel record (topic `topic`).
std::vector<std::uint8_t> one_message_chunks(const std::string& topic,
                                             std::initializer_list<std::uint64_t> times) {
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    format::Out o(file);
    o.begin(Opcode::Header).text("").text("hand").finish();
    bool define = true;
    for (const std::uint64_t t : times) {
        std::vector<std::uint8_t> records;
        format::Out inner(records);
        // std::exchange returns true only on the first pass, so only the first chunk defines the
        // channel.
        if (std::exchange(define, false))
            inner.begin(Opcode::Channel).u16(1).u16(0).text(topic).text("cdr").u32(0).finish();
        // Message on channel 1 with sequence 0, both times t, and a one-byte payload of t
        // truncated to a byte.
        inner.begin(Opcode::Message).u16(1).u32(0).u64(t).u64(t).u8(static_cast<std::uint8_t>(t)).finish();
        // The chunk's start and end times are both t, so chunk spans are exact for the time-window
        // tests.
        o.begin(Opcode::Chunk).u64(t).u64(t).u64(records.size()).u32(0).text("").u64(records.size());
        o.raw(records.data(), records.size()).finish();
    }
    return file;
}

// The channel is defined in the first chunk, which the second precedes in log time: log-time order
// finds the definition as file order does.
TEST(Reader, LogTimeOrderFindsADefinitionInALaterStartingChunk) {
    // The first chunk holds the definition at time 100. The second, at 50, comes first in log
    // time, and its message refers to a channel that only the later-starting chunk defines.
    const auto file = one_message_chunks("/late", {100, 50});
    const ReadBack back = read_all(file, testing::by_log_time());
    ASSERT_FALSE(back.error) << back.error->to_string();
    ASSERT_EQ(back.messages.size(), 2u);
    EXPECT_EQ(back.messages[0].log_time, 50u);
    EXPECT_EQ(back.messages[1].log_time, 100u);
    EXPECT_THAT(back.topics, ::testing::ElementsAre("/late", "/late"));
}

TEST(Reader, SummaryListsChannelsWithoutReadingMessages) {
    const SampleFile sample = write_sample(testing::options(Compression::Lz4));
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    std::vector<std::string> topics;
    for (const auto& [id, channel] : (*summary)->channels) topics.push_back(channel->topic);
    // Channels are listed in id order, the order the sample added them.
    EXPECT_THAT(topics, ::testing::ElementsAre("/camera/dma", "/camera/jpeg", "/replay/dma"));
    EXPECT_EQ((*summary)->schemas.at(2)->name, "sensor_msgs/msg/CompressedImage");
}

// ---- time windows ----

ReadOptions window(ReadOptions::Order order, std::uint64_t start, std::uint64_t end) {
    ReadOptions o;
    o.order = order;
    o.start_time = start;
    o.end_time = end;
    return o;
}

// The same file up to its Data End record: what a reader sees of a recording whose summary has not
// been written (yet), every chunk complete.
std::vector<std::uint8_t> without_summary(const std::vector<std::uint8_t>& file) {
    std::uint64_t summary_start;
    // The file ends with the 29-byte Footer record and the 8-byte magic. Skipping the Footer's
    // opcode and length (9 bytes) reaches its first field, the summary start offset.
    std::memcpy(&summary_start, file.data() + file.size() - 8 - 29 + 9, 8);
    // 13 bytes before the summary is the Data End record (opcode, 8-byte length, 4-byte CRC).
    // Cutting there keeps every chunk and drops Data End and everything after it.
    return {file.begin(), file.begin() + static_cast<std::ptrdiff_t>(summary_start - 13)};
}

TEST(ReaderTimeWindow, GivesTheMessagesInsideAndDecompressesOnlyTheChunksThatMeetIt) {
    struct File {
        std::string name;
        SampleFile sample;
    };
    const File files[] = {
        {"three channels, zstd", write_sample(testing::options(Compression::Zstd, 1024))},
        {"three channels, lz4", write_sample(testing::options(Compression::Lz4, 1024))},
        {"three channels, stored", write_sample(testing::options(Compression::None, 1024))},
        {"a channel 100 messages late: chunks overlap in time", write_lagging(Compression::Zstd, 100)},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        auto summary = read_summary(f.sample.bytes);
        ASSERT_TRUE(summary && summary->has_value());
        std::vector<ChunkIndex> chunks = (*summary)->chunk_indexes;
        // Sorted by file offset, so middle and after are neighbours in the file, whatever order
        // the summary lists them in.
        std::sort(chunks.begin(), chunks.end(),
                  [](const auto& a, const auto& b) { return a.chunk_start_offset < b.chunk_start_offset; });
        ASSERT_GT(chunks.size(), 8u);
        const ChunkIndex& middle = chunks[chunks.size() / 2];
        const ChunkIndex& after = chunks[chunks.size() / 2 + 1];
        std::uint64_t first = ~0ull, last = 0;
        for (const auto& m : f.sample.messages) {
            first = std::min(first, m.log_time);
            last = std::max(last, m.log_time);
        }
        // With first and last from the messages themselves, a window at first + 50 percent lies
        // inside the recording for every file.
        const std::uint64_t one_percent = (last - first) / 100;
        struct Window {
            std::string name;
            std::uint64_t start, end;
        };
        const Window windows[] = {
            {"the whole recording", first, last},
            {"a chunk's first instant", middle.message_start_time, middle.message_start_time},
            {"a chunk's last instant", middle.message_end_time, middle.message_end_time},
            {"from a chunk's last instant to the next one's first", middle.message_end_time,
             after.message_start_time},
            {"the nanoseconds between two messages", middle.message_end_time + 1,
             middle.message_end_time + 1'000},
            {"one percent in the middle", first + 50 * one_percent, first + 51 * one_percent},
            {"before the first message", 0, first - 1},
            {"after the last message", last + 1, ~0ull},
            {"a start after the end", middle.message_end_time, middle.message_start_time - 1},
        };
        for (const bool summarised : {true, false}) {
            SCOPED_TRACE(summarised ? "with its summary" : "without a summary");
            const std::vector<std::uint8_t> bytes =
                summarised ? f.sample.bytes : without_summary(f.sample.bytes);
            for (const Window& w : windows) {
                SCOPED_TRACE(w.name);
                std::vector<WrittenMessage> expected;
                for (const auto& m : f.sample.messages)
                    if (w.start <= m.log_time && m.log_time <= w.end) expected.push_back(m);
                // The chunks whose declared spans meet the window: no other is read.
                const auto meeting = static_cast<std::uint64_t>(
                    w.start > w.end ? 0
                                    : std::count_if(chunks.begin(), chunks.end(), [&](const ChunkIndex& c) {
                                          return c.message_start_time <= w.end &&
                                                 c.message_end_time >= w.start;
                                      }));
                for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
                    SCOPED_TRACE(order == ReadOptions::Order::File ? "file order" : "log-time order");
                    // expected is sorted in place, and file order runs first, so file order is
                    // compared with write order and log-time order with the sorted list.
                    if (order == ReadOptions::Order::LogTime)
                        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
                            return a.log_time < b.log_time;
                        });
                    const ReadBack back = read_all(bytes, window(order, w.start, w.end));
                    ASSERT_FALSE(back.error) << back.error->to_string();
                    ASSERT_EQ(back.messages.size(), expected.size());
                    for (std::size_t i = 0; i < expected.size(); ++i)
                        ASSERT_TRUE(same(back.messages[i], expected[i])) << i;
                    // Exactly the meeting chunks are decompressed, with or without the summary's
                    // chunk indexes.
                    EXPECT_EQ(back.counters.chunks_read, meeting);
                    // Chunk indexes are used only when the summary exists and the window is not
                    // empty.
                    EXPECT_EQ(back.counters.used_chunk_indexes, summarised && w.start <= w.end);
                }
            }
        }
    }
}

TEST(ReaderTimeWindow, AChunkTheWindowEndsInsideIsDecompressedUpToItsLastMessageInside) {
    for (const Compression c : {Compression::Lz4, Compression::Zstd}) {
        SCOPED_TRACE(std::string(compression_name(c)));
        // One channel, so each chunk's span follows the last and only the middle chunk meets the
        // window.
        const SampleFile sample = write_lagging(c, 0);  // one channel: chunks one after another in time
        auto summary = read_summary(sample.bytes);
        ASSERT_TRUE(summary && summary->has_value());
        std::vector<ChunkIndex> chunks = (*summary)->chunk_indexes;
        std::sort(chunks.begin(), chunks.end(),
                  [](const auto& a, const auto& b) { return a.chunk_start_offset < b.chunk_start_offset; });
        const ChunkIndex& middle = chunks[chunks.size() / 2];
        // The first half of one chunk's span.
        const std::uint64_t end =
            middle.message_start_time + (middle.message_end_time - middle.message_start_time) / 2;
        std::size_t inside = 0;
        for (const auto& m : sample.messages)
            inside += middle.message_start_time <= m.log_time && m.log_time <= end;
        // At least two messages fall inside, so stopping early still gives more than one message.
        ASSERT_GT(inside, 1u);
        for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
            const ReadBack back = read_all(sample.bytes, window(order, middle.message_start_time, end));
            ASSERT_FALSE(back.error) << back.error->to_string();
            EXPECT_EQ(back.messages.size(), inside);
            EXPECT_EQ(back.counters.chunks_read, 1u);
            EXPECT_GT(back.counters.bytes_decompressed, 0u);
            // Less than three quarters of the chunk is decompressed: the reader stops once it has
            // the window's last message.
            EXPECT_LT(back.counters.bytes_decompressed, middle.uncompressed_size * 3 / 4);
            // Without the summary's index the whole chunk is decompressed, as it must be to know.
            const ReadBack scanned =
                read_all(without_summary(sample.bytes), window(order, middle.message_start_time, end));
            ASSERT_FALSE(scanned.error) << scanned.error->to_string();
            EXPECT_EQ(scanned.messages.size(), inside);
            // Without the summary, the whole chunk is decompressed to know where the window's
            // messages end.
            EXPECT_EQ(scanned.counters.bytes_decompressed, middle.uncompressed_size);
        }
    }
}

TEST(ReaderTimeWindow, DefinitionsAreFoundOutsideTheChunksItReads) {
    // A summary with chunk indexes but without the definitions: the Schema and Channel records
    // between the chunks are still walked.
    WriterOptions bare = testing::options(Compression::Zstd, 2048);
    bare.repeat_schemas = false;
    bare.repeat_channels = false;
    const SampleFile sample = write_sample(bare);
    // A time three quarters of the way through the messages, so the window skips the early chunks
    // where the definitions appeared.
    const std::uint64_t late = sample.messages[sample.messages.size() * 3 / 4].log_time;
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        const ReadBack back = read_all(sample.bytes, window(order, late, late + 10'000'000));
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_FALSE(back.messages.empty());
        // The summary's chunk indexes pick the chunks, yet the topic is still found from the
        // Schema and Channel records between chunks.
        EXPECT_TRUE(back.counters.used_chunk_indexes);
        EXPECT_THAT(back.topics, ::testing::Contains("/camera/jpeg"));
    }

    // Without a summary, with the only Channel record inside a chunk the window leaves out: that
    // chunk is read for it, in both orders.
    const auto file = one_message_chunks("/defined", {10, 50});
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        const ReadBack back = read_all(file, window(order, 40, 60));
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_EQ(back.messages.size(), 1u);
        EXPECT_EQ(back.messages[0].log_time, 50u);
        EXPECT_THAT(back.topics, ::testing::ElementsAre("/defined"));
    }
}

TEST(ReaderTimeWindow, AChunkIndexThatMissesItsChunkIsDamage) {
    WriterOptions unchecked = testing::options(Compression::Zstd, 2048);
    unchecked.calculate_summary_crc = false;  // so that the index can be changed below
    const SampleFile sample = write_sample(unchecked);
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    // The last chunk, whose index is moved one byte into it.
    const ChunkIndex last = *std::max_element(
        (*summary)->chunk_indexes.begin(), (*summary)->chunk_indexes.end(),
        [](const auto& a, const auto& b) { return a.chunk_start_offset < b.chunk_start_offset; });
    auto moved = sample.bytes;
    std::uint64_t summary_start;
    // The summary start offset is read from the Footer, as in without_summary.
    std::memcpy(&summary_start, moved.data() + moved.size() - 8 - 29 + 9, 8);
    std::size_t patched = 0;
    // Every 8-byte position from the summary start is tried as the offset field.
    for (std::size_t at = static_cast<std::size_t>(summary_start); at + 8 <= moved.size(); ++at) {
        std::uint64_t v;
        std::memcpy(&v, moved.data() + at, 8);
        // A Chunk Index record begins with its opcode and length (9 bytes) and two times (16
        // bytes), so the chunk start offset lies 25 bytes after the opcode. A position matches
        // only when that opcode is ChunkIndex and the value is the last chunk's offset.
        if (moved[at - 16 - 9] != static_cast<std::uint8_t>(Opcode::ChunkIndex) ||
            v != last.chunk_start_offset)
            continue;
        ++v;
        std::memcpy(moved.data() + at, &v, 8);
        ++patched;
    }
    // Exactly one field matched, so only the last chunk's index was moved.
    ASSERT_EQ(patched, 1u);
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        // The window is the last chunk's span, so that chunk's moved index is the one followed.
        const ReadBack back = read_all(moved, window(order, last.message_start_time, last.message_end_time));
        ASSERT_TRUE(back.error);
        EXPECT_THAT(back.error->to_string(),
                    HasSubstr("Chunk Index points at offset " + std::to_string(last.chunk_start_offset + 1)));
    }
}

TEST(Reader, AChunkDeclaringFarMoreThanItsFileIsRefusedBeforeItIsRead) {
    // An 8 MiB chunk of zeros is a few hundred bytes of zstd: below the floor of what any file may
    // declare, it is read. The same file's chunk declaring 1 GiB is refused, naming the bound.
    WriterOptions big = testing::options(Compression::Zstd, 16u << 20);
    auto writer = Writer::open(std::make_unique<BufferSink>(), big);
    ASSERT_TRUE(writer);
    // Schema id 0: a channel without a schema.
    auto channel = writer->add_channel(0, "/zeros", "cdr");
    const std::vector<std::uint8_t> zeros(8u << 20, 0);
    ASSERT_TRUE(writer->write({*channel, 0, 1, 1}, zeros));
    ASSERT_TRUE(writer->finish());
    const auto& bytes = static_cast<const BufferSink&>(writer->sink()).bytes();
    // The zstd chunk of zeros keeps the whole file below 4096 bytes, small enough that the
    // reader's bound for declared sizes is what it tests.
    ASSERT_LT(bytes.size(), 4096u);
    const ReadBack read = read_all(bytes);
    ASSERT_FALSE(read.error) << read.error->to_string();
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].data, zeros);

    auto summary = read_summary(bytes);
    ASSERT_TRUE(summary && summary->has_value());
    const std::size_t at = static_cast<std::size_t>((*summary)->chunk_indexes.at(0).chunk_start_offset);
    auto bomb = bytes;
    const std::uint64_t gib = 1ull << 30;
    // The same chunk's uncompressed size field (at + 25, as above) now declares 1 GiB.
    std::memcpy(bomb.data() + at + 9 + 16, &gib, 8);
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        ReadOptions options;
        options.order = order;
        const ReadBack refused = read_all(bomb, options);
        ASSERT_TRUE(refused.error);
        const std::string text = refused.error->to_string();
        // File order refuses the declared size, naming its bound of 33,554,432 bytes (32 MiB) for
        // a file this small. Log-time order refuses it against its held-bytes limit, which is the
        // same number.
        EXPECT_THAT(text,
                    HasSubstr(order == ReadOptions::Order::File
                                  ? "declares 1073741824 uncompressed bytes, more than the reader accepts "
                                    "(33554432 for a file of " +
                                        std::to_string(bomb.size()) + " bytes)"
                                  : "more than the reader holds at once (33554432)"));
    }
}

}  // namespace
}  // namespace tavrolune_mcap
