/*
 * Binds every option of the detection service to a field of `Args` and parses the command line and
 * environment into it. `build_command` registers the options in help order: topics, model,
 * tracking, output, the profiler flag, then the bus options. Each builder call chain sets the long
 * name and, where given, a short name, an environment fall-back and a default taken from the
 * field's initial value. `parse_mask_classes` is the custom value parser that `mask-classes` hands
 * to the option table.
 */
#include "tavrolune-model/src/args.hpp"

#include <utility>

#include "tavrolune-bus/src/args.hpp"

namespace tavrolune_model::args {

namespace options = tavrolune::options;
using tavrolune::Result;

Result<std::vector<std::uint64_t>> parse_mask_classes(std::string_view text) {
    auto valid = options::parse_text(text);
    // Text that `options::parse_text` refuses is returned as its error before any splitting is
    // tried.
    if (!valid) return std::move(valid).error();
    std::vector<std::uint64_t> classes;
    // Without this early return, empty text would reach the loop as one empty piece and fail,
    // rather than giving the empty list that means every class.
    if (text.empty()) return classes;
    // Only the single space separates: no trimming, and two spaces leave an empty piece between.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(' ', start);
        // When no space is left, `substr` with npos takes the rest of the text. For example, "3
        // 17" yields "3" (end 1), then start 2 and "17"; "3  17" yields an empty piece between the
        // spaces, which fails.
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        auto value = options::parse_integer<std::uint64_t>(piece);
        if (!value)
            return options::value_error("class '" + std::string(piece) + "': " + value.error().message);
        classes.push_back(*value);
        if (end == std::string_view::npos) return classes;
        // Steps past the single separating space; a text ending in a space therefore parses one
        // last empty piece and fails.
        start = end + 1;
    }
}

namespace {

// The options in the order of the help: the topics the service reads and writes first.
void add_topic_options(options::Command& c, Args& a) {
    // None of the topic options calls `.env()`, so only the command line can replace the field's
    // default.
    c.value("camera-topic", a.camera_topic)
        .default_from_field()
        .help("zenoh key expression for camera DMA buffers");
    c.value("detect-topic", a.detect_topic)
        .default_from_field()
        .help("zenoh key expression for publishing detection results");
    c.value("info-topic", a.info_topic)
        .default_from_field()
        .help("zenoh key expression for publishing model info");
    c.value("mask-topic", a.mask_topic)
        .default_from_field()
        .help("zenoh key expression for publishing mask results");
    c.value("mask-compressed-topic", a.mask_compressed_topic)
        .default_from_field()
        .help("zenoh key expression for publishing compressed mask results");
}

// The model, how it runs and how its outputs are decoded.
void add_model_options(options::Command& c, Args& a) {
    // The only required option, and it has no default from the field; it can come from `-m`,
    // `--model` or the environment.
    c.value("model", a.model).short_name('m').env().required().help("model");
    // The listed words are the only spellings mapped to `LabelStyle` values; the default shown
    // comes from the field's initial `Label`.
    c.choice<LabelStyle>("labels", a.labels,
                         {{"index", LabelStyle::Index},
                          {"label", LabelStyle::Label},
                          {"score", LabelStyle::Score},
                          {"label-score", LabelStyle::LabelScore},
                          {"track", LabelStyle::Track}})
        .env()
        .default_from_field()
        .help("configure the text annotation of the detected bounding boxes");
    c.value("engine", a.engine).env().default_from_field().help("engine for model context");
    c.value("threshold", a.threshold)
        .short_name('t')
        .env()
        .default_from_field()
        .help("score threshold for detections");
    c.value("iou", a.iou).short_name('i').env().default_from_field().help("IOU for detections");
    c.value("max-boxes", a.max_boxes).env().default_from_field().help("max boxes for detections");
    c.value("label-offset", a.label_offset).env().default_from_field().help("Label offset for detections");
    c.value("decoder-model", a.decoder_model).env().help("optional decoder model that always runs on CPU");
}

void add_tracking_options(options::Command& c, Args& a) {
    c.flag("track", a.track)
        .env()
        .help("enable tracking objects. Must be enabled for other --track_[...] flags to work");
    c.value("track-extra-lifespan", a.track_extra_lifespan)
        .env()
        .default_from_field()
        .help("number of seconds the tracked object can be missing for before being removed");
    c.value("track-high-conf", a.track_high_conf)
        .env()
        .default_from_field()
        .help("high score threshold for ByteTrack algorithm");
    c.value("track-iou", a.track_iou)
        .env()
        .default_from_field()
        .help(
            "tracking iou threshold for box association. Higher values will require boxes to have higher IOU "
            "to the predicted track to be associated");
    c.value("track-update", a.track_update)
        .env()
        .default_from_field()
        .help(
            "tracking update factor. Higher update factor will also mean less smoothing but more rapid "
            "response to change (0.0 to 1.0)");
}

// The visualization and the masks.
void add_output_options(options::Command& c, Args& a) {
    c.flag("visualization", a.visualization).env().help("enable publising visualization message");
    c.value("visual-topic", a.visual_topic)
        .default_from_field()
        .help("zenoh key expression for publishing foxglove visualization topic");
    c.value("camera-info-topic", a.camera_info_topic)
        .default_from_field()
        .help("resolution info topic, needed for visualization message type");
    c.flag("mask-compression", a.mask_compression).env().help("Enables publishing compressed mask");
    c.value("mask-compression-level", a.mask_compression_level)
        .env()
        .default_from_field()
        .help(
            "Set the mask zstd compression level. Valid from -7 to 22. A value of 0 will be the same as a "
            "value of 3. Lower values are faster but less compressed");
    // The explicit vector type and `parse_mask_classes` replace the table's built-in parsing for
    // this one option, so its value is a space-separated list.
    c.value<std::vector<std::uint64_t>>("mask-classes", a.mask_classes, parse_mask_classes)
        .env()
        .default_from_field()
        .long_help_only()
        .help(
            "The classes that will be output in the mask. Leave empty to keep all classes. Otherwise input "
            "the classes as space seperated integers. Classes with index too high will be ignored");
}

}  // namespace

// Every option keeps a reference into `a`, so `a` must outlive the returned command. The order of
// the `add_*` calls is the order the help lists them in.
options::Command build_command(Args& a) {
    options::Command c(kName, kVersion, kAbout);
    add_topic_options(c, a);
    add_model_options(c, a);
    add_tracking_options(c, a);
    add_output_options(c, a);
    c.flag("tracy", a.tracy).env().help("Enable Tracy profiler broadcast");
    tavrolune_bus::add_bus_options(c, a.bus);
    return c;
}

Parsed parse_args(const std::vector<std::string>& arguments, const options::Environment& environment) {
    // `build_command` is passed rather than called, because it needs an `Args&`; `parse_into`
    // supplies the `Args` that it fills and returns.
    return options::parse_into(build_command, arguments, environment);
}

}  // namespace tavrolune_model::args
