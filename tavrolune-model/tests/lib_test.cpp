/*
 * Tests the detection service library: classifying a model's outputs from their shapes or from the
 * package configuration, refusing model file extensions, taking camera frame announcements from a
 * local bus and settling whether a frame's read held, learning the stream resolution from camera
 * info, publishing placeholders while a model loads, and the per-frame loop that runs a model and
 * publishes masks, detections, annotations and model info. Frames come from child processes
 * holding DMA buffers filled with the synthetic scene, which the service takes by pid and
 * descriptor number. Service builds the state a FrameLoop borrows, so it must outlive the loop,
 * and its `read` field decides what every read is found to be.
 */
#include "tavrolune-model/src/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-bus/src/send_time.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/image.hpp"
#include "tavrolune-model/tests/inference_fixtures.hpp"
#include "tavrolune-model/tests/local_bus.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_model {
namespace {

namespace msgs = tavrolune_msgs;
using inference_test::Publisher;
using service_test::LocalBus;
using service_test::next_message;
using tavrolune::log::Capture;
using tavrolune::log::Level;
using ::testing::HasSubstr;
using tflite_model::ModelResult;
using tflite_model::ModelType;
using tflite_model::PackageMetadata;
using tflite_model::TfliteModel;
using tflitec_sys::Shape;

// ---- model output identification ----

std::vector<ModelResult<Shape>> shapes(std::vector<Shape> list) {
    // Every shape becomes a successful result, so identification sees no unreadable output unless
    // a test appends one.
    std::vector<ModelResult<Shape>> out;
    for (Shape& s : list) out.emplace_back(std::move(s));
    return out;
}

TEST(IdentifyOutputs, WithoutAConfigurationTheShapesDecide) {
    struct Case {
        const char* name;
        std::vector<Shape> outputs;
        ModelType expected;
        bool more_than_one = false;
    };
    // The first field of each expected ModelType is the index of the output taken as the
    // segmentation map; the second marks detection. The 7-row and 8 × 8 cases show 8 rows suffice
    // for a map and 7 do not, and a five-dimensional output is no map at all.
    const Case cases[] = {
        {"one yolov8 output", {{1, 84, 8400}}, {std::nullopt, true, false}},
        {"four tensors", {{1, 10, 4}, {1, 10}, {1, 10}, {1}}, {std::nullopt, true, false}},
        {"prototypes and detections", {{1, 160, 160, 32}, {1, 116, 8400}}, {0, true, false}},
        {"a map of 8 × 8", {{1, 8, 8, 3}}, {0, false, false}},
        {"7 rows are too few", {{1, 7, 64, 3}}, {std::nullopt, true, false}},
        {"five dimensions", {{1, 64, 64, 2, 1}}, {std::nullopt, true, false}},
        {"two maps: the first, and no detection",
         {{1, 20, 20, 255}, {1, 40, 40, 255}},
         {0, false, false},
         true},
        {"no outputs at all", {}, {std::nullopt, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the log checks see only this case's lines.
        Capture capture;
        auto type = identify_outputs(1, shapes(c.outputs), PackageMetadata{});
        ASSERT_TRUE(type) << type.error().to_string();
        EXPECT_EQ(type->detailed(), c.expected.detailed());
        EXPECT_EQ(capture.contains(Level::Error, "Found more than 1 valid segmentation output tensors"),
                  c.more_than_one);
        // Without a configuration the number of outputs is logged at info level, even when there
        // are none.
        EXPECT_TRUE(capture.contains(Level::Info, "output_count " + std::to_string(c.outputs.size())));
    }
}

// Maps a kind number to a configuration entry with the given decoder and shape; any number above 3
// gives Boxes.
model::ConfigOutput entry(std::size_t kind, model::Decoder decoder, Shape shape) {
    switch (kind) {
        case 0: {
            model::Detection d;
            d.decoder = decoder;
            d.shape = std::move(shape);
            return d;
        }
        case 1: {
            model::Mask m;
            m.decoder = decoder;
            m.shape = std::move(shape);
            return m;
        }
        case 2: {
            model::Segmentation s;
            s.decoder = decoder;
            s.shape = std::move(shape);
            return s;
        }
        case 3: {
            model::Scores s;
            s.decoder = decoder;
            s.shape = std::move(shape);
            return s;
        }
        default: {
            model::Boxes b;
            b.decoder = decoder;
            b.shape = std::move(shape);
            return b;
        }
    }
}

TEST(IdentifyOutputs, AConfigurationNamesTheKinds) {
    using model::Decoder;
    constexpr std::size_t kDetection = 0, kMasks = 1, kSegmentation = 2, kScores = 3, kBoxes = 4;
    // Only the quarnetic segmentation cases carry shapes found among these outputs, and their
    // expected index is that output's position (1 for [1, 160, 160, 2], 3 for [1, 40, 40, 3]). The
    // other entries succeed with shapes matching none of them.
    const std::vector<Shape> outputs{{1, 84, 8400}, {1, 160, 160, 2}, {1, 20, 20, 3}, {1, 40, 40, 3}};
    struct Case {
        const char* name;
        std::vector<model::ConfigOutput> entries;
        ModelType expected;
    };
    const Case cases[] = {
        {"two quarnetic detections",
         {entry(kDetection, Decoder::Quarnetic, {1}), entry(kDetection, Decoder::Quarnetic, {2})},
         {std::nullopt, true, false}},
        {"scores and boxes",
         {entry(kScores, Decoder::Yolov8, {1}), entry(kBoxes, Decoder::Yolov8, {2})},
         {std::nullopt, true, false}},
        {"yolov8 with masks",
         {entry(kSegmentation, Decoder::Yolov8, {1}), entry(kSegmentation, Decoder::Yolov8, {2})},
         {std::nullopt, true, true}},
        {"a quarnetic map", {entry(kSegmentation, Decoder::Quarnetic, {1, 160, 160, 2})}, {1, false, false}},
        {"the later of two maps",
         {entry(kSegmentation, Decoder::Quarnetic, {1, 20, 20, 3}),
          entry(kSegmentation, Decoder::Quarnetic, {1, 40, 40, 3})},
         {3, false, false}},
        {"masks only", {entry(kMasks, Decoder::Yolov8, {1})}, {std::nullopt, false, false}},
        {"no entries", {}, {std::nullopt, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageMetadata metadata;
        // Creates the configuration and gives it exactly this case's entries.
        metadata.config.emplace().outputs = c.entries;
        Capture capture;
        auto type = identify_outputs(1, shapes(outputs), metadata);
        ASSERT_TRUE(type) << type.error().to_string();
        EXPECT_EQ(type->detailed(), c.expected.detailed());
        // With a configuration the metadata is logged at debug and the shape-based output count
        // line never appears.
        EXPECT_TRUE(capture.contains(Level::Debug, "Metadata: Metadata { name: None"));
        EXPECT_FALSE(capture.contains("output_count"));
    }
}

TEST(IdentifyOutputs, FailuresAndAModelWithoutOneInput) {
    PackageMetadata metadata;
    metadata.config.emplace().outputs = {entry(2, model::Decoder::Quarnetic, {1, 160, 160, 2})};
    Capture capture;
    // Two inputs only log an error; the failure comes from the configured map shape that no output
    // has.
    auto missing = identify_outputs(2, shapes({{1, 84, 8400}}), metadata);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tflite_model::ModelErrorKind::Decoding);
    EXPECT_EQ(missing.error().to_string(),
              "kind: Decoding, source: \"Cannot find output with shape [1, 160, 160, 2] as specified in "
              "metadata\"");
    EXPECT_TRUE(capture.contains(Level::Error, "Model has 2 inputs but expected only 1"));

    // Without a configuration an unreadable shape ends identification with its own error.
    std::vector<ModelResult<Shape>> unreadable = shapes({{1, 84, 8400}});
    // A second output whose shape could not be read, made from a TensorFlow Lite error.
    unreadable.emplace_back(tflite_model::model_error_from_tflite({"Tensor t does not have dims set", 0}));
    auto failed = identify_outputs(1, std::move(unreadable), PackageMetadata{});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("does not have dims set"));
}

// ---- model extension ----

TEST(ModelExtension, OnlyTfliteRunsAndEverythingElseSaysWhy) {
    // The extension check is case-sensitive, so TFLITE is refused; the refusal quotes the
    // extension as found. A name that is only ".tflite" counts as having no extension, and a
    // trailing dot gives an empty one.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/opt/models/detector.tflite", std::nullopt},
        {"/opt/models/detector.TFLITE", "Unsupported model extension: TFLITE"},
        {"/opt/models/detector.rtm", "RTM model support is not enabled in this build"},
        {"/opt/models/.tflite", "No model extension: /opt/models/.tflite"},
        {"/opt/models/detector", "No model extension: /opt/models/detector"},
        {"/opt/models/detector.", "Unsupported model extension: "},
        {"/opt/models/detector.onnx", "Unsupported model extension: onnx"},
    };
    for (const auto& [path, refusal] : cases) {
        SCOPED_TRACE(path);
        // std::nullopt means the model may run.
        EXPECT_EQ(model_extension_refusal(path), refusal);
    }
}

// ---- camera intake ----

msgs::DmaBuffer frame_named(std::uint32_t pid, std::int32_t fd, std::int32_t sec = 1) {
    // A 640 × 480 YUYV frame, 2 bytes per pixel, so length is 614,400. The stamp is `sec` seconds
    // and 500 ns; pid and fd name the buffer's owner and its descriptor number there.
    msgs::DmaBuffer frame;
    frame.header.stamp = {sec, 500};
    frame.header.frame_id = "camera_optical";
    frame.pid = pid;
    frame.fd = fd;
    frame.width = 640;
    frame.height = 480;
    frame.stride = 640;
    frame.fourcc = tavrolune::platform::fourcc("YUYV");
    frame.length = 640 * 480 * 2;
    return frame;
}

void put_frame(const LocalBus& bus, const msgs::DmaBuffer& frame, const std::string& topic = "rt/camera/dma",
               std::optional<tavrolune_bus::Timestamp> timestamp = std::nullopt) {
    // Published as CDR tagged with the DmaBuffer type name; the bus timestamp is set only when
    // given.
    auto payload = msgs::encode(frame);
    ASSERT_TRUE(payload);
    tavrolune_bus::PutOptions options;
    options.timestamp = timestamp;
    ASSERT_TRUE(
        bus.session->put(topic, *payload, tavrolune_bus::Encoding::cdr(msgs::DmaBuffer::kTypeName), options));
}

// Five frames stamped 1 to 5 are queued before the receive.
TEST(CameraIntake, OnlyTheNewestQueuedFrameIsTaken) {
    LocalBus bus;
    const auto camera = bus.subscriber("rt/camera/dma");
    for (std::int32_t sec = 1; sec <= 5; ++sec) put_frame(bus, frame_named(7, 3, sec));
    const auto frame = receive_camera_frame(camera, kReceiveTimeout);
    ASSERT_TRUE(frame);
    // Only the newest, stamped 5, is returned and the older four are dropped from the queue.
    EXPECT_EQ(*frame, frame_named(7, 3, 5));
    EXPECT_TRUE(camera.take_all().empty());

    // With nothing queued it waits for the next one.
    auto waiting = std::async(std::launch::async, [&] { return receive_camera_frame(camera, 2s); });
    put_frame(bus, frame_named(7, 3, 6));
    EXPECT_EQ(waiting.get(), frame_named(7, 3, 6));
}

// A frame of producer 7 in buffer `fd`, stamped now on this process's monotonic clock (as the
// camera stamps its frames).
msgs::DmaBuffer frame_made_now(std::int32_t fd) {
    msgs::DmaBuffer frame = frame_named(7, fd);
    // Stamped from steady_clock, the clock read_end is taken from below, so stamps and read ends
    // compare directly.
    frame.header.stamp = msgs::Time::from_nanoseconds(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()));
    return frame;
}

TEST(CameraIntake, AReadIsSettledByTheAnnouncementsThatComeAfterItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> then;  // the buffers announced after the read ended
        tavrolune::FrameRead read;
    };
    const Case cases[] = {
        {"the next frame, in another buffer", {4}, tavrolune::FrameRead::Kept},
        {"the same buffer again", {3}, tavrolune::FrameRead::Reannounced},
        {"another buffer, then the same again", {4, 5, 3}, tavrolune::FrameRead::Reannounced},
        {"nothing: the producer stopped", {}, tavrolune::FrameRead::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalBus bus;
        const auto camera = bus.subscriber("rt/camera/dma");
        CameraIntake intake(camera);
        put_frame(bus, frame_made_now(2));
        put_frame(bus, frame_made_now(3));
        // Buffers 2 and 3 are queued; the read takes the newest, buffer 3.
        const auto frame = intake.next(kReceiveTimeout);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->fd, 3);  // the newest
        // Taken before any later announcement, so each of them is stamped after the read's end.
        const auto read_end = std::chrono::steady_clock::now();
        std::vector<msgs::DmaBuffer> announced;
        for (const std::int32_t fd : c.then) {
            announced.push_back(frame_made_now(fd));
            put_frame(bus, announced.back());
        }
        // One announcement of the same buffer makes the read Reannounced even after another buffer
        // came first, and with no announcement at all the read stays Undecided.
        EXPECT_EQ(intake.settle(*frame, read_end), c.read);
        // What came meanwhile is handed out next, the newest of it.
        if (announced.empty()) continue;
        // settle leaves later announcements for next, which hands out the newest of them.
        EXPECT_EQ(intake.next(kReceiveTimeout), announced.back());
    }
}

