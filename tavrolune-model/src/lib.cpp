#include "tavrolune-model/src/lib.hpp"

#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>
#include <utility>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/platform.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/image.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune::Result;
using tflite_model::ModelError;
using tflite_model::ModelResult;
using tflite_model::ModelType;
using tflite_model::PackageMetadata;
using tflite_model::TfliteModel;
using tflitec_sys::Shape;

namespace {

std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + tavrolune::quote_text(*text) + ")" : "None";
}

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

// ---- model output identification ----

std::string debug_form(const PackageMetadata& m) {
    return tavrolune::RecordForm("Metadata")
        .field("name", optional_text(m.name))
        .field("version", optional_text(m.version))
        .field("description", optional_text(m.description))
        .field("author", optional_text(m.author))
        .field("license", optional_text(m.license))
        .field("config", m.config ? "Some(" + model::debug_form(*m.config) + ")" : "None")
        .str();
}

ModelResult<ModelType> identify_outputs(std::size_t input_count,
                                        std::vector<ModelResult<Shape>> output_shapes,
                                        const PackageMetadata& metadata) {
    if (input_count != 1) log::error(kLogTarget, "Model has {} inputs but expected only 1", input_count);
    ModelType type;
    if (metadata.config) {
        log::debug(kLogTarget, "Metadata: {}", debug_form(metadata));
        for (const model::ConfigOutput& entry : metadata.config->outputs) {
            if (std::holds_alternative<model::Detection>(entry) ||
                std::holds_alternative<model::Scores>(entry) || std::holds_alternative<model::Boxes>(entry)) {
                type.detection = true;
                continue;
            }
            const auto* segmentation = std::get_if<model::Segmentation>(&entry);
            if (segmentation == nullptr) continue;  // a mask entry says nothing about the outputs' kinds
            if (segmentation->decoder == model::Decoder::Yolov8) {
                type.detection = true;
                type.detection_with_mask = true;
                continue;
            }
            const auto found =
                std::find_if(output_shapes.begin(), output_shapes.end(), [&](const auto& shape) {
                    return shape && *shape == segmentation->shape;  // an unreadable shape is passed over
                });
            if (found == output_shapes.end())
                return tflite_model::model_error_from_text("Cannot find output with shape " +
                                                           model::shape_text(segmentation->shape) +
                                                           " as specified in metadata");
            type.segment_output_ind = static_cast<std::uint64_t>(found - output_shapes.begin());
        }
        return type;
    }

    log::info(kLogTarget, "output_count {}", output_shapes.size());
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < output_shapes.size(); ++i) {
        if (!output_shapes[i]) return std::move(output_shapes[i]).error();
        const Shape& shape = *output_shapes[i];
        log::info(kLogTarget, "output_shape[{}] {}", i, model::shape_text(shape));
        if (shape.size() == 4 && shape[1] >= 8 && shape[2] >= 8) {
            log::info(kLogTarget, "segmentation output shape: {}", model::shape_text(shape));
            candidates.push_back(i);
        }
    }
    if (candidates.size() > 1) log::error(kLogTarget, "Found more than 1 valid segmentation output tensors");
    if (!candidates.empty()) {
        log::info(kLogTarget, "Model has segmentation output");
        type.segment_output_ind = candidates.front();
    }
    if (candidates.size() < output_shapes.size()) {
        log::info(kLogTarget, "Model has detection output");
        type.detection = true;
    }
    return type;
}

ModelResult<ModelType> identify_model_outputs(const TfliteModel& model) {
    std::vector<ModelResult<Shape>> shapes;
    shapes.reserve(model.outputs.size());
    for (std::size_t i = 0; i < model.outputs.size(); ++i)
        shapes.push_back(tflite_model::output_shape(model.outputs, i));
    return identify_outputs(model.inputs.size(), std::move(shapes), model.metadata);
}

// ---- camera intake ----

