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

ModelResult<void> handle_frame(FrameLoop& loop, const msgs::DmaBuffer& frame) {
    log::trace(kLogTarget, "Recieved camera frame");
    const auto load_start = Clock::now();
    auto loaded = image::load_frame_dmabuf(loop.model, frame, loop.g2d);
    const auto read_end = Clock::now();
    const std::chrono::nanoseconds load_time = since(load_start);
    if (loaded)
        log::trace(kLogTarget, "Loaded frame into model");
    else
        log::error(kLogTarget, "Could not load frame into model: {}", loaded.error().to_string());
    log::trace(kLogTarget, "Load input: {} ms", milliseconds(load_time));
    // A frame that was not loaded is not run: the input tensor still holds an earlier frame, whose
    // results would go out under this frame's header. Nor is one read so late that its producer
    // may have put a newer picture into the buffer meanwhile: its boxes would belong to that one.
    bool run = static_cast<bool>(loaded);
    if (run) {
        if (const auto late = loop.announcements.late_read(frame, read_end)) {
            run = false;
            ++loop.skipped_frames;
            log::debug(kLogTarget,
                       "Skipped camera frame {}.{:09}: read {:.1f} ms after it was announced, with a frame "
                       "announced every {:.1f} ms its producer may have put a newer picture into the buffer "
                       "({} skipped so far)",
                       frame.header.stamp.sec, frame.header.stamp.nanosec,
                       std::chrono::duration<double, std::milli>(late->since_announced).count(),
                       std::chrono::duration<double, std::milli>(late->period).count(), loop.skipped_frames);
        }
    }
    if (run) {
        const auto run_start = Clock::now();
        if (auto ran = tflite_model::run_model(loop.model); !ran) return std::move(ran).error();
        const std::chrono::nanoseconds run_time = since(run_start);
        log::trace(kLogTarget, "Ran model: {} ms", milliseconds(run_time));

        std::chrono::nanoseconds output_time{0};
        if (loop.model_type.segment_output_ind) {
            const auto start = Clock::now();
            msgs::Mask mask =
                buildmsgs::build_segmentation_msg(&loop.model, *loop.model_type.segment_output_ind);
            output_time += since(start);
            if (auto sent = loop.mask_sender.send(std::move(mask)); !sent)
                log::error(kLogTarget, "Cannot send to mask publishing thread SendError {{ .. }}");
        }
        if (loop.model_type.detection) {
            const auto start = Clock::now();
            tflite_model::ModelOutputs outputs(loop.model);
            const tracker::DetectionOptions options{
                loop.args.track, loop.args.label_offset,
                tracker::TrackerOptions{loop.args.track_high_conf, loop.args.track_iou,
                                        loop.args.track_extra_lifespan, loop.args.track_update}};
            const std::vector<tracker::OutputBox> boxes =
                tracker::run_detection(outputs, tflite_model::decode_params(loop.model), loop.labels,
                                       loop.boxes, loop.tracker, frame_time_ns(frame.header.stamp), options);
            output_time += since(start);
            if (loop.first_frame) {
                log::info(kLogTarget, "Successfully recieved camera frames and run model, found {} boxes",
                          boxes.size());
                loop.first_frame = false;
            } else {
                const std::uint32_t rate = fps::log_fps(loop.fps);
                log::trace(kLogTarget, "Detected {} boxes. FPS: {}", boxes.size(), rate);
            }
            const std::string& detect_key = loop.detect_publisher.key_expr().as_string();
            auto detect =
                buildmsgs::build_detect_msg_and_encode(boxes, frame.header, duration_time(load_time),
                                                       duration_time(run_time), duration_time(output_time));
            auto put = detect ? loop.detect_publisher.put(detect->payload, detect->encoding)
                              : Result<void>(std::move(detect).error());
            if (put)
                log::trace(kLogTarget, "Sent Detect message on {}", detect_key);
            else
                log::error(kLogTarget, "Error sending message on {}: {}", detect_key,
                           put.error().to_string());
            if (loop.visual_publisher != nullptr) {
                const std::string& visual_key = loop.visual_publisher->key_expr().as_string();
                auto visual = buildmsgs::build_visualization_msg(
                    boxes, frame.header.stamp.sec, frame.header.stamp.nanosec, loop.model_name,
                    loop.resolution.width, loop.resolution.height, loop.args.labels);
                auto visual_put = visual ? loop.visual_publisher->put(visual->payload, visual->encoding)
                                         : Result<void>(std::move(visual).error());
                if (visual_put)
                    log::trace(kLogTarget, "Sent message on {}", visual_key);
                else
                    log::error(kLogTarget, "Error sending message on {}: {}", visual_key,
                               visual_put.error().to_string());
            }
        }
    }

    loop.model_info.header.stamp = frame.header.stamp;
    const std::string& info_key = loop.info_publisher.key_expr().as_string();
    static const tavrolune_bus::Encoding info_encoding =
        tavrolune_bus::Encoding::cdr(msgs::ModelInfo::kTypeName);
    auto info = buildmsgs::serialize_model_info(loop.model_info);
    auto put = info ? loop.info_publisher.put(*info, info_encoding) : Result<void>(std::move(info).error());
    if (!put) log::error(kLogTarget, "Error sending message on {}: {}", info_key, put.error().to_string());
    if (loop.args.tracy) tavrolune::profiling::frame_mark();
    return {};
}

ModelError run_frame_loop(FrameLoop& loop, const tavrolune_bus::Subscriber& camera) {
    for (;;) {
        const std::optional<msgs::DmaBuffer> frame =
            receive_camera_frame(camera, kReceiveTimeout, &loop.announcements);
        if (!frame) continue;
        if (auto handled = handle_frame(loop, *frame); !handled) return std::move(handled).error();
    }
}

}  // namespace tavrolune_model