// A replay fills its next buffer ahead of that picture's stamp, so its announcements carry the
// moments they were put. The recording's stamps here are a frame period apart while the puts come
// at once: by its stamp alone, the next announcement would seem made a period after the read.
TEST(CameraIntake, ATimeStampedAnnouncementSettlesAReadByTheMomentItWasPut) {
    // Recorded stamps a frame period of 33,333,333 ns apart from a fixed start, so k = 2 lies
    // 66,666,666 ns after it.
    const auto frame_recorded = [](std::int32_t fd, std::int64_t k) {
        msgs::DmaBuffer frame = frame_named(8, fd);
        frame.header.stamp = msgs::Time::from_nanoseconds(1'700'000'000'000'000'000 + k * 33'333'333);
        return frame;
    };
    struct Case {
        const char* name;
        std::int32_t fd;      // of the announcement after the read's end
        bool stamped;         // time-stamped by its publisher
        std::int64_t put_ms;  // when it was put, from the read's end
        tavrolune::FrameRead read;
    };
    const Case cases[] = {
        {"put after the read ended", 4, true, 1, tavrolune::FrameRead::Kept},
        {"put before the read ended, come after", 4, true, -10, tavrolune::FrameRead::Undecided},
        {"the same buffer, put after", 3, true, 1, tavrolune::FrameRead::Reannounced},
        {"no time stamp: its stamp tells", 4, false, 1, tavrolune::FrameRead::Kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalBus bus;
        const auto camera = bus.subscriber("rt/camera/dma");
        CameraIntake intake(camera);
        // A time stamp of now, moved by `ms` (NTP64: a second is 2^32).
        const auto stamp = [&](std::int64_t ms) -> std::optional<tavrolune_bus::Timestamp> {
            if (!c.stamped) return std::nullopt;
            tavrolune_bus::Timestamp t = tavrolune_bus::timestamp_now(bus.session->zid());
            // NTP64 time holds seconds in its upper 32 bits, so ms · 2^32 / 1000 moves it by ms
            // milliseconds: −40 ms is −171,798,691 units after integer division.
            t.time = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.time) + (ms << 32) / 1000);
            return t;
        };
        put_frame(bus, frame_recorded(2, 0), "rt/camera/dma", stamp(-40));
        put_frame(bus, frame_recorded(3, 1), "rt/camera/dma", stamp(-20));
        const auto frame = intake.next(kReceiveTimeout);
        ASSERT_TRUE(frame);
        // The read ended a millisecond before this moment.
        const auto read_end = std::chrono::steady_clock::now() - 1ms;
        // Without a bus timestamp the recorded header stamp decides; it lies far past any
        // steady_clock reading, so the unstamped case counts as made after the read and is Kept.
        put_frame(bus, frame_recorded(c.fd, 2), "rt/camera/dma", stamp(c.put_ms - 1));
        EXPECT_EQ(intake.settle(*frame, read_end), c.read);
    }
}

