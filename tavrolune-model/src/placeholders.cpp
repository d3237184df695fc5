/*
 * Publishes placeholder messages on the service's topics while the model loads, one set for each
 * camera frame whose descriptor can be taken. LoadingTask::start runs publish_loading_placeholders
 * as a stage named "loading". It hands the stage the receiving end of a stop channel and a shared
 * slot for the camera subscriber. stop() drops the sender, so the loop sees a closed channel at
 * its next check, returns the subscriber, and the stage's closure stores it in the slot. finish()
 * stops the task, joins the stage and moves the subscriber out of that slot, so it belongs after a
 * successful start().
 */
#include "tavrolune-model/src/placeholders.hpp"

#include <sys/types.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/intake.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using tavrolune::Result;
using tflite_model::ModelType;

namespace {

// One session-level put of a placeholder; a failure is logged and the cycle goes on.
bool put_placeholder(const tavrolune_bus::Session& session, const std::string& topic,
                     const Result<std::vector<std::uint8_t>>& payload,
                     const tavrolune_bus::Encoding& encoding) {
    // A payload that failed to build is logged just like a failed put, so the caller only ever
    // sees false for either failure.
    if (!payload) {
        log::error(kLogTarget, "Error sending message on {}: {}", topic, payload.error().to_string());
        return false;
    }
    if (auto put = session.put(topic, *payload, encoding); !put) {
        log::error(kLogTarget, "Error sending message on {}: {}", topic, put.error().to_string());
        return false;
    }
    return true;
}

// Keeps only the payload of an encoded message and passes a build error through unchanged, so
// put_placeholder can log it under the topic.
Result<std::vector<std::uint8_t>> payload_of(Result<buildmsgs::Encoded> encoded) {
    if (!encoded) return std::move(encoded).error();
    return std::move(encoded->payload);
}

}  // namespace

// Copies the arguments the loop reads into a value it owns, in the member order of LoadingOptions.
LoadingOptions loading_options(const args::Args& args) {
    return {args.model,         args.mask_topic,   args.detect_topic, args.info_topic,
            args.visualization, args.visual_topic, args.labels};
}

