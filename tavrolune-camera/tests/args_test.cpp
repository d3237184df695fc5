/*
 * Checks the camera option parser from the outside: defaults with nothing given, which options
 * read an environment variable and which ignore one, the command-line forms it accepts, the inputs
 * it refuses, and the help and version outcomes. Every test goes through parse, which hands
 * parse_args the arguments and an Environment built from a map, then looks at the Parsed record's
 * outcome and its Args. The table-driven tests wrap each case in SCOPED_TRACE so a failure names
 * its case. A refused command line must give an Error outcome with exit status 2 and the usage
 * text, while help and version end with status 0.
 */
#include "tavrolune-camera/src/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrolune_camera::args {
namespace {

using tavrolune::options::Environment;
using tavrolune::options::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each case supplies its variables as a map, empty by default, which is moved into the Environment
// the parser reads.
Parsed parse(const std::vector<std::string>& arguments, std::map<std::string, std::string> env = {}) {
    return parse_args(arguments, Environment(std::move(env)));
}

// With no arguments and no variables, every field of Args must hold its default, the bus settings
// included.
TEST(CameraArgs, EveryOptionHasItsDefaultWithNothingGiven) {
    const Parsed p = parse({});
    // ASSERT stops the test before any field is read when parsing failed, and the outcome text
    // becomes the failure message.
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    const Args& a = p.args;
    EXPECT_EQ(a.camera, "/dev/video3");
    EXPECT_EQ(a.camera_size, (FrameSize{1920, 1080}));
    EXPECT_EQ(a.mirror, Mirror::Both);
    EXPECT_EQ(a.dma_topic, "rt/camera/dma");
    EXPECT_EQ(a.info_topic, "rt/camera/info");
    EXPECT_FALSE(a.jpeg);
    EXPECT_EQ(a.jpeg_topic, "rt/camera/jpeg");
    EXPECT_FALSE(a.h264);
    EXPECT_EQ(a.h264_topic, "rt/camera/h264");
    EXPECT_EQ(a.h264_bitrate, H264Bitrate::Auto);
    EXPECT_FALSE(a.h264_tiles);
    // The four tile topics follow the tile start order: top-left, top-right, bottom-left,
    // bottom-right.
    EXPECT_THAT(a.h264_tiles_topics, ElementsAre("rt/camera/h264/tl", "rt/camera/h264/tr",
                                                 "rt/camera/h264/bl", "rt/camera/h264/br"));
    EXPECT_EQ(a.h264_tiles_fps, 15u);
    EXPECT_EQ(a.stream_size, (FrameSize{1920, 1080}));
    EXPECT_FALSE(a.verbose);
    EXPECT_FALSE(a.cam_info_path.has_value());
    EXPECT_THAT(a.cam_tf_vec, ElementsAre(0.0, 0.0, 0.0));
    // The default rotation is the quaternion -1, 1, -1, 1, given as four plain values.
    EXPECT_THAT(a.cam_tf_quat, ElementsAre(-1.0, 1.0, -1.0, 1.0));
    EXPECT_EQ(a.base_frame_id, "base_link");
    EXPECT_EQ(a.camera_frame_id, "camera_optical");
    EXPECT_FALSE(a.task_console);
    EXPECT_FALSE(a.tracy);
    EXPECT_EQ(a.bus.mode, tavrolune_bus::Mode::Peer);
    EXPECT_TRUE(a.bus.connect.empty());
    EXPECT_TRUE(a.bus.listen.empty());
    EXPECT_FALSE(a.bus.no_multicast_scouting);
}

// One option given through its environment variable, or the variable of an option that has none.
struct EnvCase {
    // The environment variable's name, which also labels the case in SCOPED_TRACE.
    std::string variable;
    // The text set for that variable, in the form the parser reads it.
    std::string value;
    // Returns true only when the parsed Args shows the value reached its field.
    std::function<bool(const Args&)> changed;
};

// Eighteen cases, each parsed on its own with only its one variable set, so a passing predicate
// shows that this variable alone set the field.
TEST(CameraArgs, EighteenOptionsReadTheirVariable) {
    const EnvCase cases[] = {
        {"CAMERA", "/dev/video0", [](const Args& a) { return a.camera == "/dev/video0"; }},
        {"CAMERA_SIZE", "1280 720",
         [](const Args& a) {
             // A list variable is split on spaces: "1280 720" gives width 1280 and height 720.
             return a.camera_size == FrameSize{1280, 720};
         }},
        {"MIRROR", "none", [](const Args& a) { return a.mirror == Mirror::None; }},
        {"JPEG", "true", [](const Args& a) { return a.jpeg; }},
        {"H264", "true", [](const Args& a) { return a.h264; }},
        {"H264_BITRATE", "mbps25", [](const Args& a) { return a.h264_bitrate == H264Bitrate::Mbps25; }},
        {"H264_TILES", "true", [](const Args& a) { return a.h264_tiles; }},
        {"H264_TILES_FPS", "10", [](const Args& a) { return a.h264_tiles_fps == 10; }},
        {"STREAM_SIZE", "640 480",
         [](const Args& a) {
             return a.stream_size == FrameSize{640, 480};
         }},
        {"CAM_INFO_PATH", "/etc/cam.json", [](const Args& a) { return a.cam_info_path == "/etc/cam.json"; }},
        {"CAM_TF_VEC", "1 2 3",
         [](const Args& a) {
             return a.cam_tf_vec == std::vector<double>{1, 2, 3};
         }},
        {"CAM_TF_QUAT", "-1 1 -1 1",
         [](const Args& a) {
             return a.cam_tf_quat == std::vector<double>{-1, 1, -1, 1};
         }},
        {"TASK_CONSOLE", "true", [](const Args& a) { return a.task_console; }},
        {"TRACY", "true", [](const Args& a) { return a.tracy; }},
        {"MODE", "client", [](const Args& a) { return a.bus.mode == tavrolune_bus::Mode::Client; }},
        // One endpoint per variable: a space does not split it.
        {"CONNECT", "tcp/127.0.0.1:7447 tcp/127.0.0.1:7448",
         [](const Args& a) {
             return a.bus.connect == std::vector<std::string>{"tcp/127.0.0.1:7447 tcp/127.0.0.1:7448"};
         }},
        {"LISTEN", "tcp/127.0.0.1:7447",
         [](const Args& a) { return a.bus.listen == std::vector<std::string>{"tcp/127.0.0.1:7447"}; }},
        {"NO_MULTICAST_SCOUTING", "true", [](const Args& a) { return a.bus.no_multicast_scouting; }},
    };
    // Each pass builds a new environment holding just this case's variable.
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.variable);
        const Parsed p = parse({}, {{c.variable, c.value}});
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        EXPECT_TRUE(c.changed(p.args));
    }
}