TEST(CameraIntake, AReadCannotBeSettledOnceTheQueueDroppedAnnouncements) {
    LocalBus bus;
    // A subscriber queue of only 2 samples, so the four later puts overflow it and some
    // announcements are dropped.
    auto camera = bus.session->declare_subscriber("rt/camera/dma", 2);
    ASSERT_TRUE(camera);
    CameraIntake intake(*camera);
    put_frame(bus, frame_made_now(2));
    const auto frame = intake.next(kReceiveTimeout);
    ASSERT_TRUE(frame);
    const auto read_end = std::chrono::steady_clock::now();
    for (const std::int32_t fd : {3, 4, 5, 6}) put_frame(bus, frame_made_now(fd));
    // Precondition for the case: the queue must really have dropped something.
    ASSERT_GT(camera->dropped(), 0u);
    // With announcements lost the read can be neither confirmed nor refuted, which is reported as
    // Forgotten.
    EXPECT_EQ(intake.settle(*frame, read_end), tavrolune::FrameRead::Forgotten);
}

TEST(CameraIntake, TimeoutsClosedQueuesAndBadPayloadsGiveNothingAndALine) {
    LocalBus bus;
    const auto camera = bus.subscriber("rt/camera/dma");
    {
        Capture capture;
        EXPECT_FALSE(receive_camera_frame(camera, 10ms));
        EXPECT_TRUE(capture.contains(Level::Warn, "timeout receiving camera frame on rt/camera/dma"));
    }
    {
        auto payload = msgs::encode(frame_named(7, 3));
        ASSERT_TRUE(payload);
        (*payload)[1] = 4;  // no such representation
        ASSERT_TRUE(bus.session->put("rt/camera/dma", *payload, {}));
        Capture capture;
        // A payload with an unknown representation gives no frame and an error line rather than a
        // failed receive.
        EXPECT_FALSE(receive_camera_frame(camera, 10ms));
        EXPECT_TRUE(capture.contains(Level::Error, "Failed to deserialize message: "));
    }
    {
        // A payload cut after fourcc.
        auto payload = msgs::encode(frame_named(7, 3));
        ASSERT_TRUE(payload);
        payload->resize(payload->size() - 4);
        ASSERT_TRUE(bus.session->put("rt/camera/dma", *payload, {}));
        Capture capture;
        EXPECT_FALSE(receive_camera_frame(camera, 10ms));
        EXPECT_TRUE(capture.contains(Level::Error, "Failed to deserialize message: "));
    }
    // After the session closes the subscriber's queue is empty and closed, which is reported as a
    // receive error, not a timeout.
    ASSERT_TRUE(bus.session->close());
    Capture capture;
    EXPECT_FALSE(receive_camera_frame(camera, 10ms));
    EXPECT_TRUE(capture.contains(Level::Error, "error receiving camera frame on rt/camera/dma: "));
    EXPECT_TRUE(capture.contains("channel is empty and closed"));
}

