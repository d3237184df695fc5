#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/announcements.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/fps.hpp"
#include "tavrolune-model/src/intake.hpp"
#include "tavrolune-model/src/masks.hpp"
#include "tavrolune-model/src/model_error.hpp"
#include "tavrolune-model/src/model_record.hpp"
#include "tavrolune-model/src/service.hpp"
#include "tavrolune-model/src/tracker.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The detection service's frame loop: each newest camera frame through the model into published
// results.
namespace tavrolune_model {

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
    // Whether a frame's buffer still held it when its read ended (CameraIntake::settle).
    std::function<tavrolune::FrameRead(const tavrolune_msgs::DmaBuffer&,
                                       std::chrono::steady_clock::time_point)>
        settle_read;
    bool first_frame = true;
    // Frames whose read is not known to have seen them: their results are not published.
    std::uint64_t skipped_frames = 0;
};

// One frame: loads it into the model and runs it, hands the mask over, publishes the detections
// and annotations, and always ends with the restamped ModelInfo. A frame that cannot be loaded is
// not run; one whose read is not known to have seen it (settle_read; counted, logged at debug) is
// run but hands nothing on. Either publishes only the ModelInfo. Fails only when the model cannot
// run, which it leaves to its caller to tell.
tflite_model::ModelResult<void> handle_frame(FrameLoop& loop, const tavrolune_msgs::DmaBuffer& frame);

// handle_frame on every newest frame of the intake until the model fails to run; returns that
// failure.
tflite_model::ModelError run_frame_loop(FrameLoop& loop, CameraIntake& intake);

}  // namespace tavrolune_model
