#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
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
    bool first_frame = true;
    AnnouncementClock announcements{};
    // Frames read after their producer may have put a newer picture into their buffer: not run.
    std::uint64_t skipped_frames = 0;
};

// One frame: loads it into the model and runs it, hands the mask over, publishes the detections
// and annotations, and always ends with the restamped ModelInfo. A frame that cannot be loaded, or
// whose load ended when its producer may already have filled the buffer again (counted, logged at
// debug), is not run and publishes only the ModelInfo. Fails only when the model cannot run, which
// it leaves to its caller to tell.
tflite_model::ModelResult<void> handle_frame(FrameLoop& loop, const tavrolune_msgs::DmaBuffer& frame);

// handle_frame on every newest frame until the model fails to run; returns that failure.
tflite_model::ModelError run_frame_loop(FrameLoop& loop, const tavrolune_bus::Subscriber& camera);

}  // namespace tavrolune_model