// ---- camera information ----

std::vector<std::uint8_t> camera_info_payload(std::uint32_t width, std::uint32_t height) {
    msgs::CameraInfo info;
    info.width = width;
    info.height = height;
    info.distortion_model = "plumb_bob";
    info.d = {0.1, 0.2};
    // An encoding failure is recorded through EXPECT and yields an empty payload instead of
    // stopping the helper.
    auto payload = msgs::encode(info);
    EXPECT_TRUE(payload);
    return payload.value_or(std::vector<std::uint8_t>{});
}

// Puts the payload on "rt/camera/info" until the intake has returned.
StreamResolution learn_while_publishing(const LocalBus& bus, const std::vector<std::uint8_t>& payload) {
    // The subscriber is declared inside learn_stream_resolution, so a single put could come before
    // it exists; the loop republishes every 2 ms until learning returns.
    auto learning = std::async(std::launch::async,
                               [&] { return learn_stream_resolution(*bus.session, "rt/camera/info", 2s); });
    while (learning.wait_for(2ms) != std::future_status::ready)
        (void)bus.session->put("rt/camera/info", payload, {});
    auto resolution = learning.get();
    EXPECT_TRUE(resolution);
    // On failure a default StreamResolution is returned after the EXPECT records it.
    return resolution.value_or(StreamResolution{});
}

TEST(CameraInformation, TheFirstSampleGivesTheStreamResolution) {
    LocalBus bus;
    {
        Capture capture;
        const StreamResolution r = learn_while_publishing(bus, camera_info_payload(1920, 1080));
        EXPECT_EQ(r.width, 1920.0);
        EXPECT_EQ(r.height, 1080.0);
        EXPECT_TRUE(capture.contains(Level::Info, "Declared subscriber on rt/camera/info"));
        EXPECT_TRUE(capture.contains(Level::Info, "Found stream resolution: 1920x1080"));
    }
    {
        // Complete up to the width but cut inside the projection matrix.
        std::vector<std::uint8_t> cut = camera_info_payload(1920, 1080);
        cut.resize(cut.size() - 80);
        Capture capture;
        const StreamResolution r = learn_while_publishing(bus, cut);
        // A cut sample still ends learning: no second sample is awaited and the resolution falls
        // back to 1 × 1, the normalized coordinates the warning names.
        EXPECT_EQ(r.width, 1.0);
        EXPECT_EQ(r.height, 1.0);
        EXPECT_TRUE(capture.contains(Level::Warn, "Failed to deserialize camera info message: "));
        EXPECT_TRUE(capture.contains(Level::Warn,
                                     "Cannot determine stream resolution, using normalized coordinates"));
    }
    {
        Capture capture;
        // With nothing published the 20 ms wait still succeeds, with the 1 × 1 fallback, and the
        // fallback warning is the last line logged.
        auto none = learn_stream_resolution(*bus.session, "rt/camera/info", 20ms);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->width, 1.0);
        EXPECT_EQ(capture.lines().back().message,
                  "Cannot determine stream resolution, using normalized coordinates");
    }
}

