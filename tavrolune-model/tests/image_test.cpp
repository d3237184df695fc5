/*
 * Tests load_frame_dmabuf, which takes a frame announced by a process id and a descriptor number,
 * blits it with G2D into the model's RGBX input image and copies that into the input tensor in the
 * tensor's element type. A second group follows a synthetic YUYV camera frame through each
 * generated model package to decoded boxes. Frames are written into DMA buffers, given to a
 * Publisher whose child process then holds the only copy of the descriptor, and announced in a
 * DmaBuffer message. Every loading test compares the open descriptor count before and after, so a
 * duplicated descriptor that leaks shows up on success or failure alike.
 */
#include "tavrolune-model/src/image.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/tests/inference_fixtures.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace tavrolune_model::image {
namespace {

using inference_test::ElementType;
using inference_test::Publisher;
using inference_test::TinyModel;
using tavrolune::platform::fourcc;
using ::testing::HasSubstr;
using tflite_model::ModelErrorKind;
using tflite_model::TfliteModel;

// One 64 × 48 RGBA frame is 64 × 48 × 4 = 12288 bytes.
constexpr std::uint32_t kWidth = 64, kHeight = 48;

// Opened once and shared by every test; if it cannot be opened the process aborts, because no
// loading test can run without it.
const g2d_sys::G2D& g2d() {
    static g2d_sys::G2D handle = [] {
        auto opened = g2d_sys::open_g2d(std::string(kLogTarget));
        if (!opened) {
            std::fprintf(stderr, "Could not open G2D: %s\n", opened.error().to_string().c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return handle;
}

// An RGBA frame with every byte value a tensor type must map: 0 and 255 among them.
std::uint8_t frame_byte(std::uint32_t x, std::uint32_t y, int c) {
    // Channel 0 is x × 4 (0 to 252) except 255 at x = 1, so both ends of the byte range appear.
    // Channel 2 wraps: 63 × 47 = 2961 is stored as 145.
    switch (c) {
        case 0:
            return x == 1 ? 255 : static_cast<std::uint8_t>(x * 4);
        case 1:
            return static_cast<std::uint8_t>(y * 5);
        case 2:
            return static_cast<std::uint8_t>(x * y);
        default:
            return static_cast<std::uint8_t>(0x80 + x);
    }
}

// A size below one full frame, such as the 100 bytes of the refusal test, keeps only the bytes
// that fit. The buffer is then shorter than the announced width and height need.
tavrolune::UniqueFd rgba_frame(std::size_t bytes = std::size_t{kWidth} * kHeight * 4) {
    auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
    EXPECT_TRUE(fd);
    std::vector<std::uint8_t> pixels(bytes);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                const std::size_t i = (std::size_t{y} * kWidth + x) * 4 + static_cast<std::size_t>(c);
                if (i < bytes) pixels[i] = frame_byte(x, y, c);
            }
    EXPECT_EQ(::pwrite(fd->get(), pixels.data(), pixels.size(), 0), static_cast<ssize_t>(pixels.size()));
    // Ownership passes to the caller, normally a Publisher.
    return std::move(fd).value();
}

// Fills in the message a camera process would send: its pid and the descriptor number as it is in
// that process.
tavrolune_msgs::DmaBuffer announce(const Publisher& publisher, std::uint32_t code,
                                   std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
    tavrolune_msgs::DmaBuffer frame;
    frame.pid = static_cast<std::uint32_t>(publisher.pid());
    frame.fd = publisher.fd();
    frame.width = width;
    frame.height = height;
    frame.fourcc = code;
    frame.stride = 12345;  // neither stride nor length is used
    frame.length = 7;
    return frame;
}

// Builds a one-input model of shape 1 × 48 × 64 × channels, whose single output has the same
// shape, and loads it through package with no plug-in.
TfliteModel model_with_input(ElementType type, std::int32_t channels) {
    TinyModel plan;
    plan.input_shape = {1, static_cast<std::int32_t>(kHeight), static_cast<std::int32_t>(kWidth), channels};
    plan.input_type = type;
    plan.outputs = {plan.input_shape};
    auto model = inference_test::load(inference_test::package(inference_test::tiny_model(plan), {}));
    EXPECT_TRUE(model) << model.error().detailed();
    return std::move(model).value();
}

// Reads back the model's RGBX input image through its descriptor: width × height × 4 bytes, 12288
// here.
std::vector<std::uint8_t> input_buffer(const TfliteModel& model) {
    const std::size_t length = std::size_t{model.input_image.width} * model.input_image.height * 4;
    std::vector<std::uint8_t> bytes(length);
    EXPECT_EQ(::pread(model.input_image.fd.get(), bytes.data(), length, 0), static_cast<ssize_t>(length));
    return bytes;
}

TEST(LoadFrameDmabuf, CopiesTheBlittedFrameIntoTheTensorInItsElementType) {
    struct Case {
        const char* name;
        ElementType type;
        std::int32_t channels;
    };
    const Case cases[] = {
        {"float32, three channels", ElementType::Float32, 3},
        {"int8, three channels", ElementType::Int8, 3},
        {"uint8, three channels", ElementType::UInt8, 3},
        {"uint8, four channels", ElementType::UInt8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfliteModel model = model_with_input(c.type, c.channels);
        const Publisher publisher(rgba_frame());
        // Counted after the publisher exists, so a descriptor the loader duplicates from the child
        // and leaves open shows as one extra.
        const std::size_t open_before = inference_test::open_descriptor_count();
        auto loaded = load_frame_dmabuf(model, announce(publisher, fourcc("RGBA")), g2d());
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        EXPECT_EQ(inference_test::open_descriptor_count(), open_before);

        // The blit of an RGBA frame into the RGBX buffer of the same size keeps R, G and B.
        const std::vector<std::uint8_t> buffer = input_buffer(model);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(buffer[(std::size_t{y} * kWidth + x) * 4 + static_cast<std::size_t>(ch)],
                              frame_byte(x, y, ch));

        // Tensor element p × C + c holds buffer byte p × 4 + c.
        const std::size_t pixels = std::size_t{kWidth} * kHeight, n = static_cast<std::size_t>(c.channels);
        const tflitec_sys::TensorHandle input = model.inputs[0];
        for (std::size_t p = 0; p < pixels; ++p)
            for (std::size_t ch = 0; ch < n; ++ch) {
                const std::uint8_t byte = buffer[p * 4 + ch];
                // With three channels, the blue of pixel 10 is element 10 × 3 + 2 = 32 and buffer
                // byte 10 × 4 + 2 = 42.
                const std::size_t e = p * n + ch;
                switch (c.type) {
                    case ElementType::Float32:
                        ASSERT_EQ((*tflitec_sys::tensor_data_f32(input))[e], static_cast<float>(byte));
                        break;
                    case ElementType::Int8:
                        // Int8 elements are the byte minus 128: 200 becomes 72.
                        ASSERT_EQ((*tflitec_sys::tensor_data_i8(input))[e], static_cast<int>(byte) - 128);
                        break;
                    default:
                        ASSERT_EQ((*tflitec_sys::tensor_data_u8(input))[e], byte);
                        break;
                }
            }
        if (c.type == ElementType::Int8) {  // 0 becomes -128, 255 becomes 127
            // Element 0 is the red of pixel (0, 0), which is 0. Element 3 is the red of pixel (1,
            // 0), which frame_byte sets to 255.
            EXPECT_EQ((*tflitec_sys::tensor_data_i8(input))[0], -128);
            EXPECT_EQ((*tflitec_sys::tensor_data_i8(input))[3], 127);
        }
    }
}

TEST(LoadFrameDmabuf, RefusesDescriptorsAndFramesThatAreNotWhatTheyClaim) {
    TfliteModel model = model_with_input(ElementType::UInt8, 3);
    int pipe_ends[2];
    // Only the read end stays open, giving a descriptor that is not a DMA buffer.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::close(pipe_ends[1]);
    struct Case {
        const char* name;
        tavrolune::UniqueFd fd;
        std::uint32_t fourcc;
        std::uint32_t width;
        std::uint32_t height;
        const char* message;
    };
    // A width of 0 or a height of 20000 lies outside the accepted 1 to 16384. BGRA is refused for
    // its format even though its size is right.
    Case cases[] = {
        {"a pipe", tavrolune::UniqueFd(pipe_ends[0]), fourcc("RGBA"), kWidth, kHeight, "is not a"},
        {"a buffer smaller than the frame", rgba_frame(100), fourcc("RGBA"), kWidth, kHeight,
         "is smaller than"},
        {"no width", rgba_frame(), fourcc("RGBA"), 0, kHeight, "outside 1 to 16384"},
        {"too tall", rgba_frame(), fourcc("RGBA"), 1, 20000, "outside 1 to 16384"},
        {"a format without a surface", rgba_frame(), fourcc("BGRA"), kWidth, kHeight,
         "frame format BGRA is not supported"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case gives up its descriptor here. The publisher's child then holds the only copy
        // until the publisher is destroyed at the end of the iteration.
        const Publisher publisher(std::move(c.fd));
        const std::size_t open_before = inference_test::open_descriptor_count();
        auto loaded = load_frame_dmabuf(model, announce(publisher, c.fourcc, c.width, c.height), g2d());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ModelErrorKind::Io);
        // Every refusal is an Io error built from an InvalidInput error with its own message.
        EXPECT_THAT(loaded.error().detailed(), HasSubstr("Custom { kind: InvalidInput"));
        EXPECT_THAT(loaded.error().detailed(), HasSubstr(c.message));
        EXPECT_EQ(inference_test::open_descriptor_count(), open_before);
    }
}

TEST(LoadFrameDmabuf, ProcessOrDescriptorThatIsNotThereIsAnIoError) {
    TfliteModel model = model_with_input(ElementType::UInt8, 3);
    const Publisher publisher(rgba_frame());
    const std::size_t open_before = inference_test::open_descriptor_count();

    tavrolune_msgs::DmaBuffer gone = announce(publisher, fourcc("RGBA"));
    // The pid of a child that has already been reaped, so looking it up fails with ESRCH (code 3).
    gone.pid = static_cast<std::uint32_t>(inference_test::ended_process());
    auto ended = load_frame_dmabuf(model, gone, g2d());
    ASSERT_FALSE(ended);
    EXPECT_EQ(
        ended.error().detailed(),
        "ModelError { kind: Io, source: Os { code: 3, kind: Uncategorized, message: \"No such process\" } }");

    tavrolune_msgs::DmaBuffer closed = announce(publisher, fourcc("RGBA"));
    // 999 is not expected to be open in the child, so taking it fails with EBADF.
    closed.fd = 999;
    auto not_open = load_frame_dmabuf(model, closed, g2d());
    ASSERT_FALSE(not_open);
    EXPECT_EQ(not_open.error().kind, ModelErrorKind::Io);
    EXPECT_THAT(not_open.error().detailed(), HasSubstr("code: 9"));  // EBADF
    EXPECT_EQ(inference_test::open_descriptor_count(), open_before);
}

TEST(LoadFrameDmabuf, BlitFailureLeavesTheTensorAndNoDescriptorBehind) {
    TfliteModel model = model_with_input(ElementType::UInt8, 3);
    std::span<std::uint8_t> tensor = *tflitec_sys::tensor_data_u8(model.inputs[0]);
    // The 0x5a fill shows whether any byte of the tensor was written by a failed load.
    std::fill(tensor.begin(), tensor.end(), 0x5a);
    // YUYV pairs pixels: a frame of odd width has no surface.
    const Publisher publisher(rgba_frame());
    const std::size_t open_before = inference_test::open_descriptor_count();
    // Width 63 is odd, so the YUYV frame has no surface. Unlike the refusals above, this failure
    // is of kind Other.
    auto loaded = load_frame_dmabuf(model, announce(publisher, fourcc("YUYV"), kWidth - 1, kHeight), g2d());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ModelErrorKind::Other);
    EXPECT_THAT(loaded.error().detailed(), HasSubstr("Custom { kind: InvalidInput"));
    EXPECT_EQ(inference_test::open_descriptor_count(), open_before);
    EXPECT_TRUE(std::all_of(tensor.begin(), tensor.end(), [](std::uint8_t b) { return b == 0x5a; }));
}

// ---- the whole road: every generated package finds the boxes of the synthetic camera ----

constexpr std::uint32_t kCameraW = 640, kCameraH = 480;

// The rectangles are half-open: boxes that only touch at an edge (a.x + a.w == b.x) do not
// overlap.
bool overlap(const moxtrellian_host::SceneBox& a, const moxtrellian_host::SceneBox& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Frames of the synthetic scene in which no two boxes overlap (where one hides another, the
// hidden one is legitimately found smaller or not at all).
std::vector<std::uint64_t> scene_frames(std::size_t wanted) {
    std::vector<std::uint64_t> frames;
    // Tries every 37th frame below 5000 and stops once wanted frames are found. The caller asserts
    // that four are found.
    for (std::uint64_t n = 0; n < 5000 && frames.size() < wanted; n += 37) {
        const auto boxes = moxtrellian_host::scene_boxes(n, kCameraW, kCameraH);
        if (!overlap(boxes[0], boxes[1]) && !overlap(boxes[0], boxes[2]) && !overlap(boxes[1], boxes[2]))
            frames.push_back(n);
    }
    return frames;
}

tavrolune::UniqueFd scene_frame(std::uint64_t n) {
    // YUYV uses two bytes per pixel: 640 × 480 × 2 = 614400 bytes.
    const std::size_t bytes = std::size_t{kCameraW} * kCameraH * 2;
    auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
    EXPECT_TRUE(fd);
    std::vector<std::uint8_t> frame(bytes);
    moxtrellian_host::render_scene_yuyv(n, kCameraW, kCameraH, false, false, frame);
    EXPECT_EQ(::pwrite(fd->get(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    return std::move(fd).value();
}

class SceneRoad : public ::testing::TestWithParam<std::string> {};

TEST_P(SceneRoad, GeneratedPackageFindsTheThreeBoxesOfTheSyntheticCamera) {
    auto api = tflitec_sys::load_tflite_library();  // the search finds the host build beside the tests
    ASSERT_TRUE(api) << api.error().detailed();
    std::ifstream file(std::string(TAVROLUNE_MODELS_DIR) + "/" + GetParam(), std::ios::binary);
    tflitec_sys::ModelBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // Each package is loaded with the VX delegate, and exactly one delegate must end up in the
    // interpreter.
    auto model = tflite_model::create_tflite_model(*api, std::move(bytes), tflite_model::kVxDelegate);
    ASSERT_TRUE(model) << model.error().detailed();
    EXPECT_EQ(model->interpreter.delegate_count(), 1u);

    const std::vector<std::uint64_t> frames = scene_frames(4);
    ASSERT_EQ(frames.size(), 4u);
    for (const std::uint64_t n : frames) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const Publisher publisher(scene_frame(n));
        auto loaded =
            load_frame_dmabuf(*model, announce(publisher, fourcc("YUYV"), kCameraW, kCameraH), g2d());
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        ASSERT_TRUE(tflite_model::run_model(*model));

        model->threshold = 0.45f;
        model->iou = 0.45f;
        decode::BoxBuffer boxes(100);
        auto decoded = tflite_model::decode_outputs(*model, boxes);
        ASSERT_TRUE(decoded) << decoded.error().detailed();
        // Exactly one box for each of the three scene boxes, matched below by label against the
        // scene class.
        ASSERT_EQ(boxes.boxes().size(), 3u);
        for (const moxtrellian_host::SceneBox& expected :
             moxtrellian_host::scene_boxes(n, kCameraW, kCameraH)) {
            SCOPED_TRACE("class " + std::to_string(expected.cls));
            const auto found =
                std::find_if(boxes.boxes().begin(), boxes.boxes().end(), [&](const decode::DetectBox& b) {
                    return b.label == static_cast<std::uint64_t>(expected.cls);
                });
            ASSERT_NE(found, boxes.boxes().end());
            // Coordinates are fractions of the frame. A tolerance of 0.02 is 12.8 pixels across
            // and 9.6 pixels down.
            EXPECT_NEAR(found->xmin, expected.x / double{kCameraW}, 0.02);
            EXPECT_NEAR(found->ymin, expected.y / double{kCameraH}, 0.02);
            EXPECT_NEAR(found->xmax, (expected.x + expected.w) / double{kCameraW}, 0.02);
            EXPECT_NEAR(found->ymax, (expected.y + expected.h) / double{kCameraH}, 0.02);
            EXPECT_GT(found->score, 0.9f);
        }
    }
}

// Decoding hands back the engine's own error when a tensor cannot be read, and a decoding error
// when the outputs do not fit their layout.
TEST(DecodeOutputs, TensorFailuresKeepTheirModelErrorAndLayoutFailuresAreDecoding) {
    auto api = tflitec_sys::load_tflite_library();
    ASSERT_TRUE(api) << api.error().detailed();
    std::ifstream file(std::string(TAVROLUNE_MODELS_DIR) + "/scene-yolov8-f32.tflite", std::ios::binary);
    tflitec_sys::ModelBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // No plug-in here, so decoding runs on the plain interpreter.
    auto model = tflite_model::create_tflite_model(*api, std::move(bytes), std::nullopt);
    ASSERT_TRUE(model) << model.error().detailed();
    ASSERT_TRUE(model->metadata.config);
    ASSERT_FALSE(model->output_indices.empty());
    decode::BoxBuffer boxes(100);

    const std::size_t outputs = model->outputs.size();
    // Every output index points three past the last tensor: with 4 outputs each index is 7, and
    // the message reads "output tensor 7 of 4".
    model->output_indices.assign(model->output_indices.size(), outputs + 3);
    auto missing = tflite_model::decode_outputs(*model, boxes);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tflite_model::ModelErrorKind::Io);
    EXPECT_THAT(missing.error().to_string(),
                ::testing::HasSubstr("Tried to access output tensor " + std::to_string(outputs + 3) + " of " +
                                     std::to_string(outputs)));

    // Without a config or output indices, three copies of the first tensor fit no layout, so the
    // failure must be a Decoding error.
    model->metadata.config.reset();
    model->output_indices.clear();
    const auto keep = std::move(model->outputs);
    model->outputs.assign(keep.begin(), keep.begin() + 1);
    model->outputs.push_back(keep.front());
    model->outputs.push_back(keep.front());
    auto unfit = tflite_model::decode_outputs(*model, boxes);
    // The original outputs are restored before the assertions, so the model holds its own tensors
    // again even when an assertion ends the test.
    model->outputs = keep;
    ASSERT_FALSE(unfit);
    EXPECT_EQ(unfit.error().kind, tflite_model::ModelErrorKind::Decoding);
}

INSTANTIATE_TEST_SUITE_P(EveryPackage, SceneRoad,
                         ::testing::Values("scene-fourtensor-f32.tflite", "scene-fourtensor-u8.tflite",
                                           "scene-boxscore-f32.tflite", "scene-boxscore-u8.tflite",
                                           "scene-quarnetic-f32.tflite", "scene-quarnetic-i8.tflite",
                                           "scene-yolov8-f32.tflite", "scene-yolov8-i8.tflite",
                                           "scene-yolov8seg-f32.tflite", "scene-yolov8seg-i8.tflite"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             // The test name is the file name up to its first dot, with dashes
                             // turned to underscores: scene-yolov8-i8.tflite becomes
                             // scene_yolov8_i8.
                             std::string name = param.param.substr(0, param.param.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace tavrolune_model::image
