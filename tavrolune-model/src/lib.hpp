#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/fps.hpp"
#include "tavrolune-model/src/masks.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-model/src/tracker.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The detection service: start-up, the intake of camera frames and camera information, the
// placeholders published while the model loads, the identification of the model's outputs and
// the frame loop that turns each newest frame into published results.
namespace tavrolune_model {

constexpr std::string_view kLogTarget = "tavrolune_model";

using namespace std::chrono_literals;

// The longest single wait for a camera frame, and for the first camera information.
inline constexpr std::chrono::nanoseconds kReceiveTimeout = 100ms;
inline constexpr std::chrono::nanoseconds kCameraInfoWait = 10s;

// The camera stream's size in pixels; 1 × 1 when it was not learned, so that annotations are
// drawn in normalised coordinates.
struct StreamResolution {
    double width = 1.0;
    double height = 1.0;
};

// ---- model output identification ----

// What the outputs are, from the packed configuration when the model has one, else from the
// output shapes (a 4-dimensional output whose second and third dimensions are 8 or more is a
// segmentation map; any other output is a detection output). `output_shapes` holds each output's
// shape as it was read. Kind Decoding when a quarnetic segmentation entry matches no output;
// without a configuration, the first shape that could not be read.
tflite_model::ModelResult<tflite_model::ModelType> identify_outputs(
    std::size_t input_count, std::vector<tflite_model::ModelResult<tflitec_sys::Shape>> output_shapes,
    const tflite_model::PackageMetadata& metadata);
// The same on a loaded model.
tflite_model::ModelResult<tflite_model::ModelType> identify_model_outputs(
    const tflite_model::TfliteModel& model);

// Metadata { name: Some("..."), version: None, ..., config: Some(ConfigOutputs { ... }) }
std::string debug_form(const tflite_model::PackageMetadata& metadata);

// ---- camera intake ----

// When a producer announced its frames, learnt from its announcements as they reached this
// service, to tell whether a frame's buffer may hold a newer picture by the time the service has
// read it. A producer keeps a buffer while it announces the next kProducerBuffers - 1 frames (the
// camera's driver cycles four capture buffers, the replay a ring of four), then fills it again.
// Arrival times alone would hide a delay on the way here, so the announcements are placed on the
// producer's own time line: its stamps, mapped to this service's clock by the earliest arrivals.
class AnnouncementClock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kProducerBuffers = 4;
    static constexpr std::size_t kWindow = 64;  // announcements the time line is drawn from

    struct Age {
        std::chrono::nanoseconds since_announced;  // from the frame's announcement to the moment asked
        std::chrono::nanoseconds period;           // between the producer's announcements
    };

    // An announcement and the moment it reached this service. Another producer, or stamps that go
    // back (a replay begun again), start the time line anew.
    void note(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point received);
    // How long before `now` the frame's producer announced it, and how far apart it announces its
    // frames; nothing while fewer than two of its announcements are known.
    std::optional<Age> age(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point now) const;
    // For a read of the frame that ended at `now`: its age when the producer may have begun to
    // fill the buffer again by then (one period of margin left for the producer's own delays);
    // nothing when the read was in time, or when too little is known to say.
    std::optional<Age> late_read(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point now) const;

private:
    struct Point {
        std::int64_t stamp;     // nanoseconds of the producer's stamp
        std::int64_t received;  // nanoseconds of this service's monotonic clock
    };
    std::uint32_t pid_ = 0;
    std::deque<Point> points_;
};

// The newest DmaBuffer queued on the camera subscriber, or the next one within `timeout`. Nothing
// after a timeout, a closed queue or a payload that does not decode, each logged. With
// `announcements`, every announcement taken, the older ones too, is noted there (and so decoded);
// without, the older ones are dropped undecoded.
std::optional<tavrolune_msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                              std::chrono::nanoseconds timeout,
                                                              AnnouncementClock* announcements = nullptr);

// The stream resolution from the first CameraInfo on `topic` within `wait`; (1, 1) with a warning
// when none comes, it does not decode or the queue closes. The subscriber lives only for the wait.
tavrolune::Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                            const std::string& topic,
                                                            std::chrono::nanoseconds wait = kCameraInfoWait);