// ---- frames from another process ----

constexpr std::uint32_t kCameraW = 320, kCameraH = 240;

// G2D is opened once and shared by all tests in this process; without it no frame can be loaded,
// so failure aborts the whole run.
const g2d_sys::G2D& g2d() {
    static g2d_sys::G2D handle = [] {
        auto opened = g2d_sys::open_g2d(std::string(image::kLogTarget));
        if (!opened) {
            std::fprintf(stderr, "Could not open G2D: %s\n", opened.error().to_string().c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return handle;
}

// A child process holding frame n of the synthetic scene as YUYV, and its announcement.
struct SceneFrame {
    // publisher is built from render(n) in the initializer list, so the frame is drawn into the
    // buffer before the child process starts; the frame then names the child's pid and its
    // descriptor number, with n as the stamp's seconds.
    explicit SceneFrame(std::uint64_t n) : publisher(render(n)) {
        frame = frame_named(static_cast<std::uint32_t>(publisher.pid()), publisher.fd(),
                            static_cast<std::int32_t>(n));
        frame.width = kCameraW;
        frame.height = kCameraH;
        frame.stride = kCameraW;
        frame.length = kCameraW * kCameraH * 2;
    }
    static tavrolune::UniqueFd render(std::uint64_t n) {
        // 320 × 240 × 2 = 153,600 bytes of YUYV.
        const std::size_t bytes = std::size_t{kCameraW} * kCameraH * 2;
        auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
        EXPECT_TRUE(fd);
        std::vector<std::uint8_t> pixels(bytes);
        moxtrellian_host::render_scene_yuyv(n, kCameraW, kCameraH, false, false, pixels);
        // pwrite at offset 0 fills the whole buffer in one call; a short write fails the test.
        EXPECT_EQ(::pwrite(fd->get(), pixels.data(), pixels.size(), 0), static_cast<ssize_t>(pixels.size()));
        return std::move(fd).value();
    }
    Publisher publisher;
    msgs::DmaBuffer frame;
};

// ---- loading placeholders ----

struct PlaceholderTopics {
    // All four subscribers are declared before the loading task starts, so no placeholder is
    // published before anyone listens.
    explicit PlaceholderTopics(const LocalBus& bus)
        : mask(bus.subscriber("rt/model/mask")),
          detect(bus.subscriber("rt/model/boxes2d")),
          info(bus.subscriber("rt/model/info")),
          visual(bus.subscriber("rt/model/visualization")) {}
    tavrolune_bus::Subscriber mask, detect, info, visual;
};

TEST(LoadingPlaceholders, EveryReachableFrameGetsItsPlaceholdersUntilTheStop) {
    LocalBus bus;
    PlaceholderTopics topics(bus);
    args::Args args;
    args.model = "/opt/models/detector.tflite";
    args.visualization = true;
    const SceneFrame scene(12);
    Capture capture;
    auto task =
        LoadingTask::start(loading_options(args), bus.subscriber("rt/camera/dma"), bus.session, {640, 480});
    ASSERT_TRUE(task) << task.error().to_string();
    // The frame is put again on each poll, since one put may arrive before the task is receiving.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        put_frame(bus, scene.frame);
        return capture.contains(Level::Trace, "Sent message on rt/model/visualization");
    }));
    // finish stops the task and returns the camera subscriber for the frame loop.
    const tavrolune_bus::Subscriber camera = task->finish();
    EXPECT_EQ(camera.key_expr().as_string(), "rt/camera/dma");

    const auto mask = next_message<msgs::Mask>(topics.mask);
    ASSERT_TRUE(mask);
    // The mask placeholder is byte for byte the one built without a model.
    EXPECT_EQ(*buildmsgs::serialize_mask(*mask),
              *buildmsgs::serialize_mask(buildmsgs::build_segmentation_msg(nullptr, 0)));
    const auto detect = next_message<msgs::Detect>(topics.detect);
    ASSERT_TRUE(detect);
    // The Detect placeholder copies the frame's header but carries no boxes and zero times.
    EXPECT_EQ(detect->header, scene.frame.header);
    EXPECT_TRUE(detect->boxes.empty());
    EXPECT_EQ(detect->input_timestamp, (msgs::Time{0, 0}));
    EXPECT_EQ(detect->model_time, (msgs::Time{0, 0}));
    EXPECT_EQ(detect->output_time, (msgs::Time{0, 0}));
    const auto info = next_message<msgs::ModelInfo>(topics.info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->model_name, "Loading Model...");
    EXPECT_EQ(info->header.stamp, scene.frame.header.stamp);
    const auto visual = next_message<msgs::ImageAnnotations>(topics.visual);
    ASSERT_TRUE(visual);
    ASSERT_EQ(visual->texts.size(), 1u);
    EXPECT_EQ(visual->texts[0].text, "Loading Model: /opt/models/detector.tflite");
    EXPECT_EQ(visual->texts[0].position, (msgs::Point2{16.0, 456.0}));
    EXPECT_TRUE(capture.contains(Level::Trace, "Opened DMA buffer from camera"));
    EXPECT_FALSE(capture.contains(Level::Error, "Error"));
}

