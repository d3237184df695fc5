/*
 * Tests for the camera process: the frame-rate estimator's ring of intervals, the tiling decision,
 * the capture loop's order of work for one frame, how CaptureRecord settles a pipeline's read, and
 * how run and the task console set-up behave. The capture loop runs against StandInCamera, four
 * memfd buffers handed out in turn, and StandInPublisher, which decodes what it is given. Both
 * append to one shared event vector, so the tests check the order of reads, duplicates, puts and
 * releases across the two. Descriptors are counted through /proc/self/fd to show that dropped
 * frames close their duplicates.
 */
#include "tavrolune-camera/src/camera.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_camera {
namespace {

using std::chrono::milliseconds;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Frames every 40 ms are 25 fps. Unwritten ring slots count as zero intervals, so after n frames
// the ring sums 40n ms over 60 slots: a mean of 40n ÷ 60 ms, or 1500 ÷ n fps.
TEST(FrameRateEstimator, TwentyFiveFramesPerSecondWarnsOnceTheRingIsNearlyFull) {
    const Clock::time_point start{};
    FrameRateEstimator estimator(start);
    int first_low = 0;
    double estimate = 0;
    for (int n = 1; n <= 120; ++n) {
        estimate = estimator.update(start + milliseconds(40) * n);
        // Until the 60 slots are written the estimate is 25 × 60 ÷ n = 1500 ÷ n.
        if (n < 60) {
            EXPECT_NEAR(estimate, 1500.0 / n, 1e-9) << n;
        }
        // Keeps only the first frame whose estimate falls below kLowFps.
        if (first_low == 0 && estimate < kLowFps) first_low = n;
    }
    EXPECT_EQ(first_low, 56);  // 1500 ÷ 56 = 26.8; 1500 ÷ 55 = 27.3
    // By frame 120 every slot holds a 40 ms interval, so the mean is exactly 40 ms.
    EXPECT_DOUBLE_EQ(estimate, 25.0);
}

// At 33,333,333 ns the estimate is 1800 ÷ n until the ring fills, so it falls toward 30 from above
// and never drops under kLowFps.
TEST(FrameRateEstimator, ThirtyFramesPerSecondStaysAboveTheWarningAndSettles) {
    const Clock::time_point start{};
    FrameRateEstimator estimator(start);
    const auto period = std::chrono::nanoseconds(33'333'333);
    double estimate = 0;
    for (int n = 1; n <= 200; ++n) {
        estimate = estimator.update(start + period * n);
        EXPECT_GE(estimate, kLowFps) << n;
    }
    // The period is a little short of a thirtieth of a second, so the estimate settles near 30
    // rather than on it.
    EXPECT_NEAR(estimate, 30.0, 1e-5);
}

TEST(FrameRateEstimator, ClockGoingBackCountsAsNoInterval) {
    const Clock::time_point start = Clock::time_point{} + std::chrono::seconds(10);
    FrameRateEstimator estimator(start);
    // One 600 ms interval among 60 slots gives a mean of 600 ÷ 60 = 10 ms.
    EXPECT_DOUBLE_EQ(estimator.update(start + milliseconds(600)), 100.0);  // mean 10 ms
    // The negative interval is written as 0, so the sum and the 10 ms mean are unchanged.
    EXPECT_DOUBLE_EQ(estimator.update(start), 100.0);                      // back: a slot of 0
}

// A height above 1080 turns tiling on whether or not it was requested, 1081 already doing so; at
// 1080 only a request does. Each case has its own log line, and none when tiling stays off.
TEST(Tiling, DecidedOnTheGrantedHeight) {
    struct Case {
        std::uint32_t width, height;
        bool requested;
        bool tiles;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {3840, 2160, false, true,
         "Camera resolution 3840x2160 exceeds 1080p, automatically enabling H264 tiling"},
        {3840, 2160, true, true, "H264 tiling already enabled for 3840x2160 resolution"},
        {1920, 1080, true, true, "H264 tiling manually enabled for 1920x1080 resolution"},
        {1920, 1080, false, false, std::nullopt},
        {1920, 1081, false, true,
         "Camera resolution 1920x1081 exceeds 1080p, automatically enabling H264 tiling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + (c.requested ? " requested" : ""));
        const TilingDecision d = decide_tiling(c.width, c.height, c.requested);
        EXPECT_EQ(d.tiles, c.tiles);
        EXPECT_EQ(d.line, c.line);
    }
}

// A camera of four memfd buffers handed out in turn, writing what the loop does to `events`.
class StandInCamera final : public CaptureSource {
public:
    // Each buffer holds width × height × 2 bytes, two bytes a pixel as YUYV has: 4096 bytes at the
    // default 64 × 32.
    StandInCamera(std::vector<std::string>& events, std::uint32_t width = 64, std::uint32_t height = 32)
        : events_(events), width_(width), height_(height) {
        for (auto& buffer : buffers_) {
            auto fd = tavrolune::platform::alloc_dma_buffer(std::size_t{width} * height * 2);
            EXPECT_TRUE(fd);
            buffer = std::move(*fd);
        }
    }
    std::uint32_t width() const noexcept override { return width_; }
    std::uint32_t height() const noexcept override { return height_; }
    std::uint32_t fourcc() const noexcept override { return tavrolune::platform::fourcc("YUYV"); }
    // Fails before touching any buffer when fail_read is set; otherwise takes the next buffer
    // round-robin and records the read.
    Result<void> read_buffer() override {
        if (fail_read) return Error{ErrorKind::Io, "no buffer"};
        EXPECT_EQ(held_, -1) << "a buffer was read while another was held";
        held_ = static_cast<int>(next_++ % buffers_.size());
        events_.push_back("read");
        return {};
    }
    // Valid only while a buffer is held; held_ indexes the array.
    int buffer_fd() const noexcept override { return buffers_[static_cast<std::size_t>(held_)].get(); }
    moxtrellian_sys::CaptureTime buffer_timestamp() const noexcept override { return timestamp; }
    std::uint32_t buffer_length() const noexcept override { return width_ * height_ * 2; }
    // Succeeds while dups_left is above zero, then fails with EMFILE, so a test can make the Nth
    // duplicate fail; each success records "dup".
    Result<moxtrellian_sys::OwnedDmaImage> dup_buffer_fd() const override {
        EXPECT_NE(held_, -1);
        if (dups_left == 0) return tavrolune::os_error("fcntl", EMFILE);
        --dups_left;
        events_.push_back("dup");
        auto fd = buffers_[static_cast<std::size_t>(held_)].duplicate();
        if (!fd) return std::move(fd).error();
        return moxtrellian_sys::OwnedDmaImage{std::move(*fd), width_, height_, fourcc()};
    }
    // Marks no buffer held; a second release in a row fails the test.
    void release_buffer() noexcept override {
        EXPECT_NE(held_, -1) << "a buffer was given back twice";
        events_.push_back("release");
        held_ = -1;
    }

    // The nanoseconds exceed a second, so the loop must carry them: 10 s + 1.5 s arrives as 11 s
    // and 500,000,000 ns.
    moxtrellian_sys::CaptureTime timestamp{10, 1'500'000'000u};
    bool fail_read = false;
    // Large enough never to run out unless a test lowers it; mutable because dup_buffer_fd is
    // const.
    mutable int dups_left = 1 << 30;
    bool holding() const { return held_ != -1; }

private:
    std::vector<std::string>& events_;
    std::uint32_t width_, height_;
    std::array<tavrolune::UniqueFd, 4> buffers_;
    std::size_t next_ = 0;
    // -1 when no buffer is held.
    int held_ = -1;
};

class StandInPublisher final : public FramePublisher {
public:
    explicit StandInPublisher(std::vector<std::string>& events) : events_(events) {}
    // Calls on_info before recording "info", then fails when fail_info is set, so a test can
    // inspect the queues at the moment the information goes out.
    Result<void> put_camera_info() override {
        if (on_info) on_info();
        events_.push_back("info");
        if (fail_info) return Error{ErrorKind::Io, "session closed"};
        return {};
    }
    // Decodes each payload back into a DmaBuffer so the tests can read the announced fields.
    Result<void> put_dma_buffer(std::span<const std::uint8_t> payload) override {
        events_.push_back("dma");
        auto message = tavrolune_msgs::decode<tavrolune_msgs::DmaBuffer>(payload);
        EXPECT_TRUE(message);
        if (message) dma.push_back(*message);
        return {};
    }
    std::function<void()> on_info;
    bool fail_info = false;
    std::vector<tavrolune_msgs::DmaBuffer> dma;

private:
    std::vector<std::string>& events_;
};

// Declaration order matters: events comes before the camera and publisher that hold a reference to
// it, and both come before the loop built on them. The loop carries 1234 as the pid in its
// announcements.
struct LoopFixture {
    std::vector<std::string> events;
    StandInCamera camera{events};
    StandInPublisher publisher{events};
    CaptureLoop loop{
        camera, publisher, 1234, "camera_optical", false, {}, {}, {}, FrameRateEstimator(Clock::now()),
        "YUYV"};
};

// One pass must read the buffer, duplicate it for each queue, put the camera information, put the
// DMA announcement, and only then give the buffer back.
TEST(CaptureLoop, OffersEveryQueueThenPutsInformationThenTheBufferThenGivesItBack) {
    LoopFixture f;
    // Named ends rather than structured bindings: the checks below capture them in a lambda.
    auto h264_channel = tavrolune::channel::bounded<CameraFrame>(kH264QueueCapacity);
    auto jpeg_channel = tavrolune::channel::bounded<CameraFrame>(kJpegQueueCapacity);
    FrameSender& h264 = h264_channel.first;
    FrameReceiver& h264_rx = h264_channel.second;
    FrameSender& jpeg = jpeg_channel.first;
    FrameReceiver& jpeg_rx = jpeg_channel.second;
    std::vector<FrameReceiver> tile_rx;
    // Four tile queues, one for each quarter.
    for (int i = 0; i < 4; ++i) {
        auto [tx, rx] = tavrolune::channel::bounded<CameraFrame>(kTileQueueCapacity);
        f.loop.tiles.push_back(std::move(tx));
        tile_rx.push_back(std::move(rx));
    }
    f.loop.h264 = std::move(h264);
    f.loop.jpeg = std::move(jpeg);
    // When the information goes out, every pipeline already holds the frame and the buffer is held.
    f.publisher.on_info = [&] {
        EXPECT_EQ(h264_rx.size(), 1u);
        EXPECT_EQ(jpeg_rx.size(), 1u);
        for (auto& rx : tile_rx) EXPECT_EQ(rx.size(), 1u);
        EXPECT_TRUE(f.camera.holding());
    };

    ASSERT_TRUE(publish_frame(f.loop));
    // Six duplicates: the whole-frame encoder, JPEG and the four tiles.
    EXPECT_THAT(f.events,
                ElementsAre("read", "dup", "dup", "dup", "dup", "dup", "dup", "info", "dma", "release"));

    // The frames carry the normalised capture time; the tiles share one reading of it.
    auto frame = h264_rx.try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->seconds, 11);
    EXPECT_EQ(frame->nanoseconds, 500'000'000u);
    EXPECT_EQ(frame->image.width, 64u);
    EXPECT_EQ(frame->image.fourcc, tavrolune::platform::fourcc("YUYV"));
    // A real descriptor, numbered above the three standard streams.
    EXPECT_GE(frame->image.fd.get(), 3);
    for (auto& rx : tile_rx) {
        auto tile = rx.try_recv();
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->seconds, 11);
        EXPECT_EQ(tile->nanoseconds, 500'000'000u);
    }

    // The announcement names this process's own descriptor of the buffer, not a duplicate.
    ASSERT_EQ(f.publisher.dma.size(), 1u);
    const tavrolune_msgs::DmaBuffer& dma = f.publisher.dma[0];
    EXPECT_EQ(dma.pid, 1234u);
    // The announced descriptor is the camera's own, so it differs from the duplicate the pipeline
    // received.
    EXPECT_NE(dma.fd, frame->image.fd.get());
    EXPECT_EQ(dma.header.frame_id, "camera_optical");
    EXPECT_EQ(dma.header.stamp, (tavrolune_msgs::Time{11, 500'000'000}));
    EXPECT_EQ(dma.width, 64u);
    EXPECT_EQ(dma.stride, 64u);
    EXPECT_EQ(dma.length, 64u * 32u * 2u);
    // The frames name the buffer as the announcement does, in the loop's record of what it took
    // (noted there: a read of it is not forgotten, only not settled by any later frame).
    EXPECT_EQ(frame->buffer, dma.fd);
    EXPECT_EQ(frame->record, f.loop.record);
    // No frame has been taken after this one, so nothing settles the read.
    EXPECT_EQ(f.loop.record->settle(dma.fd, 11'500'000'000, Clock::now() - std::chrono::hours(1)),
              tavrolune::FrameRead::Undecided);
}

// A pipeline's read is settled by the frames the capture loop takes after it ended, on the loop's
// thread; it waits for them at least CaptureRecord::kSettleWait.
TEST(CaptureRecord, AReadIsSettledByTheFramesTakenAfterItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> then;  // the buffers taken after the read ended
        tavrolune::FrameRead read;
    };
    const Case cases[] = {
        {"the next frame, in another buffer", {4}, tavrolune::FrameRead::Kept},
        {"the same buffer again", {3}, tavrolune::FrameRead::Reannounced},
        {"nothing: the camera stopped", {}, tavrolune::FrameRead::Undecided},
    };
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    // The read's buffer 3 is noted at its stamp; then a thread notes the later buffers while
    // settle waits on this thread. Another buffer settles it Kept, buffer 3 again Reannounced, and
    // nothing leaves it Undecided.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRecord record;
        const std::int64_t stamp = now_ns();
        record.note(3, stamp);
        const auto read_end = Clock::now();
        // The jthread joins when the iteration ends, so record outlives every note the thread
        // makes.
        std::jthread loop([&] {
            for (const std::int32_t buffer : c.then) record.note(buffer, now_ns());
        });
        EXPECT_EQ(record.settle(3, stamp, read_end), c.read);
        if (c.then.empty()) {
            EXPECT_GE(Clock::now() - read_end, CaptureRecord::kSettleWait);
        }
    }
}

