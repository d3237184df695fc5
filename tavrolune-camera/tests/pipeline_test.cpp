// The encoder pipelines' threads on a bus session of this process: how each starts, what it says
// when it ends on a failure, and which failures a tile survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-camera/src/image.hpp"
#include "tavrolune-camera/src/video.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_camera {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using tavrolune::log::Level;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// A session that talks to nobody: its own subscribers still get what it publishes.
std::shared_ptr<const tavrolune_bus::Session> local_session() {
    tavrolune_bus::Config config;
    EXPECT_TRUE(config.insert_json5("listen/endpoints", "[\"tcp/127.0.0.1:0\"]"));
    EXPECT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
    auto session = tavrolune_bus::Session::open(std::move(config));
    EXPECT_TRUE(session) << session.error().to_string();
    return std::make_shared<const tavrolune_bus::Session>(std::move(*session));
}

// A frame of the synthetic scene in a buffer of its own, as the capture loop hands one over.
CameraFrame scene_frame(std::uint32_t fourcc = tavrolune::platform::fourcc("YUYV"), std::int64_t seconds = 7,
                        std::uint32_t nanoseconds = 8) {
    auto fd = tavrolune::platform::alloc_dma_buffer(std::size_t{kWidth} * kHeight * 2);
    EXPECT_TRUE(fd);
    auto map = tavrolune::Mapping::map(fd->get(), std::size_t{kWidth} * kHeight * 2,
                                       tavrolune::Mapping::Access::ReadWrite);
    EXPECT_TRUE(map);
    moxtrellian_host::render_scene_yuyv(0, kWidth, kHeight, false, false, map->bytes());
    return CameraFrame{{std::move(*fd), kWidth, kHeight, fourcc}, seconds, nanoseconds, nullptr, -1};
}

// Runs a pipeline body on a thread; `ended` tells whether it has returned.
class PipelineThread {
public:
    explicit PipelineThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              ended_ = true;
          }) {}
    bool ended() const { return ended_; }

private:
    std::atomic<bool> ended_ = false;
    std::jthread thread_;
};

args::Args small_args() {
    args::Args args;
    args.stream_size = {kWidth, kHeight};
    args.h264_tiles_fps = 240;  // the host encoder's highest rate: a frame every 4 ms
    return args;
}

std::vector<tavrolune::log::Capture::Line> errors(const tavrolune::log::Capture& capture) {
    std::vector<tavrolune::log::Capture::Line> out;
    for (auto& line : capture.lines())
        if (line.level == Level::Error) out.push_back(line);
    return out;
}

TEST(Pipelines, APublisherThatCannotBeDeclaredLogsOneLineAndEnds) {
    const auto session = local_session();
    struct Case {
        std::string_view name;
        std::function<tavrolune::Result<void>(args::Args, FrameReceiver)> run;
        std::string_view line;
    };
    const Case cases[] = {
        {"h264",
         [&](args::Args a, FrameReceiver rx) {
             a.h264_topic = "rt//h264";
             return video::h264_thread(session, video::whole_frame_options(std::move(a)), std::move(rx));
         },
         "Error while declaring H264 publisher rt//h264: "},
        {"jpeg",
         [&](args::Args a, FrameReceiver rx) {
             a.jpeg_topic = "rt//jpeg";
             return image::jpeg_thread(image::jpeg_options(std::move(a)), session, std::move(rx));
         },
         "Error while declaring JPEG publisher rt//jpeg: "},
        {"tile",
         [&](args::Args a, FrameReceiver rx) {
             return video::h264_tile_thread(video::tile_options(std::move(a)), session, std::move(rx),
                                            video::TilePosition::TopRight, "rt//tr");
         },
         "Error while declaring H264 tile publisher rt//tr: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune::log::Capture capture;
        auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(1);
        std::atomic<bool> failed = false;
        PipelineThread thread([&, rx = std::make_shared<FrameReceiver>(std::move(rx))] {
            failed = !c.run(small_args(), std::move(*rx));
        });
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread.ended(); }, 5s));
        EXPECT_TRUE(failed);  // the error is the stage's end, for the program to end with
        const auto lines = errors(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "tavrolune_camera");
        EXPECT_THAT(lines[0].message, HasSubstr(c.line));
        // The queue's receiving end went with the pipeline: later frames are dropped by the sender.
        EXPECT_TRUE(tx.is_closed());
    }
}

