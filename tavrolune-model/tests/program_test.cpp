// The detection service as a program: its exit statuses, and the whole road inside a private
// network namespace, the camera program on its synthetic camera feeding the service on every
// generated package while this process subscribes to what the service publishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/tests/detections.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"
#include "tools/modelgen/graph_builder.hpp"

namespace {

namespace msgs = tavrolune_msgs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrolune_testing::ProgramProcess;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kModelBin = TAVROLUNE_MODEL_BIN;
const std::string kCameraBin = TAVROLUNE_CAMERA_BIN;
const std::string kModels = TAVROLUNE_MODELS_DIR;

TEST(ModelProgram, CommandLineErrorsEndWithStatusTwoAndVersionWithZero) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{}, 2, "", "--model"},
        {{"-m", "m.tflite", "--labels", "Score"}, 2, "", "Score"},
        {{"--version"}, 0, "tavrolune-model 2.5.3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ProgramProcess model(kModelBin, c.arguments, {{"MODEL", std::nullopt}});
        ASSERT_GT(model.pid(), 0);
        EXPECT_EQ(model.wait_exit(10s), c.status);
        EXPECT_THAT(model.out(), HasSubstr(c.out));
        EXPECT_THAT(model.err(), HasSubstr(c.err));
    }
}

// Options that keep a test's session on loopback and off multicast.
std::vector<std::string> quiet_bus(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(),
                     {"--listen", "tcp/127.0.0.1:0", "--no-multicast-scouting", "--engine", "cpu"});
    return arguments;
}

// A model whose image input passes through one operator that TensorFlow Lite does not have: a
// custom one without a kernel (MediaPipe's), or a builtin code beyond the library's.
std::string model_with_an_operator_tensorflow_lite_lacks(bool custom) {
    tavrolune_tools::GraphBuilder g;
    const int in = g.tensor("image", tavrolune_tools::ElementType::Float32, {1, 8, 8, 3});
    const int out = g.tensor("upsampled", tavrolune_tools::ElementType::Float32, {1, 16, 16, 3});
    if (custom)
        g.custom("Convolution2DTransposeBias", {in}, {out});
    else
        g.builtin(200, 1, {in}, {out});
    g.set_inputs({in});
    g.set_outputs({out});
    const std::vector<std::uint8_t> bytes = g.finish(std::nullopt, {});
    return std::string(bytes.begin(), bytes.end());
}

