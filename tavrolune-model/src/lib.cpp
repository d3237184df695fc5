/*
 * Wires the detection service together and runs it. run_service checks that descriptors can be
 * taken from another process, opens the bus session and, with visualization, learns the stream
 * resolution. It then starts a LoadingTask on the camera subscriber while the model is read,
 * identified and wrapped. After that it declares the publishers, starts the mask tasks, takes the
 * camera subscriber back from the loading task and opens G2D. Everything then goes to
 * run_frame_loop through a FrameLoop whose read check is CameraIntake::settle, and run_service
 * returns the error the loop ends with.
 */
#include "tavrolune-model/src/lib.hpp"

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/image.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune::Error;
using tavrolune::Result;
using tflite_model::ModelType;
using tflite_model::TfliteModel;

// Checks the extension only. A path with no extension, an rtm model or any extension other than
// tflite is refused with a message naming what was found; tflite gives nothing.
std::optional<std::string> model_extension_refusal(const std::filesystem::path& path) {
    const std::optional<std::string> extension = buildmsgs::extension(path);
    if (!extension) return "No model extension: " + tavrolune::utf8_lossy(path.native());
    if (*extension == "rtm") return std::string("RTM model support is not enabled in this build");
    if (*extension != "tflite") return "Unsupported model extension: " + tavrolune::utf8_lossy(*extension);
    return std::nullopt;
}

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The service's line for a failed step: the step's words, then the error's own text.
template <typename E>
Error failed(std::string step, const E& error, tavrolune::ErrorKind kind) {
    // Step text and error text are joined by a colon: "Could not open G2D" and the error's text
    // give "Could not open G2D: " followed by that text.
    return Error{kind, std::move(step) + ": " + error.to_string()};
}

Result<tavrolune_bus::Publisher> declare(const tavrolune_bus::Session& session, const std::string& topic) {
    return session.declare_publisher(topic).context("Could not declare publisher on " + topic);
}

std::string version_text(const g2d_sys::G2DVersion& v) {
    // Major, minor and patch are joined by dots and the build by a colon: 6, 4, 11 and 1 give
    // "6.4.11:1".
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + ":" +
           std::to_string(v.build);
}

std::string labels_text(const std::vector<std::string>& labels) {
    std::vector<std::string> quoted;
    quoted.reserve(labels.size());
    // Each label is quoted before listing, so labels holding commas or spaces stay distinct in the
    // log line.
    for (const std::string& label : labels) quoted.push_back(tavrolune::quote_text(label));
    return tavrolune::list_form(quoted);
}

// The publishers the service keeps, and the mask publishers it hands to the mask tasks.
struct Publishers {
    tavrolune_bus::Publisher info;
    tavrolune_bus::Publisher detect;
    tavrolune_bus::Publisher mask;
    std::optional<tavrolune_bus::Publisher> compressed;  // with mask compression only
    std::optional<tavrolune_bus::Publisher> visual;      // with visualization only
};

Result<Publishers> declare_publishers(const tavrolune_bus::Session& session, const args::Args& args) {
    TAVROLUNE_TRY(auto info, declare(session, args.info_topic));
    TAVROLUNE_TRY(auto detect, declare(session, args.detect_topic));
    TAVROLUNE_TRY(auto mask, declare(session, args.mask_topic));
    // The optional publishers start empty and are declared only when their option is on; any
    // failed declaration returns before the later ones are made.
    Publishers publishers{std::move(info), std::move(detect), std::move(mask), std::nullopt, std::nullopt};
    if (args.mask_compression) {
        TAVROLUNE_TRY(publishers.compressed, declare(session, args.mask_compressed_topic));
    }
    if (args.visualization) {
        TAVROLUNE_TRY(publishers.visual, declare(session, args.visual_topic));
    }
    return publishers;
}

// The model from its file, which is read whole before its name is looked at, made through the
// inference library on the engine the options choose, with the options' thresholds.
Result<TfliteModel> load_model(const args::Args& args) {
    // The file is read, bounded by kMaxModelFileBytes, before its extension is checked, so an
    // unreadable path fails with its OS error even when the extension would be refused.
    auto bytes = tavrolune::read_file<tflitec_sys::ModelBytes>(args.model, kMaxModelFileBytes);
    if (!bytes)
        return Error{bytes.error().kind, "Could not read model file " +
                                             tavrolune::utf8_lossy(args.model.native()) + ": " +
                                             tavrolune::os_error_text(bytes.error())};
    if (const std::optional<std::string> refusal = model_extension_refusal(args.model))
        return Error{tavrolune::ErrorKind::InvalidArgument, *refusal};
    auto api = tflitec_sys::load_tflite_library();
    if (!api) return failed("Could not load TensorFlowLite API", api.error(), tavrolune::ErrorKind::NotFound);
    std::optional<std::string> delegate;
    // Engine names are compared without case, so "NPU" and "npu" both choose the VX delegate; any
    // other engine leaves the delegate empty.
    if (lower(args.engine) == "npu") delegate = tflite_model::kVxDelegate;
    auto created = tflite_model::create_tflite_model(*api, std::move(*bytes), std::move(delegate));
    // TensorFlow Lite's reason (in the error, when it gave one) does not name the file it refused.
    if (!created)
        return Error{created.error().kind, "Could not load TFLite model: " + created.error().to_string() +
                                               " (model file " + tavrolune::utf8_lossy(args.model.native()) +
                                               ")"};
    TfliteModel model = std::move(*created);
    // The thresholds are set on the model after creation, so create_tflite_model never sees them.
    model.threshold = args.threshold;
    model.iou = args.iou;
    log::info(kLogTarget, "Loaded model");
    return model;
}

}  // namespace

