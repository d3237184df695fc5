// The writer loop over a real file: every message in order on a normal end, the file finished
// before the stop notice on low storage, a write error ending the loop.

#include "tavrolune-recorder/src/recorder.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-recorder/tests/recording.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

using namespace std::chrono_literals;
using tavrolune_mcap::Compression;
using ::testing::HasSubstr;

std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        b = static_cast<std::uint8_t>(seed);
    }
    return out;
}

RecordedMessage message(std::uint16_t channel, std::uint32_t sequence, std::vector<std::uint8_t> data) {
    const std::uint64_t t = 1'700'000'000'000'000'000ull + sequence * 1'000'000ull + channel;
    return {t, t, sequence, channel, std::move(data)};
}

// A recording file with the writer of a run over it: one schema, two channels.
struct File {
    explicit File(Compression compression) {
        auto created = create_recording((dir / "r.mcap").string(), [](const std::string&) {});
        EXPECT_TRUE(created);
        path = created->path;
        auto opened = tavrolune_mcap::Writer::open(
            std::make_unique<tavrolune_mcap::FileSink>(std::move(created->fd), path),
            writer_options(compression));
        EXPECT_TRUE(opened);
        writer.emplace(std::move(*opened));
        const std::string_view definition = "uint8[] data\n";
        auto schema =
            writer->add_schema("test_msgs/msg/Blob", "ros2msg",
                               {reinterpret_cast<const std::uint8_t*>(definition.data()), definition.size()});
        EXPECT_TRUE(schema);
        for (const char* topic : {"/a", "/b"}) {
            auto channel = writer->add_channel(*schema, topic, "cdr");
            EXPECT_TRUE(channel);
            channels.push_back(*channel);
        }
    }
    tavrolune_testing::TempDir dir;
    std::string path;
    std::optional<tavrolune_mcap::Writer> writer;
    std::vector<std::uint16_t> channels;
};

// CDR of test_msgs/msg/Blob: the header, the byte count, the bytes.
std::vector<std::uint8_t> blob(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out{0, 1, 0, 0};
    const auto n = static_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    const auto bytes = noise(size, seed);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

TEST(WriteLoop, WritesEverythingSentUntilTheLastSenderGoes) {
    for (const Compression compression : {Compression::None, Compression::Lz4, Compression::Zstd}) {
        SCOPED_TRACE(static_cast<int>(compression));
        File file(compression);
        auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
        StopBus stop_bus;
        StorageGuard guard(file.path);
        std::vector<std::thread> topics;
        for (const std::uint16_t channel : file.channels) {
            topics.emplace_back([sender = sender, channel]() mutable {
                for (std::uint32_t i = 0; i < 300; ++i)
                    ASSERT_TRUE(sender.send(message(channel, i, blob(5000, i + channel))));
            });
        }
        sender.reset();
        auto ended = write_loop(std::move(receiver), *file.writer, stop_bus, guard);
        for (auto& t : topics) t.join();
        ASSERT_TRUE(ended) << ended.error().to_string();
        file.writer.reset();

        const auto recording = testing::read_recording(file.path);
        ASSERT_TRUE(recording.summary);
        EXPECT_EQ(recording.error, "");
        ASSERT_TRUE(recording.summary->statistics);
        EXPECT_EQ(recording.summary->statistics->message_count, 600u);
        for (const char* topic : {"/a", "/b"}) {
            const auto& t = recording.topics.at(topic);
            ASSERT_EQ(t.sequences.size(), 300u);
            for (std::uint32_t i = 0; i < 300; ++i) ASSERT_EQ(t.sequences[i], i);
        }
        if (testing::public_reader_runs()) {
            const auto counts = testing::check_with_public_reader({file.path});
            ASSERT_TRUE(counts);
            EXPECT_EQ(counts->at(file.path).at("/a"), 300u);
        }
    }
}

TEST(WriteLoop, LowStorageFinishesTheFileBeforeTheStopAndDropsWhatIsQueued) {
    File file(Compression::None);
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    // Messages larger than a chunk: each one reaches the file as it is written.
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(sender.send(message(file.channels[0], i, blob(1 << 20, i))));
    sender.reset();
    // Every clock reading is an hour on, so every check looks at the disk; one byte is free, so
    // the first measured growth is too much.
    auto hours = std::chrono::steady_clock::now();
    StorageGuard guard(
        file.path, [&] { return hours += std::chrono::hours(1); },
        [](const std::string&) -> tavrolune::Result<std::uint64_t> { return 1; });
    // The bus already holds a notice its reader has not taken: the loop's own notice has to wait
    // for it, which shows whether the file was finished before the notice went out.
    StopBus stop_bus;
    StopReader topic = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    tavrolune::log::Capture capture;
    auto loop = std::async(std::launch::async,
                           [&] { return write_loop(std::move(receiver), *file.writer, stop_bus, guard); });
    const bool finished = tavrolune_testing::wait_until(
        [&] { return testing::read_recording(file.path).summary.has_value(); }, 5000ms);
    ASSERT_TRUE(topic.try_recv());  // lets the loop's notice through in any case
    EXPECT_TRUE(finished) << "the file was not finished while the stop notice waited";
    auto ended = loop.get();
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_TRUE(topic.try_recv());  // the loop's notice
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Info, "Low storage space detected. Growth rate: "));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Info, "Available: 0.00 MB, Needed: "));

    const auto recording = testing::read_recording(file.path);
    ASSERT_TRUE(recording.summary && recording.summary->statistics);
    EXPECT_EQ(recording.summary->statistics->message_count, 2u);  // the second check stopped it
    if (testing::public_reader_runs()) {
        EXPECT_TRUE(testing::check_with_public_reader({file.path}));
    }
}

TEST(WriteLoop, AFailedWriteEndsTheLoopWithItsError) {
    tavrolune::UniqueFd full{::open("/dev/full", O_WRONLY | O_CLOEXEC)};
    ASSERT_TRUE(full);
    auto writer =
        tavrolune_mcap::Writer::open(std::make_unique<tavrolune_mcap::FileSink>(std::move(full), "/dev/full"),
                                     writer_options(Compression::None));
    ASSERT_TRUE(writer);
    auto schema = writer->add_schema("test_msgs/msg/Blob", "ros2msg", {});
    ASSERT_TRUE(schema);
    auto channel = writer->add_channel(*schema, "/a", "cdr");
    ASSERT_TRUE(channel);
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    ASSERT_TRUE(sender.send(message(*channel, 0, blob(1 << 20, 1))));
    StopBus stop_bus;
    StorageGuard guard("/dev/full");
    auto ended = write_loop(std::move(receiver), *writer, stop_bus, guard);
    ASSERT_FALSE(ended);
    EXPECT_THAT(ended.error().to_string(), HasSubstr("No space left on device"));
}

}  // namespace
}  // namespace tavrolune_recorder