TEST(ModelProgram, EveryStartUpFailureEndsWithStatusOneAndItsLine) {
    tavrolune_testing::TempDir files;
    const std::string package = kModels + "/scene-yolov8-f32.tflite";
    const std::string contents = tavrolune_testing::read_file(package);
    const std::string custom =
        files.write("selfie.tflite", model_with_an_operator_tensorflow_lite_lacks(true)).string();
    const std::string newer =
        files.write("newer.tflite", model_with_an_operator_tensorflow_lite_lacks(false)).string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string line;
        ProgramProcess::Environment environment = {};
    };
    const Case cases[] = {
        {"a missing file",
         {"-m", "/nonexistent/detector.tflite"},
         "Could not read model file /nonexistent/detector.tflite: No such file or directory (os error 2)"},
        {"a missing file is read before its name is looked at",
         {"-m", "/nonexistent/detector.rtm"},
         "Could not read model file /nonexistent/detector.rtm: "},
        {"an extension in capitals",
         {"-m", files.write("detector.TFLITE", contents).string()},
         "Unsupported model extension: TFLITE"},
        {"an rtm model",
         {"-m", files.write("detector.rtm", contents).string()},
         "RTM model support is not enabled in this build"},
        {"no extension",
         {"-m", files.write("detector", contents).string()},
         "No model extension: " + (files / "detector").string()},
        {"not a model",
         {"-m", files.write("notes.tflite", "not a model").string()},
         "Could not load TFLite model: "},
        // TensorFlow Lite's own reason, with the file it refused.
        {"a custom operator TensorFlow Lite has no kernel for",
         {"-m", custom},
         "Could not load TFLite model: TfLiteError { msg: \"TfLiteUnresolvedOps\", code: 7, reported: "
         "\"Encountered unresolved custom op: Convolution2DTransposeBias.\\nSee instructions: "
         "https://www.tensorflow.org/lite/guide/ops_custom\\nNode number 0 (Convolution2DTransposeBias) "
         "failed to prepare.\" } (model file " +
             custom + ")"},
        {"an operator newer than TensorFlow Lite",
         {"-m", newer},
         "Could not load TFLite model: TfLiteError { msg: \"TfLiteInterpreterCreate returned NULL\", code: "
         "0, "
         "reported: \"Op builtin_code out of range: 200. Are you using old TFLite binary with newer "
         "model?\\nRegistration failed.\" } (model file " +
             newer + ")"},
        {"a camera topic that is no key expression",
         {"-m", package, "--camera-topic", "rt//dma"},
         "Could not declare subscriber on rt//dma"},
        {"a detection topic that is no key expression",
         {"-m", package, "--detect-topic", "rt/model/*x"},
         "Could not declare publisher on rt/model/*x"},
        // The last step before the frame loop: the mask tasks and the loading task ran already.
        {"a blitter that cannot be opened",
         {"-m", package},
         "Could not open G2D",
         {{"TAVROLUNE_HOST_G2D_OPEN_ERRNO", "19"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::ThreadsAtExit threads;
        ProgramProcess::Environment environment = threads.environment();
        environment.insert(c.environment.begin(), c.environment.end());
        ProgramProcess model(kModelBin, quiet_bus(c.arguments), environment);
        ASSERT_GT(model.pid(), 0);
        EXPECT_EQ(model.wait_exit(20s), 1) << model.out() << model.err();
        EXPECT_THAT(model.out(), HasSubstr(c.line));
        // Told once, in the log alone.
        const std::string out = model.out();
        const std::size_t first = out.find(c.line);
        EXPECT_EQ(out.find(c.line, first + 1), std::string::npos) << out;
        EXPECT_THAT(model.err(), Not(HasSubstr(c.line)));
        // Main returned, with every thread joined.
        const auto left = threads.threads();
        ASSERT_TRUE(left) << "main did not return";
        EXPECT_EQ(left->size(), 1u) << ::testing::PrintToString(*left);
    }
}

// The frame loop's end: a model that loaded and then fails on the camera's first frame ends the
// service with its line and status 1, once every thread of the run has been joined.
TEST(ModelProgram, AFrameTheModelFailsOnEndsTheServiceWithEveryThreadJoined) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string camera_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    ProgramProcess camera(kCameraBin, {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--listen",
                                       camera_endpoint, "--no-multicast-scouting"});
    ASSERT_GT(camera.pid(), 0);
    tavrolune_testing::ThreadsAtExit threads;
    ProgramProcess::Environment environment = threads.environment();
    // The recording build of TensorFlow Lite, found before the plain one: the warm-up run at load
    // passes, every later one fails. The other libraries of lib/ come after it: under
    // AddressSanitizer the program's loads find nothing through its run path.
    const std::filesystem::path spy_folder = std::filesystem::path(TAVROLUNE_SPY_TFLITE).parent_path();
    environment.emplace("LD_LIBRARY_PATH", spy_folder.string() + ":" + spy_folder.parent_path().string());
    environment.emplace("TAVROLUNE_SPY_INVOKE_FAILS", "1");
    ProgramProcess model(kModelBin,
                         {"-m", kModels + "/scene-yolov8-f32.tflite", "--engine", "cpu", "--connect",
                          camera_endpoint, "--listen", "tcp/127.0.0.1:0", "--no-multicast-scouting"},
                         environment);
    ASSERT_GT(model.pid(), 0);
    EXPECT_EQ(model.wait_exit(60s), 1) << model.out() << model.err();
    EXPECT_THAT(model.out(), HasSubstr("Failed to run model"));
    const auto left = threads.threads();
    ASSERT_TRUE(left) << "main did not return";
    EXPECT_EQ(*left, std::vector<std::string>{"tavrolune-model"});
}

// ---- the road ----

constexpr std::uint32_t kWidth = 640, kHeight = 480;
const std::vector<std::string> kLabels{"red", "green", "blue"};

// The scene's boxes of frame n as the camera publishes them (mirrored both ways, its default),
// normalised to the frame.
struct Expected {
    double xmin, ymin, xmax, ymax;
};
std::array<Expected, 3> published_boxes(std::uint64_t n) {
    std::array<Expected, 3> out{};
    for (const moxtrellian_host::SceneBox& b : moxtrellian_host::scene_boxes(n, kWidth, kHeight)) {
        const double x0 = kWidth - b.x - b.w, y0 = kHeight - b.y - b.h;
        out[static_cast<std::size_t>(b.cls)] = {x0 / kWidth, y0 / kHeight, (x0 + b.w) / kWidth,
                                                (y0 + b.h) / kHeight};
    }
    return out;
}

// Whether two boxes of the frames from n on come near each other: one may then hide the other.
bool crowded(std::uint64_t n) {
    constexpr double kMargin = 0.03;
    for (std::uint64_t k = n; k < n + 4; ++k) {
        const auto boxes = published_boxes(k);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = i + 1; j < 3; ++j)
                if (boxes[i].xmin < boxes[j].xmax + kMargin && boxes[j].xmin < boxes[i].xmax + kMargin &&
                    boxes[i].ymin < boxes[j].ymax + kMargin && boxes[j].ymin < boxes[i].ymax + kMargin)
                    return true;
    }
    return false;
}