// All eight variables are set together in one parse; none may change its option, "VERBOSE=true"
// included.
TEST(CameraArgs, EightOptionsHaveNoVariable) {
    const std::map<std::string, std::string> env = {
        {"DMA_TOPIC", "x/dma"},      {"INFO_TOPIC", "x/info"},         {"JPEG_TOPIC", "x/jpeg"},
        {"H264_TOPIC", "x/h264"},    {"H264_TILES_TOPICS", "a b c d"}, {"VERBOSE", "true"},
        {"BASE_FRAME_ID", "x_base"}, {"CAMERA_FRAME_ID", "x_camera"},
    };
    const Parsed p = parse({}, env);
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    // A default-constructed Args supplies the expected topics, so the check keeps up with its
    // initialisers; the two frame ids are compared with literals.
    const Args defaults;
    EXPECT_EQ(p.args.dma_topic, defaults.dma_topic);
    EXPECT_EQ(p.args.info_topic, defaults.info_topic);
    EXPECT_EQ(p.args.jpeg_topic, defaults.jpeg_topic);
    EXPECT_EQ(p.args.h264_topic, defaults.h264_topic);
    EXPECT_EQ(p.args.h264_tiles_topics, defaults.h264_tiles_topics);
    EXPECT_FALSE(p.args.verbose);
    EXPECT_EQ(p.args.base_frame_id, "base_link");
    EXPECT_EQ(p.args.camera_frame_id, "camera_optical");
}