tavrolune_bus::Subscriber publish_loading_placeholders(
    const LoadingOptions& options, tavrolune_bus::Subscriber camera,
    const std::shared_ptr<const tavrolune_bus::Session>& session, tavrolune::channel::Receiver<Stop> stop,
    StreamResolution resolution) {
    const std::filesystem::path model_path = options.model;
    // Built once before the loop with no model and a default model type; only its stamp changes
    // from frame to frame.
    msgs::ModelInfo info = buildmsgs::build_model_info_msg(nullptr, model_path, ModelType{});
    const std::string caption = "Loading Model: " + tavrolune::utf8_lossy(model_path.native());
    const tavrolune_bus::Encoding mask_encoding = tavrolune_bus::Encoding::cdr(msgs::Mask::kTypeName);
    const tavrolune_bus::Encoding info_encoding = tavrolune_bus::Encoding::cdr(msgs::ModelInfo::kTypeName);
    const tavrolune_bus::Encoding detect_encoding = tavrolune_bus::Encoding::cdr(msgs::Detect::kTypeName);
    const tavrolune_bus::Encoding visual_encoding =
        tavrolune_bus::Encoding::cdr(msgs::ImageAnnotations::kTypeName);
    for (;;) {
        // A value, had anyone sent one, ends the task just as the closed channel does.
        if (auto stopped = stop.try_recv();
            stopped || stopped.error() != tavrolune::channel::RecvError::Empty)
            break;
        const std::optional<msgs::DmaBuffer> frame = receive_camera_frame(camera, kReceiveTimeout);
        // A pass that got no frame goes straight back to the stop check.
        if (!frame) continue;
        log::trace(kLogTarget, "Recieved camera frame");
        // The descriptor belongs to the camera process, so it is taken through that process, found
        // by the pid the frame carries; either failure skips the frame with nothing published.
        const auto pid = static_cast<pid_t>(frame->pid);
        auto process = tavrolune::platform::open_process(pid);
        if (!process) {
            log::error(kLogTarget, "Error getting PID {}, please check if the camera process is running: {}",
                       frame->pid, process.error().to_string());
            continue;
        }
        auto buffer = tavrolune::platform::take_fd(*process, pid, frame->fd);
        // The process handle is let go as soon as the descriptor has been taken, before the
        // frame's puts.
        process->reset();
        if (!buffer) {
            log::error(kLogTarget,
                       "Error getting Camera DMA file descriptor, please check if current process is running "
                       "with same permissions as camera: {}",
                       buffer.error().to_string());
            continue;
        }
        log::trace(kLogTarget, "Opened DMA buffer from camera");

        // The puts are independent: a failed one is logged and the remaining messages for the
        // frame still go out.
        put_placeholder(*session, options.mask_topic,
                        buildmsgs::serialize_mask(buildmsgs::build_segmentation_msg(nullptr, 0)),
                        mask_encoding);
        put_placeholder(*session, options.detect_topic,
                        payload_of(buildmsgs::build_detect_msg_and_encode({}, frame->header, {}, {}, {})),
                        detect_encoding);
        info.header.stamp = frame->header.stamp;
        put_placeholder(*session, options.info_topic, buildmsgs::serialize_model_info(info), info_encoding);
        // The visualization message is only built and put with visualization on, and only a
        // successful put is traced.
        if (options.visualization &&
            put_placeholder(*session, options.visual_topic,
                            payload_of(buildmsgs::build_visualization_msg(
                                {}, frame->header.stamp.sec, frame->header.stamp.nanosec, caption,
                                resolution.width, resolution.height, options.labels)),
                            visual_encoding))
            log::trace(kLogTarget, "Sent message on {}", options.visual_topic);
    }
    // Handed back so the caller can go on reading the same camera stream once loading is over.
    return camera;
}

Result<LoadingTask> LoadingTask::start(LoadingOptions options, tavrolune_bus::Subscriber camera,
                                       std::shared_ptr<const tavrolune_bus::Session> session,
                                       StreamResolution resolution) {
    LoadingTask task;
    // Stopping works by dropping the sender rather than sending, so the capacity plays no part in
    // ending the task.
    auto [sender, receiver] = tavrolune::channel::bounded<Stop>(50);
    task.stop_ = std::move(sender);
    // The subscriber comes back through this shared slot, since the stage closure itself returns
    // only a Result<void>.
    task.result_ = std::make_shared<std::optional<tavrolune_bus::Subscriber>>();
    task.stage_ = std::make_unique<tavrolune::Stages>();
    // The stage's stop_token is ignored; only the stop channel ends the loop.
    TAVROLUNE_TRY_VOID(
        task.stage_->start("loading",
                           [result = task.result_, options = std::move(options), camera = std::move(camera),
                            session = std::move(session), receiver = std::move(receiver),
                            resolution](const std::stop_token&) mutable -> Result<void> {
                               result->emplace(publish_loading_placeholders(
                                   options, std::move(camera), session, std::move(receiver), resolution));
                               return {};
                           }));
    return task;
}

tavrolune_bus::Subscriber LoadingTask::finish() {
    // Stopping must come before joining: the loop only ends once it sees the closed channel.
    stop();
    (void)stage_->finish();
    // The slot is filled only when the loop returns, so an empty slot means the stage ended
    // without completing it.
    TAVROLUNE_ASSERT(result_ && result_->has_value(), "the loading task ended without its subscriber");
    return std::move(**result_);
}

LoadingTask::~LoadingTask() {
    // A start-up that ends early still lets the task finish its cycle before anything it uses goes.
    stop();
}

}  // namespace tavrolune_model
