// The camera program as a whole, run as its own process against a subscriber in this one, inside a
// private network namespace: every topic arrives with its type, a frame's descriptor taken from the
// camera's process shows the synthetic scene, the video and the pictures decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/announcements.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

using tavrolune_testing::ProgramProcess;

// The next sample on `subscriber` that `accept` takes, within the deadline.
template <typename Accept>
std::optional<tavrolune_bus::Sample> next_sample(const tavrolune_bus::Subscriber& subscriber,
                                                 Clock::time_point deadline, Accept accept) {
    // Each pass waits at most until the shared deadline, and rejected samples just loop for the
    // next one, so a stream of unwanted samples cannot outlast the deadline.
    while (Clock::now() < deadline) {
        auto sample = subscriber.recv_until(deadline);
        // No sample by the deadline ends the search; the caller's ASSERT turns that into the
        // failure.
        if (!sample) return std::nullopt;
        if (accept(*sample)) return std::move(*sample);
    }
    return std::nullopt;
}

// The encoding is checked against the CDR name of `T` before decoding; both checks are non-fatal,
// so callers must ASSERT on the returned optional to stop.
template <typename T>
std::optional<T> decoded(const tavrolune_bus::Sample& sample) {
    EXPECT_EQ(sample.encoding, tavrolune_bus::Encoding::cdr(T::kTypeName)) << sample.key;
    auto message = tavrolune_msgs::decode<T>(sample.payload.span());
    EXPECT_TRUE(message) << sample.key << ": " << message.error().to_string();
    if (!message) return std::nullopt;
    return std::move(*message);
}

std::int64_t nanoseconds(const tavrolune_msgs::Time& t) {
    // Seconds go through uint32 before widening, so the result never depends on sign extension;
    // for example, sec 2 and nanosec 500 give 2'000'000'500.
    return std::int64_t{static_cast<std::uint32_t>(t.sec)} * 1'000'000'000 + t.nanosec;
}

// Decodes pictures of one stream until the first one comes out (pictures before the first key
// frame give none); its visible size.
std::optional<moxtrellian_sys::Rect> first_decoded_picture(const tavrolune_bus::Subscriber& subscriber,
                                                           const std::string& frame_id,
                                                           Clock::time_point deadline) {
    // One decoder serves the whole stream because it keeps state across pictures: a picture after
    // the first key frame needs what came before it.
    auto decoder = moxtrellian_sys::Decoder::create();
    EXPECT_TRUE(decoder);
    if (!decoder) return std::nullopt;
    while (Clock::now() < deadline) {
        auto sample = subscriber.recv_until(deadline);
        if (!sample) return std::nullopt;
        auto video = decoded<tavrolune_msgs::CompressedVideo>(*sample);
        if (!video) return std::nullopt;
        EXPECT_EQ(video->format, "h264");
        EXPECT_EQ(video->frame_id, frame_id);
        EXPECT_GT(nanoseconds(video->timestamp), 0);
        std::span<const std::uint8_t> input(video->data);
        // A sample's data may hold more than one unit, so the decoder is fed until the bytes run
        // out, skipping `step.used` each time.
        while (!input.empty()) {
            moxtrellian_sys::DecodeStep step = decoder->decode(input);
            EXPECT_FALSE(step.error()) << frame_id;
            // A step that consumes nothing would repeat forever on the same bytes, so the rest of
            // this sample is dropped and the next sample is read.
            if (step.used == 0) break;
            input = input.subspan(step.used);
            // The first complete frame ends the search, and the crop rectangle gives its visible
            // size rather than the coded one.
            if (step.frame) return decoder->crop();
        }
    }
    return std::nullopt;
}

// Whether the bytes are frame `n` of the synthetic scene, as the camera draws it.
bool shows_scene_frame(const std::vector<std::uint8_t>& yuyv, std::uint64_t n) {
    // The expected picture is drawn into a buffer of the same length as the captured one, so a
    // size mismatch cannot pass by accident, and then the two are compared byte for byte.
    std::vector<std::uint8_t> expected(yuyv.size());
    moxtrellian_host::SceneRenderer renderer(kWidth, kHeight);
    renderer.render(n, true, true, expected);  // the default mirror: both
    return expected == yuyv;
}

tavrolune::FrameAnnouncement announcement_of(const tavrolune_msgs::DmaBuffer& frame) {
    // The key for a frame is the camera's pid, the descriptor number in that process, and the
    // stamp in nanoseconds; the announcement log matches frames to buffers by this key.
    return {frame.pid, frame.fd, nanoseconds(frame.header.stamp)};
}

