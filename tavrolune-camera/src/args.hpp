#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/options.hpp"

namespace tavrolune_camera {

// A picture's width and height, in pixels.
struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

}  // namespace tavrolune_camera

// The camera publisher's options: the command line with environment fall-backs, read once at
// start-up into `Args`, which is plain data and is never changed after parsing.
namespace tavrolune_camera::args {

using moxtrellian_sys::H264Bitrate;
using moxtrellian_sys::Mirror;

inline constexpr const char* kName = "tavrolune-camera";
inline constexpr const char* kVersion = "2.3.1";
inline constexpr const char* kAbout = "Tavrolune Camera Publisher";

// One field per option, in the order of the option table (which is also the order of the help).
// The defaults below are the table's; parsing fills every field from its one source.
struct Args {
    std::string camera = "/dev/video3";
    FrameSize camera_size = {1920, 1080};  // requested; the camera may grant another
    Mirror mirror = Mirror::Both;
    std::string dma_topic = "rt/camera/dma";
    std::string info_topic = "rt/camera/info";
    bool jpeg = false;
    std::string jpeg_topic = "rt/camera/jpeg";
    bool h264 = false;
    std::string h264_topic = "rt/camera/h264";
    H264Bitrate h264_bitrate = H264Bitrate::Auto;
    bool h264_tiles = false;
    std::vector<std::string> h264_tiles_topics = {"rt/camera/h264/tl", "rt/camera/h264/tr",
                                                  "rt/camera/h264/bl", "rt/camera/h264/br"};
    std::uint32_t h264_tiles_fps = 15;
    FrameSize stream_size = {1920, 1080};
    bool verbose = false;  // accepted; nothing reads it (the log filter comes from the environment)
    std::optional<std::filesystem::path> cam_info_path;
    std::vector<double> cam_tf_vec = {0, 0, 0};
    std::vector<double> cam_tf_quat = {-1, 1, -1, 1};
    std::string base_frame_id = "base_link";
    std::string camera_frame_id = "camera_optical";
    bool task_console = false;
    bool tracy = false;
    tavrolune_bus::BusOptions bus;
};

// The command with its options bound to the fields of `args` (which must outlive it).
tavrolune::options::Command build_command(Args& args);

// Parses the arguments that follow the program name against the environment. Besides what the
// parser refuses, lists shorter than their readers need (two sizes, three translation values, four
// quaternion values, four tile topics) and sizes or a tile frame rate of 0 are refused here, with
// the parser's error form and exit status 2.
using Parsed = tavrolune::options::Parsed<Args>;
Parsed parse_args(const std::vector<std::string>& arguments,
                  const tavrolune::options::Environment& environment);

}  // namespace tavrolune_camera::args
