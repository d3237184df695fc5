// Recorded camera video and pictures become DMA buffers of the replay: this process takes each
// announced buffer from the replay's process by pid and descriptor, as a consumer of camera frames
// does, checks it as the frame intake does, maps it and compares it with the source picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tavrolune-bus/src/send_time.hpp"
#include "tavrolune-core/src/announcements.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace tavrolune_replay {
namespace {

using namespace tavrolune_replay::testing;
using ::testing::HasSubstr;
namespace platform = tavrolune::platform;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
// Time enough for a busy machine to copy a frame before its slot is filled again, three
// announcements on; whether the copy saw its frame is told by the announcements after it.
constexpr std::uint64_t kFrameGap = 150'000'000;

struct Source {
    enum Kind { H264, Jpeg } kind;
    std::uint64_t scene_frame;
};

// Writes the pictures of the scene frames named in `sources`, in that order, on the camera's
// H.264 and JPEG topics, one frame gap apart; the stamps are the log times. Three more pictures
// of the last one's kind follow them: their announcements tell whether the copy of the last frame
// saw it, with as much time for that copy as any other copy has (a buffer is filled again three
// announcements after its own).
void record(const std::filesystem::path& path, std::vector<Source> sources) {
    for (std::uint64_t n = 1; n <= 3; ++n)
        sources.push_back({sources.back().kind, sources.back().scene_frame + 1});
    std::vector<std::vector<std::uint8_t>> h264_pictures;
    for (const Source& s : sources)
        if (s.kind == Source::H264) h264_pictures.push_back(scene_rgba(s.scene_frame, kWidth, kHeight));
    const auto units = encode_h264(h264_pictures, kWidth, kHeight);
    Recording r(path);
    const auto video = r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
    const auto jpeg = r.channel("/camera/jpeg", "sensor_msgs/msg/CompressedImage");
    std::size_t next_unit = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::uint64_t t = kStart + i * kFrameGap;
        const auto stamp = tavrolune_msgs::Time::from_nanoseconds(t);
        if (sources[i].kind == Source::H264) {
            tavrolune_msgs::CompressedVideo m{stamp, "camera_optical", units[next_unit++], "h264"};
            r.write(video, t, tavrolune_msgs::encode(m).value());
        } else {
            tavrolune_msgs::CompressedImage m{
                {stamp, "camera_optical"},
                "jpeg",
                encode_jpeg(scene_rgba(sources[i].scene_frame, kWidth, kHeight), kWidth, kHeight)};
            r.write(jpeg, t, tavrolune_msgs::encode(m).value());
        }
    }
    // The replay frees its ring when the pass ends: a last message, long after, keeps it running
    // while the last frame is taken.
    r.write(r.channel("/end", "std_msgs/msg/Empty"), kStart + sources.size() * kFrameGap + 30 * kSecond,
            payload(0));
    r.finish();
}