TEST(Pipelines, WholeFrameAndJpegEndOnAFrameTheyCannotConvertWithOneLine) {
    const auto session = local_session();
    struct Case {
        std::string_view name;
        std::function<tavrolune::Result<void>(FrameReceiver)> run;
        std::string_view line;
    };
    const Case cases[] = {
        {"h264",
         [&](FrameReceiver rx) {
             return video::h264_thread(session, video::whole_frame_options(small_args()), std::move(rx));
         },
         "H264 pipeline stopped: "},
        {"jpeg",
         [&](FrameReceiver rx) {
             return image::jpeg_thread(image::jpeg_options(small_args()), session, std::move(rx));
         },
         "JPEG pipeline stopped: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune::log::Capture capture;
        auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(1);
        std::atomic<bool> failed = false;
        PipelineThread thread(
            [&, rx = std::make_shared<FrameReceiver>(std::move(rx))] { failed = !c.run(std::move(*rx)); });
        // A pixel format the blitter does not know.
        ASSERT_TRUE(tx.try_send(scene_frame(tavrolune::platform::fourcc("ABCD"))));
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread.ended(); }, 5s));
        EXPECT_TRUE(failed);
        const auto lines = errors(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0].message, HasSubstr(c.line));
        EXPECT_TRUE(tx.is_closed());
    }
}

TEST(Pipelines, EndQuietlyWhenTheCaptureLoopDropsTheQueue) {
    const auto session = local_session();
    tavrolune::log::Capture capture;
    std::vector<std::unique_ptr<PipelineThread>> threads;
    {
        std::vector<FrameSender> senders;
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(1);
            senders.push_back(std::move(tx));
            auto receiver = std::make_shared<FrameReceiver>(std::move(rx));
            threads.push_back(std::make_unique<PipelineThread>([session, i, receiver] {
                tavrolune::Result<void> ended;
                if (i == 0)
                    ended = video::h264_thread(session, video::whole_frame_options(small_args()),
                                               std::move(*receiver));
                if (i == 1)
                    ended =
                        image::jpeg_thread(image::jpeg_options(small_args()), session, std::move(*receiver));
                if (i == 2)
                    ended = video::h264_tile_thread(video::tile_options(small_args()), session,
                                                    std::move(*receiver), video::TilePosition::BottomLeft,
                                                    "rt/camera/h264/bl");
                EXPECT_TRUE(ended);
            }));
        }
    }
    for (auto& t : threads) ASSERT_TRUE(tavrolune_testing::wait_until([&] { return t->ended(); }, 10s));
    EXPECT_TRUE(errors(capture).empty());
    EXPECT_TRUE(capture.contains(Level::Info, "Opened G2D with version"));
}

TEST(Pipelines, WholeFrameAndJpegScaleTheCameraPictureToTheStreamingSize) {
    const auto session = local_session();
    auto h264 = session->declare_subscriber("rt/camera/h264");
    auto jpeg = session->declare_subscriber("rt/camera/jpeg");
    ASSERT_TRUE(h264 && jpeg);
    args::Args args = small_args();
    args.stream_size = {640, 360};  // larger than the 320 × 240 camera, and of other proportions
    auto h264_channel = tavrolune::channel::bounded<CameraFrame>(kH264QueueCapacity);
    auto jpeg_channel = tavrolune::channel::bounded<CameraFrame>(kJpegQueueCapacity);
    PipelineThread h264_thread([&, rx = std::make_shared<FrameReceiver>(std::move(h264_channel.second))] {
        EXPECT_TRUE(video::h264_thread(session, video::whole_frame_options(args), std::move(*rx)));
    });
    PipelineThread jpeg_thread([&, rx = std::make_shared<FrameReceiver>(std::move(jpeg_channel.second))] {
        EXPECT_TRUE(image::jpeg_thread(image::jpeg_options(args), session, std::move(*rx)));
    });
    ASSERT_TRUE(h264_channel.first.try_send(scene_frame()));
    ASSERT_TRUE(jpeg_channel.first.try_send(scene_frame()));

    auto video_sample = h264->recv_for(10s);
    ASSERT_TRUE(video_sample) << video_sample.error().to_string();
    auto video = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(video_sample->payload.span());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frame_id, "camera_optical");
    EXPECT_EQ(video->timestamp, (tavrolune_msgs::Time{7, 8}));
    auto decoder = moxtrellian_sys::Decoder::create();
    ASSERT_TRUE(decoder);
    const moxtrellian_sys::DecodeStep step = decoder->decode(video->data);
    ASSERT_TRUE(step.frame.has_value());  // the first picture is a key frame
    EXPECT_EQ(decoder->crop(), (moxtrellian_sys::Rect{0, 0, 640, 360}));

    auto image_sample = jpeg->recv_for(10s);
    ASSERT_TRUE(image_sample) << image_sample.error().to_string();
    auto image = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(image_sample->payload.span());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->header, (tavrolune_msgs::Header{{7, 8}, "camera_optical"}));
    EXPECT_EQ(image->format, "jpeg");
    tjhandle jpeg_decoder = tjInitDecompress();
    int w = 0, h = 0, subsampling = -1, colorspace = -1;
    EXPECT_EQ(tjDecompressHeader3(jpeg_decoder, image->data.data(), image->data.size(), &w, &h, &subsampling,
                                  &colorspace),
              0);
    tjDestroy(jpeg_decoder);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(subsampling, TJSAMP_420);

    h264_channel.first.reset();
    jpeg_channel.first.reset();
    ASSERT_TRUE(
        tavrolune_testing::wait_until([&] { return h264_thread.ended() && jpeg_thread.ended(); }, 10s));
}