// On a PC, a camera that is not there also says which synthetic cameras there are.
TEST(CameraProgram, StartUpFailuresEndItWithStatusOneBeforeTheBus) {
    // The FIFO lives in a temporary directory, so each run gets a fresh path that `mkfifo` can
    // create.
    tavrolune_testing::TempDir files;
    const auto fifo = files / "info.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string_view error;
        std::vector<std::string> named;  // what the error must name
    };
    const Case cases[] = {
        {"a missing camera",
         {"--camera", "/nonexistent/video9"},
         "No such file or directory",
         {"/nonexistent/video9", "synthetic:<scene>", "scenes: boxes"}},
        {"a synthetic scene that is not drawn",
         {"--camera", "synthetic:nope"},
         "No such file or directory",
         {"synthetic:nope", "no scene \"nope\"; its scenes: boxes"}},
        // Neither may hang the start-up once the bus is up, nor feed it without end.
        {"a camera information FIFO",
         {"--camera", "synthetic:boxes", "--cam-info-path", fifo.string()},
         "is not a regular file",
         {fifo.string()}},
        {"a camera information device",
         {"--camera", "synthetic:boxes", "--cam-info-path", "/dev/zero"},
         "is not a regular file",
         {"/dev/zero"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        // These options would give the program a loopback bus on a port of its own choosing, with
        // no scouting, if it ever got that far; every case must fail before that point.
        arguments.insert(arguments.end(), {"--no-multicast-scouting", "--listen", "tcp/127.0.0.1:0"});
        ProgramProcess camera(TAVROLUNE_CAMERA_BIN, arguments);
        ASSERT_GT(camera.pid(), 0);
        // Status 1 within ten seconds; a program stuck opening the FIFO or reading /dev/zero would
        // fail here instead.
        EXPECT_EQ(camera.wait_exit(10s), 1);
        EXPECT_THAT(camera.err(), ::testing::HasSubstr(c.error));
        for (const std::string& named : c.named) EXPECT_THAT(camera.err(), ::testing::HasSubstr(named));
        // The bus prints "listening on" first, so its absence shows the failure came before the
        // bus started.
        EXPECT_THAT(camera.out(),
                    ::testing::Not(::testing::HasSubstr("listening on")));  // the bus's first line
    }
}

TEST(CameraProgram, RefusedOptionsEndItWithStatusTwo) {
    // One value where two are needed is refused as a usage error, with status 2, before any camera
    // is opened.
    ProgramProcess camera(TAVROLUNE_CAMERA_BIN, {"--camera-size", "1280"});
    ASSERT_GT(camera.pid(), 0);
    EXPECT_EQ(camera.wait_exit(10s), 2);
    EXPECT_THAT(camera.err(), ::testing::HasSubstr("--camera-size needs 2 values"));
}

TEST(CameraProgram, StartUpLinesTellTheGrantedSizeAndTiling) {
    // The private namespace keeps the camera's bus traffic away from any other process on the
    // machine; where one cannot be made, the test is skipped rather than failed.
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::vector<std::string> lines;  // in this order
        std::string absent;
    };
    const Case cases[] = {
        {"a smaller camera than asked",
         {"--camera", "synthetic:boxes:1920x1080", "--camera-size", "3840 2160", "--mirror", "vertical"},
         {"User requested 3840x2160 resolution but camera set 1920x1080 resolution",
          "Opened camera: synthetic:boxes:1920x1080 resolution: 1920x1080 stream: 1920x1080 mirror: "
          "vertical"},
         "tiling"},
        {"a camera above 1080 rows tiles by itself",
         {"--camera", "synthetic:boxes", "--camera-size", "3840 2160", "--stream-size", "640 360"},
         {"Opened camera: synthetic:boxes resolution: 3840x2160 stream: 640x360 mirror: both",
          "Camera resolution 3840x2160 exceeds 1080p, automatically enabling H264 tiling"},
         "User requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--no-multicast-scouting"});
        ProgramProcess camera(TAVROLUNE_CAMERA_BIN, arguments);
        ASSERT_GT(camera.pid(), 0);
        // Waiting for the last expected line is enough, because the order check below finds every
        // earlier line in the output captured after it.
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] { return camera.out().find(c.lines.back()) != std::string::npos; }, 10s))
            << camera.out() << camera.err();
        const std::string out = camera.out();
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line;
            // The next search starts where this line was found, so the lines must appear in the
            // listed order; a missing line leaves the position unchanged so the others are still
            // checked.
            if (found != std::string::npos) at = found;
        }
        // For instance, the first case asks for no tiling line, since 1080 rows is not above
        // 1080p, and the second asks for no "User requested" line, since the camera granted the
        // asked size.
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
}

