/*
 * Tests the builders that turn detector results and model outputs into tavrolune_msgs and foxglove
 * messages: the path helpers, the Detect message and its CDR bytes, the segmentation Mask,
 * ModelInfo and ImageAnnotations. The small helpers make boxes with a fixed frame time and tracks
 * with chosen id bytes. model_echoing loads a tiny model whose output is its own input reshaped,
 * so the mask builder reads bytes the test wrote. Most tests check both the built fields and the
 * serialized payload, either as exact bytes and sizes or by decoding it back with msgs::decode.
 */
#include "tavrolune-model/src/buildmsgs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/tests/inference_fixtures.hpp"

namespace tavrolune_model::buildmsgs {
namespace {

namespace msgs = tavrolune_msgs;
using inference_test::ElementType;
using inference_test::load;
using inference_test::package;
using inference_test::tiny_model;
using inference_test::TinyModel;
using tavrolune::log::Capture;
using tavrolune::log::Level;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using tflite_model::ModelType;
using tflite_model::TfliteModel;
using tracker::OutputBox;

// Each int is narrowed to a byte, so values above 255 wrap modulo 256; it lets byte literals be
// written as plain ints.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Only the leading bytes of the id are set and the rest keep their default. The lifetime is fixed
// at 4 so tracked boxes can be told apart from untracked ones, which the Detect message gives a
// lifetime of 1.
tracker::TrackInfo track_with_id(std::initializer_list<int> first_bytes, std::uint64_t created = 0) {
    tracker::TrackInfo track;
    std::size_t i = 0;
    for (const int b : first_bytes) track.id.bytes[i++] = static_cast<std::uint8_t>(b);
    track.created = created;
    track.lifetime = 4;
    return track;
}

// The fixed frame_time of 1'700'000'000'500'000'000 ns is what the Detect test expects back as
// {1'700'000'000, 500'000'000} for the created time of an untracked box.
OutputBox box(double xmin, double ymin, double xmax, double ymax, double score,
              std::string label = "person") {
    OutputBox b;
    b.xmin = xmin;
    b.ymin = ymin;
    b.xmax = xmax;
    b.ymax = ymax;
    b.score = score;
    b.label = std::move(label);
    b.frame_time = 1'700'000'000'500'000'000ull;
    return b;
}

// ---- paths ----

TEST(ModelPath, FileNameAndExtension) {
    // A nullopt name means the path has no file name, as for "/", "." and a path ending in "..". A
    // nullopt extension means there is none, while "" means a trailing dot. A leading dot belongs
    // to the name, and a trailing "/" or "/./" falls back to the last directory.
    struct Case {
        const char* path;
        std::optional<std::string> name;
        std::optional<std::string> extension;
    };
    const Case cases[] = {
        {"/opt/models/detector.tflite", "detector.tflite", "tflite"},
        {"detector.tar.tflite", "detector.tar.tflite", "tflite"},
        {"/opt/models/model", "model", std::nullopt},
        {"/opt/models/.tflite", ".tflite", std::nullopt},
        {"/opt/models/model.", "model.", ""},
        {"/opt/models/", "models", std::nullopt},
        {"/opt/models/./", "models", std::nullopt},
        {"/opt/models/..", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the path of the case that produced it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name(c.path), c.name);
        EXPECT_EQ(extension(c.path), c.extension);
    }
}

// ---- Detect ----

TEST(DetectMessage, NoBoxesAndAnEmptyFrameIdIsFortyEightBytes) {
    msgs::Header header;
    header.stamp = {0x01020304, 0x05060708};
    // The three time arguments follow the header in the payload as six 32-bit words, then a zero
    // box count makes the seventh.
    auto encoded = build_detect_msg_and_encode({}, header, {0, 3'200'000}, {1, 2}, {0, 0});
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    EXPECT_EQ(encoded->encoding.to_string(), "application/cdr;tavrolune_msgs/msg/Detect");
    // Header, stamp, frame_id (length 1, its zero byte, padding), the three times, no boxes.
    std::vector<std::uint8_t> want = bytes({0, 1, 0, 0, 4, 3, 2, 1, 8, 7, 6, 5, 1, 0, 0, 0, 0, 0, 0, 0});
    // The words are copied in host byte order, so the expected bytes assume a little-endian host,
    // matching the 0, 1 encapsulation header above. Seconds 0x01020304, for example, appear as 4,
    // 3, 2, 1.
    for (const std::uint32_t v : {0u, 3'200'000u, 1u, 2u, 0u, 0u, 0u}) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        want.insert(want.end(), p, p + 4);
    }
    // 48 bytes are 20 for encapsulation, stamp and the padded one-byte frame_id, plus seven words
    // of 4.
    EXPECT_EQ(encoded->payload.size(), 48u);
    EXPECT_EQ(encoded->payload, want);
}

TEST(DetectMessage, BoxesKeepTheirOrderGeometryAndTracks) {
    // The scores 0.25, 0.9 and 0.5 are not in descending order, so the checks below show the
    // builder keeps input order rather than sorting. Only the middle box gets a track.
    std::vector<OutputBox> boxes{box(0.25, 0.5, 0.75, 1.0, 0.25), box(0.0, 0.0, 0.5, 0.5, 0.9, "car"),
                                 box(0.1, 0.1, 0.2, 0.2, 0.5)};
    boxes[1].track = track_with_id({0x1a, 0x2b, 0x3c}, 1'700'000'000'123'456'789ull);
    msgs::Header header;
    header.stamp = {7, 8};
    header.frame_id = "camera_optical";
    auto encoded = build_detect_msg_and_encode(boxes, header, {0, 1}, {0, 2}, {0, 3});
    ASSERT_TRUE(encoded);
    // Decoding the payload back checks the encoding round trip rather than individual bytes.
    auto detect = msgs::decode<msgs::Detect>(encoded->payload);
    ASSERT_TRUE(detect) << detect.error().to_string();
    EXPECT_EQ(detect->header, header);
    ASSERT_EQ(detect->boxes.size(), 3u);
    const msgs::Box& first = detect->boxes[0];
    // Centre and size come from the corners: x = (0.25 + 0.75) / 2 = 0.5, y = (0.5 + 1.0) / 2 =
    // 0.75, width = 0.75 - 0.25, height = 1.0 - 0.5.
    EXPECT_EQ(first.center_x, 0.5f);
    EXPECT_EQ(first.center_y, 0.75f);
    EXPECT_EQ(first.width, 0.5f);
    EXPECT_EQ(first.height, 0.5f);
    EXPECT_EQ(first.label, "person");
    EXPECT_EQ(first.score, 0.25f);
    EXPECT_EQ(first.distance, 0.0f);
    EXPECT_EQ(first.speed, 0.0f);
    // Untracked: no id, a lifetime of one frame, created with the frame.
    EXPECT_EQ(first.track.id, "");
    EXPECT_EQ(first.track.lifetime, 1);
    EXPECT_EQ(first.track.created, (msgs::Time{1'700'000'000, 500'000'000}));
    const msgs::Box& tracked = detect->boxes[1];
    EXPECT_EQ(tracked.label, "car");
    // The id text starts with the hex of the first four id bytes, so 1a, 2b, 3c and a default zero
    // give "1a2b3c00". It is 36 characters in all.
    EXPECT_EQ(tracked.track.id.substr(0, 8), "1a2b3c00");
    EXPECT_EQ(tracked.track.id.size(), 36u);
    EXPECT_EQ(tracked.track.lifetime, 4);
    // The track's created time in nanoseconds is split into whole seconds and the remaining
    // nanoseconds.
    EXPECT_EQ(tracked.track.created, (msgs::Time{1'700'000'000, 123'456'789}));
    EXPECT_EQ(detect->boxes[2].score, 0.5f);
}

// ---- Mask ----

TEST(MaskMessage, TheEmptyMaskIsTwentyNineBytes) {
    // Without a model the builder returns the empty mask. Its 29 bytes are 4 of encapsulation,
    // zero height and width, a length of 1, an empty encoding string (length 1, its zero byte, 3
    // padding), a zero-length mask and one byte for boxed = false.
    const msgs::Mask mask = build_segmentation_msg(nullptr, 1);
    auto payload = serialize_mask(mask);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload,
              bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A model whose only output is its input reshaped, run once with `values` as input.
TfliteModel model_echoing(ElementType type, std::vector<std::int32_t> input_shape,
                          std::vector<std::vector<std::int32_t>> outputs,
                          const std::vector<std::uint8_t>& values) {
    // The values are copied up to the input tensor's size. An empty vector leaves the input as
    // loaded. The model is run once so that its outputs hold data.
    TinyModel plan;
    plan.input_type = type;
    plan.input_shape = std::move(input_shape);
    plan.outputs = std::move(outputs);
    auto model = load(package(tiny_model(plan), {}));
    EXPECT_TRUE(model) << model.error().to_string();
    auto input = tflitec_sys::tensor_data_u8(model->inputs[0]);
    EXPECT_TRUE(input);
    if (input && !values.empty())
        std::memcpy(input->data(), values.data(), std::min(values.size(), input->size()));
    EXPECT_TRUE(tflite_model::run_model(*model));
    return std::move(*model);
}

TEST(MaskMessage, ByteOutputsBecomeTheMaskAsTheyAre) {
    const std::vector<std::uint8_t> twelve = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 250});
    // For [1, 2, 2, 3] the builder takes height 2 and width 2 and copies all 12 bytes. The payload
    // grows from the empty mask's 29 bytes by those 12 to 41.
    const TfliteModel u8 = model_echoing(ElementType::UInt8, {1, 2, 2, 3}, {{1, 2, 2, 3}}, twelve);
    const msgs::Mask mask = build_segmentation_msg(&u8, 0);
    EXPECT_EQ(mask.height, 2u);
    EXPECT_EQ(mask.width, 2u);
    EXPECT_EQ(mask.length, 1u);
    EXPECT_EQ(mask.encoding, "");
    EXPECT_FALSE(mask.boxed);
    EXPECT_EQ(mask.mask, twelve);
    auto payload = serialize_mask(mask);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 41u);

    // -128, -1, 0, 127 stored as bytes come out with their top bit flipped.
    const TfliteModel i8 = model_echoing(ElementType::Int8, {1, 1, 4, 3}, {{1, 1, 2, 6}},
                                         bytes({0x80, 0xff, 0x00, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_THAT(build_segmentation_msg(&i8, 0).mask,
                ElementsAre(0, 127, 128, 255, 128, 128, 128, 128, 128, 128, 128, 128));

    // Rows are dimension 1 and columns dimension 2.
    const TfliteModel wide = model_echoing(ElementType::UInt8, {1, 480, 640, 4}, {{1, 480, 640, 4}}, {});
    const msgs::Mask big = build_segmentation_msg(&wide, 0);
    EXPECT_EQ(big.height, 480u);
    EXPECT_EQ(big.width, 640u);
    EXPECT_EQ(big.mask.size(), 1'228'800u);
}

TEST(MaskMessage, OutputsWithoutAMaskFormGiveTheEmptyMaskAndSaySo) {
    // Output 1 of this model has only two dimensions, [1, 12]. The float model gives a float
    // output, which the mask builder refuses.
    const TfliteModel u8 = model_echoing(ElementType::UInt8, {1, 2, 2, 3}, {{1, 2, 2, 3}, {1, 12}}, {});
    const TfliteModel f32 = model_echoing(ElementType::Float32, {1, 2, 2, 3}, {{1, 2, 2, 3}}, {});
    struct Case {
        const char* name;
        const TfliteModel* model;
        std::uint64_t index;
        std::vector<std::string> errors;  // in order
    };
    // An index past the outputs logs three errors, for the shape, the type and the data, in that
    // order. The other two cases log only the data error.
    const Case cases[] = {
        {"an index past the outputs",
         &u8,
         2,
         {"Could not get output shape: ModelError { kind: Io, source: Custom { kind: Other, error: \"Tried "
          "to "
          "access output tensor 2 of 2\" } }",
          "Could not get output type: ModelError { kind: Io",
          "Could not get output data from segmentation tensor: "
          "ModelError { kind: Io"}},
        {"fewer than three dimensions", &u8, 1, {"Could not get output data from segmentation tensor: "}},
        {"float elements", &f32, 0, {"Could not get output data from segmentation tensor: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture gathers the log lines emitted while it is alive, so each case sees only its own
        // errors.
        Capture capture;
        const msgs::Mask mask = build_segmentation_msg(c.model, c.index);
        EXPECT_EQ(mask.height, 0u);
        EXPECT_EQ(mask.width, 0u);
        EXPECT_TRUE(mask.mask.empty());
        std::vector<std::string> errors;
        for (const auto& line : capture.lines())
            if (line.level == Level::Error) {
                EXPECT_EQ(line.target, "tavrolune_model::buildmsgs");
                errors.push_back(line.message);
            }
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
    }
}

// ---- ModelInfo ----

TEST(ModelInfoMessage, ThePlaceholderIsOneHundredThirteenBytes) {
    Capture capture;
    // With no model, every shape is four zeros, both types are 0, the name is "Loading Model..."
    // and is logged at debug level. The format still comes from the path's extension.
    const msgs::ModelInfo info = build_model_info_msg(nullptr, "/opt/models/detector.tflite", ModelType{});
    EXPECT_THAT(info.input_shape, ElementsAre(0u, 0u, 0u, 0u));
    EXPECT_THAT(info.output_shape, ElementsAre(0u, 0u, 0u, 0u));
    EXPECT_EQ(info.input_type, 0);
    EXPECT_EQ(info.output_type, 0);
    EXPECT_TRUE(info.labels.empty());
    EXPECT_EQ(info.model_types, "");
    EXPECT_EQ(info.model_format, "TFLite");
    EXPECT_EQ(info.model_name, "Loading Model...");
    EXPECT_TRUE(capture.contains(Level::Debug, "Model name = Loading Model..."));
    auto payload = serialize_model_info(info);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 113u);
}

TEST(ModelInfoMessage, FormatFromTheExtensionInAnyCase) {
    // Known extensions are matched in any case and mapped to one spelling, so ".TFLite" gives
    // "TFLite". Unknown ones pass through as written, so "onnx" and "ONNX" differ. No extension,
    // or a name that is only ".tflite", gives "unknown", and a trailing dot gives "".
    const std::pair<const char*, const char*> cases[] = {
        {"/m/detector.TFLite", "TFLite"},
        {"model.rtm", "VellumixRT"},
        {"model.HEF", "HailoRT"},
        {"model.rknn", "RKNN"},
        {"model.onnx", "onnx"},
        {"model.ONNX", "ONNX"},
        {"model", "unknown"},
        {".tflite", "unknown"},
        {"model.", ""},
        {"model.\xff", "\xef\xbf\xbd"},
    };
    for (const auto& [path, format] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(model_format(path), format);
    }
}

TEST(ModelInfoMessage, TheLoadedModelDescribesItsFirstInputAndOutput) {
    TinyModel plan;
    plan.input_type = ElementType::UInt8;
    plan.outputs = {{1, 72}, {1, 3, 24}};
    // The unnamed model carries labels.txt and no metadata. plan.metadata is only set after it has
    // been loaded, so only the named model gets the "people counter" text.
    auto unnamed = load(package(tiny_model(plan), {{"labels.txt", "person\ncar\n"}}));
    ASSERT_TRUE(unnamed) << unnamed.error().to_string();
    tavrolune_tools::MetadataEntry entry;
    entry.texts.emplace().name = "people counter";
    plan.metadata = {entry};
    auto named = load(package(tiny_model(plan), {}));
    ASSERT_TRUE(named) << named.error().to_string();

    struct Case {
        const char* name;
        const TfliteModel* model;
        ModelType type;
        std::string model_types;
        std::string model_name;
    };
    // A set first ModelType field adds "Segmentation" and a true second field adds "Detection",
    // joined by ';' in that order. Without a metadata name, the model name falls back to the file
    // name of the path.
    const Case cases[] = {
        {"segmentation and detection", &*unnamed, ModelType{1, true, false}, "Segmentation;Detection",
         "detector.tflite"},
        {"detection only, named in its metadata", &*named, ModelType{std::nullopt, true, true}, "Detection",
         "people counter"},
        {"neither", &*unnamed, ModelType{}, "", "detector.tflite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const msgs::ModelInfo info = build_model_info_msg(c.model, "/data/yolo/detector.tflite", c.type);
        // The input shape [1, 4, 6, 3] comes from tiny_model itself, since the plan sets no
        // input_shape.
        EXPECT_THAT(info.input_shape, ElementsAre(1u, 4u, 6u, 3u));
        EXPECT_EQ(info.input_type, msgs::ModelInfo::UINT8);
        EXPECT_THAT(info.output_shape, ElementsAre(1u, 72u));  // only the first output is described
        EXPECT_EQ(info.output_type, msgs::ModelInfo::UINT8);
        EXPECT_EQ(info.model_types, c.model_types);
        EXPECT_EQ(info.model_format, "TFLite");
        EXPECT_EQ(info.model_name, c.model_name);
    }
    // The labels come from labels.txt, and its trailing newline adds no empty label.
    EXPECT_THAT(build_model_info_msg(&*unnamed, "x.tflite", {}).labels, ElementsAre("person", "car"));
    // Changing only the input type to int8 is enough for the first output to report INT8.
    plan.input_type = ElementType::Int8;
    plan.metadata.clear();
    auto int8 = load(package(tiny_model(plan), {}));
    ASSERT_TRUE(int8);
    EXPECT_EQ(build_model_info_msg(&*int8, "x.tflite", {}).output_type, msgs::ModelInfo::INT8);
}

// ---- ImageAnnotations ----

msgs::ImageAnnotations decoded(const tavrolune::Result<Encoded>& encoded) {
    // On a failed decode an empty message is returned, so the caller's later assertions fail
    // instead of reading a missing value.
    EXPECT_TRUE(encoded);
    EXPECT_EQ(encoded->encoding.to_string(), "application/cdr;foxglove_msgs/msg/ImageAnnotations");
    auto message = msgs::decode<msgs::ImageAnnotations>(encoded->payload);
    EXPECT_TRUE(message) << message.error().to_string();
    return message ? std::move(*message) : msgs::ImageAnnotations{};
}

TEST(VisualizationMessage, RectanglesLabelsAndCaptionInStreamPixels) {
    // In a 1920 × 1080 stream, the box (0.25, 0.5)–(0.75, 1.0) scales to (480, 540)–(1440, 1080).
    // The caption sits at (0.025 × 1920, 0.95 × 1080) = (48, 1026) with font size 0.015 × 1920.
    // The label uses 0.02 × 1920 and sits at the box's top-left corner. points[0] is an empty
    // type-0 annotation that goes with the caption.
    const std::vector<OutputBox> boxes{box(0.25, 0.5, 0.75, 1.0, 0.8732)};
    const auto a =
        decoded(build_visualization_msg(boxes, 5, 6, "detector.tflite", 1920, 1080, args::LabelStyle::Label));
    EXPECT_TRUE(a.circles.empty());
    ASSERT_EQ(a.points.size(), 2u);
    ASSERT_EQ(a.texts.size(), 2u);
    const msgs::Time stamp{5, 6};
    const msgs::Color white{1, 1, 1, 1}, clear{0, 0, 0, 0};
    EXPECT_EQ(a.points[0], (msgs::PointsAnnotation{stamp, 0, {}, white, {}, clear, 2.0}));
    EXPECT_EQ(a.texts[0],
              (msgs::TextAnnotation{stamp, {48.0, 1026.0}, "detector.tflite", 0.015 * 1920, white, clear}));
    EXPECT_EQ(a.points[1], (msgs::PointsAnnotation{stamp,
                                                   2,
                                                   {{480, 540}, {1440, 540}, {1440, 1080}, {480, 1080}},
                                                   white,
                                                   {white, white, white, white},
                                                   clear,
                                                   2.0}));
    EXPECT_EQ(a.texts[1], (msgs::TextAnnotation{stamp, {480, 540}, "person", 0.02 * 1920, white, clear}));

    // Without a learned resolution the same box is drawn in normalised coordinates.
    const auto n = decoded(build_visualization_msg(boxes, 5, 6, "c", 1.0, 1.0, args::LabelStyle::Label));
    EXPECT_THAT(n.points[1].points, ElementsAre(msgs::Point2{0.25, 0.5}, msgs::Point2{0.75, 0.5},
                                                msgs::Point2{0.75, 1.0}, msgs::Point2{0.25, 1.0}));
    EXPECT_EQ(n.texts[0].position, (msgs::Point2{0.025, 0.95}));
    EXPECT_EQ(n.texts[0].font_size, 0.015);
}

TEST(VisualizationMessage, LabelTextAndColourPerStyle) {
    // The tracked box takes its colour from its first three id bytes divided by 255, while the
    // untracked one stays white. The tracked box keeps the default label_index of 0, and the plain
    // one has 3. Scores are printed with two decimals, so 0.8732 becomes "0.87". In Track style
    // the tracked box shows the first 8 characters of its id, and an untracked box falls back to
    // the score.
    OutputBox tracked = box(0, 0, 1, 1, 0.8732, "person");
    tracked.track = track_with_id({0x1a, 0x2b, 0x3c});
    OutputBox plain = box(0, 0, 1, 1, 0.8732, "person");
    plain.label_index = 3;
    struct Case {
        args::LabelStyle style;
        std::string tracked_text;
        std::string plain_text;
    };
    const std::string tracked_id = tracked.track->id.to_string();
    const Case cases[] = {
        {args::LabelStyle::Index, "0", "3"},
        {args::LabelStyle::Label, "person", "person"},
        {args::LabelStyle::Score, "0.87", "0.87"},
        {args::LabelStyle::LabelScore, "person 0.87", "person 0.87"},
        {args::LabelStyle::Track, tracked_id.substr(0, 8), "0.87"},
    };
    const msgs::Color colour{0x1a / 255.0, 0x2b / 255.0, 0x3c / 255.0, 1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracked_text);
        const auto a = decoded(
            build_visualization_msg(std::vector<OutputBox>{tracked, plain}, 1, 2, "c", 640, 480, c.style));
        // texts[0] and points[0] belong to the caption, so the two boxes are at index 1 and 2.
        ASSERT_EQ(a.texts.size(), 3u);
        EXPECT_EQ(a.texts[1].text, c.tracked_text);
        EXPECT_EQ(a.texts[2].text, c.plain_text);
        EXPECT_EQ(a.texts[1].text_color, colour);
        EXPECT_EQ(a.points[1].outline_color, colour);
        EXPECT_THAT(a.points[1].outline_colors, ElementsAre(colour, colour, colour, colour));
        EXPECT_EQ(a.points[2].outline_color, (msgs::Color{1, 1, 1, 1}));
        for (const auto& p : a.points) EXPECT_EQ(p.timestamp, (msgs::Time{1, 2}));
        for (const auto& t : a.texts) EXPECT_EQ(t.timestamp, (msgs::Time{1, 2}));
    }
}

}  // namespace
}  // namespace tavrolune_model::buildmsgs