// Two ways the descriptor cannot be taken: the announced process has ended, or the live child has
// no descriptor 999. Each logs its error and publishes no mask, Detect or model info.
TEST(LoadingPlaceholders, AFrameWhoseDescriptorCannotBeTakenPublishesNothing) {
    struct Case {
        const char* name;
        msgs::DmaBuffer frame;
        std::string error;
    };
    const SceneFrame scene(3);
    const pid_t ended = inference_test::ended_process();
    const Case cases[] = {
        {"the camera has exited", frame_named(static_cast<std::uint32_t>(ended), 3),
         "Error getting PID " + std::to_string(ended) + ", please check if the camera process is running: "},
        {"no such descriptor", frame_named(static_cast<std::uint32_t>(scene.publisher.pid()), 999),
         "Error getting Camera DMA file descriptor, please check if current process is running with same "
         "permissions as camera: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalBus bus;
        PlaceholderTopics topics(bus);
        args::Args args;
        args.model = "m.tflite";
        Capture capture;
        auto task =
            LoadingTask::start(loading_options(args), bus.subscriber("rt/camera/dma"), bus.session, {});
        ASSERT_TRUE(task);
        ASSERT_TRUE(tavrolune_testing::wait_until([&] {
            put_frame(bus, c.frame);
            return capture.contains(Level::Error, c.error);
        }));
        (void)task->finish();
        EXPECT_TRUE(topics.mask.take_all().empty());
        EXPECT_TRUE(topics.detect.take_all().empty());
        EXPECT_TRUE(topics.info.take_all().empty());
    }
}

// With no frames the task only logs receive timeouts; finish must still return within one receive
// timeout.
TEST(LoadingPlaceholders, WithoutCameraItWarnsAndStillStopsAtOnce) {
    LocalBus bus;
    args::Args args;
    args.model = "m.tflite";
    Capture capture;
    auto task = LoadingTask::start(loading_options(args), bus.subscriber("rt/camera/dma"), bus.session, {});
    ASSERT_TRUE(task);
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] { return capture.contains(Level::Warn, "timeout receiving camera frame on rt/camera/dma"); }));
    (void)task->finish();  // within one receive timeout
}

// ---- the frame loop ----

TfliteModel load_package(const std::string& name) {
    // Uses TensorFlow Lite as found on the system and a packaged model from the models directory,
    // capped at kMaxModelFileBytes.
    auto api = tflitec_sys::load_tflite_library();
    EXPECT_TRUE(api) << api.error().to_string();
    auto bytes = tavrolune::read_file<tflitec_sys::ModelBytes>(std::string(TAVROLUNE_MODELS_DIR) + "/" + name,
                                                               kMaxModelFileBytes);
    EXPECT_TRUE(bytes) << name;
    auto model = tflite_model::create_tflite_model(*api, std::move(*bytes), std::nullopt);
    EXPECT_TRUE(model) << model.error().to_string();
    return std::move(*model);
}

// A model whose outputs are its 16 × 16 × 3 input reshaped, with an optional configuration.
TfliteModel tiny(std::vector<std::vector<std::int32_t>> outputs, std::optional<std::string> config = {}) {
    inference_test::TinyModel plan;
    plan.input_shape = {1, 16, 16, 3};
    plan.input_type = inference_test::ElementType::UInt8;
    plan.outputs = std::move(outputs);
    std::vector<inference_test::ZipEntry> entries;
    // A configuration goes into the package archive as tavrolune.yaml; without one the package has
    // no archive entries.
    if (config) entries.push_back({"tavrolune.yaml", *config});
    auto model = inference_test::load(inference_test::package(inference_test::tiny_model(plan), entries));
    EXPECT_TRUE(model) << model.error().to_string();
    return std::move(*model);
}

// The service state around one model, on a local bus; the test holds the first mask channel's
// receiving end.
struct Service {
    // Members are built in declaration order, not in this list's order: bus, args and model come
    // before type, the publishers and model_info, which use them. Reordering the fields would use
    // them before they exist.
    explicit Service(TfliteModel m, args::Args a = {})
        : args(std::move(a)),
          model(std::move(m)),
          type(identify_model_outputs(model).value()),
          info(bus.publisher(args.info_topic)),
          detect(bus.publisher(args.detect_topic)),
          channel(tavrolune::channel::bounded<msgs::Mask>(masks::kMaskChannelCapacity)),
          model_info(buildmsgs::build_model_info_msg(&model, "scene.tflite", type)),
          labels(model.labels),
          boxes(100),
          fps(std::chrono::steady_clock::now()) {
        if (args.visualization) visual.emplace(bus.publisher(args.visual_topic));
        // Thresholds are set after model_info is built from the model.
        model.threshold = 0.45f;
        model.iou = 0.45f;
    }
    // The FrameLoop holds references to these members, so the Service must outlive it. The read
    // check ignores its frame and time and returns `read`, so a test picks the verdict instead of
    // settling real announcements.
    FrameLoop loop() {
        return FrameLoop{
            args,
            model,
            type,
            g2d(),
            info,
            detect,
            visual ? &*visual : nullptr,
            channel.first,
            model_info,
            name,
            labels,
            {kCameraW, kCameraH},
            tracker,
            boxes,
            fps,
            [this](const msgs::DmaBuffer&, std::chrono::steady_clock::time_point) { return read; }};
    }

    LocalBus bus;
    args::Args args;
    TfliteModel model;
    ModelType type;
    tavrolune_bus::Publisher info;
    tavrolune_bus::Publisher detect;
    std::optional<tavrolune_bus::Publisher> visual;
    std::pair<masks::MaskSender, masks::MaskReceiver> channel;
    msgs::ModelInfo model_info;
    std::string name = "scene.tflite";
    std::vector<std::string> labels;
    tracker::Tracker tracker;
    decode::BoxBuffer boxes;
    fps::FrameRateStatistics fps;
    tavrolune::FrameRead read = tavrolune::FrameRead::Kept;  // what every read is found to be
};