// An encoder pipeline that fails ends the capture loop and the program with its error, once every
// thread of the run has been joined.
TEST(CameraProgram, AFailingEncoderEndsItWithItsErrorAndEveryThreadJoined) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string line;  // the pipeline's own, on standard output
        std::string error;
    };
    const Case cases[] = {
        // The encoder makes 4:2:0 pictures, whose sides are even; the video library says only that
        // it made no encoder.
        {"the whole-frame encoder",
         {"--h264", "--stream-size", "641 481"},
         "H264 pipeline stopped: ",
         "invalid null string provided"},
        {"a tile's encoder",
         {"--h264-tiles", "--h264-tiles-fps", "100000"},
         "Failed to create VideoManager for tile ",
         "invalid null string provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--camera", "synthetic:boxes", "--camera-size", "640 480",
                                           "--no-multicast-scouting", "--listen", "tcp/127.0.0.1:0"});
        // The environment handed to the child records the threads still alive when main returns;
        // `threads()` is empty when main never returned.
        tavrolune_testing::ThreadsAtExit threads;
        ProgramProcess camera(TAVROLUNE_CAMERA_BIN, arguments, threads.environment());
        ASSERT_GT(camera.pid(), 0);
        EXPECT_EQ(camera.wait_exit(20s), 1) << camera.out() << camera.err();
        EXPECT_THAT(camera.out(), ::testing::HasSubstr(c.line));
        EXPECT_THAT(camera.err(), ::testing::HasSubstr(c.error));
        const auto left = threads.threads();
        ASSERT_TRUE(left) << "main did not return";
        // Only the main thread may be left, which shows the failing run joined every thread it
        // started.
        EXPECT_EQ(left->size(), 1u) << ::testing::PrintToString(*left);
    }
}

