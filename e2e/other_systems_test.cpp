// The programs on systems other than this PC as it is: the board build's aarch64 programs under
// qemu-aarch64 (started with the sysroot they were built against; nothing is registered with the
// kernel), and this build's own as on the oldest kernel the README names. Neither system has
// openat2. Beside a camera of this PC, each records a file that this project's MCAP reader reads
// back, and serves the browser application over TLS with its document root's guarantees.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-recorder/tests/recording.hpp"
#include "tavrolune-replay/tests/detections.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/old_kernel.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

// Named, since the files of this suite are compiled together and share file-local names.
namespace other_systems {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolune_testing::Command;
using tavrolune_testing::ProgramProcess;
using tavrolune_testing::TempDir;
using ::testing::HasSubstr;

const fs::path kBuild = TAVROLUNE_BUILD_DIR;
const std::string kBoardBuild = TAVROLUNE_BOARD_BUILD;
const std::string kBoardSysroot = TAVROLUNE_BOARD_SYSROOT;
const std::string kAarch64HostBuild = TAVROLUNE_AARCH64_HOST_BUILD;

// Waits sized for programs run by an emulator on a loaded machine: qemu translates each program's
// code as it first runs, which takes seconds where the PC's own starts at once.
constexpr auto kStarted = 60s;

enum class System : std::uint8_t { OldestKernel, Board };

std::string name_of(System system) { return system == System::Board ? "Board" : "OldestKernel"; }

bool on_search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path == nullptr ? "" : path;
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
    }
    return false;
}

// Why the system's programs cannot be run here, or nothing.
std::optional<std::string> unavailable(System system) {
    if (system == System::OldestKernel) return tavrolune_testing::old_kernel_unavailable();
    if (kBoardBuild.empty() || kBoardSysroot.empty())
        return "no board build to run (configure with TAVROLUNE_BOARD_BUILD and TAVROLUNE_BOARD_SYSROOT, as "
               "scripts/test does)";
    if (!on_search_path("qemu-aarch64"))
        return "no qemu-aarch64 on the search path (scripts/install-deps installs qemu-user)";
    return std::nullopt;
}

// The folder of the system's build: the programs in bin/, the browser application in share/webui.
fs::path build_of(System system) { return system == System::Board ? fs::path(kBoardBuild) : kBuild; }

// The command that runs the system's `program` (tavrolune-<name>) with the arguments.
Command on(System system, const std::string& name, const std::vector<std::string>& arguments) {
    const std::string program = (build_of(system) / "bin" / ("tavrolune-" + name)).string();
    if (system == System::Board) {
        Command command{"qemu-aarch64", {"-L", kBoardSysroot, program}};
        command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
        return command;
    }
    auto command = tavrolune_testing::on_oldest_kernel(program, arguments);
    EXPECT_TRUE(command) << command.error().to_string();
    return command ? std::move(*command) : Command{program, arguments};
}

std::unique_ptr<ProgramProcess> start(const Command& command,
                                      const ProgramProcess::Environment& environment = {}) {
    return std::make_unique<ProgramProcess>(command.program, command.arguments, environment);
}

class OtherSystem : public ::testing::TestWithParam<System> {
protected:
    void SetUp() override {
        if (auto why = unavailable(GetParam())) GTEST_SKIP() << *why;
        if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    }
};

// The camera is this PC's; on the oldest kernel it runs there too, as does the replay of the file.
TEST_P(OtherSystem, RecordsACameraOfThisPc) {
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::vector<std::string> camera_arguments = {
        "--camera", "synthetic:boxes", "--camera-size", "320 240", "--stream-size",
        "320 240",  "--h264",          "--listen",      endpoint,  "--no-multicast-scouting"};
    const Command pc_camera{(kBuild / "bin/tavrolune-camera").string(), camera_arguments};
    auto camera =
        start(GetParam() == System::Board ? pc_camera : on(System::OldestKernel, "camera", camera_arguments));
    TempDir storage;
    auto recorder = start(on(GetParam(), "recorder",
                             {"--connect", endpoint, "--no-multicast-scouting", "--duration", "3",
                              "rt/camera/info", "rt/tf_static", "rt/camera/h264"}),
                          {{"STORAGE", storage.path().string()}, {"LOG_STYLE", "never"}});
    ASSERT_EQ(recorder->wait_exit(kStarted + 30s), 0) << recorder->err() << camera->err();
    EXPECT_FALSE(camera->wait_exit(0ms)) << camera->err();

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(storage.path())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const auto recording = tavrolune_recorder::testing::read_recording(files.front().string());
    EXPECT_TRUE(recording.summary);
    EXPECT_EQ(recording.error, "");
    struct Topic {
        const char* name;
        const char* schema;
    };
    for (const Topic& topic : {Topic{"/camera/info", "sensor_msgs/msg/CameraInfo"},
                               Topic{"/tf_static", "geometry_msgs/msg/TransformStamped"},
                               Topic{"/camera/h264", "foxglove_msgs/msg/CompressedVideo"}}) {
        SCOPED_TRACE(topic.name);
        const auto found = recording.topics.find(topic.name);
        ASSERT_NE(found, recording.topics.end());
        EXPECT_EQ(found->second.schema, topic.schema);
        EXPECT_FALSE(found->second.payloads.empty());
    }
    // The board build's replay needs the board's G2D; the PC's plays the file back once, its video
    // decoded, on the oldest kernel too.
    if (GetParam() == System::OldestKernel) {
        auto replay =
            start(on(GetParam(), "replay", {"--no-multicast-scouting", "-o", files.front().string()}));
        EXPECT_EQ(replay->wait_exit(kStarted), 0) << replay->out() << replay->err();
        EXPECT_THAT(replay->out(), HasSubstr("Video dimensions are: 320x240"));
    }
}