std::vector<std::string> with_options(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Announced {
    tavrolune_msgs::DmaBuffer message;
    double psnr = 0;
    tavrolune::AnnouncementLog::Clock::time_point copied;         // when the copy of the buffer ended
    tavrolune::FrameRead read = tavrolune::FrameRead::Undecided;  // whether the copy saw the frame
};

tavrolune::FrameAnnouncement announcement_of(const tavrolune_msgs::DmaBuffer& m) {
    return {m.pid, m.fd, std::int64_t{m.header.stamp.sec} * 1'000'000'000 + m.header.stamp.nanosec};
}

// Runs the replay once over the recording and copies every announced frame at once, as many as
// `expected`; then, as a consumer of camera frames does, takes the announcements after them until
// it is told whether each copy saw its frame, which it must have.
std::vector<Announced> replay_and_take(const std::filesystem::path& path, const std::vector<Source>& sources,
                                       std::size_t expected, pid_t& replay_pid, std::size_t& raw_video) {
    BusPeer peer;
    auto dma = peer.session().declare_subscriber("rt/camera/dma");
    auto video = peer.session().declare_subscriber("rt/camera/h264");
    EXPECT_TRUE(dma && video);
    const auto started = tavrolune::AnnouncementLog::Clock::now();
    auto replay = start_replay(with_options({"-o", path.string()}, peer.replay_options()));
    replay_pid = replay->pid();
    std::vector<Announced> taken;
    tavrolune::AnnouncementLog announcements;
    // Each copy is settled as soon as it can be, before later announcements of its buffer come.
    const auto settle = [&] {
        for (Announced& a : taken)
            if (a.read == tavrolune::FrameRead::Undecided)
                a.read = announcements.read_of(announcement_of(a.message), a.copied);
    };
    const auto undecided = [&] {
        return std::any_of(taken.begin(), taken.end(),
                           [](const Announced& a) { return a.read == tavrolune::FrameRead::Undecided; });
    };
    while (taken.size() < expected || undecided()) {
        auto sample = dma->recv_for(5s);
        if (!sample) break;
        EXPECT_EQ(sample->encoding, tavrolune_bus::Encoding::cdr("tavrolune_msgs/msg/DmaBuffer"));
        auto message = tavrolune_msgs::decode<tavrolune_msgs::DmaBuffer>(sample->payload.span());
        if (!message) {
            ADD_FAILURE() << message.error().to_string();
            break;
        }
        // Put by the replay after it started: each announcement tells when.
        const auto sent = tavrolune_bus::sent_time(*sample);
        EXPECT_TRUE(sent && *sent >= started);
        announcements.note(announcement_of(*message), sample->received, sent);
        settle();
        if (taken.size() == expected) continue;
        Announced a{*message, 0, {}, tavrolune::FrameRead::Undecided};
        auto fd = platform::duplicate_fd_from(static_cast<pid_t>(message->pid), message->fd);
        if (!fd) {
            ADD_FAILURE() << fd.error().to_string();
            break;
        }
        auto checked =
            platform::check_frame_buffer(fd->get(), {message->width, message->height, message->fourcc});
        EXPECT_TRUE(checked) << checked.error().to_string();
        auto map = tavrolune::Mapping::map(fd->get(), message->length, tavrolune::Mapping::Access::ReadOnly);
        if (!map) {
            ADD_FAILURE() << map.error().to_string();
            break;
        }
        // Copied at once: the replay fills the buffer again when the ring comes back to it.
        const std::vector<std::uint8_t> frame(map->data(), map->data() + map->size());
        a.copied = tavrolune::AnnouncementLog::Clock::now();
        // Which scene frame this is: the one recorded at the announced stamp.
        const std::uint64_t t =
            std::uint64_t{static_cast<std::uint32_t>(message->header.stamp.sec)} * kSecond +
            message->header.stamp.nanosec;
        const std::size_t index = (t - kStart) / kFrameGap;
        EXPECT_LT(index, sources.size());
        if (index < sources.size()) {
            const auto source = scene_rgba(sources[index].scene_frame, kWidth, kHeight);
            a.psnr = psnr_rgb(frame.data(), source.data(), std::size_t{kWidth} * kHeight);
        }
        taken.push_back(a);
    }
    if (taken.size() < expected) ADD_FAILURE() << replay->out();
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i].read, tavrolune::FrameRead::Kept)
            << "the copy of frame " << i << " cannot be told to hold it";
    const auto videos = static_cast<std::size_t>(std::count_if(
        sources.begin(), sources.end(), [](const Source& s) { return s.kind == Source::H264; }));
    raw_video = receive(*video, videos, 5000ms).size();
    // Every frame is taken: the replay, waiting for its last message, is not needed any more.
    replay->signal(SIGTERM);
    EXPECT_TRUE(replay->wait_exit(10s));
    return taken;
}