// Per model type: the mask goes to the mask channel, not the bus, a Detect goes out only for
// detections, and model info is always the last message on the bus. Visualization is off, so no
// annotations appear.
TEST(FrameLoop, EachModelTypePublishesItsMessagesAndModelInfoLast) {
    struct Case {
        const char* name;
        std::function<TfliteModel()> model;
        bool mask;
        bool detect;
    };
    const Case cases[] = {
        {"a segmentation map", [] { return load_package("scene-segment-i8.tflite"); }, true, false},
        {"detections", [] { return load_package("scene-yolov8-f32.tflite"); }, false, true},
        {"a map and detections",
         [] {
             return tiny({{1, 16, 16, 3}, {1, 768}});
         },
         true, true},
        {"neither",
         [] {
             // The only output is configured as undecoded yolov8 masks, so the model yields
             // neither a map nor detections.
             return tiny({{1, 768}},
                         "outputs:\n  - type: masks\n    decoder: yolov8\n    name: m\n    shape: [1, 768]\n "
                         "   decode: false\n    dtype: uint8\n");
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service(c.model());
        // The wildcard subscriber sees every model topic in the order published.
        const auto everything = service.bus.subscriber("rt/model/**");
        const SceneFrame scene(40);
        FrameLoop loop = service.loop();
        ASSERT_TRUE(handle_frame(loop, scene.frame));
        EXPECT_EQ(service.channel.second.size(), c.mask ? 1u : 0u);
        std::vector<std::string> keys;
        for (const auto& sample : everything.take_all()) keys.push_back(sample.key);
        std::vector<std::string> expected;
        if (c.detect) expected.emplace_back("rt/model/boxes2d");
        expected.emplace_back("rt/model/info");
        EXPECT_EQ(keys, expected);
    }
}

TEST(FrameLoop, DetectionsOfTheFrameWithTheFramesHeaderAndItsTimes) {
    Service service(load_package("scene-yolov8-f32.tflite"));
    const auto detect = service.bus.subscriber("rt/model/boxes2d");
    const auto info = service.bus.subscriber("rt/model/info");
    FrameLoop loop = service.loop();
    Capture capture;
    // Two frames through the same loop, so state kept between frames does not disturb the second.
    for (const std::uint64_t n : {40u, 41u}) {
        const SceneFrame scene(n);
        ASSERT_TRUE(handle_frame(loop, scene.frame));
        const auto message = next_message<msgs::Detect>(detect);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header, scene.frame.header);
        EXPECT_GT(message->model_time.nanosec, 0u);
        ASSERT_EQ(message->boxes.size(), 3u);
        for (const moxtrellian_host::SceneBox& expected :
             moxtrellian_host::scene_boxes(n, kCameraW, kCameraH)) {
            const auto found =
                std::find_if(message->boxes.begin(), message->boxes.end(), [&](const msgs::Box& b) {
                    // Each scene box is matched by label, its class index taken into red, green,
                    // blue.
                    return b.label == std::vector<std::string>{
                                          "red", "green", "blue"}[static_cast<std::size_t>(expected.cls)];
                });
            ASSERT_NE(found, message->boxes.end()) << expected.cls;
            // Centers are normalized by the camera size; 0.02 allows 6.4 pixels across and 4.8
            // down.
            EXPECT_NEAR(found->center_x, (expected.x + expected.w / 2.0) / kCameraW, 0.02);
            EXPECT_NEAR(found->center_y, (expected.y + expected.h / 2.0) / kCameraH, 0.02);
            // Tracking is off, so every box has an empty track id.
            EXPECT_EQ(found->track.id, "");
        }
        const auto model_info = next_message<msgs::ModelInfo>(info);
        ASSERT_TRUE(model_info);
        EXPECT_EQ(model_info->header.stamp, scene.frame.header.stamp);
        // Model info takes the frame's stamp but not its frame id.
        EXPECT_EQ(model_info->header.frame_id, "");
    }
    EXPECT_TRUE(
        capture.contains(Level::Info, "Successfully recieved camera frames and run model, found 3 boxes"));
    EXPECT_TRUE(capture.contains(Level::Trace, "Detected 3 boxes. FPS: "));
    EXPECT_TRUE(capture.contains(Level::Trace, "Load input: "));
    EXPECT_TRUE(capture.contains(Level::Trace, "Ran model: "));
    EXPECT_TRUE(capture.contains(Level::Trace, "Sent Detect message on rt/model/boxes2d"));
}

// A good frame first, its messages discarded; then a frame from an ended process fails to load
// with an Io error, the model is not run, and only model info with that frame's stamp goes out.
TEST(FrameLoop, AFrameThatCannotBeLoadedIsNotRunAndOnlyItsModelInfoGoesOut) {
    Service service(load_package("scene-yolov8-f32.tflite"));
    const auto everything = service.bus.subscriber("rt/model/**");
    FrameLoop loop = service.loop();
    const SceneFrame good(40);
    ASSERT_TRUE(handle_frame(loop, good.frame));
    (void)everything.take_all();
    Capture capture;
    const msgs::DmaBuffer gone =
        frame_named(static_cast<std::uint32_t>(inference_test::ended_process()), 3, 99);
    ASSERT_TRUE(handle_frame(loop, gone));
    EXPECT_TRUE(capture.contains(Level::Error, "Could not load frame into model: kind: Io"));
    EXPECT_FALSE(capture.contains("Ran model"));
    // The failure is told first, then the time the attempt took.
    std::vector<std::string> order;
    for (const auto& line : capture.lines())
        if (line.message.starts_with("Could not load frame into model") ||
            line.message.starts_with("Load input: "))
            order.push_back(line.message.substr(0, line.message.find(':')));
    EXPECT_EQ(order, (std::vector<std::string>{"Could not load frame into model", "Load input"}));
    const auto samples = everything.take_all();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].key, "rt/model/info");
    auto info = msgs::decode<msgs::ModelInfo>(samples[0].payload.span());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->header.stamp, gone.header.stamp);
}

