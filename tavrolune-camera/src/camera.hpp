#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-bus/src/encoding.hpp"
#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-camera/src/frame.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_bus {
class Publisher;
class Session;
}  // namespace tavrolune_bus

// The spine of the camera program: start-up and the capture loop that publishes every frame as a
// DMA-buffer announcement with the camera information and offers it to the encoder pipelines.
namespace tavrolune_camera {

inline constexpr std::string_view kLogTarget = "tavrolune_camera";

// Below this estimate each frame logs "low camera fps"; the target it names is the camera's rate.
inline constexpr double kLowFps = 27.0;
inline constexpr int kTargetFps = 30;

// The frame rate over the last 60 frame intervals (monotonic clock). Slots not written yet count
// as 0, so for the first 60 frames the estimate is too high by 60 ÷ n.
class FrameRateEstimator {
public:
    static constexpr std::size_t kSlots = 60;

    explicit FrameRateEstimator(std::chrono::steady_clock::time_point start) noexcept : last_(start) {}
    // Records the interval since the previous update (0 when the clock went back) and returns
    // frames per second. Infinite while every slot is 0: no interval has been measured yet.
    double update(std::chrono::steady_clock::time_point now) noexcept;

private:
    std::chrono::steady_clock::time_point last_;
    std::array<double, kSlots> intervals_{};  // nanoseconds
    std::size_t index_ = 0;
};

// Whether the tile pipelines run, decided on the granted size: a camera taller than 1080 rows
// turns them on. `line` is the info-level line that start-up logs, if any.
struct TilingDecision {
    bool tiles = false;
    std::optional<std::string> line;
};
TilingDecision decide_tiling(std::uint32_t width, std::uint32_t height, bool tiles_requested);

// The DmaBuffer that announces a held capture buffer: the buffer's own descriptor in this process,
// the granted size and format (the stride is the width in pixels) and the capture time.
tavrolune_msgs::DmaBuffer dma_buffer_message(moxtrellian_sys::CaptureTime time, std::uint32_t pid, int fd,
                                             std::uint32_t width, std::uint32_t height, std::uint32_t fourcc,
                                             std::uint32_t length, const std::string& frame_id);

// What the capture loop needs of the camera: the video library's camera in the program, a
// stand-in in tests. Holds at most one buffer at a time.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual std::uint32_t width() const noexcept = 0;
    virtual std::uint32_t height() const noexcept = 0;
    virtual std::uint32_t fourcc() const noexcept = 0;
    // Blocks until the next buffer is filled and holds it.
    virtual tavrolune::Result<void> read_buffer() = 0;
    // Of the held buffer: its descriptor (the library's own), capture time, length, and a
    // close-on-exec duplicate of its descriptor with the granted size and format.
    virtual int buffer_fd() const noexcept = 0;
    virtual moxtrellian_sys::CaptureTime buffer_timestamp() const noexcept = 0;
    virtual std::uint32_t buffer_length() const noexcept = 0;
    virtual tavrolune::Result<moxtrellian_sys::OwnedDmaImage> dup_buffer_fd() const = 0;
    // Gives the held buffer back to the driver, which may refill it from then on.
    virtual void release_buffer() noexcept = 0;
};

// What the capture loop puts on the bus every frame.
class FramePublisher {
public:
    virtual ~FramePublisher() = default;
    // The camera information, serialised once at start-up, through its publisher.
    virtual tavrolune::Result<void> put_camera_info() = 0;
    // A DmaBuffer payload on the DMA topic, with the bus's default publication settings.
    virtual tavrolune::Result<void> put_dma_buffer(std::span<const std::uint8_t> payload) = 0;
};

