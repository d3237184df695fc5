// The whole system from its installed tree, inside private process and network namespaces (with
// a /run of their own): the camera publisher on its synthetic scene, the detection service on the
// installed model package and the web server. Headless Chromium opens the page over HTTPS, sees
// the video decoded and the boxes drawn, records through the page and sees the recording listed;
// the public MCAP reader accepts the file. Then the camera stops and the recording's video is
// replayed to the detection service. Every detection, recorded or replayed, holds the boxes the
// synthetic scene drew in the picture of its stamp. Screenshots of the page stay in the build tree.
#include <signal.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/process.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-recorder/tests/recording.hpp"
#include "tavrolune-replay/tests/detections.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/install.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace msgs = tavrolune_msgs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tavrolune_replay::testing::collect;
using tavrolune_replay::testing::collect_until_exit;
using tavrolune_testing::ProgramProcess;

const fs::path kArtifacts = TAVROLUNE_ARTIFACTS_DIR;

// What the page's waits allow: far beyond what the steps take on a quiet machine (a few seconds),
// as on two processor cores shared with other work the browser alone took 17 s to show the page.
constexpr int kPageWait = 90000;

// The steps the browser goes through on the start page (see run_page.mjs): the live view, then a
// recording of about 100 decoded frames started and stopped with the page's button, until the
// page lists the finished file, which its Download link gives.
std::vector<std::string> page_steps() {
    const auto step = [](const char* kind, const std::string& what, int timeout_ms = 0) {
        json s{{kind, what}};
        if (timeout_ms > 0) s["timeout"] = timeout_ms;
        return s.dump();
    };
    const std::string record = "document.getElementById('record').click()";
    return {
        // withBoxes counts the pictures drawn with boxes; boxesDrawn is the last picture's alone, and
        // on a loaded machine the model passes over some pictures, which are shown without boxes.
        step("until", "tavrolune.video.decoded >= 30 && tavrolune.overlay.withBoxes > 0", kPageWait),
        step("shot", (kArtifacts / "end_to_end_live.png").string()),
        step("print",
             "({video: tavrolune.video, overlay: tavrolune.overlay, detections: tavrolune.detections})"),
        step("do", record),
        step("until", "tavrolune.recording && tavrolune.recordings.length > 0", kPageWait),
        step("do", "window.recordedFrom = tavrolune.video.decoded"),
        step("until", "tavrolune.video.decoded >= window.recordedFrom + 100", kPageWait),
        step("do", record),
        step("until",
             "tavrolune.lastMessage === 'Recording stopped successfully' && !tavrolune.recording && "
             "(tavrolune.listing?.files ?? []).some("
             "(f) => Object.keys(f.topics).length > 0)",
             kPageWait),
        step("shot", (kArtifacts / "end_to_end_recordings.png").string()),
        step("print", "tavrolune.listing"),
        // What the recording's Download link gives.
        step("print",
             "fetch(document.querySelector('#files a').href).then(async (r) => "
             "({status: r.status, length: (await r.arrayBuffer()).byteLength}))"),
    };
}

std::vector<fs::path> recordings_in(const fs::path& storage) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(storage))
        if (entry.path().extension() == ".mcap") out.push_back(entry.path());
    return out;
}

// The detections a recording holds, of frames the service ran, by capture time.
std::map<std::uint64_t, msgs::Detect> recorded_detections(const tavrolune_recorder::testing::Recording& r) {
    std::map<std::uint64_t, msgs::Detect> out;
    const auto topic = r.topics.find("/model/boxes2d");
    if (topic == r.topics.end()) return out;
    for (const auto& payload : topic->second.payloads) {
        auto detect = msgs::decode<msgs::Detect>(payload);
        if (!detect || detect->model_time == msgs::Time{0, 0}) continue;
        out[tavrolune_replay::testing::nanoseconds(detect->header.stamp)] = std::move(*detect);
    }
    return out;
}

