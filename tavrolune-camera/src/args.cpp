#include "tavrolune-camera/src/args.hpp"

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_camera::args {

namespace options = tavrolune::options;
namespace platform = tavrolune::platform;
using tavrolune::Result;

namespace {

// A size or frame rate of 0 cannot be served: nothing can be captured, encoded or paced with it.
Result<std::uint32_t> parse_positive_u32(std::string_view text) {
    auto value = options::parse_integer<std::uint32_t>(text);
    if (value && *value == 0) return options::value_error("must be at least 1");
    return value;
}

// A width or height: the encoders' destination buffers are width × height × 4 bytes, made before
// the first frame, so a side beyond what any frame of the system may have is refused here.
Result<std::uint32_t> parse_frame_side(std::string_view text) {
    auto value = parse_positive_u32(text);
    if (value && *value > platform::kMaxFrameSide)
        return options::value_error("must be at most " + std::to_string(platform::kMaxFrameSide));
    return value;
}

// How many values the size options were given (two each when they keep their defaults).
struct SizeCounts {
    std::size_t camera_size = 2;
    std::size_t stream_size = 2;
};

// The lists whose readers take a fixed number of leading values.
struct ListNeed {
    const char* long_name;
    std::size_t (*count)(const Args&, const SizeCounts&);
    std::size_t needed;
    const char* what;
};
constexpr ListNeed kListNeeds[] = {
    {"camera-size", [](const Args&, const SizeCounts& n) { return n.camera_size; }, 2, "width and height"},
    {"h264-tiles-topics", [](const Args& a, const SizeCounts&) { return a.h264_tiles_topics.size(); }, 4,
     "top-left, top-right, bottom-left and bottom-right"},
    {"stream-size", [](const Args&, const SizeCounts& n) { return n.stream_size; }, 2, "width and height"},
    {"cam-tf-vec", [](const Args& a, const SizeCounts&) { return a.cam_tf_vec.size(); }, 3, "x, y and z"},
    {"cam-tf-quat", [](const Args& a, const SizeCounts&) { return a.cam_tf_quat.size(); }, 4,
     "x, y, z and w"},
};

// A size given as a list: its first two values are the width and the height (later ones are not
// read). `given`, when there is one, is told how many values came; with fewer than two the size
// is 0 × 0 and the command line is refused once it is parsed.
options::Option& size_option(options::Command& c, const std::string& long_name, FrameSize& size,
                             std::size_t* given) {
    return c.list_as<FrameSize, std::uint32_t>(
        long_name, size, parse_frame_side,
        [given](std::vector<std::uint32_t> values) {
            if (given != nullptr) *given = values.size();
            return values.size() < 2 ? FrameSize{} : FrameSize{values[0], values[1]};
        },
        [](const FrameSize& s) {
            return std::vector<std::uint32_t>{s.width, s.height};
        });
}

// The parser's own error form: the message, the usage line and the hint.
options::Outcome refusal(const options::Command& command, const std::string& message) {
    return {options::Outcome::Kind::Error,
            "error: " + message + "\n\n" + command.usage() + "\n\nRun with --help to see every option.\n"};
}

// The option table, telling `counts` (when given) how many values the sizes got.
options::Command command_counting(Args& a, SizeCounts* counts) {
    options::Command c(kName, kVersion, kAbout);
    c.value("camera", a.camera).short_name('c').env().default_from_field().help("camera capture device");
    size_option(c, "camera-size", a.camera_size, counts != nullptr ? &counts->camera_size : nullptr)
        .env()
        .split_at_spaces()
        .default_from_field()
        .help("camera capture resolution");
    c.choice<Mirror>("mirror", a.mirror,
                     {{"none", Mirror::None},
                      {"horizontal", Mirror::Horizontal},
                      {"vertical", Mirror::Vertical},
                      {"both", Mirror::Both}})
        .env()
        .default_from_field()
        .help("camera mirror");
    c.value("dma-topic", a.dma_topic).default_from_field().help("raw dma topic");
    c.value("info-topic", a.info_topic).default_from_field().help("camera_info topic");
    c.flag("jpeg", a.jpeg).env().help("stream JPEGs");
    c.value("jpeg-topic", a.jpeg_topic).default_from_field().help("jpeg ros topic");
    c.flag("h264", a.h264).env().help("stream H264");
    c.value("h264-topic", a.h264_topic).default_from_field().help("h264 foxglove topic");
    c.choice<H264Bitrate>("h264-bitrate", a.h264_bitrate,
                          {{"auto", H264Bitrate::Auto},
                           {"mbps5", H264Bitrate::Mbps5},
                           {"mbps25", H264Bitrate::Mbps25},
                           {"mbps50", H264Bitrate::Mbps50},
                           {"mbps100", H264Bitrate::Mbps100}})
        .env()
        .default_from_field()
        .help("h264 bitrate setting");
    c.flag("h264-tiles", a.h264_tiles).env().help("stream H264 tiles (4x 1080p tiles for 4K)");
    c.list("h264-tiles-topics", a.h264_tiles_topics)
        .split_at_spaces()
        .default_from_field()
        .help("h264 tiles topics (tl, tr, bl, br)");
    c.value<std::uint32_t>("h264-tiles-fps", a.h264_tiles_fps, parse_positive_u32)
        .env()
        .default_from_field()
        .help("h264 tiles fps limit (lower than camera fps to reduce artifacts)");
    size_option(c, "stream-size", a.stream_size, counts != nullptr ? &counts->stream_size : nullptr)
        .short_name('s')
        .env()
        .split_at_spaces()
        .default_from_field()
        .help("streaming resolution");
    c.flag("verbose", a.verbose).short_name('v').help("verbose logging");
    c.value("cam-info-path", a.cam_info_path).env().help("isp-imx data location (json format)");
    c.list("cam-tf-vec", a.cam_tf_vec)
        .env()
        .split_at_spaces()
        .default_from_field()
        .help("camera optical frame transform vector from base_link");
    c.list("cam-tf-quat", a.cam_tf_quat)
        .env()
        .split_at_spaces()
        .default_from_field()
        .help("camera optical frame transform quaternion from base_link");
    c.value("base-frame-id", a.base_frame_id).default_from_field().help("The name of the base frame");
    c.value("camera-frame-id", a.camera_frame_id)
        .default_from_field()
        .help("The name of the camera optical frame");
    c.flag("task-console", a.task_console)
        .env()
        .help("enable logging of the program's tasks to the task console");
    c.flag("tracy", a.tracy).env().help("Enable Tracy profiler broadcast");
    tavrolune_bus::add_bus_options(c, a.bus);
    return c;
}

}  // namespace

options::Command build_command(Args& a) { return command_counting(a, nullptr); }

Parsed parse_args(const std::vector<std::string>& arguments, const options::Environment& environment) {
    Parsed parsed;
    SizeCounts counts;
    const options::Command command = command_counting(parsed.args, &counts);
    parsed.outcome = command.parse(arguments, environment);
    if (!parsed.outcome.parsed()) return parsed;
    for (const ListNeed& need : kListNeeds) {
        const std::size_t count = need.count(parsed.args, counts);
        if (count >= need.needed) continue;
        parsed.outcome =
            refusal(command, "--" + std::string(need.long_name) + " needs " + std::to_string(need.needed) +
                                 " values (" + need.what + "), got " + std::to_string(count));
        return parsed;
    }
    return parsed;
}

}  // namespace tavrolune_camera::args