TEST(ReplayDmaBuffers, RecordedH264BecomesAnnouncedRgbaFramesOfTheSourcePictures) {
    tavrolune_testing::TempDir dir;
    std::vector<Source> sources;
    for (std::uint64_t n = 0; n < 6; ++n) sources.push_back({Source::H264, n * 3});
    record(dir / "h264.mcap", sources);
    pid_t pid = 0;
    std::size_t raw = 0;
    const auto taken = replay_and_take(dir / "h264.mcap", sources, sources.size(), pid, raw);
    ASSERT_EQ(taken.size(), sources.size());
    EXPECT_EQ(raw, sources.size());  // every access unit is also republished as recorded
    for (std::size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& m = taken[i].message;
        EXPECT_EQ(m.pid, static_cast<std::uint32_t>(pid));
        EXPECT_EQ(m.width, kWidth);
        EXPECT_EQ(m.height, kHeight);
        EXPECT_EQ(m.stride, kWidth);
        EXPECT_EQ(m.fourcc, platform::fourcc("RGBA"));
        EXPECT_EQ(m.length, 1228800u);
        EXPECT_EQ(m.header.frame_id, "camera_optical");
        EXPECT_GT(taken[i].psnr, 30.0);
    }
    // A ring of four: the fifth frame is in the first frame's buffer, under the same number.
    EXPECT_EQ(taken[4].message.fd, taken[0].message.fd);
    EXPECT_EQ(taken[5].message.fd, taken[1].message.fd);
    EXPECT_NE(taken[1].message.fd, taken[0].message.fd);
}

TEST(ReplayDmaBuffers, RecordedJpegBecomesAnnouncedRgbaFramesOfTheSourcePictures) {
    tavrolune_testing::TempDir dir;
    std::vector<Source> sources;
    for (std::uint64_t n = 0; n < 5; ++n) sources.push_back({Source::Jpeg, n * 4});
    record(dir / "jpeg.mcap", sources);
    pid_t pid = 0;
    std::size_t raw = 0;
    const auto taken = replay_and_take(dir / "jpeg.mcap", sources, sources.size(), pid, raw);
    ASSERT_EQ(taken.size(), sources.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].message.width, kWidth);
        EXPECT_EQ(taken[i].message.length, 1228800u);
        EXPECT_GT(taken[i].psnr, 35.0);
    }
    EXPECT_EQ(taken[4].message.fd, taken[0].message.fd);
}

TEST(ReplayDmaBuffers, JpegBeforeTheFirstVideoOfAPassSharesTheRingAndLaterJpegIsOnlyRepublished) {
    tavrolune_testing::TempDir dir;
    const std::vector<Source> sources = {{Source::Jpeg, 0},  {Source::Jpeg, 5},  {Source::H264, 10},
                                         {Source::H264, 11}, {Source::Jpeg, 20}, {Source::H264, 12}};
    record(dir / "mixed.mcap", sources);
    pid_t pid = 0;
    std::size_t raw = 0;
    const auto taken = replay_and_take(dir / "mixed.mcap", sources, 5, pid, raw);
    ASSERT_EQ(taken.size(), 5u);
    // Slots 0 and 1 from the pictures, then the video goes on in slots 2, 3 and 0.
    const std::size_t expected_index[] = {0, 1, 2, 3, 5};
    for (std::size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& stamp = taken[i].message.header.stamp;
        const std::uint64_t t =
            std::uint64_t{static_cast<std::uint32_t>(stamp.sec)} * kSecond + stamp.nanosec;
        EXPECT_EQ((t - kStart) / kFrameGap, expected_index[i]);
        EXPECT_GT(taken[i].psnr, 30.0);
    }
    EXPECT_EQ(taken[4].message.fd, taken[0].message.fd);
}