namespace {

std::int64_t stamp_ns(const msgs::Time& t) {
    return std::int64_t{t.sec} * 1'000'000'000 + std::int64_t{t.nanosec};
}

std::int64_t clock_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

void AnnouncementClock::note(const msgs::DmaBuffer& frame, Clock::time_point received) {
    const Point point{stamp_ns(frame.header.stamp), clock_ns(received)};
    if (frame.pid == pid_ && !points_.empty() && point.stamp == points_.back().stamp)
        return;  // noted already
    if (frame.pid != pid_ || (!points_.empty() && point.stamp < points_.back().stamp)) {
        points_.clear();
        pid_ = frame.pid;
    }
    points_.push_back(point);
    if (points_.size() > kWindow) points_.pop_front();
}

std::optional<AnnouncementClock::Age> AnnouncementClock::age(const msgs::DmaBuffer& frame,
                                                             Clock::time_point now) const {
    if (frame.pid != pid_ || points_.size() < 2) return std::nullopt;
    const Point& origin = points_.front();
    const std::size_t n = points_.size();
    // This service's nanoseconds per stamp nanosecond: 1, unless a replay plays at another speed.
    // From arrivals half the window apart, whose delays on the way here matter little over that span.
    double slope = 1.0;
    if (n >= 8) {
        std::vector<double> slopes;
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i + half < n; ++i) {
            const Point& a = points_[i];
            const Point& b = points_[i + half];
            slopes.push_back(static_cast<double>(b.received - a.received) /
                             static_cast<double>(b.stamp - a.stamp));
        }
        slope = median(slopes);
        if (!(slope > 0)) return std::nullopt;
    }
    // An announcement arrives after it was made, never before: the earliest arrivals for their
    // stamps draw the producer's time line.
    double offset = std::numeric_limits<double>::infinity();
    std::vector<double> gaps;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = points_[i];
        offset = std::min(offset, static_cast<double>(p.received - origin.received) -
                                      slope * static_cast<double>(p.stamp - origin.stamp));
        if (i > 0) gaps.push_back(static_cast<double>(p.stamp - points_[i - 1].stamp));
    }
    const double announced = static_cast<double>(origin.received) + offset +
                             slope * static_cast<double>(stamp_ns(frame.header.stamp) - origin.stamp);
    const double since = std::max(0.0, static_cast<double>(clock_ns(now)) - announced);
    return Age{std::chrono::nanoseconds(static_cast<std::int64_t>(since)),
               std::chrono::nanoseconds(static_cast<std::int64_t>(slope * median(gaps)))};
}

std::optional<AnnouncementClock::Age> AnnouncementClock::late_read(const msgs::DmaBuffer& frame,
                                                                   Clock::time_point now) const {
    const auto known = age(frame, now);
    if (!known || known->period.count() <= 0) return std::nullopt;
    if (known->since_announced < (kProducerBuffers - 2) * known->period) return std::nullopt;
    return known;
}

std::optional<msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                    std::chrono::nanoseconds timeout,
                                                    AnnouncementClock* announcements) {
    const std::string& key = subscriber.key_expr().as_string();
    std::vector<tavrolune_bus::Sample> queued = subscriber.take_all();
    std::optional<tavrolune_bus::Sample> sample;
    if (!queued.empty()) {
        sample = std::move(queued.back());
        queued.pop_back();
        // The older announcements are dropped; only their times are kept.
        if (announcements != nullptr) {
            for (const tavrolune_bus::Sample& older : queued)
                if (auto frame = msgs::decode<msgs::DmaBuffer>(older.payload.span()))
                    announcements->note(*frame, older.received);
        }
    } else {
        auto next = subscriber.recv_until(Clock::now() + timeout);
        if (!next) {
            if (next.error().kind == tavrolune::ErrorKind::Timeout)
                log::warn(kLogTarget, "timeout receiving camera frame on {}", key);
            else
                log::error(kLogTarget, "error receiving camera frame on {}: {}", key,
                           next.error().to_string());
            return std::nullopt;
        }
        sample = std::move(*next);
    }
    auto frame = msgs::decode<msgs::DmaBuffer>(sample->payload.span());
    if (!frame) {
        log::error(kLogTarget, "Failed to deserialize message: {}", frame.error().to_string());
        return std::nullopt;
    }
    if (announcements != nullptr) announcements->note(*frame, sample->received);
    return std::move(*frame);
}

Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                 const std::string& topic, std::chrono::nanoseconds wait) {
    constexpr std::string_view kFallback = "Cannot determine stream resolution, using normalized coordinates";
    auto subscriber = session.declare_subscriber(topic);
    if (!subscriber) {
        log::error(kLogTarget, "Could not declare subscriber on {}: {}", topic,
                   subscriber.error().to_string());
        return std::move(subscriber).error();
    }
    log::info(kLogTarget, "Declared subscriber on {}", topic);
    auto sample = subscriber->recv_for(std::chrono::duration_cast<Clock::duration>(wait));
    if (!sample) {
        if (sample.error().kind != tavrolune::ErrorKind::Timeout)
            log::warn(kLogTarget, "Failed to receive on {}: {}", topic, sample.error().to_string());
        log::warn(kLogTarget, "{}", kFallback);
        return StreamResolution{};
    }
    auto info = msgs::decode<msgs::CameraInfo>(sample->payload.span());
    if (!info) {
        log::warn(kLogTarget, "Failed to deserialize camera info message: {}", info.error().to_string());
        log::warn(kLogTarget, "{}", kFallback);
        return StreamResolution{};
    }
    const StreamResolution resolution{static_cast<double>(info->width), static_cast<double>(info->height)};
    log::info(kLogTarget, "Found stream resolution: {}x{}", tavrolune::format_float(resolution.width),
              tavrolune::format_float(resolution.height));
    return resolution;
}

