// The whole road through a recording, inside a private network namespace: the camera program on
// its synthetic camera, the recorder recording its video, the detection service running on the
// live frames; then the camera stops, the replay plays the recording back, and the service runs
// on the replay's DMA buffers. The detections on each replayed frame match those on the live frame
// of the same capture time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/tests/detections.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace msgs = tavrolune_msgs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrolune_replay::testing::collect;
using tavrolune_replay::testing::collect_until_exit;
using tavrolune_replay::testing::expect_same_detections;
using tavrolune_testing::ProgramProcess;

std::string endpoint() { return "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port()); }

// The service never publishes boxes of another picture under a frame's stamp: the camera and the
// replay each fill a ring of four buffers in turn, and a frame read so late that its producer may
// have filled the buffer again is skipped. On the synthetic scene a detection that shows a picture
// 4, 8, ... frames newer than its stamp would be one read after the ring went round.
void expect_no_newer_pictures(const std::map<std::uint64_t, msgs::Detect>& detections, const char* side) {
    for (const auto& [stamp, detect] : detections)
        if (const auto newer = tavrolune_replay::testing::newer_picture_shown(detect))
            ADD_FAILURE() << side << " detection stamped " << stamp << " shows the picture " << *newer
                          << " frames newer";
}

TEST(ReplayPipeline, DetectionsOnReplayedFramesMatchThoseOnTheLiveFrames) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string camera_at = endpoint();
    const std::string ours_at = endpoint();
    const std::string model_at = endpoint();
    tavrolune_testing::TempDir storage;

    auto camera = std::make_unique<ProgramProcess>(
        TAVROLUNE_CAMERA_BIN,
        std::vector<std::string>{"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size",
                                 "640 480", "--h264", "--listen", camera_at, "--no-multicast-scouting"});
    tavrolune_bus::Config config;
    ASSERT_TRUE(config.insert_json5("listen/endpoints", "[\"" + ours_at + "\"]"));
    ASSERT_TRUE(config.insert_json5("connect/endpoints", "[\"" + camera_at + "\"]"));
    ASSERT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
    auto session = tavrolune_bus::Session::open(std::move(config));
    ASSERT_TRUE(session) << session.error().to_string();
    {
        auto video = session->declare_subscriber("rt/camera/h264");
        ASSERT_TRUE(video);
        ASSERT_TRUE(video->recv_for(20s)) << camera->out() << camera->err();
    }
    auto detections = session->declare_subscriber("rt/model/boxes2d", 4096);
    ASSERT_TRUE(detections);

    ProgramProcess model(
        TAVROLUNE_MODEL_BIN,
        {"-m", std::string(TAVROLUNE_MODELS_DIR) + "/scene-yolov8-f32.tflite", "--engine", "cpu", "--connect",
         camera_at, "--connect", ours_at, "--listen", model_at, "--no-multicast-scouting"},
        {{"LD_LIBRARY_PATH", TAVROLUNE_LIBRARY_DIR}});
    // The service runs on the live frames.
    std::map<std::uint64_t, msgs::Detect> live;
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            collect(*detections, live, Clock::now() + 100ms);
            return !live.empty();
        },
        60s))
        << model.out();

    // Four seconds of the camera's video, recorded while the service runs on the same frames.
    ProgramProcess recorder(
        TAVROLUNE_RECORDER_BIN,
        {"rt/camera/h264", "--duration", "4", "--connect", camera_at, "--no-multicast-scouting"},
        {{"STORAGE", storage.path().string()}});
    std::optional<int> recorded;
    const auto recording_deadline = Clock::now() + 40s;
    while (!recorded && Clock::now() < recording_deadline) {
        collect(*detections, live, Clock::now() + 200ms);
        recorded = recorder.wait_exit(1ms);
    }
    ASSERT_EQ(recorded, 0) << recorder.err();
    const std::string err = recorder.err();
    const auto at = err.rfind("Recording to ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string path = err.substr(at + 13, err.find('\n', at) - at - 13);

    // The live frames end; what the service publishes from here on comes from the replay.
    camera->signal(SIGTERM);
    ASSERT_TRUE(camera->wait_exit(10s));
    camera.reset();
    collect(*detections, live, Clock::now() + 500ms);

    expect_no_newer_pictures(live, "live");
    // The live frames reach the service as the camera made them, the replayed ones through the
    // video's compression: a box scored near the service's threshold may be kept on one side and
    // not the other, and so may the place of a box partly hidden by another. The boxes the service
    // is sure of, of boxes that stand apart, must match.
    const auto apart = [](const std::map<std::uint64_t, msgs::Detect>& side) {
        std::map<std::uint64_t, msgs::Detect> out;
        for (const auto& [stamp, detect] : side)
            out.emplace(stamp, tavrolune_replay::testing::apart_boxes_only(detect));
        return out;
    };
    const auto live_apart = apart(live);
    // On a loaded machine the service passes over replayed frames whose reads cannot be told to have
    // seen them, as it does over live ones: the recording is replayed again, one pass after another,
    // until enough frames were detected on. Each pass's detections are judged on their own, so that
    // one is not lost unjudged where a later pass detected the same frame.
    std::map<std::uint64_t, msgs::Detect> replayed;  // the frames detected on in any pass
    const auto compared = [&] {
        return static_cast<std::size_t>(
            std::count_if(replayed.begin(), replayed.end(),
                          [&](const auto& entry) { return live.count(entry.first) != 0; }));
    };
    int passes = 0;
    for (; passes < 5 && (replayed.size() < 30 || compared() < 20) && !::testing::Test::HasFailure();
         ++passes) {
        ProgramProcess replay(TAVROLUNE_REPLAY_BIN,
                              {"-o", path, "--connect", model_at, "--no-multicast-scouting"});
        std::map<std::uint64_t, msgs::Detect> pass;
        const auto replay_end = collect_until_exit(replay, *detections, pass, 40s);
        ASSERT_EQ(replay_end, 0) << replay.out() << replay.err();
        expect_no_newer_pictures(pass, "replayed");
        expect_same_detections(live_apart, apart(pass), 0.8f);
        replayed.merge(pass);
    }
    // About four seconds of frames at 30 per second were replayed; most ran live too.
    EXPECT_GE(replayed.size(), 30u) << passes << " passes";
    EXPECT_GE(compared(), 20u) << live.size() << " live, " << replayed.size() << " replayed in " << passes
                               << " passes";
}

}  // namespace