// The first JPEG and the first video picture of a pass are both decoded before its clock starts
// when they share a size; a video of another size would remake the ring under the JPEG's buffer,
// so it waits for the JPEG's announcement. Either way every picture is announced, at its size.
TEST(ReplayDmaBuffers, TheFirstPictureOfEachPathIsAnnouncedWhateverTheirSizes) {
    for (const std::uint32_t video_width : {kWidth, kWidth / 2}) {
        SCOPED_TRACE(video_width);
        const std::uint32_t video_height = video_width * kHeight / kWidth;
        tavrolune_testing::TempDir dir;
        const auto units =
            encode_h264({scene_rgba(1, video_width, video_height), scene_rgba(2, video_width, video_height)},
                        video_width, video_height);
        Recording r(dir / "sizes.mcap");
        const auto jpeg = r.channel("/camera/jpeg", "sensor_msgs/msg/CompressedImage");
        const auto video = r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
        tavrolune_msgs::CompressedImage image;
        image.header = {tavrolune_msgs::Time::from_nanoseconds(kStart), "camera_optical"};
        image.format = "jpeg";
        image.data = encode_jpeg(scene_rgba(0, kWidth, kHeight), kWidth, kHeight);
        r.write(jpeg, kStart, tavrolune_msgs::encode(image).value());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::uint64_t t = kStart + (i + 1) * kFrameGap;
            r.write(video, t,
                    tavrolune_msgs::encode(
                        tavrolune_msgs::CompressedVideo{tavrolune_msgs::Time::from_nanoseconds(t),
                                                        "camera_optical", units[i], "h264"})
                        .value());
        }
        r.write(r.channel("/end", "std_msgs/msg/Empty"), kStart + 30 * kSecond, payload(0));
        r.finish();

        BusPeer peer;
        auto dma = peer.session().declare_subscriber("rt/camera/dma");
        ASSERT_TRUE(dma);
        auto replay =
            start_replay(with_options({"-o", (dir / "sizes.mcap").string()}, peer.replay_options()));
        const auto samples = receive(*dma, 3, 5000ms);
        replay->signal(SIGTERM);
        EXPECT_TRUE(replay->wait_exit(10s));
        ASSERT_EQ(samples.size(), 3u) << replay->out();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            auto message = tavrolune_msgs::decode<tavrolune_msgs::DmaBuffer>(samples[i].payload.span());
            ASSERT_TRUE(message) << message.error().to_string();
            const std::uint64_t t =
                std::uint64_t{static_cast<std::uint32_t>(message->header.stamp.sec)} * kSecond +
                message->header.stamp.nanosec;
            EXPECT_EQ(t, kStart + i * kFrameGap);
            EXPECT_EQ(message->width, i == 0 ? kWidth : video_width);
            EXPECT_EQ(message->height, i == 0 ? kHeight : video_height);
        }
    }
}

// The H.264 access units of the scene's first `count` pictures.
std::vector<std::vector<std::uint8_t>> scene_h264(std::size_t count, std::uint32_t width,
                                                  std::uint32_t height) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::uint64_t n = 0; n < count; ++n) pictures.push_back(scene_rgba(n, width, height));
    return encode_h264(pictures, width, height);
}

// A picture is decoded ahead, while the replay waits for the messages before it; its announcement
// goes out no sooner than its own message's turn (right before that message when the decoding was
// done in time, after it when it was not), and what was read ahead to get at it is republished
// unchanged at its own turn.
TEST(ReplayDmaBuffers, EachAnnouncementGoesOutAtItsOwnMessagesTurn) {
    tavrolune_testing::TempDir dir;
    constexpr std::size_t kFrames = 3;
    const auto units = scene_h264(kFrames, kWidth, kHeight);
    Recording r(dir / "interleaved.mcap");
    const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
    const auto video = r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
    std::vector<std::vector<std::uint8_t>> recorded_video;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const std::uint64_t t = kStart + i * kFrameGap;
        r.write(info, t, payload(static_cast<std::uint32_t>(i)));
        const tavrolune_msgs::CompressedVideo m{tavrolune_msgs::Time::from_nanoseconds(t + kFrameGap / 2),
                                                "camera_optical", units[i], "h264"};
        recorded_video.push_back(tavrolune_msgs::encode(m).value());
        r.write(video, t + kFrameGap / 2, recorded_video.back());
    }
    r.write(r.channel("/end", "std_msgs/msg/Empty"), kStart + 30 * kSecond, payload(0));
    r.finish();

    BusPeer peer;
    auto all = peer.session().declare_subscriber("rt/camera/**");
    ASSERT_TRUE(all);
    auto replay =
        start_replay(with_options({"-o", (dir / "interleaved.mcap").string()}, peer.replay_options()));
    const auto samples = receive(*all, 3 * kFrames, 5000ms);
    replay->signal(SIGTERM);
    EXPECT_TRUE(replay->wait_exit(10s));
    ASSERT_EQ(samples.size(), 3 * kFrames) << replay->out();
    // Where each key's samples came in the whole sequence.
    std::map<std::string, std::vector<std::size_t>> places;
    for (std::size_t at = 0; at < samples.size(); ++at) places[samples[at].key].push_back(at);
    ASSERT_EQ(places["rt/camera/info"].size(), kFrames);
    ASSERT_EQ(places["rt/camera/dma"].size(), kFrames);
    ASSERT_EQ(places["rt/camera/h264"].size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const auto& raw_info = samples[places["rt/camera/info"][i]];
        const auto& announced = samples[places["rt/camera/dma"][i]];
        const auto& raw_video = samples[places["rt/camera/h264"][i]];
        // File order for the raw messages; the picture after the message before its own.
        EXPECT_LT(places["rt/camera/info"][i], places["rt/camera/h264"][i]);
        if (i > 0) {
            EXPECT_LT(places["rt/camera/h264"][i - 1], places["rt/camera/info"][i]);
        }
        EXPECT_GT(places["rt/camera/dma"][i], places["rt/camera/info"][i]);
        EXPECT_EQ(payload_number(raw_info.payload), i);
        auto message = tavrolune_msgs::decode<tavrolune_msgs::DmaBuffer>(announced.payload.span());
        ASSERT_TRUE(message) << message.error().to_string();
        EXPECT_EQ(message->header.stamp.nanosec,
                  tavrolune_msgs::Time::from_nanoseconds(kStart + i * kFrameGap + kFrameGap / 2).nanosec);
        EXPECT_THAT(
            std::vector<std::uint8_t>(raw_video.payload.span().begin(), raw_video.payload.span().end()),
            ::testing::ElementsAreArray(recorded_video[i]));
    }
}