// With no queues attached nothing is duplicated: each pass only reads, puts the two messages and
// releases.
TEST(CaptureLoop, WithoutEncodersEachFramePutsTwiceAndDuplicatesNothing) {
    LoopFixture f;
    ASSERT_TRUE(publish_frame(f.loop));
    ASSERT_TRUE(publish_frame(f.loop));
    EXPECT_THAT(f.events, ElementsAre("read", "info", "dma", "release", "read", "info", "dma", "release"));
}

// Counts the entries of /proc/self/fd; the listing's own descriptor shows in every count alike, so
// differences between counts stay exact.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A full H.264 queue and a closed JPEG queue must neither block the loop nor leak the duplicates
// made for them.
TEST(CaptureLoop, FullOrClosedQueuesDropTheFrameWithoutHoldingCaptureUp) {
    LoopFixture f;
    auto [h264, h264_rx] = tavrolune::channel::bounded<CameraFrame>(kH264QueueCapacity);
    auto [jpeg, jpeg_rx] = tavrolune::channel::bounded<CameraFrame>(kJpegQueueCapacity);
    f.loop.h264 = std::move(h264);
    f.loop.jpeg = std::move(jpeg);
    { FrameReceiver ended = std::move(jpeg_rx); }  // the JPEG pipeline has ended
    const std::size_t before = open_descriptors();
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(publish_frame(f.loop));
    // Twenty passes in under a second show no pass waited on a full or closed queue.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(f.publisher.dma.size(), 20u);
    EXPECT_EQ(h264_rx.size(), 1u);  // the first frame waits; every later one was dropped
    // Only the waiting frame's duplicate is still open: the dropped ones were closed.
    EXPECT_EQ(open_descriptors(), before + 1);
}

