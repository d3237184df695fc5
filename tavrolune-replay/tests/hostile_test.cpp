// Recordings made to hurt the replay, as a downloaded or uploaded file may be: pictures that would
// take gigabytes once decoded, a small chunk that declares a gigabyte, a topic whose name makes no
// bus key or is a wildcard, topics whose pictures do not decode. Each is refused with a clear message before
// anything large is allocated (the replay's peak memory says so), and the recording's other topics
// still play.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tavrolune-mcap/src/format.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace tavrolune_replay {
namespace {

using namespace tavrolune_replay::testing;

// What a replay of a small recording holds at its peak on this machine is some tens of MiB (the
// decoder and G2D libraries, a few chunks, the bus); each picture or chunk above would take 1 GiB.
constexpr std::uint64_t kPeakBound = 64u << 20;

// The process's peak resident memory so far, in bytes (0 when it cannot be read).
std::uint64_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

constexpr std::size_t kGood = 3;
constexpr std::uint64_t kGap = 20'000'000;

// The good topic of every recording: kGood camera informations.
void write_good(Recording& r, std::uint16_t info, std::size_t i) {
    r.write(info, kStart + i * kGap, payload(static_cast<std::uint32_t>(i)));
}

// A recording without summary, written record by record: a chunk stored as it is with the good
// topic's messages, then a zstd chunk of 33 KB that declares (and would really give) 1 GiB.
void write_chunk_bomb(const std::filesystem::path& path) {
    using tavrolune_mcap::Opcode;
    std::vector<std::uint8_t> file(tavrolune_mcap::kMagic.begin(), tavrolune_mcap::kMagic.end());
    tavrolune_mcap::format::Out o(file);
    o.begin(Opcode::Header).text("").text("hand").finish();
    o.begin(Opcode::Channel).u16(1).u16(0).text("/camera/info").text("cdr").u32(0).finish();
    std::vector<std::uint8_t> records;
    tavrolune_mcap::format::Out inner(records);
    for (std::size_t i = 0; i < kGood; ++i) {
        const auto data = payload(static_cast<std::uint32_t>(i));
        const std::uint64_t t = kStart + i * kGap;
        inner.begin(Opcode::Message).u16(1).u32(0).u64(t).u64(t).raw(data.data(), data.size()).finish();
    }
    const std::uint64_t end = kStart + (kGood - 1) * kGap;
    o.begin(Opcode::Chunk).u64(kStart).u64(end).u64(records.size()).u32(0).text("").u64(records.size());
    o.raw(records.data(), records.size()).finish();
    const auto bomb = zstd_zeros(std::uint64_t{1} << 30);
    o.begin(Opcode::Chunk).u64(end + kGap).u64(end + kGap).u64(std::uint64_t{1} << 30).u32(0).text("zstd");
    o.u64(bomb.size()).raw(bomb.data(), bomb.size()).finish();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

TEST(HostileRecordings, AreRefusedClearlyWithinTheirMemoryWhileTheOtherTopicsPlay) {
    // Beside the good topic, one hostile thing each (written between its messages).
    const auto picture_topic = [](std::string topic, std::string schema, std::vector<std::uint8_t> message,
                                  std::size_t count = kGood) {
        return [=](const std::filesystem::path& path) {
            Recording r(path);
            const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
            const auto hostile = r.channel(topic, schema);
            for (std::size_t i = 0; i < std::max(kGood, count); ++i) {
                if (i < kGood) write_good(r, info, i);
                if (i < count) r.write(hostile, kStart + i * kGap + 1, message);
            }
            r.finish();
        };
    };
    tavrolune_msgs::CompressedImage jpeg;
    jpeg.header = {{1, 2}, "camera_optical"};
    jpeg.format = "jpeg";
    jpeg.data = jpeg_claiming(16384, 16384);
    const auto jpeg_message = tavrolune_msgs::encode(jpeg).value();
    tavrolune_msgs::CompressedImage header_only = jpeg;
    header_only.data = jpeg_claiming(8192, 8192);
    const auto header_message = tavrolune_msgs::encode(header_only).value();
    const auto video_message =
        tavrolune_msgs::encode(tavrolune_msgs::CompressedVideo{
                                   {1, 2}, "camera_optical", h264_stream_start(16384, 16384), "h264"})
            .value();
    const std::vector<std::uint8_t> noise = [] {
        std::vector<std::uint8_t> bytes(4096);
        std::uint32_t x = 12345;
        for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
        return bytes;
    }();
    const auto garbage_video =
        tavrolune_msgs::encode(tavrolune_msgs::CompressedVideo{{1, 2}, "camera_optical", noise, "h264"})
            .value();
    tavrolune_msgs::CompressedImage not_jpeg = jpeg;
    not_jpeg.data = noise;
    const auto garbage_jpeg = tavrolune_msgs::encode(not_jpeg).value();
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> write;
        std::string refusal;
    };
    const Case cases[] = {
        {"a 16384 x 16384 JPEG in a small file",
         picture_topic("/camera/jpeg", "sensor_msgs/msg/CompressedImage", jpeg_message),
         "Could not decode frame: JPEG of 16384x16384 is larger than 8192 on a side"},
        {"a 16384 x 16384 H.264 stream",
         picture_topic("/camera/h264", "foxglove_msgs/msg/CompressedVideo", video_message),
         "Could not decode frame: H.264 pictures of 16384x16384 are larger than 8192 on a side"},
        {"a 33 KB zstd chunk that gives 1 GiB", write_chunk_bomb,
         "declares 1073741824 uncompressed bytes, more than the reader accepts (33554432 for a file of "},
        {"a topic whose name makes no bus key",
         picture_topic("/camera/", "sensor_msgs/msg/CameraInfo", payload(9)),
         "mcap topic /camera/ cannot be converted to valid zenoh topic; it is skipped"},
        // Its messages would reach every subscriber of a key under rt/bad/.
        {"a topic whose name is a wildcard",
         picture_topic("/bad/**", "sensor_msgs/msg/CameraInfo", payload(9)),
         "mcap topic /bad/** holds a wildcard and names no single key; it is skipped"},
        // Each would be decoded into 256 MiB from the little data after its header; after four of
        // them the topic is given up, for every pass.
        {"30 JPEG headers of 8192 x 8192 in a 9 KB file",
         picture_topic("/camera/jpeg", "sensor_msgs/msg/CompressedImage", header_message, 30),
         "The pictures of /camera/jpeg are no longer decoded: 4 in a row failed"},
        // Topics whose pictures cannot be decoded: each message is passed over with its reason.
        {"a video topic whose messages are no CompressedVideo",
         picture_topic("/camera/h264", "foxglove_msgs/msg/CompressedVideo", {0x00, 0x01, 0x00, 0x00, 0xff}),
         "Could not deserialize CompressedVideo message: "},
        {"a video topic whose pictures are no H.264",
         picture_topic("/camera/h264", "foxglove_msgs/msg/CompressedVideo", garbage_video),
         "Could not decode video message: "},
        {"an image topic whose pictures are no JPEG",
         picture_topic("/camera/jpeg", "sensor_msgs/msg/CompressedImage", garbage_jpeg),
         "Could not decode frame: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        c.write(dir / "hostile.mcap");
        BusPeer peer;
        auto info = peer.session().declare_subscriber("rt/camera/info");
        auto bad = peer.session().declare_subscriber("rt/bad/**");
        ASSERT_TRUE(info && bad);
        // Passes go on until the interrupt: the peak is read while the replay still runs.
        std::vector<std::string> arguments = {(dir / "hostile.mcap").string()};
        for (const auto& o : peer.replay_options()) arguments.push_back(o);
        auto replay = start_replay(arguments);
        for (std::size_t i = 0; i < kGood; ++i) {
            auto sample = info->recv_for(10s);
            ASSERT_TRUE(sample) << replay->out() << replay->err();
            EXPECT_EQ(payload_number(sample->payload), i);
        }
        // What was put before the good topic's last message has come.
        EXPECT_FALSE(bad->recv_for(0s));
        EXPECT_TRUE(replay->wait_for_output(c.refusal)) << replay->out();
        const std::uint64_t peak = peak_memory(replay->pid());
        EXPECT_GT(peak, 0u);
        if (!tavrolune_testing::kAddressSanitizer) {
            EXPECT_LT(peak, kPeakBound) << "peak resident memory " << (peak >> 20) << " MiB";
        }
        replay->signal(SIGINT);
        EXPECT_EQ(replay->wait_exit(10s), 0) << replay->err();
    }
    if (tavrolune_testing::kAddressSanitizer) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
}

}  // namespace
}  // namespace tavrolune_replay