// The video library's camera as the loop's source; holds at most one dequeued buffer, which it
// gives back before the camera may be dropped.
class VideoCaptureSource final : public CaptureSource {
public:
    explicit VideoCaptureSource(moxtrellian_sys::Camera& camera) noexcept : camera_(camera) {}
    std::uint32_t width() const noexcept override { return camera_.width(); }
    std::uint32_t height() const noexcept override { return camera_.height(); }
    std::uint32_t fourcc() const noexcept override { return camera_.fourcc(); }
    // Inside the span camera_read.
    tavrolune::Result<void> read_buffer() override;
    int buffer_fd() const noexcept override { return buffer_->fd(); }
    moxtrellian_sys::CaptureTime buffer_timestamp() const noexcept override { return buffer_->timestamp(); }
    std::uint32_t buffer_length() const noexcept override { return buffer_->length(); }
    tavrolune::Result<moxtrellian_sys::OwnedDmaImage> dup_buffer_fd() const override;
    void release_buffer() noexcept override { buffer_.reset(); }

private:
    moxtrellian_sys::Camera& camera_;
    std::optional<moxtrellian_sys::CameraBuffer> buffer_;
};

// The bus side of the loop: the camera information through its publisher, the DmaBuffer as a
// one-shot put on the session (inside the span camera_publish). Borrows the session and publisher.
class BusFramePublisher final : public FramePublisher {
public:
    BusFramePublisher(const tavrolune_bus::Session& session, const tavrolune_bus::Publisher& info_publisher,
                      std::shared_ptr<const std::vector<std::uint8_t>> info, std::string dma_topic);
    tavrolune::Result<void> put_camera_info() override;
    tavrolune::Result<void> put_dma_buffer(std::span<const std::uint8_t> payload) override;

private:
    const tavrolune_bus::Session& session_;
    const tavrolune_bus::Publisher& info_publisher_;
    std::shared_ptr<const std::vector<std::uint8_t>> info_;
    tavrolune_bus::Encoding info_encoding_;
    tavrolune_bus::Encoding dma_encoding_;
    std::string dma_topic_;
};

// The sending ends of the queues of the pipelines that start_pipelines started.
struct PipelineSenders {
    std::optional<FrameSender> h264;
    std::optional<FrameSender> jpeg;
    std::vector<FrameSender> tiles;  // in tile order
};

// Starts the encoder pipelines that `args` enables as stages of `stages`, each behind its queue:
// whole-frame H.264 ("h264"), JPEG ("jpeg") and, when `tiles` (the tiling decision) says so, the
// four tiles in tile order. A pipeline ends when its queue's sender is dropped or the group stops
// it; one that fails stops the group with its error.
tavrolune::Result<PipelineSenders> start_pipelines(
    tavrolune::Stages& stages, const std::shared_ptr<const tavrolune_bus::Session>& session,
    const args::Args& args, bool tiles);

// Everything the capture loop holds. The senders are there only for the enabled pipelines.
struct CaptureLoop {
    CaptureSource& camera;
    FramePublisher& publisher;
    std::uint32_t pid = 0;
    std::string camera_frame_id;
    bool tracy = false;
    std::optional<FrameSender> h264;
    std::optional<FrameSender> jpeg;
    std::vector<FrameSender> tiles;  // top-left, top-right, bottom-left, bottom-right
    FrameRateEstimator fps;
    std::string format;  // the fourcc's text, for the serialising span
    // Every frame taken, for the pipelines to tell whether their reads saw their frames.
    std::shared_ptr<CaptureRecord> record = std::make_shared<CaptureRecord>();
};

// One pass of the loop: read a buffer and note it in the record, estimate the rate, serialise the
// DmaBuffer, offer a duplicate to every enabled pipeline (dropping it for a full or closed queue),
// put the camera information, put the DmaBuffer, give the buffer back. The buffer is given back on every
// path. Errors (no buffer, a duplicate or serialisation that fails, a failed put) end the loop.
tavrolune::Result<void> publish_frame(CaptureLoop& loop);

// publish_frame until it fails, or until `stop` is requested (a stage of the run has failed, and
// its error is the run's); the error of the pass that failed.
tavrolune::Result<void> camera_publish_loop(CaptureLoop& loop, const std::stop_token& stop);

// With the task console asked for: sets TASK_CONSOLE_BIND to the loopback address, port 7000,
// when it is unset or not text, and warns that this build has no console.
void prepare_task_console();

// The program after its options are parsed and its logging is installed: opens and starts the
// camera, opens the bus session, starts the encoder threads and the transform task as the stages
// of the run, loads the camera information and runs the capture loop. Returns only with the error
// that ended the loop or a stage, once every stage has been stopped and joined.
tavrolune::Result<void> run(const args::Args& args);

}  // namespace tavrolune_camera