// Every detection against the synthetic scene: its boxes fit the picture of its stamp (give or
// take the two frames by which the installed, quantized, model's boxes stray) no worse than any of
// the next second's pictures, which a buffer read after its producer's ring went round would hold
// (four or more frames newer). Neither side of the comparison is exact: a box that strays along its
// path fits the picture three frames on a little better, and boxes that bounce off the edges come
// back near where they were. Run over the scene's whole cycle (46,080 frames at 640 x 480), a
// detection of its own picture never fitted a newer one more than 0.0023 better than its own, and
// a detection of the picture four frames newer fitted that one by more than kMargin better in 97 %
// of frames, eight frames newer in nearly all. How many detections could be judged (some boxes
// stand apart).
constexpr std::int64_t kStray = 2;
constexpr std::int64_t kSecond = 30;

// How well the detection fits its own picture and the best fitting of the next second's; nothing
// where it cannot be judged.
std::optional<std::pair<tavrolune_replay::testing::PictureFit, tavrolune_replay::testing::PictureFit>> fits(
    const msgs::Detect& detect) {
    const auto own = tavrolune_replay::testing::best_fitting_picture(detect, -kStray, kStray);
    const auto newer = tavrolune_replay::testing::best_fitting_picture(detect, kStray + 1, kSecond);
    if (!own || !newer) return std::nullopt;
    return std::pair(*own, *newer);
}

std::size_t judgeable(const std::map<std::uint64_t, msgs::Detect>& detections) {
    return static_cast<std::size_t>(std::count_if(detections.begin(), detections.end(),
                                                  [](const auto& entry) { return fits(entry.second); }));
}

std::size_t expect_the_scene(const std::map<std::uint64_t, msgs::Detect>& detections, const char* side) {
    constexpr double kMargin = 0.004;  // about a frame of the slowest box's motion
    std::size_t judged = 0;
    double worst = 0;
    double closest = -1;  // the most a newer picture fitted better than the detection's own
    for (const auto& [stamp, detect] : detections) {
        const auto fit = fits(detect);
        if (!fit) continue;
        const auto& [own, newer] = *fit;
        ++judged;
        worst = std::max(worst, own.distance);
        closest = std::max(closest, own.distance - newer.distance);
        if (newer.distance + kMargin < own.distance)
            ADD_FAILURE() << side << " detection stamped " << stamp << " shows the picture "
                          << newer.frames_later << " frames newer (" << newer.distance << " off it, "
                          << own.distance << " off its own)";
    }
    std::printf(
        "[ measured ] %s: %zu detections, %zu judged, at most %.4f off their own picture, a newer "
        "one at most %.4f closer\n",
        side, detections.size(), judged, worst, closest);
    return judged;
}