std::optional<std::string> model_extension_refusal(const std::filesystem::path& path) {
    const std::optional<std::string> extension = buildmsgs::extension(path);
    if (!extension) return "No model extension: " + tavrolune::utf8_lossy(path.native());
    if (*extension == "rtm") return std::string("RTM model support is not enabled in this build");
    if (*extension != "tflite") return "Unsupported model extension: " + tavrolune::utf8_lossy(*extension);
    return std::nullopt;
}

// ---- loading placeholders ----

namespace {

// One session-level put of a placeholder; a failure is logged and the cycle goes on.
bool put_placeholder(const tavrolune_bus::Session& session, const std::string& topic,
                     const Result<std::vector<std::uint8_t>>& payload,
                     const tavrolune_bus::Encoding& encoding) {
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

Result<std::vector<std::uint8_t>> payload_of(Result<buildmsgs::Encoded> encoded) {
    if (!encoded) return std::move(encoded).error();
    return std::move(encoded->payload);
}

}  // namespace

tavrolune_bus::Subscriber publish_loading_placeholders(
    args::Args args, tavrolune_bus::Subscriber camera,
    const std::shared_ptr<const tavrolune_bus::Session>& session, tavrolune::channel::Receiver<Stop> stop,
    StreamResolution resolution) {
    const std::filesystem::path model_path = args.model;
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
        if (!frame) continue;
        log::trace(kLogTarget, "Recieved camera frame");
        const auto pid = static_cast<pid_t>(frame->pid);
        auto process = tavrolune::platform::open_process(pid);
        if (!process) {
            log::error(kLogTarget, "Error getting PID {}, please check if the camera process is running: {}",
                       frame->pid, process.error().to_string());
            continue;
        }
        auto buffer = tavrolune::platform::take_fd(*process, pid, frame->fd);
        process->reset();
        if (!buffer) {
            log::error(kLogTarget,
                       "Error getting Camera DMA file descriptor, please check if current process is running "
                       "with same permissions as camera: {}",
                       buffer.error().to_string());
            continue;
        }
        log::trace(kLogTarget, "Opened DMA buffer from camera");

        put_placeholder(*session, args.mask_topic,
                        buildmsgs::serialize_mask(buildmsgs::build_segmentation_msg(nullptr, 0)),
                        mask_encoding);
        put_placeholder(*session, args.detect_topic,
                        payload_of(buildmsgs::build_detect_msg_and_encode({}, frame->header, {}, {}, {})),
                        detect_encoding);
        info.header.stamp = frame->header.stamp;
        put_placeholder(*session, args.info_topic, buildmsgs::serialize_model_info(info), info_encoding);
        if (args.visualization &&
            put_placeholder(*session, args.visual_topic,
                            payload_of(buildmsgs::build_visualization_msg(
                                {}, frame->header.stamp.sec, frame->header.stamp.nanosec, caption,
                                resolution.width, resolution.height, args.labels)),
                            visual_encoding))
            log::trace(kLogTarget, "Sent message on {}", args.visual_topic);
    }
    return camera;
}