std::uint64_t frame_of(const msgs::Time& stamp) {
    return moxtrellian_host::scene_frame_at(
        std::int64_t{static_cast<std::uint32_t>(stamp.sec)} * 1'000'000'000 + stamp.nanosec);
}

// Whether the detections are the scene's boxes of frame n or of one of the next three (the camera's
// buffer may hold a later frame by the time the service reads it), within the tolerance of the
// inference tests.
bool matches_scene(const msgs::Detect& detect, std::uint64_t n) {
    if (detect.boxes.size() != 3) return false;
    for (std::uint64_t k = n; k < n + 4; ++k) {
        const auto expected = published_boxes(k);
        const bool all = std::all_of(detect.boxes.begin(), detect.boxes.end(), [&](const msgs::Box& box) {
            const auto label = std::find(kLabels.begin(), kLabels.end(), box.label);
            if (label == kLabels.end()) return false;
            const Expected& e = expected[static_cast<std::size_t>(label - kLabels.begin())];
            return std::abs(box.center_x - (e.xmin + e.xmax) / 2) < 0.02 &&
                   std::abs(box.center_y - (e.ymin + e.ymax) / 2) < 0.02 &&
                   std::abs(box.width - (e.xmax - e.xmin)) < 0.04 &&
                   std::abs(box.height - (e.ymax - e.ymin)) < 0.04;
        });
        if (all) return true;
    }
    return false;
}

template <typename T>
std::optional<T> decode_sample(const tavrolune_bus::Sample& sample) {
    EXPECT_EQ(sample.encoding, tavrolune_bus::Encoding::cdr(T::kTypeName)) << sample.key;
    auto message = msgs::decode<T>(sample.payload.span());
    EXPECT_TRUE(message) << sample.key << ": " << message.error().to_string();
    if (!message) return std::nullopt;
    return std::move(*message);
}

std::vector<std::uint8_t> decompress(const std::vector<std::uint8_t>& frame) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    const std::size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(got) != 0) return {};
    out.resize(got);
    return out;
}

// This process's session: listening for the service, connected to the camera.
tavrolune::Result<tavrolune_bus::Session> session_between(const std::string& ours,
                                                          const std::string& camera) {
    tavrolune_bus::Config config;
    for (const auto& [path, value] : {std::pair{"listen/endpoints", "[\"" + ours + "\"]"},
                                      std::pair{"connect/endpoints", "[\"" + camera + "\"]"},
                                      std::pair{"scouting/multicast/enabled", std::string("false")}})
        TAVROLUNE_TRY_VOID(config.insert_json5(path, value));
    return tavrolune_bus::Session::open(std::move(config));
}

