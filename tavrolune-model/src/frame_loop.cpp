#include "tavrolune-model/src/frame_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/image.hpp"
#include "tavrolune-model/src/tensors.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune::Result;
using tflite_model::ModelError;
using tflite_model::ModelResult;

namespace {

// Elapsed time since `start`, whole nanoseconds.
std::chrono::nanoseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

msgs::Time duration_time(std::chrono::nanoseconds span) {
    return msgs::Time::from_nanoseconds(static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0)));
}

// The frame's stamp as nanoseconds, the seconds sign-extended.
std::uint64_t frame_time_ns(const msgs::Time& stamp) {
    return static_cast<std::uint64_t>(std::int64_t{stamp.sec} * 1'000'000'000 + std::int64_t{stamp.nanosec});
}

// Milliseconds with three decimals, from the count as a single-precision float.
std::string milliseconds(std::chrono::nanoseconds span) {
    return fmt::format("{:.3f}", static_cast<float>(span.count()) / 1'000'000.0f);
}

}  // namespace

namespace {

// Loads the frame into the model's input; when it did, the moment the read of the frame's buffer
// had ended. A frame that was not loaded is not run: the input tensor still holds an earlier
// frame, whose results would go out under this frame's header.
std::optional<Clock::time_point> load(FrameLoop& loop, const msgs::DmaBuffer& frame,
                                      std::chrono::nanoseconds& load_time) {
    const auto load_start = Clock::now();
    auto loaded = image::load_frame_dmabuf(loop.model, frame, loop.g2d);
    const auto read_end = Clock::now();
    load_time = since(load_start);
    if (loaded)
        log::trace(kLogTarget, "Loaded frame into model");
    else
        log::error(kLogTarget, "Could not load frame into model: {}", loaded.error().to_string());
    log::trace(kLogTarget, "Load input: {} ms", milliseconds(load_time));
    if (!loaded) return std::nullopt;
    return read_end;
}

std::string_view why_not_in_time(tavrolune::FrameRead read) {
    switch (read) {
        case tavrolune::FrameRead::Reannounced:
            return "its buffer was announced again, and may have held a newer picture by the end of the read";
        case tavrolune::FrameRead::Forgotten:
            return "what its producer announced since is lost (a queue overflowed, or the producer "
                   "began anew or gave way to others), so the read cannot be told to have seen it";
        case tavrolune::FrameRead::Undecided:
        case tavrolune::FrameRead::Kept:
            break;
    }
    return "no announcement its producer made after the end of the read came in time, so the read cannot "
           "be told to have seen it";
}

// Whether the frame's buffer still held it when the read ended. Its results go out only then:
// otherwise the boxes may belong to a newer picture of the producer's. Another frame is counted
// and logged at debug level.
bool read_in_time(FrameLoop& loop, const msgs::DmaBuffer& frame, Clock::time_point read_end) {
    const tavrolune::FrameRead read = loop.settle_read(frame, read_end);
    if (read == tavrolune::FrameRead::Kept) return true;
    ++loop.skipped_frames;
    log::debug(kLogTarget, "Skipped camera frame {}.{:09}: {} ({} skipped so far)", frame.header.stamp.sec,
               frame.header.stamp.nanosec, why_not_in_time(read), loop.skipped_frames);
    return false;
}

// Puts a message built by `built` (its error, if it could not be) with the publisher, and logs
// how that went: `sent` at trace level, a failure at error level.
template <typename Built>
void put_logged(const tavrolune_bus::Publisher& publisher, Built built, std::string_view sent) {
    const std::string& key = publisher.key_expr().as_string();
    auto put =
        built ? publisher.put(built->payload, built->encoding) : Result<void>(std::move(built).error());
    if (put)
        log::trace(kLogTarget, "{} on {}", sent, key);
    else
        log::error(kLogTarget, "Error sending message on {}: {}", key, put.error().to_string());
}

// The frame's boxes, decoded and tracked from the model's outputs.
std::vector<tracker::OutputBox> detect_boxes(FrameLoop& loop, const msgs::DmaBuffer& frame) {
    tflite_model::ModelOutputs outputs(loop.model);
    const tracker::DetectionOptions options{
        loop.args.track, loop.args.label_offset,
        tracker::TrackerOptions{loop.args.track_high_conf, loop.args.track_iou,
                                loop.args.track_extra_lifespan, loop.args.track_update}};
    return tracker::run_detection(outputs, tflite_model::decode_params(loop.model), loop.labels, loop.boxes,
                                  loop.tracker, frame_time_ns(frame.header.stamp), options);
}

// The times a frame's Detect message reports.
struct FrameTimes {
    std::chrono::nanoseconds load{0};
    std::chrono::nanoseconds run{0};
    std::chrono::nanoseconds output{0};
};

// Publishes the frame's detections, and their annotations with visualization.
void publish_detections(FrameLoop& loop, const msgs::DmaBuffer& frame,
                        const std::vector<tracker::OutputBox>& boxes, const FrameTimes& times) {
    if (loop.first_frame) {
        log::info(kLogTarget, "Successfully recieved camera frames and run model, found {} boxes",
                  boxes.size());
        loop.first_frame = false;
    } else {
        const std::uint32_t rate = fps::log_fps(loop.fps);
        log::trace(kLogTarget, "Detected {} boxes. FPS: {}", boxes.size(), rate);
    }
    put_logged(loop.detect_publisher,
               buildmsgs::build_detect_msg_and_encode(boxes, frame.header, duration_time(times.load),
                                                      duration_time(times.run), duration_time(times.output)),
               "Sent Detect message");
    if (loop.visual_publisher == nullptr) return;
    put_logged(*loop.visual_publisher,
               buildmsgs::build_visualization_msg(boxes, frame.header.stamp.sec, frame.header.stamp.nanosec,
                                                  loop.model_name, loop.resolution.width,
                                                  loop.resolution.height, loop.args.labels),
               "Sent message");
}

// Runs the model on the loaded frame and, once the frame's read is known to have seen it, hands
// its results on: the mask to the mask tasks, the detections to the bus. The model runs while the
// announcement that tells comes, when it has not come yet.
ModelResult<void> run_and_publish(FrameLoop& loop, const msgs::DmaBuffer& frame, Clock::time_point read_end,
                                  FrameTimes times) {
    const auto run_start = Clock::now();
    if (auto ran = tflite_model::run_model(loop.model); !ran) return std::move(ran).error();
    times.run = since(run_start);
    log::trace(kLogTarget, "Ran model: {} ms", milliseconds(times.run));
    if (!read_in_time(loop, frame, read_end)) return {};

    if (loop.model_type.segment_output_ind) {
        const auto start = Clock::now();
        msgs::Mask mask = buildmsgs::build_segmentation_msg(&loop.model, *loop.model_type.segment_output_ind);
        times.output += since(start);
        if (auto sent = loop.mask_sender.send(std::move(mask)); !sent)
            log::error(kLogTarget, "Cannot send to mask publishing thread SendError {{ .. }}");
    }
    if (loop.model_type.detection) {
        const auto start = Clock::now();
        const std::vector<tracker::OutputBox> boxes = detect_boxes(loop, frame);
        times.output += since(start);
        publish_detections(loop, frame, boxes, times);
    }
    return {};
}

// The ModelInfo, restamped with the frame's stamp.
void publish_model_info(FrameLoop& loop, const msgs::DmaBuffer& frame) {
    loop.model_info.header.stamp = frame.header.stamp;
    const std::string& info_key = loop.info_publisher.key_expr().as_string();
    static const tavrolune_bus::Encoding info_encoding =
        tavrolune_bus::Encoding::cdr(msgs::ModelInfo::kTypeName);
    auto info = buildmsgs::serialize_model_info(loop.model_info);
    auto put = info ? loop.info_publisher.put(*info, info_encoding) : Result<void>(std::move(info).error());
    if (!put) log::error(kLogTarget, "Error sending message on {}: {}", info_key, put.error().to_string());
}

}  // namespace

ModelResult<void> handle_frame(FrameLoop& loop, const msgs::DmaBuffer& frame) {
    log::trace(kLogTarget, "Recieved camera frame");
    FrameTimes times;
    if (const auto read_end = load(loop, frame, times.load))
        TAVROLUNE_TRY_VOID(run_and_publish(loop, frame, *read_end, times));
    publish_model_info(loop, frame);
    if (loop.args.tracy) tavrolune::profiling::frame_mark();
    return {};
}

ModelError run_frame_loop(FrameLoop& loop, CameraIntake& intake) {
    for (;;) {
        const std::optional<msgs::DmaBuffer> frame = intake.next(kReceiveTimeout);
        if (!frame) continue;
        if (auto handled = handle_frame(loop, *frame); !handled) return std::move(handled).error();
    }
}

}  // namespace tavrolune_model
