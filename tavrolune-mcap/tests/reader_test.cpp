// Reading back: both orders, files still being written or cut off, and damage that must be
// reported with where it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tavrolune-mcap/src/format.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/tests/sample_file.hpp"

namespace tavrolune_mcap {
namespace {

using ::testing::HasSubstr;
using testing::SampleFile;
using testing::write_sample;
using testing::WrittenMessage;

struct ReadBack {
    std::vector<WrittenMessage> messages;
    std::vector<std::string> topics;
    std::optional<tavrolune::Error> error;
};

ReadBack read_all(std::span<const std::uint8_t> file, ReadOptions options = {}) {
    ReadBack out;
    auto stream = MessageStream::open(file, options);
    if (!stream) {
        out.error = stream.error();
        return out;
    }
    MessageView m;
    for (int guard = 0; guard < 100'000; ++guard) {
        auto more = stream->next(m);
        if (!more) {
            out.error = more.error();
            EXPECT_FALSE(*stream->next(m)) << "the stream goes on after an error";
            break;
        }
        if (!*more) break;
        out.messages.push_back(
            {m.header.channel_id, m.header.sequence, m.header.log_time, {m.data.begin(), m.data.end()}});
        out.topics.push_back(m.channel->topic);
    }
    return out;
}

bool same(const WrittenMessage& a, const WrittenMessage& b) {
    return a.channel_id == b.channel_id && a.sequence == b.sequence && a.log_time == b.log_time &&
           a.data == b.data;
}

const Compression kCompressions[] = {Compression::None, Compression::Lz4, Compression::Zstd};

TEST(Reader, GivesEveryMessageInFileOrder) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const SampleFile sample = write_sample(testing::options(c, 2048));
        const ReadBack back = read_all(sample.bytes);
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_EQ(back.messages.size(), sample.messages.size());
        for (std::size_t i = 0; i < back.messages.size(); ++i)
            ASSERT_TRUE(same(back.messages[i], sample.messages[i])) << i;
        EXPECT_EQ(back.topics[1], "/camera/jpeg");
    }
}

TEST(Reader, GivesEveryMessageInLogTimeOrder) {
    for (const Compression c : kCompressions) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const SampleFile sample = write_sample(testing::options(c, 2048));
        std::vector<WrittenMessage> expected = sample.messages;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
        ASSERT_NE(expected[0].channel_id, sample.messages[0].channel_id);  // the orders do differ
        const ReadBack back = read_all(sample.bytes, testing::by_log_time());
        ASSERT_FALSE(back.error) << back.error->to_string();
        ASSERT_EQ(back.messages.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(same(back.messages[i], expected[i])) << i;
    }
}

TEST(Reader, AFileStillBeingWrittenGivesItsCompleteChunks) {
    const SampleFile sample = write_sample(testing::options(Compression::Zstd, 2048), 40, false);
    // No Data End, summary or footer yet; the last chunk is still in the writer's memory.
    auto summary = read_summary(sample.bytes);
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error().to_string(), HasSubstr("still being written, or cut off"));
    const ReadBack back = read_all(sample.bytes);
    ASSERT_FALSE(back.error) << back.error->to_string();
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
        for (std::size_t n = 0; n < sample.bytes.size(); n += (c == Compression::None ? 1 : 3)) {
            std::vector<std::uint8_t> cut(sample.bytes.begin(),
                                          sample.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            cut.shrink_to_fit();
            ASSERT_FALSE(read_summary(cut)) << n;
            const ReadBack back = read_all(cut);
            ASSERT_LE(back.messages.size(), sample.messages.size());
            for (std::size_t i = 0; i < back.messages.size(); ++i)
                ASSERT_TRUE(same(back.messages[i], sample.messages[i]));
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
            EXPECT_EQ(static_cast<bool>(by_time.error), static_cast<bool>(back.error)) << n;
        }
    }
}

TEST(Reader, DamageIsReportedWithItsOffset) {
    const SampleFile sample = write_sample(testing::options(Compression::None, 2048));
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    const ChunkIndex chunk = (*summary)->chunk_indexes.at(1);
    const std::string at = std::to_string(chunk.chunk_start_offset);
    auto flipped = [&](std::size_t i) {
        auto b = sample.bytes;
        b[i] ^= 0x40;
        return b;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::string expected;
    };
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
        size -= 1;
        std::memcpy(smaller.data() + at + 9 + 16, &size, 8);
        const ReadBack back = read_all(smaller);
        ASSERT_TRUE(back.error);
        EXPECT_THAT(back.error->to_string(), HasSubstr("Chunk record at offset " + std::to_string(at)));

        auto bomb = sample.bytes;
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
    inner.begin(Opcode::Channel).u16(1).u16(0).u32(200).raw("/x", 2).finish();
    std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
    format::Out o(file);
    o.begin(Opcode::Header).text("").text("hand").finish();
    const std::size_t chunk_at = file.size();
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

TEST(Reader, SummaryListsChannelsWithoutReadingMessages) {
    const SampleFile sample = write_sample(testing::options(Compression::Lz4));
    auto summary = read_summary(sample.bytes);
    ASSERT_TRUE(summary && summary->has_value());
    std::vector<std::string> topics;
    for (const auto& [id, channel] : (*summary)->channels) topics.push_back(channel->topic);
    EXPECT_THAT(topics, ::testing::ElementsAre("/camera/dma", "/camera/jpeg", "/replay/dma"));
    EXPECT_EQ((*summary)->schemas.at(2)->name, "sensor_msgs/msg/CompressedImage");
}

}  // namespace
}  // namespace tavrolune_mcap