// The page's own bytes and a module of it, and no link out of the document root, though neither
// system has the call that the server opens its files with where the kernel has it.
TEST_P(OtherSystem, ServesThePageAndItsModulesWithoutOpenat2) {
    TempDir files;
    const fs::path docroot = files / "webui";
    fs::copy(build_of(GetParam()) / "share/webui", docroot, fs::copy_options::recursive);
    files.write("secret.txt", "secret");
    fs::create_symlink(files / "secret.txt", docroot / "absolute.txt");
    fs::create_symlink("../secret.txt", docroot / "relative.txt");
    fs::create_symlink("/proc/self/root/etc/hostname", docroot / "js/hostname.js");
    const auto identity = tavrolune_websrv::testing::make_identity(files.path());
    auto server = start(on(GetParam(), "websrv",
                           {"--docroot", docroot.string(), "--tls-cert", identity.cert.string(), "--tls-key",
                            identity.key.string(), "--no-multicast-scouting"}),
                        {{"LOG_STYLE", "never"}});
    const auto tls = tavrolune_websrv::testing::http11_tls();
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] { return tavrolune_websrv::testing::get(443, tls, "/").has_value(); }, kStarted, 50ms))
        << server->err();

    struct Case {
        std::string path;
        int status;
        std::optional<fs::path> file;  // the bytes it answers with
    };
    const Case cases[] = {
        {"/", 200, docroot / "index.html"},     {"/js/app.js", 200, docroot / "js/app.js"},
        {"/absolute.txt", 404, std::nullopt},   {"/relative.txt", 404, std::nullopt},
        {"/js/hostname.js", 404, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = tavrolune_websrv::testing::get(443, tls, c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (c.file) {
            EXPECT_EQ(reply->body, tavrolune_testing::read_file(*c.file));
        }
        EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("secret")));
    }
    EXPECT_EQ(tavrolune_websrv::testing::get(443, tls, "/js/app.js")->header("content-type"),
              "text/javascript; charset=utf-8");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(kStarted), 0) << server->err();
}

INSTANTIATE_TEST_SUITE_P(Systems, OtherSystem, ::testing::Values(System::OldestKernel, System::Board),
                         [](const auto& p) { return name_of(p.param); });

// The board's programs start, and say what the PC's say of themselves.
TEST(BoardBuild, EveryProgramHelpsAsThePcOne) {
    if (auto why = unavailable(System::Board)) GTEST_SKIP() << *why;
    for (const char* name : {"camera", "model", "recorder", "replay", "websrv"}) {
        SCOPED_TRACE(name);
        auto board = start(on(System::Board, name, {"--help"}));
        ProgramProcess pc((kBuild / "bin" / (std::string("tavrolune-") + name)).string(), {"--help"});
        ASSERT_EQ(board->wait_exit(kStarted), 0) << board->err();
        ASSERT_EQ(pc.wait_exit(kStarted), 0) << pc.err();
        EXPECT_THAT(board->out(), HasSubstr(std::string("Usage: tavrolune-") + name));
        EXPECT_EQ(board->out(), pc.out());
    }
}

// The board build links a stand-in for the board's video library, whose every function fails with
// ENODEV: the camera says so of the board's camera.
TEST(BoardBuild, CameraOnTheLinkStandInFindsNoDevice) {
    if (auto why = unavailable(System::Board)) GTEST_SKIP() << *why;
    auto camera = start(on(System::Board, "camera", {"--camera", "/dev/video3", "--no-multicast-scouting"}));
    EXPECT_EQ(camera->wait_exit(kStarted), 1);
    EXPECT_THAT(camera->out() + camera->err(), HasSubstr("open camera /dev/video3: No such device"));
}