TEST(CameraProgram, PublishesEveryTopicToASubscriberInAnotherProcess) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());

    // The subscriber listens; the camera connects to it, so that our subscriptions are known to the
    // camera before its first frame.
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    tavrolune_bus::Config config;
    ASSERT_TRUE(config.insert_json5("listen/endpoints", "[\"" + endpoint + "\"]"));
    ASSERT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
    auto session = tavrolune_bus::Session::open(std::move(config));
    ASSERT_TRUE(session) << session.error().to_string();
    std::map<std::string, tavrolune_bus::Subscriber> subscribers;
    // All nine subscriptions exist before the camera starts, so the first frame of every topic can
    // reach this process.
    for (const char* key :
         {"rt/camera/dma", "rt/camera/info", "rt/camera/h264", "rt/camera/jpeg", "rt/camera/h264/tl",
          "rt/camera/h264/tr", "rt/camera/h264/bl", "rt/camera/h264/br", "rt/tf_static"}) {
        auto subscriber = session->declare_subscriber(key);
        ASSERT_TRUE(subscriber) << key;
        subscribers.emplace(key, std::move(*subscriber));
    }

    ProgramProcess camera(
        TAVROLUNE_CAMERA_BIN,
        {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size", "640 480", "--h264",
         "--jpeg", "--h264-tiles", "--connect", endpoint, "--no-multicast-scouting"});
    ASSERT_GT(camera.pid(), 0);
    // One deadline covers every section below, so a slow section leaves less time for the later
    // ones.
    const Clock::time_point deadline = Clock::now() + 20s;

    {
        SCOPED_TRACE("a frame's descriptor, taken from the camera's process");
        // A copy shows its frame only where the camera is known to have left the buffer alone
        // until the copy was made: an announcement it made after the copy has come, and none of
        // the same buffer since the frame's (as the detection service settles its reads). The
        // frames whose copies cannot be told so are passed over.
        const tavrolune_bus::Subscriber& frames = subscribers.at("rt/camera/dma");
        // The log takes every DMA sample with its arrival time, including those read only to
        // decide an earlier frame.
        tavrolune::AnnouncementLog announcements;
        // Every frame read goes through here so the log sees them all; a missing sample comes back
        // empty and the caller's ASSERT stops the test.
        const auto next_frame = [&]() -> std::optional<tavrolune_msgs::DmaBuffer> {
            auto sample = frames.recv_until(deadline);
            if (!sample) return std::nullopt;
            auto dma = decoded<tavrolune_msgs::DmaBuffer>(*sample);
            if (dma) announcements.note(announcement_of(*dma), sample->received);
            return dma;
        };
        // Frames are taken until one can be judged; those whose copy cannot be trusted are passed
        // over by the `continue` below.
        for (bool judged = false; !judged;) {
            const auto dma = next_frame();
            ASSERT_TRUE(dma);
            EXPECT_EQ(dma->pid, static_cast<std::uint32_t>(camera.pid()));
            EXPECT_EQ(dma->header.frame_id, "camera_optical");
            EXPECT_EQ(dma->width, kWidth);
            EXPECT_EQ(dma->height, kHeight);
            EXPECT_EQ(dma->stride, kWidth);
            EXPECT_EQ(dma->fourcc, tavrolune::platform::fourcc("YUYV"));
            // YUYV uses two bytes a pixel, so 640 by 480 gives 614400 bytes; a different length
            // would make the mapping and comparison meaningless, hence ASSERT.
            ASSERT_EQ(dma->length, kWidth * kHeight * 2);
            auto fd = tavrolune::platform::duplicate_fd_from(static_cast<pid_t>(dma->pid), dma->fd);
            ASSERT_TRUE(fd) << fd.error().to_string();
            // The buffer's own size is checked before mapping `dma->length` bytes of it.
            ASSERT_TRUE(tavrolune::platform::check_frame_buffer(fd->get(), kWidth, kHeight, 2));
            auto mapping =
                tavrolune::Mapping::map(fd->get(), dma->length, tavrolune::Mapping::Access::ReadOnly);
            ASSERT_TRUE(mapping) << mapping.error().to_string();
            // The pixels are copied out of the mapping before the copy time is taken, so any
            // announcement received after `copied` surely came after the copy.
            const std::vector<std::uint8_t> pixels(mapping->data(), mapping->data() + mapping->size());
            const Clock::time_point copied = Clock::now();
            tavrolune::FrameRead read = tavrolune::FrameRead::Undecided;
            // Further frames are read until the log can tell whether the buffer was left alone
            // from this frame's announcement until after the copy.
            while (read == tavrolune::FrameRead::Undecided) {
                ASSERT_TRUE(next_frame());
                read = announcements.read_of(announcement_of(*dma), copied);
            }
            if (read != tavrolune::FrameRead::Kept) continue;
            // The frame's stamp gives the scene frame the camera drew, which the copy must match
            // exactly.
            const std::uint64_t announced = moxtrellian_host::scene_frame_at(nanoseconds(dma->header.stamp));
            EXPECT_TRUE(shows_scene_frame(pixels, announced)) << "frame " << announced;
            judged = true;
        }
    }
    {
        SCOPED_TRACE("camera information: the built-in defaults");
        auto sample =
            next_sample(subscribers.at("rt/camera/info"), deadline, [](const auto&) { return true; });
        ASSERT_TRUE(sample);
        auto info = decoded<tavrolune_msgs::CameraInfo>(*sample);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->header.frame_id, "camera_optical");
        // The camera runs at 640 by 480, yet the information keeps its built-in 1920 by 1080,
        // showing it comes from defaults and not from the capture size.
        EXPECT_EQ(info->width, 1920u);
        EXPECT_EQ(info->height, 1080u);
        EXPECT_EQ(info->k[0], 1270.0);
    }
    {
        SCOPED_TRACE("whole-frame H.264 at the streaming size");
        const auto size = first_decoded_picture(subscribers.at("rt/camera/h264"), "camera_optical", deadline);
        ASSERT_TRUE(size);
        // With no tiling asked at this size, the stream size given on the command line comes out
        // whole: 640 by 480 at the origin.
        EXPECT_EQ(*size, (moxtrellian_sys::Rect{0, 0, 640, 480}));
    }
    const std::pair<const char*, const char*> tiles[] = {{"rt/camera/h264/tl", "camera_optical_TopLeft"},
                                                         {"rt/camera/h264/tr", "camera_optical_TopRight"},
                                                         {"rt/camera/h264/bl", "camera_optical_BottomLeft"},
                                                         {"rt/camera/h264/br", "camera_optical_BottomRight"}};
    for (const auto& [key, frame_id] : tiles) {
        SCOPED_TRACE(key);
        const auto size = first_decoded_picture(subscribers.at(key), frame_id, deadline);
        ASSERT_TRUE(size);
        // Each of the four tile streams decodes to 1920 by 1080 at the origin, whatever the
        // capture size; each stream gets a decoder of its own.
        EXPECT_EQ(*size, (moxtrellian_sys::Rect{0, 0, 1920, 1080}));
    }
    {
        SCOPED_TRACE("JPEG at the streaming size, showing the scene's top box");
        auto sample =
            next_sample(subscribers.at("rt/camera/jpeg"), deadline, [](const auto&) { return true; });
        ASSERT_TRUE(sample);
        auto image = decoded<tavrolune_msgs::CompressedImage>(*sample);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format, "jpeg");
        EXPECT_EQ(image->header.frame_id, "camera_optical");
        tjhandle decoder = tjInitDecompress();
        ASSERT_NE(decoder, nullptr);
        int w = 0, h = 0, subsampling = -1, colorspace = -1;
        ASSERT_EQ(tjDecompressHeader3(decoder, image->data.data(), image->data.size(), &w, &h, &subsampling,
                                      &colorspace),
                  0);
        // The header alone gives size and subsampling, checked before any pixels are decoded.
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        EXPECT_EQ(subsampling, TJSAMP_420);
        // Three bytes a pixel for RGB: 640 by 480 gives 921600 bytes.
        std::vector<std::uint8_t> rgb(std::size_t(w) * std::size_t(h) * 3);
        ASSERT_EQ(
            tjDecompress2(decoder, image->data.data(), image->data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0),
            0);
        tjDestroy(decoder);
        // Blue is drawn last, so its centre shows whatever else overlaps; the picture is mirrored both ways.
        const auto frame = moxtrellian_host::scene_frame_at(nanoseconds(image->header.stamp));
        const auto boxes = moxtrellian_host::scene_boxes(frame, kWidth, kHeight);
        const auto& blue = boxes[2];
        // Mirroring both ways maps a point to its opposite corner; a blue box at x 100 with width
        // 50 has its centre at 125, which lands at column 639 - 125 = 514.
        const int x = static_cast<int>(kWidth) - 1 - (blue.x + blue.w / 2);
        const int y = static_cast<int>(kHeight) - 1 - (blue.y + blue.h / 2);
        const std::uint8_t* pixel = rgb.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 3;
        // The wide tolerance allows for JPEG loss around the expected blue of about (40, 60, 220).
        EXPECT_NEAR(pixel[0], 40, 24);
        EXPECT_NEAR(pixel[1], 60, 24);
        EXPECT_NEAR(pixel[2], 220, 24);
    }
    {
        // Its schedule (at once, then once a second) is the task's own, read from the deadlines it
        // keeps in the camera's unit tests; arrival times here would measure the machine.
        SCOPED_TRACE("the static transform, again and again with the same stamp");
        const tavrolune_bus::Subscriber& subscriber = subscribers.at("rt/tf_static");
        std::vector<std::vector<std::uint8_t>> payloads;
        // Three samples give two repeats, each compared with the first to show the stamp stays
        // fixed.
        while (payloads.size() < 3) {
            auto sample = next_sample(subscriber, deadline, [](const auto&) { return true; });
            ASSERT_TRUE(sample);
            // The raw payload is kept for the byte comparison, since a decoded message alone would
            // not show that the stamp's bytes are unchanged.
            payloads.push_back(sample->payload.to_vector());
            auto tf = decoded<tavrolune_msgs::TransformStamped>(*sample);
            ASSERT_TRUE(tf);
            EXPECT_EQ(tf->header.frame_id, "base_link");
            EXPECT_EQ(tf->child_frame_id, "camera_optical");
            EXPECT_EQ(tf->transform.translation, (tavrolune_msgs::Vector3{0, 0, 0}));
            // The rotation is checked before normalisation, as (-1, 1, -1, 1) in x, y, z, w order;
            // the translation is zero.
            EXPECT_EQ(tf->transform.rotation, (tavrolune_msgs::Quaternion{-1, 1, -1, 1}));
        }
        EXPECT_EQ(payloads[1], payloads[0]);  // the same bytes, so the same stamp
        EXPECT_EQ(payloads[2], payloads[0]);
    }
}

}  // namespace