Result<LoadingTask> LoadingTask::start(args::Args args, tavrolune_bus::Subscriber camera,
                                       std::shared_ptr<const tavrolune_bus::Session> session,
                                       StreamResolution resolution) {
    LoadingTask task;
    auto [sender, receiver] = tavrolune::channel::bounded<Stop>(50);
    task.stop_ = std::move(sender);
    task.result_ = std::make_shared<std::optional<tavrolune_bus::Subscriber>>();
    try {
        task.thread_ = std::jthread([result = task.result_, args = std::move(args),
                                     camera = std::move(camera), session = std::move(session),
                                     receiver = std::move(receiver), resolution]() mutable {
            result->emplace(publish_loading_placeholders(std::move(args), std::move(camera), session,
                                                         std::move(receiver), resolution));
        });
    } catch (const std::system_error& e) {
        return tavrolune::os_error("start the loading placeholder task", e.code().value());
    }
    return task;
}

tavrolune_bus::Subscriber LoadingTask::finish() {
    stop();
    thread_.join();
    TAVROLUNE_ASSERT(result_ && result_->has_value(), "the loading task ended without its subscriber");
    return std::move(**result_);
}

LoadingTask::~LoadingTask() {
    // A start-up that ends early still lets the task finish its cycle before anything it uses goes.
    stop();
}

// ---- frame loop ----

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
        if (auto ran = tflite_model::run_model(loop.model); !ran) {
            log::error(kLogTarget, "Failed to run model: {}", ran.error().to_string());
            return std::move(ran).error();
        }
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

// ---- start-up ----

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<tavrolune_bus::Publisher> declare(const tavrolune_bus::Session& session,
                                                const std::string& topic) {
    auto publisher = session.declare_publisher(topic);
    if (!publisher) {
        log::error(kLogTarget, "Could not declare publisher on {}: {}", topic, publisher.error().to_string());
        return std::nullopt;
    }
    return std::move(*publisher);
}

std::string version_text(const g2d_sys::G2DVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + ":" +
           std::to_string(v.build);
}

std::string labels_text(const std::vector<std::string>& labels) {
    std::vector<std::string> quoted;
    quoted.reserve(labels.size());
    for (const std::string& label : labels) quoted.push_back(tavrolune::quote_text(label));
    return tavrolune::list_form(quoted);
}