// The capture loop took a frame's buffer again before the pipeline read it: the driver may have
// filled it with a newer picture, which must not go out under the frame's stamp. The next frame,
// whose read the frames the loop takes after it settle, goes out.
TEST(Pipelines, WholeFrameAndJpegPassOverAFrameWhoseBufferTheCameraTookAgain) {
    const auto session = local_session();
    struct Case {
        std::string_view name;
        std::string topic;
        std::function<void(FrameReceiver)> run;
    };
    const Case cases[] = {
        {"H264", "rt/camera/h264",
         [&](FrameReceiver rx) {
             EXPECT_TRUE(
                 video::h264_thread(session, video::whole_frame_options(small_args()), std::move(rx)));
         }},
        {"JPEG", "rt/camera/jpeg",
         [&](FrameReceiver rx) {
             EXPECT_TRUE(image::jpeg_thread(image::jpeg_options(small_args()), session, std::move(rx)));
         }},
    };
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // A frame of the loop's buffer `buffer`, stamped `stamp` nanoseconds.
    const auto loop_frame = [](const std::shared_ptr<CaptureRecord>& record, std::int32_t buffer,
                               std::int64_t stamp) {
        CameraFrame frame = scene_frame(tavrolune::platform::fourcc("YUYV"), stamp / 1'000'000'000,
                                        static_cast<std::uint32_t>(stamp % 1'000'000'000));
        frame.record = record;
        frame.buffer = buffer;
        return frame;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune::log::Capture capture;
        auto subscriber = session->declare_subscriber(c.topic);
        ASSERT_TRUE(subscriber);
        const auto record = std::make_shared<CaptureRecord>();
        auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(2);
        PipelineThread thread(
            [&, rx = std::make_shared<FrameReceiver>(std::move(rx))] { c.run(std::move(*rx)); });
        const std::int64_t spoilt = now_ns();
        record->note(5, spoilt);
        record->note(5, spoilt + 1000);  // taken again
        ASSERT_TRUE(tx.try_send(loop_frame(record, 5, spoilt)));
        const std::int64_t kept = now_ns();
        record->note(6, kept);
        ASSERT_TRUE(tx.try_send(loop_frame(record, 6, kept)));
        // The loop goes on taking frames, each in a buffer of its own, until a picture comes out.
        std::int32_t next_buffer = 7;
        std::optional<tavrolune_bus::Sample> sample;
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] {
                record->note(next_buffer++, now_ns());
                auto got = subscriber->recv_for(10ms);
                if (got) sample = std::move(*got);
                return sample.has_value();
            },
            20s));
        tavrolune_msgs::Time stamp;
        if (c.name == "H264") {
            auto video = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(sample->payload.span());
            ASSERT_TRUE(video);
            stamp = video->timestamp;
        } else {
            auto image = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(sample->payload.span());
            ASSERT_TRUE(image);
            stamp = image->header.stamp;
        }
        EXPECT_EQ(stamp, tavrolune_msgs::Time::from_nanoseconds(static_cast<std::uint64_t>(kept)));
        EXPECT_TRUE(capture.contains(Level::Debug, std::string("Skipped ") + std::string(c.name) + " frame"));
        tx.reset();
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread.ended(); }, 10s));
    }
}

TEST(Pipelines, ATileWhoseEncoderCannotBeMadeSaysSoAndEnds) {
    const auto session = local_session();
    tavrolune::log::Capture capture;
    auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(kTileQueueCapacity);
    PipelineThread thread([&, rx = std::make_shared<FrameReceiver>(std::move(rx))] {
        args::Args args = small_args();
        args.h264_tiles_fps = 100000;  // more than the host encoder takes
        EXPECT_FALSE(video::h264_tile_thread(video::tile_options(args), session, std::move(*rx),
                                             video::TilePosition::BottomLeft, "rt/camera/h264/bl"));
    });
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread.ended(); }, 10s));
    const auto lines = errors(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].message,
        "Failed to create VideoManager for tile BottomLeft with dimensions 1920x1080, crop (0, 1080, 1920, "
        "1080): invalid null string provided");
    EXPECT_TRUE(tx.is_closed());
}