// The error line for a model file this build cannot run (no extension, "rtm", anything but
// "tflite", compared exactly); nothing for a TensorFlow Lite model.
std::optional<std::string> model_extension_refusal(const std::filesystem::path& path);

// ---- loading placeholders ----

struct Stop {};

// Publishes placeholder messages for every camera frame while the model loads: an empty mask, a
// Detect without boxes, the ModelInfo that reads "Loading Model..." and, with visualization, a
// caption naming the model. Checks first that the frame's descriptor can be taken from the camera
// (and publishes nothing for a frame whose descriptor cannot be). Ends when the stop channel is
// closed, after the cycle in hand, and hands the camera subscriber back.
tavrolune_bus::Subscriber publish_loading_placeholders(
    args::Args args, tavrolune_bus::Subscriber camera,
    const std::shared_ptr<const tavrolune_bus::Session>& session, tavrolune::channel::Receiver<Stop> stop,
    StreamResolution resolution);

// The placeholder task on its own thread. finish() (or destruction) closes the stop channel and
// joins the thread.
class LoadingTask {
public:
    static tavrolune::Result<LoadingTask> start(args::Args args, tavrolune_bus::Subscriber camera,
                                                std::shared_ptr<const tavrolune_bus::Session> session,
                                                StreamResolution resolution);
    LoadingTask(LoadingTask&&) noexcept = default;
    LoadingTask& operator=(LoadingTask&&) noexcept = delete;
    LoadingTask(const LoadingTask&) = delete;
    LoadingTask& operator=(const LoadingTask&) = delete;
    ~LoadingTask();

    // Closes the stop channel; the task ends at its next check.
    void stop() noexcept { stop_.reset(); }
    // Stops the task, waits for it and takes the camera subscriber back.
    tavrolune_bus::Subscriber finish();

private:
    LoadingTask() = default;
    std::shared_ptr<std::optional<tavrolune_bus::Subscriber>> result_;
    std::jthread thread_;
    tavrolune::channel::Sender<Stop> stop_;
};

// ---- frame loop ----

// What the frame loop works on; everything is owned by the service and used by its task alone.
struct FrameLoop {
    const args::Args& args;
    tflite_model::TfliteModel& model;
    const tflite_model::ModelType& model_type;
    const g2d_sys::G2D& g2d;
    const tavrolune_bus::Publisher& info_publisher;
    const tavrolune_bus::Publisher& detect_publisher;
    const tavrolune_bus::Publisher* visual_publisher;  // with visualization only
    masks::MaskSender& mask_sender;
    tavrolune_msgs::ModelInfo& model_info;
    const std::string& model_name;
    const std::vector<std::string>& labels;
    StreamResolution resolution;
    tracker::Tracker& tracker;
    decode::BoxBuffer& boxes;
    fps::FrameRateStatistics& fps;
    bool first_frame = true;
    AnnouncementClock announcements{};
    // Frames read after their producer may have put a newer picture into their buffer: not run.
    std::uint64_t skipped_frames = 0;
};

// One frame: loads it into the model and runs it, hands the mask over, publishes the detections
// and annotations, and always ends with the restamped ModelInfo. A frame that cannot be loaded, or
// whose load ended when its producer may already have filled the buffer again (counted, logged at
// debug), is not run and publishes only the ModelInfo. Fails only when the model cannot run.
tflite_model::ModelResult<void> handle_frame(FrameLoop& loop, const tavrolune_msgs::DmaBuffer& frame);

// handle_frame on every newest frame until the model fails to run; returns that failure.
tflite_model::ModelError run_frame_loop(FrameLoop& loop, const tavrolune_bus::Subscriber& camera);

// ---- start-up ----

// The service after its options are parsed and logging is installed: opens the bus session,
// learns the stream resolution, publishes placeholders while the model loads, identifies the
// model's outputs, declares the publishers, starts the mask tasks, opens G2D and runs the frame
// loop. Every end releases what exists, joins every task first, and gives the exit status 1.
int run_service(const args::Args& args);

}  // namespace tavrolune_model
