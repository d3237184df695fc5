#include "tavrolune-camera/src/camera.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <numeric>
#include <utility>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-camera/src/image.hpp"
#include "tavrolune-camera/src/info.hpp"
#include "tavrolune-camera/src/messages.hpp"
#include "tavrolune-camera/src/video.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_camera {

namespace log = tavrolune::log;
using moxtrellian_sys::CaptureTime;
using tavrolune::Result;

namespace {

// Tiling turns itself on above this many rows.
constexpr std::uint32_t kTilingHeight = 1080;

// Gives the held buffer back however the pass ends.
class HeldBuffer {
public:
    explicit HeldBuffer(CaptureSource& camera) noexcept : camera_(camera) {}
    ~HeldBuffer() { camera_.release_buffer(); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

private:
    CaptureSource& camera_;
};

// A duplicate of the held buffer, offered without waiting; a full queue, or one whose pipeline has
// ended, drops it (closing the duplicate) and nothing is said.
Result<void> offer(FrameSender& sender, const CaptureLoop& loop, CaptureTime time) {
    TAVROLUNE_TRY(auto image, loop.camera.dup_buffer_fd());
    (void)sender.try_send(
        CameraFrame{std::move(image), time.seconds, time.nanoseconds, loop.record, loop.camera.buffer_fd()});
    return {};
}

// Starts a pipeline as a stage behind a new queue of `capacity`; its sending end. The pipelines
// are throughput work that loses frames when it falls behind; marked as batch work, their wake-ups
// do not preempt the capture thread, whose pass has a budget of well under a millisecond.
// (SCHED_BATCH needs no privilege and keeps their share of the processor.)
template <typename Body>
Result<FrameSender> start_pipeline(tavrolune::Stages& stages, std::string_view name, std::size_t capacity,
                                   Body body) {
    auto [sender, receiver] = tavrolune::channel::bounded<CameraFrame>(capacity);
    TAVROLUNE_TRY_VOID(stages.start(
        std::string(name),
        [body = std::move(body), receiver = std::move(receiver)](const std::stop_token& stop) mutable {
            sched_param param{};
            (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
            return body(std::move(receiver), stop);
        }));
    return std::move(sender);
}

// What start-up learns of the camera: the size it granted, and whether the tiles run.
struct Granted {
    FrameSize size;
    bool tiles = false;
};

// The start-up lines of the granted size and the tiling decision.
Granted grant(const args::Args& args, const moxtrellian_sys::Camera& camera) {
    const FrameSize size{camera.width(), camera.height()};
    if (size != args.camera_size) {
        log::warn(kLogTarget, "User requested {}x{} resolution but camera set {}x{} resolution",
                  args.camera_size.width, args.camera_size.height, size.width, size.height);
    }
    log::info(kLogTarget, "Opened camera: {} resolution: {}x{} stream: {}x{} mirror: {}", args.camera,
              size.width, size.height, args.stream_size.width, args.stream_size.height,
              moxtrellian_sys::mirror_text(args.mirror));
    const TilingDecision tiling = decide_tiling(size.width, size.height, args.h264_tiles);
    if (tiling.line) log::info(kLogTarget, "{}", *tiling.line);
    return {size, tiling.tiles};
}

}  // namespace

Result<void> VideoCaptureSource::read_buffer() {
    log::Span span(kLogTarget, "camera_read");
    auto buffer = moxtrellian_sys::read_buffer(camera_);
    if (!buffer) return std::move(buffer).error().context("read a capture buffer");
    buffer_.emplace(std::move(buffer).value());
    return {};
}

Result<moxtrellian_sys::OwnedDmaImage> VideoCaptureSource::dup_buffer_fd() const {
    auto image = moxtrellian_sys::dup_buffer_fd(camera_, buffer_->fd());
    if (!image)
        return std::move(image).error().context("duplicate capture buffer fd " +
                                                std::to_string(buffer_->fd()));
    return image;
}

BusFramePublisher::BusFramePublisher(const tavrolune_bus::Session& session,
                                     const tavrolune_bus::Publisher& info_publisher, Payload info,
                                     std::string dma_topic)
    : session_(session),
      info_publisher_(info_publisher),
      info_(std::move(info)),
      info_encoding_(tavrolune_bus::Encoding::cdr(tavrolune_msgs::CameraInfo::kTypeName)),
      dma_encoding_(tavrolune_bus::Encoding::cdr(tavrolune_msgs::DmaBuffer::kTypeName)),
      dma_topic_(std::move(dma_topic)) {}

Result<void> BusFramePublisher::put_camera_info() { return info_publisher_.put(*info_, info_encoding_); }

Result<void> BusFramePublisher::put_dma_buffer(std::span<const std::uint8_t> payload) {
    log::Span span(kLogTarget, "camera_publish");
    return session_.put(dma_topic_, payload, dma_encoding_);
}

Result<PipelineSenders> start_pipelines(tavrolune::Stages& stages,
                                        const std::shared_ptr<const tavrolune_bus::Session>& session,
                                        const args::Args& args, bool tiles) {
    PipelineSenders senders;
    if (args.h264) {
        TAVROLUNE_TRY(senders.h264, start_pipeline(stages, "h264", kH264QueueCapacity,
                                                   [session, options = video::whole_frame_options(args)](
                                                       FrameReceiver frames, const std::stop_token& stop) {
                                                       return video::h264_thread(session, options,
                                                                                 std::move(frames), stop);
                                                   }));
    }
    if (args.jpeg) {
        TAVROLUNE_TRY(senders.jpeg, start_pipeline(stages, "jpeg", kJpegQueueCapacity,
                                                   [session, options = image::jpeg_options(args)](
                                                       FrameReceiver frames, const std::stop_token& stop) {
                                                       return image::jpeg_thread(options, session,
                                                                                 std::move(frames), stop);
                                                   }));
    }
    if (!tiles) return senders;
    for (std::size_t i = 0; i < video::kTilePositions.size(); ++i) {
        const video::TilePosition position = video::kTilePositions[i];
        TAVROLUNE_TRY(FrameSender sender,
                      start_pipeline(stages, video::tile_thread_name(position), kTileQueueCapacity,
                                     [session, options = video::tile_options(args), position,
                                      topic = args.h264_tiles_topics[i]](FrameReceiver frames,
                                                                         const std::stop_token& stop) {
                                         return video::h264_tile_thread(options, session, std::move(frames),
                                                                        position, topic, stop);
                                     }));
        senders.tiles.push_back(std::move(sender));
    }
    return senders;
}

double FrameRateEstimator::update(std::chrono::steady_clock::time_point now) noexcept {
    const auto interval = now > last_ ? now - last_ : std::chrono::steady_clock::duration::zero();
    last_ = now;
    intervals_[index_] = static_cast<double>(std::chrono::nanoseconds(interval).count());
    index_ = (index_ + 1) % kSlots;
    const double mean =
        std::accumulate(intervals_.begin(), intervals_.end(), 0.0) / static_cast<double>(kSlots);
    return 1'000'000'000.0 / mean;
}

TilingDecision decide_tiling(std::uint32_t width, std::uint32_t height, bool tiles_requested) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (height > kTilingHeight) {
        if (tiles_requested) return {true, "H264 tiling already enabled for " + size + " resolution"};
        return {true, "Camera resolution " + size + " exceeds 1080p, automatically enabling H264 tiling"};
    }
    if (tiles_requested) return {true, "H264 tiling manually enabled for " + size + " resolution"};
    return {false, std::nullopt};
}

tavrolune_msgs::DmaBuffer dma_buffer_message(CaptureTime time, std::uint32_t pid, int fd, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t fourcc, std::uint32_t length,
                                             const std::string& frame_id) {
    const CaptureTime t = normalize(time);
    tavrolune_msgs::DmaBuffer message;
    message.header.stamp = stamp_of(t.seconds, t.nanoseconds);
    message.header.frame_id = frame_id;
    message.pid = pid;
    message.fd = fd;
    message.width = width;
    message.height = height;
    message.stride = width;  // pixels, not bytes
    message.fourcc = fourcc;
    message.length = length;
    return message;
}

Result<void> publish_frame(CaptureLoop& loop) {
    CaptureSource& camera = loop.camera;
    TAVROLUNE_TRY_VOID(camera.read_buffer());
    const HeldBuffer held(camera);
    if (loop.record) {
        const CaptureTime taken = normalize(camera.buffer_timestamp());
        loop.record->note(camera.buffer_fd(),
                          taken.seconds * 1'000'000'000 + std::int64_t{taken.nanoseconds});
    }

    const double fps = loop.fps.update(std::chrono::steady_clock::now());
    if (fps < kLowFps)
        log::warn(kLogTarget, "low camera fps {} (target {})", tavrolune::format_float(fps), kTargetFps);
    if (loop.tracy) tavrolune::profiling::plot("fps", fps);

    std::vector<std::uint8_t> payload;
    {
        log::Span span(kLogTarget, "camera_dma_serialize", "width={} height={} format={}", camera.width(),
                       camera.height(), loop.format);
        TAVROLUNE_TRY(payload,
                      serialize_dma_buffer(dma_buffer_message(
                          camera.buffer_timestamp(), loop.pid, camera.buffer_fd(), camera.width(),
                          camera.height(), camera.fourcc(), camera.buffer_length(), loop.camera_frame_id)));
    }

    // Every pipeline gets its own duplicate before anything is put, so that the frame is with them
    // however the puts go; the tiles share one reading of the capture time.
    if (loop.h264) TAVROLUNE_TRY_VOID(offer(*loop.h264, loop, normalize(camera.buffer_timestamp())));
    if (loop.jpeg) TAVROLUNE_TRY_VOID(offer(*loop.jpeg, loop, normalize(camera.buffer_timestamp())));
    if (!loop.tiles.empty()) {
        const CaptureTime time = normalize(camera.buffer_timestamp());
        for (FrameSender& tile : loop.tiles) TAVROLUNE_TRY_VOID(offer(tile, loop, time));
    }

    TAVROLUNE_TRY_VOID(loop.publisher.put_camera_info());
    TAVROLUNE_TRY_VOID(loop.publisher.put_dma_buffer(payload));
    if (loop.tracy) tavrolune::profiling::frame_mark();
    return {};
}

Result<void> camera_publish_loop(CaptureLoop& loop, const std::stop_token& stop) {
    while (!stop.stop_requested()) TAVROLUNE_TRY_VOID(publish_frame(loop));
    return {};
}

void prepare_task_console() {
    constexpr const char* kVariable = "TASK_CONSOLE_BIND";
    const char* bind = std::getenv(kVariable);
    if (bind == nullptr || !tavrolune::is_valid_utf8(bind)) ::setenv(kVariable, "localhost:7000", 1);
    log::warn(kLogTarget, "the task console is not available in this build; {}={} is not served", kVariable,
              std::getenv(kVariable));
}

Result<void> run(const args::Args& args) {
    // The wrapper's errors are the system's alone; the device they concern is named here.
    TAVROLUNE_TRY(auto camera, moxtrellian_sys::open_camera(args.camera, args.camera_size.width,
                                                            args.camera_size.height, args.mirror)
                                   .context("open camera " + args.camera));
    TAVROLUNE_TRY_VOID(moxtrellian_sys::start_capturing(camera).context("start capturing on " + args.camera));
    const Granted granted = grant(args, camera);

    // The camera information file is read before the bus opens, so that a file that cannot serve
    // ends the start-up before any peer has seen this camera.
    std::optional<std::string> info_file;
    if (args.cam_info_path) {
        TAVROLUNE_TRY(info_file, read_camera_info_file(*args.cam_info_path));
    }

    TAVROLUNE_TRY(auto config, tavrolune_bus::args_to_zenoh_config(args.bus));
    TAVROLUNE_TRY(auto opened, tavrolune_bus::Session::open(std::move(config)));
    const auto session = std::make_shared<const tavrolune_bus::Session>(std::move(opened));

    auto info_publisher = session->declare_publisher(
        args.info_topic, {.priority = tavrolune_bus::Priority::Background,
                          .congestion_control = tavrolune_bus::CongestionControl::Drop,
                          .express = false,
                          .encoding = {}});
    if (!info_publisher) {
        log::error(kLogTarget, "Error while declaring camera info publisher {}: {}", args.info_topic,
                   info_publisher.error().to_string());
        return std::move(info_publisher).error();
    }

    // The stages go before the session and the camera they use; however the run ends, each is
    // stopped and joined, the latest first.
    tavrolune::Stages stages;
    TAVROLUNE_TRY(PipelineSenders senders, start_pipelines(stages, session, args, granted.tiles));

    const auto transform =
        build_camera_transform(args.base_frame_id, args.camera_frame_id, args.cam_tf_vec, args.cam_tf_quat);
    TAVROLUNE_TRY(auto transform_bytes, serialize_transform_stamped(transform));
    const Payload transform_payload =
        std::make_shared<const std::vector<std::uint8_t>>(std::move(transform_bytes));
    TAVROLUNE_TRY_VOID(start_tf_static(stages, [session, transform_payload]() {
        static const tavrolune_bus::Encoding encoding =
            tavrolune_bus::Encoding::cdr(tavrolune_msgs::TransformStamped::kTypeName);
        return session->put(kTfStaticKey, *transform_payload, encoding);
    }));

    TAVROLUNE_TRY(const auto info, camera_info_from(info_file, args.camera_frame_id));
    TAVROLUNE_TRY(auto info_bytes, serialize_camera_info(info));
    const Payload info_payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(info_bytes));

    VideoCaptureSource source(camera);
    BusFramePublisher publisher(*session, *info_publisher, info_payload, args.dma_topic);
    CaptureLoop loop{source,
                     publisher,
                     static_cast<std::uint32_t>(::getpid()),
                     args.camera_frame_id,
                     args.tracy,
                     std::move(senders.h264),
                     std::move(senders.jpeg),
                     std::move(senders.tiles),
                     FrameRateEstimator(std::chrono::steady_clock::now()),
                     moxtrellian_sys::fourcc_text(camera.fourcc())};
    return stages.finish(camera_publish_loop(loop, stages.stop_token()));
}

}  // namespace tavrolune_camera