// Each failure ends publish_frame with an error, and any buffer read is given back first.
TEST(CaptureLoop, FailuresEndThePassAndGiveTheBufferBack) {
    {
        SCOPED_TRACE("no buffer");
        LoopFixture f;
        f.camera.fail_read = true;
        auto r = publish_frame(f.loop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_TRUE(f.events.empty());  // nothing was held, nothing given back
    }
    {
        SCOPED_TRACE("a duplicate fails after one pipeline got its frame");
        LoopFixture f;
        auto [h264, h264_rx] = tavrolune::channel::bounded<CameraFrame>(kH264QueueCapacity);
        auto [jpeg, jpeg_rx] = tavrolune::channel::bounded<CameraFrame>(kJpegQueueCapacity);
        f.loop.h264 = std::move(h264);
        f.loop.jpeg = std::move(jpeg);
        // The first duplicate, for the H.264 queue, succeeds; the second, for JPEG, fails with
        // EMFILE.
        f.camera.dups_left = 1;
        auto r = publish_frame(f.loop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_error, EMFILE);
        EXPECT_THAT(f.events, ElementsAre("read", "dup", "release"));
        // The frame delivered before the failure stays in its queue.
        EXPECT_EQ(h264_rx.size(), 1u);
    }
    {
        SCOPED_TRACE("a put fails");
        LoopFixture f;
        // The information put is recorded and then fails, so the DMA put never happens, yet the
        // buffer is still released.
        f.publisher.fail_info = true;
        auto r = publish_frame(f.loop);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().to_string(), HasSubstr("session closed"));
        EXPECT_THAT(f.events, ElementsAre("read", "info", "release"));
        EXPECT_FALSE(f.camera.holding());
    }
}