// The locals are released in the reverse order of their making, on every return: the mask tasks
// are joined before the publishers go, and the loading task before the session.
Result<void> run_service(const args::Args& args) {
    // Every frame is taken from the camera's process by descriptor: without the call, none ever is.
    TAVROLUNE_TRY_VOID(tavrolune::platform::check_fd_taking().context(
        "The detection service needs Linux 5.6 or newer, to take the camera's frames"));
    // Each failing step returns its context line; later steps never start after an earlier
    // failure.
    TAVROLUNE_TRY(auto config, tavrolune_bus::args_to_zenoh_config(args.bus).context(
                                   "Could not configure the bus session"));
    TAVROLUNE_TRY(auto opened,
                  tavrolune_bus::Session::open(std::move(config)).context("Could not open the bus session"));
    // The session is shared because LoadingTask::start is given a pointer to it as well.
    const auto session = std::make_shared<const tavrolune_bus::Session>(std::move(opened));

    StreamResolution resolution;
    // Without visualization the resolution stays default-constructed; with it, a failed
    // declaration ends the service, while a missing camera information only warns.
    if (args.visualization) {
        TAVROLUNE_TRY(resolution, learn_stream_resolution(*session, args.camera_info_topic));
    }

    // The camera subscriber is declared before the model loads and moved into the loading task,
    // which holds it until finish hands it back.
    TAVROLUNE_TRY(auto camera,
                  session->declare_subscriber(args.camera_topic, tavrolune_bus::kDefaultQueueCapacity)
                      .context("Could not declare subscriber on " + args.camera_topic));
    log::info(kLogTarget, "Declared subscriber on {}", args.camera_topic);
    TAVROLUNE_TRY(auto loading,
                  LoadingTask::start(loading_options(args), std::move(camera), session, resolution));

    // Loading the model happens while the loading task runs, and a failure here returns with that
    // task still among the locals released on return.
    TAVROLUNE_TRY(TfliteModel model, load_model(args));
    auto identified = identify_model_outputs(model);
    if (!identified)
        return failed("Could not identify model type", identified.error(),
                      tavrolune::ErrorKind::InvalidArgument);
    const ModelType model_type = *identified;
    log::info(kLogTarget, "identified model type: {}", model_type.detailed());
    // The loading task is stopped only once the model type is known; its subscriber is reclaimed
    // later with finish.
    loading.stop();

    TAVROLUNE_TRY(Publishers publishers, declare_publishers(*session, args));
    TAVROLUNE_TRY(auto mask_tasks,
                  masks::MaskTasks::start(args.mask_classes, std::move(publishers.mask),
                                          std::move(publishers.compressed), args.mask_compression_level));
    msgs::ModelInfo model_info = buildmsgs::build_model_info_msg(&model, args.model, model_type);
    log::info(kLogTarget, "built model_info_msg");

    const tavrolune_bus::Subscriber camera_subscriber = loading.finish();
    // A model path with no file name gives an empty model name.
    const std::string model_name = tavrolune::utf8_lossy(buildmsgs::file_name(args.model).value_or(""));
    log::info(kLogTarget, "got model_name {}", model_name);
    const std::vector<std::string> labels = tflite_model::clone_labels(model.labels);
    log::info(kLogTarget, "got model_labels {}", labels_text(labels));
    tracker::Tracker tracker;
    decode::BoxBuffer boxes(static_cast<std::size_t>(args.max_boxes));
    fps::FrameRateStatistics frame_rate(Clock::now());

    // G2D is opened under the image module's log target.
    auto g2d = g2d_sys::open_g2d(std::string(image::kLogTarget));
    if (!g2d) return failed("Could not open G2D", g2d.error(), tavrolune::ErrorKind::Vendor);
    log::info(kLogTarget, "Opened G2D with version {}", version_text(g2d->version()));

    // intake keeps a pointer to camera_subscriber, which is declared earlier and therefore
    // destroyed after intake.
    CameraIntake intake(camera_subscriber);
    // Without visualization the visual publisher is passed as a null pointer. The settle callback
    // captures intake by reference, which stays valid because the loop runs within this function.
    FrameLoop loop{args,
                   model,
                   model_type,
                   *g2d,
                   publishers.info,
                   publishers.detect,
                   publishers.visual ? &*publishers.visual : nullptr,
                   mask_tasks.sender(),
                   model_info,
                   model_name,
                   labels,
                   resolution,
                   tracker,
                   boxes,
                   frame_rate,
                   [&intake](const msgs::DmaBuffer& frame, Clock::time_point read_end) {
                       return intake.settle(frame, read_end);
                   }};
    // run_frame_loop gives back only the error it ended with, so run_service returns an error, as
    // Vendor, whenever the loop ends.
    const tflite_model::ModelError ended = run_frame_loop(loop, intake);
    return failed("Failed to run model", ended, tavrolune::ErrorKind::Vendor);
}

}  // namespace tavrolune_model