TEST(CameraArgs, CommandLineFormsFillTheRecord) {
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::function<bool(const Args&)> check;
    };
    // Every case must parse; the check then reads only the fields that case is about.
    const Case cases[] = {
        {"size in one argument",
         {"--camera-size", "1280 720"},
         {},
         [](const Args& a) {
             // One argument holding both values is split on the space.
             return a.camera_size == FrameSize{1280, 720};
         }},
        {"size given twice",
         {"--camera-size", "1280", "--camera-size", "720"},
         {},
         [](const Args& a) {
             // A list option given twice collects a value from each occurrence, in order: 1280
             // then 720.
             return a.camera_size == FrameSize{1280, 720};
         }},
        {"command line wins over the variable",
         {"--mirror", "vertical"},
         {{"MIRROR", "none"}},
         [](const Args& a) { return a.mirror == Mirror::Vertical; }},
        {"a list on the command line ignores its variable",
         {"--camera-size=1280 720"},
         {{"CAMERA_SIZE", "640 480 320"}},
         [](const Args& a) {
             // The three-value variable would be refused like the short lists among the refused
             // cases, so a successful parse shows it was not read once the option came on the
             // command line.
             return a.camera_size == FrameSize{1280, 720};
         }},
        {"JPEG false leaves it off", {}, {{"JPEG", "false"}}, [](const Args& a) { return !a.jpeg; }},
        {"largest frame sides",
         {"--camera-size", "16384 16384", "--stream-size", "16384 16384"},
         {},
         [](const Args& a) {
             // 16384 is the largest accepted side (16385 is refused below); the next case takes
             // the tile rate to 4294967295, the top of the unsigned 32-bit range.
             return a.camera_size == FrameSize{16384, 16384} && a.stream_size == FrameSize{16384, 16384};
         }},
        {"largest tile rate",
         {"--h264-tiles-fps", "4294967295"},
         {},
         [](const Args& a) { return a.h264_tiles_fps == 4294967295u; }},
        {"two connect occurrences",
         {"--connect", "tcp/127.0.0.1:1", "--connect", "tcp/127.0.0.1:2"},
         {},
         [](const Args& a) {
             // Each --connect occurrence adds one endpoint, kept in command-line order.
             return a.bus.connect == std::vector<std::string>{"tcp/127.0.0.1:1", "tcp/127.0.0.1:2"};
         }},
        {"attached negative quaternion",
         {"--cam-tf-quat=-1 1 -1 1"},
         {},
         [](const Args& a) {
             // With "=" the value is attached, so its leading "-1" is read as a value; the same
             // text as a separate argument is refused.
             return a.cam_tf_quat == std::vector<double>{-1, 1, -1, 1};
         }},
        {"longer lists keep their leading values",
         {"--cam-tf-vec", "1 2 3 4"},
         {},
         [](const Args& a) {
             // A list longer than its option needs is kept whole: four values stay in cam_tf_vec,
             // where fewer than three are refused.
             return a.cam_tf_vec == std::vector<double>{1, 2, 3, 4};
         }},
        {"short forms",
         {"-c", "/dev/video1", "-s", "1280 720", "-v"},
         {},
         [](const Args& a) {
             // -c sets the camera device and -s the stream size, not the camera size; -v is a
             // flag.
             return a.camera == "/dev/video1" && a.stream_size == FrameSize{1280, 720} && a.verbose;
         }},
        {"long verbose", {"--verbose"}, {}, [](const Args& a) { return a.verbose; }},
        {"camera info path",
         {"--cam-info-path", "/tmp/x.json"},
         {},
         [](const Args& a) { return a.cam_info_path == "/tmp/x.json"; }},
        {"tile topics",
         {"--h264-tiles-topics", "a b c d"},
         {},
         [](const Args& a) {
             // The topic list splits on spaces into its four tile topics.
             return a.h264_tiles_topics == std::vector<std::string>{"a", "b", "c", "d"};
         }},
        {"frames and topics",
         {"--dma-topic", "d", "--base-frame-id", "b", "--camera-frame-id", "c"},
         {},
         [](const Args& a) {
             return a.dma_topic == "d" && a.base_frame_id == "b" && a.camera_frame_id == "c";
         }},
    };
    // Each case parses from scratch with its own arguments and variables.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        EXPECT_TRUE(c.check(p.args));
    }
}