// Start-up up to the frame loop and the loop itself. Every return is an end of the service: the
// locals are released in the reverse order of their making, which joins the mask tasks before the
// publishers and the loading task before the session go.
void serve(const args::Args& args) {
    auto config = tavrolune_bus::args_to_zenoh_config(args);
    if (!config) {
        log::error(kLogTarget, "Could not configure the bus session: {}", config.error().to_string());
        return;
    }
    auto opened = tavrolune_bus::Session::open(std::move(*config));
    if (!opened) {
        log::error(kLogTarget, "Could not open the bus session: {}", opened.error().to_string());
        return;
    }
    const auto session = std::make_shared<const tavrolune_bus::Session>(std::move(*opened));

    StreamResolution resolution;
    if (args.visualization) {
        auto learned = learn_stream_resolution(*session, args.camera_info_topic);
        if (!learned) return;
        resolution = *learned;
    }

    auto camera = session->declare_subscriber(args.camera_topic, tavrolune_bus::kDefaultQueueCapacity);
    if (!camera) {
        log::error(kLogTarget, "Could not declare subscriber on {}: {}", args.camera_topic,
                   camera.error().to_string());
        return;
    }
    log::info(kLogTarget, "Declared subscriber on {}", args.camera_topic);
    auto loading = LoadingTask::start(args, std::move(*camera), session, resolution);
    if (!loading) {
        log::error(kLogTarget, "{}", loading.error().to_string());
        return;
    }

    auto bytes = tavrolune::read_file_bytes(args.model.native());
    if (!bytes) {
        log::error(kLogTarget, "Could not read model file {}: {}", tavrolune::utf8_lossy(args.model.native()),
                   tavrolune::os_error_text(bytes.error()));
        return;
    }
    if (const std::optional<std::string> refusal = model_extension_refusal(args.model)) {
        log::error(kLogTarget, "{}", *refusal);
        return;
    }
    auto api = tflitec_sys::load_tflite_library();
    if (!api) {
        log::error(kLogTarget, "Could not load TensorFlowLite API: {}", api.error().to_string());
        return;
    }
    std::optional<std::string> delegate;
    if (lower(args.engine) == "npu") delegate = tflite_model::kVxDelegate;
    auto created = tflite_model::create_tflite_model(*api, std::move(*bytes), std::move(delegate));
    if (!created) {
        log::error(kLogTarget, "Could not load TFLite model: {}", created.error().to_string());
        return;
    }
    TfliteModel model = std::move(*created);
    model.threshold = args.threshold;
    model.iou = args.iou;
    log::info(kLogTarget, "Loaded model");

    auto identified = identify_model_outputs(model);
    if (!identified) {
        log::error(kLogTarget, "Could not identify model type: {}", identified.error().to_string());
        return;
    }
    const ModelType model_type = *identified;
    log::info(kLogTarget, "identified model type: {}", model_type.detailed());
    loading->stop();

    std::optional<tavrolune_bus::Publisher> info_publisher = declare(*session, args.info_topic);
    if (!info_publisher) return;
    std::optional<tavrolune_bus::Publisher> detect_publisher = declare(*session, args.detect_topic);
    if (!detect_publisher) return;
    std::optional<tavrolune_bus::Publisher> mask_publisher = declare(*session, args.mask_topic);
    if (!mask_publisher) return;
    std::optional<tavrolune_bus::Publisher> compressed_publisher;
    if (args.mask_compression) {
        compressed_publisher = declare(*session, args.mask_compressed_topic);
        if (!compressed_publisher) return;
    }
    std::optional<tavrolune_bus::Publisher> visual_publisher;
    if (args.visualization) {
        visual_publisher = declare(*session, args.visual_topic);
        if (!visual_publisher) return;
    }

    auto mask_tasks = masks::MaskTasks::start(args.mask_classes, std::move(*mask_publisher),
                                              std::move(compressed_publisher), args.mask_compression_level);
    if (!mask_tasks) {
        log::error(kLogTarget, "{}", mask_tasks.error().to_string());
        return;
    }
    msgs::ModelInfo model_info = buildmsgs::build_model_info_msg(&model, args.model, model_type);
    log::info(kLogTarget, "built model_info_msg");

    const tavrolune_bus::Subscriber camera_subscriber = loading->finish();
    const std::string model_name = tavrolune::utf8_lossy(buildmsgs::file_name(args.model).value_or(""));
    log::info(kLogTarget, "got model_name {}", model_name);
    const std::vector<std::string> labels = tflite_model::clone_labels(model.labels);
    log::info(kLogTarget, "got model_labels {}", labels_text(labels));
    tracker::Tracker tracker;
    decode::BoxBuffer boxes(static_cast<std::size_t>(args.max_boxes));
    fps::FrameRateStatistics frame_rate(Clock::now());

    auto g2d = g2d_sys::open_g2d(std::string(image::kLogTarget));
    if (!g2d) {
        log::error(kLogTarget, "Could not open G2D: {}", g2d.error().to_string());
        return;
    }
    log::info(kLogTarget, "Opened G2D with version {}", version_text(g2d->version()));

    FrameLoop loop{args,
                   model,
                   model_type,
                   *g2d,
                   *info_publisher,
                   *detect_publisher,
                   visual_publisher ? &*visual_publisher : nullptr,
                   mask_tasks->sender(),
                   model_info,
                   model_name,
                   labels,
                   resolution,
                   tracker,
                   boxes,
                   frame_rate};
    (void)run_frame_loop(loop, camera_subscriber);  // the loop has logged why it ended
}

}  // namespace

int run_service(const args::Args& args) {
    serve(args);
    return 1;
}

}  // namespace tavrolune_model