// The service's options for a package, connected to the camera and to this process, off multicast.
std::vector<std::string> service_arguments(const std::string& package, const std::string& camera_endpoint,
                                           const std::string& our_endpoint) {
    return {"-m",
            kModels + "/" + package,
            "--engine",
            "cpu",
            "--connect",
            camera_endpoint,
            "--connect",
            our_endpoint,
            "--listen",
            "tcp/127.0.0.1:0",
            "--no-multicast-scouting"};
}

struct RoadCase {
    std::string package;
    bool detects = true;  // publishes detections
    bool masks = false;   // publishes masks of the scene's classes
};

class ModelRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ModelRoad, TheServiceOnTheCameraProgramPublishesEveryTopicToAThirdProcess) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const RoadCase& c = GetParam();
    const std::string name = c.package.substr(0, c.package.find('.'));
    const std::string camera_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::string our_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());

    ProgramProcess camera(kCameraBin, {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--listen",
                                       camera_endpoint, "--no-multicast-scouting"});
    ASSERT_GT(camera.pid(), 0);

    // This process listens for the service, and sees the camera once it is up.
    auto session = session_between(our_endpoint, camera_endpoint);
    ASSERT_TRUE(session) << session.error().to_string();
    {
        auto frames = session->declare_subscriber("rt/camera/dma");
        ASSERT_TRUE(frames);
        ASSERT_TRUE(frames->recv_for(20s)) << camera.out() << camera.err();
    }
    std::map<std::string, tavrolune_bus::Subscriber> topics;
    for (const char* key : {"rt/model/boxes2d", "rt/model/info", "rt/model/mask", "rt/model/mask_compressed",
                            "rt/model/visualization"}) {
        auto subscriber = session->declare_subscriber(key, 4096);
        ASSERT_TRUE(subscriber) << key;
        topics.emplace(key, std::move(*subscriber));
    }

    const Clock::time_point deadline = Clock::now() + 40s;
    const auto next = [&](const char* key) -> std::optional<tavrolune_bus::Sample> {
        auto sample = topics.at(key).recv_until(deadline);
        if (!sample) return std::nullopt;
        return std::move(*sample);
    };
    // The service on the package, connected to the camera and to this process.
    const auto start_model = [&](std::vector<std::string> options) {
        std::vector<std::string> arguments = service_arguments(c.package, camera_endpoint, our_endpoint);
        arguments.insert(arguments.end(), options.begin(), options.end());
        return std::make_unique<ProgramProcess>(kModelBin, arguments,
                                                ProgramProcess::Environment{{"LOG_LEVEL", "info"}});
    };
    // The first model information of the loaded model (placeholders come before it).
    const auto loaded_info = [&]() -> std::optional<msgs::ModelInfo> {
        for (;;) {
            auto sample = next("rt/model/info");
            if (!sample) return std::nullopt;
            auto info = decode_sample<msgs::ModelInfo>(*sample);
            if (!info) return std::nullopt;
            if (info->model_name != "Loading Model...") return info;
        }
    };
    // The next Detect of a frame the service ran, skipping placeholders; nothing at the deadline.
    const auto next_detect = [&]() -> std::optional<msgs::Detect> {
        for (;;) {
            auto sample = next("rt/model/boxes2d");
            if (!sample) return std::nullopt;
            auto detect = decode_sample<msgs::Detect>(*sample);
            if (!detect) return std::nullopt;
            if (detect->model_time != msgs::Time{0, 0}) return detect;
        }
    };

    {
        const auto model = start_model({"--visualization", "--mask-compression"});
        ASSERT_GT(model->pid(), 0);
        {
            SCOPED_TRACE("the model information, once the model has loaded");
            const std::optional<msgs::ModelInfo> info = loaded_info();
            ASSERT_TRUE(info) << model->out();
            EXPECT_EQ(info->model_name, name);
            EXPECT_EQ(info->labels, kLabels);
            EXPECT_EQ(info->model_format, "TFLite");
            EXPECT_EQ(info->model_types,
                      c.masks ? (c.detects ? "Segmentation;Detection" : "Segmentation") : "Detection");
            EXPECT_NE(info->header.stamp, (msgs::Time{0, 0}));
        }
        if (c.detects) {
            SCOPED_TRACE("detections at the scene's boxes");
            for (std::size_t checked = 0; checked < 4;) {
                const std::optional<msgs::Detect> detect = next_detect();
                ASSERT_TRUE(detect) << "after " << checked << " frames";
                EXPECT_EQ(detect->header.frame_id, "camera_optical");
                const std::uint64_t n = frame_of(detect->header.stamp);
                if (crowded(n)) continue;  // where boxes meet, one may hide another
                EXPECT_TRUE(matches_scene(*detect, n))
                    << "frame " << n << ", " << detect->boxes.size() << " boxes";
                for (const msgs::Box& box : detect->boxes) EXPECT_EQ(box.track.id, "");
                ++checked;
            }
            SCOPED_TRACE("annotations in the camera information's 1920 x 1080");
            std::optional<msgs::ImageAnnotations> annotations;
            while (!annotations || annotations->texts.empty() ||
                   annotations->texts[0].text.starts_with("Loading")) {
                auto sample = next("rt/model/visualization");
                ASSERT_TRUE(sample);
                annotations = decode_sample<msgs::ImageAnnotations>(*sample);
                ASSERT_TRUE(annotations);
            }
            EXPECT_EQ(annotations->texts[0].text, c.package);
            EXPECT_EQ(annotations->texts[0].position, (msgs::Point2{48.0, 1026.0}));
            EXPECT_EQ(annotations->points.size(), annotations->texts.size());
        }
        if (c.masks) {
            SCOPED_TRACE("masks of the scene's classes, plain and compressed alike");
            std::vector<std::vector<std::uint8_t>> plain;
            const auto take_plain = [&](const tavrolune_bus::Sample& sample) {
                auto mask = decode_sample<msgs::Mask>(sample);
                if (!mask || mask->height == 0) return;  // placeholders carry no map
                EXPECT_EQ(mask->height, 40u);
                EXPECT_EQ(mask->width, 40u);
                EXPECT_EQ(mask->encoding, "");
                ASSERT_EQ(mask->mask.size(), 40u * 40u * 3u);
                // Each class marks about its box's 8 × 10 cells, fewer where another box covers it.
                for (std::size_t cls = 0; cls < 3; ++cls) {
                    std::size_t marked = 0;
                    for (std::size_t p = 0; p < 40 * 40; ++p) marked += mask->mask[p * 3 + cls] > 200 ? 1 : 0;
                    EXPECT_LE(marked, 110u) << kLabels[cls];
                }
                plain.push_back(std::move(mask->mask));
            };
            while (plain.size() < 3) {
                auto sample = next("rt/model/mask");
                ASSERT_TRUE(sample);
                take_plain(*sample);
            }
            for (bool matched = false; !matched;) {
                auto sample = next("rt/model/mask_compressed");
                ASSERT_TRUE(sample);
                auto mask = decode_sample<msgs::Mask>(*sample);
                ASSERT_TRUE(mask);
                if (mask->height == 0) continue;
                EXPECT_EQ(mask->encoding, "zstd");
                EXPECT_EQ(mask->height, 40u);
                EXPECT_EQ(mask->width, 40u);
                const std::vector<std::uint8_t> bytes = decompress(mask->mask);
                ASSERT_EQ(bytes.size(), 40u * 40u * 3u);
                // The compressed topic carries masks of the plain one, not necessarily every one.
                for (const auto& more : topics.at("rt/model/mask").take_all()) take_plain(more);
                matched = std::find(plain.begin(), plain.end(), bytes) != plain.end();
            }
        }
        if (!c.detects) {
            // After loading, a map model publishes no detections and no annotations of its own.
            for (const auto& sample : topics.at("rt/model/boxes2d").take_all()) {
                auto detect = decode_sample<msgs::Detect>(sample);
                ASSERT_TRUE(detect);
                EXPECT_EQ(detect->model_time, (msgs::Time{0, 0}));
            }
        }
        model->signal(SIGTERM);
        EXPECT_EQ(model->wait_exit(10s), 128 + SIGTERM);
        EXPECT_THAT(model->out(), HasSubstr("Opened G2D with version"));
    }
    if (!c.detects) return;

    SCOPED_TRACE("with --track, each box keeps its track while the boxes move");
    for (auto& [key, subscriber] : topics) (void)subscriber.take_all();
    // A max-boxes far above any frame's boxes: the box buffer is not made at that size. A track
    // left unmatched for its lifespan is removed, and its box is given a new one: where the
    // service or the camera was held up that long (a loaded machine), the run starts again.
    const auto model = start_model({"--track", "--max-boxes", "1000000000", "--track-extra-lifespan", "0.5"});
    constexpr std::uint64_t kLifespanFrames = 15;  // 0.5 s of the camera's 30 frames a second
    ASSERT_TRUE(loaded_info()) << model->out();
    std::map<std::string, std::string> ids;
    std::optional<std::uint64_t> previous;
    for (std::size_t run = 0; run < 6;) {
        const std::optional<msgs::Detect> detect = next_detect();
        ASSERT_TRUE(detect) << "a run of " << run << " frames";
        const std::uint64_t n = frame_of(detect->header.stamp);
        const bool held_up = previous && n >= *previous + kLifespanFrames;
        previous = n;
        if (held_up || crowded(n) || detect->boxes.size() != 3) {
            run = 0;  // and where boxes meet, one may take another's track
            ids.clear();
            continue;
        }
        for (const msgs::Box& box : detect->boxes) {
            EXPECT_EQ(box.track.id.size(), 36u);
            EXPECT_GE(box.track.lifetime, 1);
            const auto [known, added] = ids.emplace(box.label, box.track.id);
            EXPECT_EQ(known->second, box.track.id) << box.label << " changed its track in frame " << n;
        }
        EXPECT_EQ(ids.size(), 3u);
        ++run;
    }
    model->signal(SIGTERM);
    EXPECT_EQ(model->wait_exit(10s), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPackage, ModelRoad,
    ::testing::Values(RoadCase{"scene-fourtensor-f32.tflite"}, RoadCase{"scene-fourtensor-u8.tflite"},
                      RoadCase{"scene-boxscore-f32.tflite"}, RoadCase{"scene-boxscore-u8.tflite"},
                      RoadCase{"scene-quarnetic-f32.tflite"}, RoadCase{"scene-quarnetic-i8.tflite"},
                      RoadCase{"scene-yolov8-f32.tflite"}, RoadCase{"scene-yolov8-i8.tflite"},
                      RoadCase{"scene-yolov8seg-f32.tflite", true, true},
                      RoadCase{"scene-yolov8seg-i8.tflite", true, true},
                      RoadCase{"scene-segment-i8.tflite", false, true}),
    [](const ::testing::TestParamInfo<RoadCase>& param) {
        std::string n = param.param.package.substr(0, param.param.package.find('.'));
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// The processors this process may run on.
int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

using tavrolune_replay::testing::SceneMatch;

// The camera program on its synthetic camera at 640 × 480 and the service on the yolov8 package,
// connected to each other and to this process, which takes the detections. With `low_priority`
// the service runs at the lowest priority: on a loaded machine it is then the one held up while
// the camera goes on at its rate, so it reads buffers late.
struct SceneRoad {
    // `model` stays empty when this process's session or subscriber could not be made.
    explicit SceneRoad(bool low_priority) {
        auto opened = session_between(our_endpoint, camera_endpoint);
        EXPECT_TRUE(opened) << opened.error().to_string();
        if (!opened) return;
        session.emplace(std::move(*opened));
        auto subscribed = session->declare_subscriber("rt/model/boxes2d", 4096);
        EXPECT_TRUE(subscribed);
        if (!subscribed) return;
        detections.emplace(std::move(*subscribed));
        std::vector<std::string> arguments =
            service_arguments("scene-yolov8-f32.tflite", camera_endpoint, our_endpoint);
        std::string program = kModelBin;
        if (low_priority) {
            arguments.insert(arguments.begin(), {"-n", "19", kModelBin});
            program = "nice";
        }
        model.emplace(program, arguments,
                      ProgramProcess::Environment{{"LOG_LEVEL", "info,tavrolune_model=debug"}});
    }

    const std::string camera_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::string our_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    ProgramProcess camera{kCameraBin,
                          {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size",
                           "640 480", "--listen", camera_endpoint, "--no-multicast-scouting"}};
    std::optional<tavrolune_bus::Session> session;
    std::optional<tavrolune_bus::Subscriber> detections;
    std::optional<ProgramProcess> model;
};

// Every detection held to the picture of its stamp, a test failure for each that shows another;
// how many were found showing their own, not to be judged and differing.
std::map<SceneMatch, std::size_t> judge(const std::map<std::uint64_t, msgs::Detect>& seen) {
    std::map<SceneMatch, std::size_t> judged;
    for (const auto& [stamp, detect] : seen) {
        const SceneMatch match = tavrolune_replay::testing::match_scene(detect);
        ++judged[match];
        if (match != SceneMatch::Differs) continue;
        const auto newer = tavrolune_replay::testing::newer_picture_shown(detect);
        ADD_FAILURE() << "the detection stamped " << stamp << " does not show its picture"
                      << (newer ? " but the one " + std::to_string(*newer) + " frames newer" : std::string());
    }
    return judged;
}

// The frames the service skipped, by its log; every line carries the count so far, which is
// held to the lines before it.
std::size_t skipped_frames(const std::string& out) {
    std::size_t lines = 0;
    constexpr std::string_view kSkipped = "Skipped camera frame ";
    for (auto at = out.find(kSkipped); at != std::string::npos; at = out.find(kSkipped, at + 1)) {
        ++lines;
        const auto so_far = out.find(" skipped so far", at);
        const auto open = out.rfind('(', so_far);
        if (so_far == std::string::npos || open == std::string::npos || open < at) {
            ADD_FAILURE() << out.substr(at, 300);
            break;
        }
        EXPECT_EQ(out.substr(open + 1, so_far - open - 1), std::to_string(lines)) << out.substr(at, 300);
    }
    return lines;
}

// The synthetic camera's boxes move on a known path and its stamps are the scene's own frame
// times, so every detection can be held to the picture of its stamp. On a loaded machine, with
// stress-ng busy on every processor this test may use, no detection describes another picture: a
// frame whose read is not known to have ended before the camera could fill its buffer again is
// skipped, and counted.
TEST(ModelProgram, EveryDetectionDescribesThePictureOfItsStamp) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    // One worker on each processor, at the service's own low priority: the service shares every
    // processor with a program that never waits, while the camera keeps its rate. scripts/install-deps
    // installs stress-ng.
    const int processors = usable_processors();
    ProgramProcess load("nice", {"-n", "19", "stress-ng", "--cpu", std::to_string(processors), "--timeout",
                                 "660s", "--quiet"});
    ASSERT_GT(load.pid(), 0);
    SceneRoad road(true);
    ASSERT_TRUE(road.model);

    // Thirty seconds of the scene, by the stamps of the frames the service ran.
    constexpr std::uint64_t kSpan = 30'000'000'000;
    std::map<std::uint64_t, msgs::Detect> seen;
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            tavrolune_replay::testing::collect(*road.detections, seen, Clock::now() + 200ms);
            return !seen.empty() && seen.rbegin()->first - seen.begin()->first >= kSpan;
        },
        600s))
        << seen.size() << " detections\n"
        << road.model->out();

    // The load lasted the whole time.
    ASSERT_FALSE(load.wait_exit(0ms)) << "stress-ng ended early: " << load.err();
    load.signal(SIGTERM);
    EXPECT_TRUE(load.wait_exit(30s));

    std::map<SceneMatch, std::size_t> judged = judge(seen);
    const std::size_t skipped = skipped_frames(road.model->out());
    std::printf(
        "[ measured ] under stress-ng on %d processors, %zu detections over 30 s of the scene: %zu show "
        "their picture, %zu cannot be judged (overlapping boxes), %zu differ; %zu frames skipped\n",
        processors, seen.size(), judged[SceneMatch::Shows], judged[SceneMatch::Unjudged],
        judged[SceneMatch::Differs], skipped);
    // Most frames are judged: the service ran a good part of what the camera made.
    EXPECT_GE(judged[SceneMatch::Shows], 30u);
}