TEST(Pipelines, ATileLogsAFrameItCannotUseAndPublishesTheNext) {
    const auto session = local_session();
    auto subscriber = session->declare_subscriber("rt/camera/h264/tl");
    ASSERT_TRUE(subscriber);
    tavrolune::log::Capture capture;
    auto channel = tavrolune::channel::bounded<CameraFrame>(kTileQueueCapacity);
    FrameSender& tx = channel.first;  // a named end: the waits below capture it
    PipelineThread thread([&, rx = std::make_shared<FrameReceiver>(std::move(channel.second))] {
        EXPECT_TRUE(video::h264_tile_thread(video::tile_options(small_args()), session, std::move(*rx),
                                            video::TilePosition::TopLeft, "rt/camera/h264/tl"));
    });
    // A fourcc that is no text: the library frame cannot be made. Frames a second apart are
    // offered until the rate limit has let one through.
    std::int64_t seconds = 7;
    const std::string line = "Failed to encode tile TopLeft: fourcc must be 4 character ascii code";
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            (void)tx.try_send(scene_frame(0xFFFFFFFFu, seconds++));
            return capture.contains(Level::Error, line);
        },
        10s));
    std::optional<tavrolune_bus::Sample> sample;
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            (void)tx.try_send(scene_frame(tavrolune::platform::fourcc("YUYV"), seconds++));
            auto got = subscriber->recv_for(10ms);
            if (got) sample = std::move(*got);
            return sample.has_value();
        },
        10s));
    auto video = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(sample->payload.span());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frame_id, "camera_optical_TopLeft");
    EXPECT_GT(video->timestamp.sec, 7);  // a frame offered after the broken one
    EXPECT_EQ(video->timestamp.nanosec, 8u);
    EXPECT_EQ(video->format, "h264");
    EXPECT_FALSE(video->data.empty());
    EXPECT_FALSE(thread.ended());
    for (const auto& l : errors(capture)) {
        EXPECT_EQ(l.message, line);
        EXPECT_EQ(l.spans, "h264_tile{tile=TopLeft}");
    }
    tx.reset();
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread.ended(); }, 10s));
}

// Frames captured at 30 per second reach the four tiles in bursts, whenever a tile has room for
// them, so that when they arrive says nothing of when they were captured (capture times also
// jitter by up to 0.3 ms). At 15 per second every tile takes every second frame, the same ones.
TEST(Pipelines, TheFourTilesTakeEverySecondFrameByCaptureTimeWhateverTheirArrival) {
    const auto session = local_session();
    std::vector<tavrolune_bus::Subscriber> subscribers;
    // The senders go first, whatever ends the test: the threads end once their queues close.
    std::vector<std::unique_ptr<PipelineThread>> threads;
    std::vector<FrameSender> senders;
    args::Args args = small_args();
    args.h264_tiles_fps = 15;
    for (const video::TilePosition position : video::kTilePositions) {
        const std::string topic = args.h264_tiles_topics[static_cast<std::size_t>(position)];
        auto subscriber = session->declare_subscriber(topic);
        ASSERT_TRUE(subscriber);
        subscribers.push_back(std::move(*subscriber));
        auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(kTileQueueCapacity);
        senders.push_back(std::move(tx));
        threads.push_back(std::make_unique<PipelineThread>(
            [&, args, position, topic, rx = std::make_shared<FrameReceiver>(std::move(rx))] {
                EXPECT_TRUE(video::h264_tile_thread(video::tile_options(args), session, std::move(*rx),
                                                    position, topic));
            }));
    }
    constexpr int kFrames = 20;
    const std::int64_t jitter[] = {0, 300'000, -300'000, 150'000};
    std::vector<std::uint32_t> expected;  // nanoseconds of the frames to be taken
    for (int k = 0; k < kFrames; ++k) {
        const auto nanoseconds = static_cast<std::uint32_t>(1'000'000 + k * 33'333'333LL + jitter[k % 4]);
        if (k % 2 == 0) expected.push_back(nanoseconds);
        for (FrameSender& tx : senders) {
            CameraFrame frame = scene_frame(tavrolune::platform::fourcc("YUYV"), 100, nanoseconds);
            ASSERT_TRUE(tavrolune_testing::wait_until(
                [&] {
                    auto sent = tx.try_send(std::move(frame));
                    if (sent) return true;
                    frame = std::move(sent.error().value);
                    return false;
                },
                10s));
        }
    }
    for (std::size_t t = 0; t < subscribers.size(); ++t) {
        SCOPED_TRACE(t);
        std::vector<std::uint32_t> taken;
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] {
                while (auto sample = subscribers[t].recv_for(1ms)) {
                    auto video =
                        tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(sample->payload.span());
                    if (video) taken.push_back(video->timestamp.nanosec);
                }
                return taken.size() >= expected.size();
            },
            20s));
        EXPECT_EQ(taken, expected);
    }
    for (FrameSender& tx : senders) tx.reset();
    for (const auto& thread : threads) {
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return thread->ended(); }, 10s));
    }
}

}  // namespace
}  // namespace tavrolune_camera