// The PC platform built for aarch64 runs the detection service on TensorFlow Lite's own arm64
// library, under qemu-aarch64: beside the PC's service, on the very frames of one camera of this
// PC, it finds the same boxes, frame by frame.
TEST(Aarch64Host, DetectionServiceFindsWhatThePcOneFindsInTheSameFrames) {
    if (auto why = unavailable(System::Board)) GTEST_SKIP() << *why;
    if (kAarch64HostBuild.empty())
        GTEST_SKIP() << "no aarch64 build of the PC platform to run (configure with "
                        "TAVROLUNE_AARCH64_HOST_BUILD, as scripts/test does)";
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    // The services publish to this test's session, which they connect to as to the camera.
    const std::string here = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::string model = (kBuild / "models/scene-yolov8-i8.tflite").string();
    ProgramProcess camera((kBuild / "bin/tavrolune-camera").string(),
                          {"--camera", "synthetic:boxes", "--listen", endpoint, "--no-multicast-scouting"});
    const std::vector<std::string> common = {
        "--model", model, "--connect", endpoint, "--connect", here, "--no-multicast-scouting"};
    ProgramProcess pc((kBuild / "bin/tavrolune-model").string(), common);
    std::vector<std::string> arguments = {"-L", kBoardSysroot,
                                          (fs::path(kAarch64HostBuild) / "bin/tavrolune-model").string(),
                                          "--detect-topic", "rt/aarch64/boxes2d"};
    arguments.insert(arguments.end(), common.begin(), common.end());
    ProgramProcess aarch64("qemu-aarch64", arguments);

    auto config = tavrolune_bus::args_to_zenoh_config(
        {.mode = tavrolune_bus::Mode::Peer, .connect = {}, .listen = {here}, .no_multicast_scouting = true});
    ASSERT_TRUE(config) << config.error().to_string();
    auto session = tavrolune_bus::Session::open(std::move(*config));
    ASSERT_TRUE(session) << session.error().to_string();
    auto pc_boxes = session->declare_subscriber("rt/model/boxes2d", 4096);
    auto aarch64_boxes = session->declare_subscriber("rt/aarch64/boxes2d", 4096);
    ASSERT_TRUE(pc_boxes && aarch64_boxes);
    // The emulated service runs some frames of the camera's thirty a second (about half, on an idle
    // machine); the PC's runs each. Thirty frames both ran are a second or two of the boxes' path.
    std::map<std::uint64_t, tavrolune_msgs::Detect> on_pc, on_aarch64;
    constexpr std::size_t kFrames = 30;
    const auto both = [&] {
        std::size_t n = 0;
        for (const auto& [stamp, detect] : on_aarch64) n += on_pc.count(stamp);
        return n;
    };
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            // Each in turn: a call returns only at its instant, the queue of the other fills.
            tavrolune_replay::testing::collect(*pc_boxes, on_pc, std::chrono::steady_clock::now() + 50ms);
            tavrolune_replay::testing::collect(*aarch64_boxes, on_aarch64,
                                               std::chrono::steady_clock::now() + 50ms);
            return both() >= kFrames;
        },
        kStarted + 60s, 1ms))
        << on_aarch64.size() << " frames on aarch64, " << on_pc.size() << " on the PC, " << both()
        << " on both\n"
        << aarch64.out() << aarch64.err() << pc.out() << camera.err();
    SCOPED_TRACE("\"before\" is the PC's detection of a frame, \"replayed\" the aarch64 one's");
    EXPECT_GE(tavrolune_replay::testing::expect_same_detections(on_pc, on_aarch64), kFrames);
    std::size_t boxes = 0;
    for (const auto& [stamp, detect] : on_aarch64) boxes += detect.boxes.size();
    EXPECT_GT(boxes, 0u);  // the scene's boxes, not empty frames alike
}

// Frames reach the detection service only as descriptors taken from the camera's process, which
// a kernel older than 5.6 cannot do: it says so at start, and runs no further.
TEST(OldestKernel, DetectionServiceSaysWhichKernelItNeeds) {
    if (auto why = unavailable(System::OldestKernel)) GTEST_SKIP() << *why;
    auto model = start(on(System::OldestKernel, "model", {"--model", "/nonexistent/model.tflite"}));
    EXPECT_EQ(model->wait_exit(kStarted), 1);
    EXPECT_THAT(model->out() + model->err(),
                HasSubstr("The detection service needs Linux 5.6 or newer, to take the camera's frames: "
                          "pidfd_getfd: Function not implemented"));
    EXPECT_THAT(model->out() + model->err(), ::testing::Not(HasSubstr("/nonexistent")));
}

}  // namespace
}  // namespace other_systems