// A process of the road stopped for eight frame periods, again and again, right after a detection
// came out, so that the service is taking the next frame: with the camera stopped, the frame the
// service holds cannot be told to have been read before the camera, once let go, fills its buffer
// again; with the service stopped, the camera meanwhile goes round its buffers, the one being read
// among them. Either way those frames are skipped and counted, and no detection describes
// another picture.
TEST(ModelProgram, AProcessOfTheRoadHeldOffSkipsFramesButNeverShowsAnotherPicture) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    constexpr int kStops = 8;
    constexpr auto kHeld = 8 * 33'333'333ns;
    for (const bool camera_held : {true, false}) {
        SCOPED_TRACE(camera_held ? "the camera held off" : "the service held off while reading");
        SceneRoad road(false);
        ASSERT_TRUE(road.model);
        const pid_t held = camera_held ? road.camera.pid() : road.model->pid();
        std::map<std::uint64_t, msgs::Detect> seen;
        // The next detection of a frame the service ran, within a minute; how many of those taken
        // show their own picture.
        std::size_t shown = 0;
        const auto next_detection = [&] {
            const Clock::time_point deadline = Clock::now() + 60s;
            while (auto sample = road.detections->recv_until(deadline)) {
                auto detect = msgs::decode<msgs::Detect>(sample->payload.span());
                if (!detect || detect->model_time == msgs::Time{0, 0}) continue;  // placeholders
                if (tavrolune_replay::testing::match_scene(*detect) == SceneMatch::Shows) ++shown;
                seen[tavrolune_replay::testing::nanoseconds(detect->header.stamp)] = std::move(*detect);
                return true;
            }
            return false;
        };
        ASSERT_TRUE(next_detection()) << road.model->out();
        for (int stop = 0; stop < kStops; ++stop) {
            ASSERT_EQ(::kill(held, SIGSTOP), 0);
            // What comes out meanwhile is taken as the held time passes.
            tavrolune_replay::testing::collect(
                *road.detections, seen, Clock::now() + std::chrono::duration_cast<Clock::duration>(kHeld));
            ASSERT_EQ(::kill(held, SIGCONT), 0);
            // Ten detections once it is let go; the next stop follows the last of them at once.
            for (int more = 0; more < 10; ++more)
                ASSERT_TRUE(next_detection()) << "stop " << stop << "\n" << road.model->out();
        }
        // The road goes on, until a good number of its detections could be judged (the boxes may
        // overlap for up to about two seconds of the scene, when none can be).
        while (shown < 20) ASSERT_TRUE(next_detection()) << road.model->out();

        std::map<SceneMatch, std::size_t> judged = judge(seen);
        const std::size_t skipped = skipped_frames(road.model->out());
        std::printf(
            "[ measured ] %s %d times: %zu detections, %zu show their picture, %zu cannot be judged, "
            "%zu differ; %zu frames skipped\n",
            camera_held ? "the camera held off" : "the service held off", kStops, seen.size(),
            judged[SceneMatch::Shows], judged[SceneMatch::Unjudged], judged[SceneMatch::Differs], skipped);
        EXPECT_GE(skipped, 1u) << road.model->out();
    }
}

}  // namespace