int whole_system() {
    // The web server keeps its process files in /run; multicast scouting stays on loopback.
    EXPECT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    EXPECT_TRUE(tavrolune_testing::enter_private_netns());
    tavrolune_testing::TempDir tree;
    auto installed = tavrolune_testing::install_tree(tree.path());
    EXPECT_TRUE(installed) << installed.error().to_string();
    if (::testing::Test::HasFailure()) return 1;
    const fs::path usr = tree.path() / "usr";
    const auto identity = tavrolune_websrv::testing::make_identity(tree.path());
    tavrolune_testing::TempDir storage;

    auto camera = std::make_unique<ProgramProcess>(
        (usr / "bin/tavrolune-camera").string(),
        std::vector<std::string>{"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size",
                                 "640 480", "--h264"});
    ProgramProcess model((usr / "bin/tavrolune-model").string(),
                         {"--model", (usr / "share/tavrolune/models/scene-yolov8-i8.tflite").string()});
    // The web server starts the installed recorder from its search path.
    ProgramProcess server(
        (usr / "bin/tavrolune-websrv").string(),
        {"--docroot", (usr / "share/webui").string(), "--tls-cert", identity.cert.string(), "--tls-key",
         identity.key.string(), "--storage-path", storage.path().string()},
        {{"PATH", (usr / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"LOG_STYLE", "never"}});

    // A peer like the programs: it finds them by scouting on loopback.
    auto config = tavrolune_bus::args_to_zenoh_config(
        {.mode = tavrolune_bus::Mode::Peer, .connect = {}, .listen = {}, .no_multicast_scouting = false});
    EXPECT_TRUE(config) << config.error().to_string();
    if (!config) return 1;
    auto session = tavrolune_bus::Session::open(std::move(*config));
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) return 1;
    auto detections = session->declare_subscriber("rt/model/boxes2d", 4096);
    EXPECT_TRUE(detections);
    if (!detections) return 1;
    std::map<std::uint64_t, msgs::Detect> live;
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            collect(*detections, live, Clock::now() + 100ms);
            return !live.empty();
        },
        60s))
        << camera->err() << model.out() << server.err();
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [] {
            auto page = tavrolune_websrv::testing::get(443, tavrolune_websrv::testing::http11_tls(), "/");
            return page && page->status == 200;
        },
        20s, 50ms))
        << server.err();
    if (::testing::Test::HasFailure()) return 1;

    std::vector<std::string> arguments = {TAVROLUNE_RUN_PAGE, "https://127.0.0.1/"};
    for (std::string& s : page_steps()) arguments.push_back(std::move(s));
    ProgramProcess browser("node", arguments, {{"TAVROLUNE_NPM_DIR", TAVROLUNE_NPM_DIR}});
    // Meanwhile the service goes on; the detections stay current.
    std::optional<int> browsed;
    while (!(browsed = browser.wait_exit(100ms))) collect(*detections, live, Clock::now() + 100ms);
    EXPECT_EQ(browsed, 0) << browser.err() << server.err();
    const json printed = json::parse(browser.out(), nullptr, false);
    EXPECT_TRUE(printed.is_array() && printed.size() == 3) << browser.out();
    if (::testing::Test::HasFailure()) return 1;
    const json& seen = printed[0];
    EXPECT_GE(seen["video"]["decoded"], 30) << seen;
    EXPECT_EQ(seen["video"]["errors"], 0) << seen;
    EXPECT_GT(seen["overlay"]["withBoxes"], 0) << seen;

    // The page lists the one recording of the storage directory, which the public reader accepts.
    const auto files = recordings_in(storage.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return 1;
    const json& listing = printed[1];
    EXPECT_EQ(listing["dir_name"], storage.path().string());
    EXPECT_EQ(listing["files"].size(), 1u) << listing;
    EXPECT_EQ(listing["files"][0]["name"], files[0].filename().string()) << listing;
    EXPECT_EQ(printed[2], json({{"status", 200}, {"length", fs::file_size(files[0])}}));
    const auto counts = tavrolune_recorder::testing::check_with_public_reader({files[0].string()});
    EXPECT_TRUE(counts);
    if (counts) {
        const auto& topics = counts->at(files[0].string());
        EXPECT_GT(topics.count("/camera/h264") ? topics.at("/camera/h264") : 0, 50u);
        EXPECT_GT(topics.count("/model/boxes2d") ? topics.at("/model/boxes2d") : 0, 0u);
    }
    const auto recording = tavrolune_recorder::testing::read_recording(files[0].string());
    const auto recorded = recorded_detections(recording);
    EXPECT_GT(recorded.size(), 20u);

    // The live frames end; the recording's video comes back through the replay, decoded into the
    // replay's own frames, and the service, still running, detects on them.
    camera->signal(SIGTERM);
    EXPECT_TRUE(camera->wait_exit(10s));
    camera.reset();
    collect(*detections, live, Clock::now() + 500ms);
    // On a loaded machine the service passes over replayed frames whose reads cannot be told to have
    // seen them, as it does over live ones: the recording is replayed again until 20 detections
    // can be judged.
    std::map<std::uint64_t, msgs::Detect> replayed;
    for (int pass = 0; pass < 5 && judgeable(replayed) < 20 && !::testing::Test::HasFailure(); ++pass) {
        ProgramProcess replay((usr / "bin/tavrolune-replay").string(),
                              {"--one-shot", "--topics", "/camera/h264", files[0].string()});
        EXPECT_EQ(collect_until_exit(replay, *detections, replayed, 60s), 0) << replay.out() << replay.err();
    }
    // Every detection is held to the synthetic scene at its stamp: live or replayed, its boxes are
    // where the scene put them in that picture, never in a newer one that the producer's ring put
    // into the buffer before the service read it.
    EXPECT_GE(expect_the_scene(recorded, "recorded"), 20u) << recorded.size() << " recorded";
    EXPECT_GE(expect_the_scene(replayed, "replayed"), 20u) << replayed.size() << " replayed";
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(EndToEnd, LivePageRecordingAndReplayOfTheInstalledSystem) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::browser_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::npm_package_unavailable("@mcap/core")) GTEST_SKIP() << *why;
    const auto code = tavrolune_testing::run_in_private_pidns(whole_system);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

}  // namespace