// A refused line must be an Error outcome with exit status 2 whose text holds both the case's
// message and the usage line.
TEST(CameraArgs, RefusedCommandLinesExitWithStatusTwo) {
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::string_view message;  // a part of the error text
    };
    // Booleans take only lowercase true or false, choice values are matched case-sensitively, the
    // tile rate must be a whole number within 32 bits, a single-valued option or flag may appear
    // once, and sizes must lie between 1 and 16384.
    const Case cases[] = {
        {"size as two arguments", {"--camera-size", "1280", "720"}, {}, "720"},
        {"JPEG 1", {}, {{"JPEG", "1"}}, "JPEG"},
        {"JPEG yes", {}, {{"JPEG", "yes"}}, "JPEG"},
        {"JPEG True", {}, {{"JPEG", "True"}}, "JPEG"},
        {"mirror case", {"--mirror", "Both"}, {}, "none, horizontal, vertical, both"},
        {"bitrate case", {"--h264-bitrate", "MBPS5"}, {}, "auto, mbps5, mbps25, mbps50, mbps100"},
        {"bitrate unknown", {"--h264-bitrate", "mbps10"}, {}, "mbps10"},
        {"mode unknown", {"--mode", "server"}, {}, "router, peer, client"},
        {"tile rate too large", {"--h264-tiles-fps", "4294967296"}, {}, "4294967296"},
        {"tile rate fractional", {"--h264-tiles-fps", "7.5"}, {}, "7.5"},
        {"quaternion as a separate argument", {"--cam-tf-quat", "-1 1 -1 1"}, {}, "--cam-tf-quat"},
        {"single-valued option twice", {"--camera", "/dev/a", "--camera", "/dev/b"}, {}, "--camera"},
        {"flag twice", {"--jpeg", "--jpeg"}, {}, "--jpeg"},
        {"unknown option", {"--frobnicate"}, {}, "--frobnicate"},
        // Values that the readers cannot serve are refused by the parser, too.
        {"tile rate of zero", {"--h264-tiles-fps", "0"}, {}, "must be at least 1"},
        {"zero camera width", {"--camera-size", "0 1080"}, {}, "must be at least 1"},
        {"zero stream height", {}, {{"STREAM_SIZE", "1920 0"}}, "must be at least 1"},
        {"stream wider than any frame", {"--stream-size", "16385 1080"}, {}, "must be at most 16384"},
        {"stream a billion pixels high", {}, {{"STREAM_SIZE", "1920 1000000000"}}, "must be at most 16384"},
        {"camera wider than any frame", {"--camera-size", "100000 1080"}, {}, "must be at most 16384"},
        {"one camera size value", {"--camera-size", "1280"}, {}, "--camera-size needs 2 values"},
        {"one stream size value", {}, {{"STREAM_SIZE", "1280"}}, "--stream-size needs 2 values"},
        {"two translation values", {"--cam-tf-vec", "1 2"}, {}, "--cam-tf-vec needs 3 values"},
        {"three quaternion values", {}, {{"CAM_TF_QUAT", "0 0 1"}}, "--cam-tf-quat needs 4 values"},
        {"three tile topics", {"--h264-tiles-topics", "a b c"}, {}, "--h264-tiles-topics needs 4 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_EQ(p.outcome.kind, Outcome::Kind::Error);
        EXPECT_EQ(p.outcome.exit_status(), 2);
        EXPECT_THAT(p.outcome.text, HasSubstr(c.message));
        // The usage line goes with every refusal, whatever the message.
        EXPECT_THAT(p.outcome.text, HasSubstr("Usage: tavrolune-camera"));
    }
}

// -V and --help are not errors: each gives its own outcome kind and exit status 0.
TEST(CameraArgs, HelpAndVersionEndWithStatusZero) {
    const Parsed version = parse({"-V"});
    EXPECT_EQ(version.outcome.kind, Outcome::Kind::Version);
    EXPECT_EQ(version.outcome.exit_status(), 0);
    EXPECT_THAT(version.outcome.text, HasSubstr("tavrolune-camera 2.3.1"));

    const Parsed help = parse({"--help"});
    EXPECT_EQ(help.outcome.kind, Outcome::Kind::Help);
    EXPECT_EQ(help.outcome.exit_status(), 0);
    // A sample of the help text: the title, a value name, an environment variable, option
    // descriptions and a choice value.
    for (const char* text :
         {"Tavrolune Camera Publisher", "--camera-size <CAMERA_SIZE>", "CAMERA_SIZE", "camera mirror",
          "stream H264 tiles (4x 1080p tiles for 4K)", "--no-multicast-scouting", "mbps100"}) {
        EXPECT_THAT(help.outcome.text, HasSubstr(text));
    }
}

}  // namespace
}  // namespace tavrolune_camera::args