// For each verdict other than Kept the model still runs, but the frame is counted as skipped and
// only its model info is published.
TEST(FrameLoop, AFrameWhoseReadIsNotKnownToHaveSeenItIsCountedAndOnlyItsModelInfoGoesOut) {
    struct Case {
        tavrolune::FrameRead read;
        const char* why;
    };
    const Case cases[] = {
        {tavrolune::FrameRead::Reannounced, "its buffer was announced again"},
        {tavrolune::FrameRead::Forgotten, "what its producer announced since is lost"},
        {tavrolune::FrameRead::Undecided, "no announcement its producer made after the end of the read came"},
    };
    // A map and detections: neither the mask nor the Detect goes out.
    Service service(tiny({{1, 16, 16, 3}, {1, 768}}));
    const auto everything = service.bus.subscriber("rt/model/**");
    FrameLoop loop = service.loop();
    const SceneFrame scene(40);
    std::uint64_t skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        service.read = c.read;
        Capture capture;
        ASSERT_TRUE(handle_frame(loop, scene.frame));
        EXPECT_TRUE(capture.contains(Level::Trace, "Ran model: "));
        // Stamped 40 s and 500 ns.
        EXPECT_TRUE(
            capture.contains(Level::Debug, std::string("Skipped camera frame 40.000000500: ") + c.why));
        // The count in the log is loop.skipped_frames, raised once per skipped frame: 1, 2, then
        // 3.
        EXPECT_TRUE(capture.contains(Level::Debug, "(" + std::to_string(++skipped) + " skipped so far)"));
        EXPECT_EQ(loop.skipped_frames, skipped);
        EXPECT_EQ(service.channel.second.size(), 0u);
        const auto samples = everything.take_all();
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].key, "rt/model/info");
    }
    // A read found in time after those goes out whole.
    service.read = tavrolune::FrameRead::Kept;
    // A Kept read publishes both messages and leaves the skip count unchanged.
    ASSERT_TRUE(handle_frame(loop, scene.frame));
    EXPECT_EQ(service.channel.second.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& sample : everything.take_all()) keys.push_back(sample.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"rt/model/boxes2d", "rt/model/info"}));
    EXPECT_EQ(loop.skipped_frames, skipped);
}

TEST(FrameLoop, TheMaskIsHandedOverBeforeTheDetectionsAreSent) {
    Service service(tiny({{1, 16, 16, 3}, {1, 768}}));
    FrameLoop loop = service.loop();
    const SceneFrame scene(40);
    ASSERT_TRUE(handle_frame(loop, scene.frame));
    const auto mask = masks::recv_latest(service.channel.second);
    ASSERT_TRUE(mask);
    // The map output keeps the input's 16 × 16 with 3 channels, 768 values.
    EXPECT_EQ(mask->height, 16u);
    EXPECT_EQ(mask->width, 16u);
    EXPECT_EQ(mask->mask.size(), 768u);

    // With the mask task gone the hand-over fails and says so, still before the Detect goes out.
    service.channel.second = tavrolune::channel::bounded<msgs::Mask>(1).second;
    Capture capture;
    ASSERT_TRUE(handle_frame(loop, scene.frame));
    std::vector<std::string> order;
    for (const auto& line : capture.lines())
        if (line.message.starts_with("Cannot send to mask publishing thread") ||
            line.message.starts_with("Sent Detect message on"))
            order.push_back(line.message);
    // The failed hand-over is logged with its error text before the Detect is sent.
    EXPECT_EQ(order, (std::vector<std::string>{"Cannot send to mask publishing thread SendError { .. }",
                                               "Sent Detect message on rt/model/boxes2d"}));
}

// Over six frames with tracking, each label keeps the 36-character track id it got in the first
// frame; the annotations hold 4 texts, the first the model name at 0.025 · 320 = 8, 0.95 · 240 =
// 228.
TEST(FrameLoop, TracksAndAnnotationsWhenAsked) {
    args::Args args;
    args.track = true;
    args.visualization = true;
    args.labels = args::LabelStyle::Track;
    Service service(load_package("scene-yolov8-f32.tflite"), args);
    const auto detect = service.bus.subscriber("rt/model/boxes2d");
    const auto visual = service.bus.subscriber("rt/model/visualization");
    FrameLoop loop = service.loop();
    std::map<std::string, std::string> ids;  // label → track id
    for (std::uint64_t n = 40; n < 46; ++n) {
        SCOPED_TRACE(n);
        const SceneFrame scene(n);
        ASSERT_TRUE(handle_frame(loop, scene.frame));
        const auto message = next_message<msgs::Detect>(detect);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->boxes.size(), 3u);
        for (const msgs::Box& box : message->boxes) {
            EXPECT_EQ(box.track.id.size(), 36u);
            // Track ids are recorded from the first frame, n = 40, and later frames are compared
            // against them.
            if (n == 40) ids[box.label] = box.track.id;
            EXPECT_EQ(box.track.id, ids[box.label]) << box.label;
        }
        const auto annotations = next_message<msgs::ImageAnnotations>(visual);
        ASSERT_TRUE(annotations);
        ASSERT_EQ(annotations->texts.size(), 4u);
        EXPECT_EQ(annotations->texts[0].text, "scene.tflite");
        EXPECT_EQ(annotations->texts[0].position, (msgs::Point2{0.025 * kCameraW, 0.95 * kCameraH}));
    }
}

}  // namespace
}  // namespace tavrolune_model