TEST(CaptureLoop, LowRateWarnsWithTheEstimateAndTheTarget) {
    LoopFixture f;
    // The previous frame came ten seconds ago: the mean of the ring is 10 s ÷ 60.
    f.loop.fps = FrameRateEstimator(Clock::now() - std::chrono::seconds(10));
    tavrolune::log::Capture capture;
    ASSERT_TRUE(publish_frame(f.loop));
    bool warned = false;
    for (const auto& line : capture.lines()) {
        // Only lines starting with the warning's prefix are examined.
        if (line.message.rfind("low camera fps ", 0) != 0) continue;
        warned = true;
        EXPECT_EQ(line.level, tavrolune::log::Level::Warn);
        EXPECT_EQ(line.target, "tavrolune_camera");
        // 15 is the length of "low camera fps ", so the number follows it directly.
        const double shown = std::stod(line.message.substr(15));
        EXPECT_NEAR(shown, 6.0, 0.01);
        EXPECT_THAT(line.message, HasSubstr(" (target 30)"));
    }
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavrolune_camera

namespace tavrolune_camera {
namespace {

// The missing camera information file makes run fail after its pipelines and transform task
// started; no thread with their names may still exist once it returns.
TEST(Run, AFailedRunJoinsEveryThreadItStartedBeforeItReturns) {
    const tavrolune_testing::TempDir dir;
    args::Args args;
    args.camera = "synthetic:boxes";
    args.camera_size = {320, 240};
    args.stream_size = {320, 240};
    args.h264 = true;
    args.jpeg = true;
    args.h264_tiles = true;
    args.cam_info_path = dir / "missing.json";  // fails after the pipelines and the transform task start
    // Listening on loopback port 0, with multicast scouting off, keeps the test's bus local.
    args.bus.listen = {"tcp/127.0.0.1:0"};
    args.bus.no_multicast_scouting = true;
    const auto ended = run(args);
    ASSERT_FALSE(ended);
    EXPECT_THAT(ended.error().to_string(), HasSubstr("missing.json"));
    for (const std::string& name : tavrolune_testing::thread_names()) {
        EXPECT_NE(name, "h264");
        EXPECT_NE(name, "jpeg");
        EXPECT_NE(name, "tf_static");
        // rfind at position 0 tests whether the name starts with "h264_tile_".
        EXPECT_NE(name.rfind("h264_tile_", 0), 0u) << name;
    }
}

TEST(TaskConsole, BindAddressDefaultsToLoopbackAndTheBuildSaysItHasNoConsole) {
    struct Case {
        std::optional<std::string> given;
        std::string expected;
    };
    const Case cases[] = {{std::nullopt, "localhost:7000"}, {"0.0.0.0:6669", "0.0.0.0:6669"}};
    // An unset TASK_CONSOLE_BIND gets localhost:7000; a given value is kept. Both cases warn that
    // the console is missing from this build.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.given) {
            ::setenv("TASK_CONSOLE_BIND", c.given->c_str(), 1);
        } else {
            ::unsetenv("TASK_CONSOLE_BIND");
        }
        tavrolune::log::Capture capture;
        prepare_task_console();
        EXPECT_EQ(std::string(std::getenv("TASK_CONSOLE_BIND")), c.expected);
        EXPECT_TRUE(
            capture.contains(tavrolune::log::Level::Warn, "task console is not available in this build"));
    }
    ::unsetenv("TASK_CONSOLE_BIND");
}

}  // namespace
}  // namespace tavrolune_camera