TEST(ReplayDmaBuffers, MessagesAfterABurstOfPicturesGoOutAtTheirInstantsWhileThePicturesAreDecoded) {
    // Thirty pictures within a millisecond, then five information messages: the pictures are
    // decoded one after the other long after their instants, and the messages after them in the
    // file are read ahead all the same and published at theirs, before most announcements.
    tavrolune_testing::TempDir dir;
    constexpr std::uint32_t kSide = 1280, kOther = 720;
    constexpr std::size_t kPictures = 30, kInfos = 5;
    const auto units = scene_h264(kPictures, kSide, kOther);
    Recording r(dir / "burst.mcap");
    const auto video = r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
    const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
    for (std::size_t i = 0; i < kPictures; ++i) {
        const std::uint64_t t = kStart + i * 1'000;
        r.write(
            video, t,
            tavrolune_msgs::encode(tavrolune_msgs::CompressedVideo{tavrolune_msgs::Time::from_nanoseconds(t),
                                                                   "camera_optical", units[i], "h264"})
                .value());
    }
    for (std::size_t i = 0; i < kInfos; ++i)
        r.write(info, kStart + 2'000'000 + i * 1'000'000, payload(static_cast<std::uint32_t>(i)));
    r.write(r.channel("/end", "std_msgs/msg/Empty"), kStart + 30 * kSecond, payload(0));
    r.finish();

    BusPeer peer;
    auto all = peer.session().declare_subscriber("rt/camera/**", 1024);
    ASSERT_TRUE(all);
    auto replay = start_replay(with_options({"-o", (dir / "burst.mcap").string()}, peer.replay_options()));
    const auto samples = receive(*all, 2 * kPictures + kInfos, 60s);
    replay->signal(SIGTERM);
    EXPECT_TRUE(replay->wait_exit(10s));
    ASSERT_EQ(samples.size(), 2 * kPictures + kInfos) << replay->out();
    std::vector<std::size_t> infos, announcements;
    for (std::size_t at = 0; at < samples.size(); ++at) {
        if (samples[at].key == "rt/camera/info") infos.push_back(at);
        if (samples[at].key == "rt/camera/dma") announcements.push_back(at);
    }
    ASSERT_EQ(infos.size(), kInfos);
    ASSERT_EQ(announcements.size(), kPictures);
    // The pictures decoded before the clock started (one for each buffer of the ring) may be
    // announced at their instants; from the tenth on, every one is decoded after the messages'.
    EXPECT_LT(infos.back(), announcements[9]);
}

}  // namespace
}  // namespace tavrolune_replay
