/*
 * Tests the TensorFlow Lite model loader: the text forms of its errors, how a package's
 * configuration, labels and metadata are read, how the input image buffer is sized, typed and
 * dequantised access to output tensors, and the order in which creating and releasing a model call
 * the runtime. Models are built in memory by the fixtures' tiny_model and GraphBuilder, wrapped
 * with extra zip entries by package, and opened by load. The creation tests run against a spying
 * API whose SpyLog records runtime calls as event strings. Some failures are forced through
 * environment variables, which the Creation fixture clears after each test.
 */
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-model/src/package.hpp"
#include "tavrolune-model/src/tensors.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/tests/inference_fixtures.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_model::tflite_model {
namespace {

using inference_test::ElementType;
using inference_test::GraphBuilder;
using inference_test::load;
using inference_test::package;
using inference_test::Quant;
using inference_test::tiny_model;
using inference_test::TinyModel;
using tavrolune_tools::MetadataEntry;
using tavrolune_tools::ZipEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tflitec_sys::MetadataTexts;
using tflitec_sys::ModelBytes;
using tflitec_sys::TfLiteError;

// ---- error values ----

TEST(ModelError, TextFormsShowTheSourceInItsDetailedForm) {
    // Each case pairs one error value with its to_string form and its detailed form. The detailed
    // form is the plain text wrapped in "ModelError { ... }".
    struct Case {
        const char* name;
        ModelError error;
        const char* plain;
        const char* detailed;
    };
    // The quote-and-line-break case shows the source text escaped in both forms. The blitter case
    // shows ErrorKind::InvalidArgument printed as InvalidInput. The system error case shows ENOENT
    // printed as code 2 with kind NotFound and the system's message.
    Case cases[] = {
        {"TensorFlow Lite status", model_error_from_tflite(TfLiteError{"TfLiteRuntimeError", 1}),
         "kind: TFLite, source: TfLiteError { msg: \"TfLiteRuntimeError\", code: 1 }",
         "ModelError { kind: TFLite, source: TfLiteError { msg: \"TfLiteRuntimeError\", code: 1 } }"},
        {"text", model_error_from_text("Cannot find detection outputs"),
         "kind: Decoding, source: \"Cannot find detection outputs\"",
         "ModelError { kind: Decoding, source: \"Cannot find detection outputs\" }"},
        {"text with a quote and a line break", model_error_from_text("a \"b\"\nc"),
         "kind: Decoding, source: \"a \\\"b\\\"\\nc\"",
         "ModelError { kind: Decoding, source: \"a \\\"b\\\"\\nc\" }"},
        {"blitter failure",
         ModelError{ModelErrorKind::Other,
                    tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, "g2d_blit failed"}},
         "kind: Other, source: Custom { kind: InvalidInput, error: \"g2d_blit failed\" }",
         "ModelError { kind: Other, source: Custom { kind: InvalidInput, error: \"g2d_blit failed\" } }"},
        {"system error", model_error_from_io(tavrolune::os_error("open /m.tflite", ENOENT)),
         "kind: Io, source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }",
         "ModelError { kind: Io, source: Os { code: 2, kind: NotFound, message: \"No such file or "
         "directory\" } }"},
    };
    for (const Case& c : cases) {
        // The trace names the failing case, because every case runs inside one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.plain);
        EXPECT_EQ(c.error.detailed(), c.detailed);
    }
}

TEST(ErrorOfAnyType, KeepsItsValueAndReportsNoCause) {
    const tavrolune::Error text = tavrolune::message_error(tavrolune::ErrorKind::Protocol, "a \"b\"");
    EXPECT_EQ(text.to_string(), "a \"b\"");  // unescaped when shown alone
    // The detailed form wraps the same text in quotes and escapes the inner quotes, the reverse of
    // the plain form above.
    EXPECT_EQ(text.detailed(), "\"a \\\"b\\\"\"");
    const tavrolune::Error model = model_error_from_text("x").to_error();
    EXPECT_EQ(model.source, nullptr);  // a model error holds a source but reports no cause
    // get<T> recovers the wrapped value only when T matches its stored type. Asking for
    // TfLiteError below gives null.
    const ModelError* inner = model.get<ModelError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->kind, ModelErrorKind::Decoding);
    EXPECT_EQ(model.get<TfLiteError>(), nullptr);
    // os_error_text appends the number as "(os error N)" after the system message.
    EXPECT_EQ(tavrolune::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // The kind with value 2 must be named Decoding, the kind that model_error_from_text produces.
    EXPECT_EQ(model_error_kind_name(static_cast<ModelErrorKind>(2)), "Decoding");
}

TEST(ModelType, DetailedForm) {
    // The optional output index prints as Some(n) when set and as None in a default ModelType.
    EXPECT_EQ((ModelType{1, true, false}.detailed()),
              "ModelType { segment_output_ind: Some(1), detection: true, detection_with_mask: false }");
    EXPECT_EQ(ModelType{}.detailed(),
              "ModelType { segment_output_ind: None, detection: false, detection_with_mask: false }");
}

TEST(TensorTypeCode, MapsEveryTensorFlowLiteType) {
    // Each pair holds a TfLite type value and the code that tensor_type_code must return for it.
    // Values without a counterpart, including 0 and the out-of-range 18, 19 and 200, must give 0.
    const std::pair<int, std::uint8_t> cases[] = {
        {1, 8},  {2, 6},   {3, 2},  {4, 9},  {5, 12}, {6, 0},  {7, 3}, {8, 0},  {9, 1},  {10, 5}, {11, 11},
        {12, 0}, {13, 10}, {14, 0}, {15, 0}, {16, 7}, {17, 4}, {0, 0}, {18, 0}, {19, 0}, {200, 0}};
    for (const auto& [type, code] : cases)
        EXPECT_EQ(tensor_type_code(static_cast<TfLiteType>(type)), code) << type;
}

// ---- the package reader ----

// A configuration with one entry per shape.
std::string config_with(std::initializer_list<const char*> shapes) {
    // Every entry has the same type, decoder, decode flag and dtype, so only the shape decides
    // which output tensor the entry is tied to.
    std::string text = "outputs:\n";
    for (const char* shape : shapes)
        text += std::string(
                    "  - type: detection\n    decoder: yolov8\n    decode: true\n    dtype: float32\n    "
                    "shape: ") +
                shape + "\n";
    return text;
}

TEST(PackageReader, PlainModelHasNoConfigurationNoLabelsAndSaysNothing) {
    // The capture collects log lines while it lives, so the loop below sees only what this load
    // logged.
    const tavrolune::log::Capture capture;
    auto model = load(package(tiny_model({}), {}));
    ASSERT_TRUE(model) << model.error().detailed();
    EXPECT_FALSE(model->metadata.config);
    EXPECT_THAT(model->labels, IsEmpty());
    EXPECT_THAT(model->output_indices, IsEmpty());
    // With no configuration, the score threshold and the IoU both keep their default of 0.5.
    EXPECT_EQ(model->threshold, 0.5f);
    EXPECT_EQ(model->iou, 0.5f);
    for (const auto& line : capture.lines())
        EXPECT_NE(line.level, tavrolune::log::Level::Error) << line.message;
}

TEST(PackageReader, ConfigurationComesFromTheFirstNamePresentThatIsNoLink) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::vector<std::uint64_t> indices;
    };
    // The expected indices follow the order of the tiny model's outputs: [1, 72] is at 0, [1, 3,
    // 24] at 1 and [1, 24, 3] at 2.
    const Case cases[] = {
        {"tavrolune.yml before config.yaml",
         {ZipEntry{"config.yaml", config_with({"[1, 72]"})},
          ZipEntry{"tavrolune.yml", config_with({"[1, 3, 24]"})}},
         {1}},
        {"a symbolic link does not count",
         {ZipEntry{"tavrolune.yaml", "config.yaml", true, true},
          ZipEntry{"config.yaml", config_with({"[1, 24, 3]"})}},
         {2}},
        {"config.yml last",
         {ZipEntry{"labels.txt", "a\n"}, ZipEntry{"config.yml", config_with({"[1, 72]", "[1, 24, 3]"})}},
         {0, 2}},
        {"two entries of one shape tie to one tensor",
         {ZipEntry{"tavrolune.yaml", config_with({"[1, 3, 24]", "[1, 3, 24]"})}},
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = load(package(tiny_model({}), c.entries));
        ASSERT_TRUE(model) << model.error().detailed();
        ASSERT_TRUE(model->metadata.config);
        EXPECT_EQ(model->output_indices, c.indices);
    }
}

TEST(PackageReader, ConfiguredShapeMissingFromTheOutputsFailsTheLoad) {
    // [1, 72] matches an output but [1, 100, 4] matches none. One unmatched entry is enough to
    // reject the whole model with a Decoding error.
    auto model =
        load(package(tiny_model({}), {ZipEntry{"tavrolune.yaml", config_with({"[1, 72]", "[1, 100, 4]"})}}));
    ASSERT_FALSE(model);
    const ModelError* error = model.error().get<ModelError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ModelErrorKind::Decoding);
    EXPECT_EQ(error->source.to_string(),
              "Cannot find output with shape [1, 100, 4] as specified in metadata");
}

TEST(PackageReader, ConfigurationThatDoesNotReadIsLoggedAndLeftOut) {
    // The three texts are empty, an unclosed flow sequence, and two YAML documents. Each one fails
    // to parse, yet the load still succeeds, without a configuration.
    for (const char* text : {"", "outputs: [\n", "---\noutputs: []\n---\noutputs: []\n"}) {
        SCOPED_TRACE(text);
        const tavrolune::log::Capture capture;
        auto model = load(package(tiny_model({}), {ZipEntry{"tavrolune.yaml", text}}));
        ASSERT_TRUE(model) << model.error().detailed();
        EXPECT_FALSE(model->metadata.config);
        EXPECT_THAT(model->output_indices, IsEmpty());
        bool logged = false;
        // rfind with a start position of 0 acts as a prefix test. The line must also come from the
        // tavrolune_model::model target at Error level.
        for (const auto& line : capture.lines())
            logged |= line.level == tavrolune::log::Level::Error && line.target == "tavrolune_model::model" &&
                      line.message.rfind("Yaml Error ", 0) == 0;
        EXPECT_TRUE(logged);
    }
}

TEST(PackageReader, LabelsAreLinesWithCarriageReturnsRemoved) {
    // The texts differ only in a trailing line feed, which adds no empty label. The interior blank
    // line is kept as an empty label, and \r before \n is dropped.
    for (const char* text : {"person\r\ncar\n\nbus", "person\r\ncar\n\nbus\n"}) {
        auto model = load(package(tiny_model({}), {ZipEntry{"labels.txt", text, false}}));
        ASSERT_TRUE(model) << model.error().detailed();
        EXPECT_THAT(model->labels, ElementsAre("person", "car", "", "bus"));
        EXPECT_THAT(clone_labels(model->labels), ElementsAre("person", "car", "", "bus"));
    }
    // Spaces are kept as they are. The second line feed yields one trailing empty label, because
    // only the final terminator is dropped.
    EXPECT_THAT(split_labels(" a \n\n"), ElementsAre(" a ", ""));
    EXPECT_THAT(split_labels(""), IsEmpty());
}

TEST(PackageReader, UnreadableTextIsLoggedAndWhatWasReadIsUsed) {
    struct Case {
        const char* name;
        std::string labels;
        std::size_t expected_labels;
        const char* logged;
    };
    // A labels entry larger than the reader takes: the first 4 MiB (262144 lines of 15 characters
    // and a line feed) are used.
    std::string huge;
    // Each line is "label-" plus nine digits plus \n, 16 bytes. The loop stops 4096 bytes (256
    // lines) past the limit, so the limit of 4194304 bytes falls on a line boundary after 262144
    // whole lines.
    for (int i = 0; huge.size() < kMaxPackageTextBytes + 4096; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "label-%09d\n", i);
        huge += line;
    }
    const Case cases[] = {
        {"not UTF-8", "ok\n\xff\xfe\n", 0,
         "Error while reading labels.txt Custom { kind: InvalidData, error: \"stream did not contain valid "
         "UTF-8\" }"},
        {"larger than the limit", huge, kMaxPackageTextBytes / 16,
         "Error while reading labels.txt Custom { kind: InvalidData, error: \"entry is larger than 4194304 "
         "bytes\" }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tavrolune::log::Capture capture;
        auto model = load(package(tiny_model({}), {ZipEntry{"labels.txt", c.labels}}));
        ASSERT_TRUE(model) << model.error().detailed();
        EXPECT_EQ(model->labels.size(), c.expected_labels);
        EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, c.logged));
    }
}

MetadataEntry texts(std::optional<std::string> name, std::optional<std::string> description,
                    std::optional<std::string> author) {
    // Version, license and minimum parser version are fixed. Only name, description and author
    // vary per call, so cases can tell entries apart by them.
    MetadataEntry entry;
    entry.texts =
        MetadataTexts{std::move(name), "1.2", std::move(description), std::move(author), "MIT", "1.0.0"};
    return entry;
}

TEST(ReadPackageMetadata, LastEntryWinsAndDescriptionsJoin) {
    struct Case {
        const char* name;
        std::optional<std::string> model_description;
        std::vector<MetadataEntry> entries;
        MetadataTexts expected;
    };
    MetadataEntry outside;
    // Index 999 lies past the model's buffers. The garbage entry holds eight raw bytes that do not
    // verify as metadata.
    outside.buffer_index = 999;
    MetadataEntry garbage;
    garbage.raw = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
    MetadataEntry other_name = texts("x", "y", "z");
    // The same texts under another entry name must be ignored, even though they come after the
    // valid entry.
    other_name.name = "min_runtime_version";
    // The "none" case expects every field empty. A buffer out of range discards even the valid
    // entry that follows it. An entry that fails to verify keeps what earlier entries gave.
    const Case cases[] = {
        {"none", std::nullopt, {}, {}},
        {"one", std::nullopt, {texts("det", "boxes", "me")}, {"det", "1.2", "boxes", "me", "MIT", "1.0.0"}},
        {"descriptions join with a blank",
         "MLIR Converted.",
         {texts("det", "boxes", "me")},
         {"det", "1.2", "MLIR Converted. boxes", "me", "MIT", "1.0.0"}},
        {"only the model's description",
         "MLIR Converted.",
         {},
         {std::nullopt, std::nullopt, "MLIR Converted.", {}, {}, {}}},
        {"the later entry wins, its absent fields too",
         std::nullopt,
         {texts("first", "one", "me"), texts("second", "two", std::nullopt)},
         {"second", "1.2", "two", std::nullopt, "MIT", "1.0.0"}},
        {"entries of other names are skipped",
         std::nullopt,
         {texts("det", "boxes", "me"), other_name},
         {"det", "1.2", "boxes", "me", "MIT", "1.0.0"}},
        {"a buffer outside the list stops reading", std::nullopt, {outside, texts("det", "boxes", "me")}, {}},
        {"a buffer that does not verify stops reading",
         std::nullopt,
         {texts("det", "boxes", "me"), garbage},
         {"det", "1.2", "boxes", "me", "MIT", "1.0.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyModel plan;
        plan.description = c.model_description;
        plan.metadata = c.entries;
        const std::vector<std::uint8_t> bytes = tiny_model(plan);
        const MetadataTexts got = read_package_metadata(bytes);
        EXPECT_EQ(got.name, c.expected.name);
        EXPECT_EQ(got.version, c.expected.version);
        EXPECT_EQ(got.description, c.expected.description);
        EXPECT_EQ(got.author, c.expected.author);
        EXPECT_EQ(got.license, c.expected.license);
        EXPECT_EQ(got.min_parser_version, c.expected.min_parser_version);
    }
    // Bytes that are not a model yield empty texts instead of an error.
    const std::string not_a_model = "no flatbuffer here";
    EXPECT_FALSE(
        read_package_metadata({reinterpret_cast<const std::uint8_t*>(not_a_model.data()), not_a_model.size()})
            .name);
}

TEST(PackageReader, InputBufferIsSizedFromTheInputShape) {
    struct Case {
        std::vector<std::int32_t> shape;
        std::uint32_t width, height;
    };
    // Shapes are read as [batch, height, width, channels]. So [1, 480, 640, 3] gives width 640 and
    // height 480, and the three-dimensional [1, 2, 3] gives height 2 and width 3.
    const Case cases[] = {{{1, 640, 640, 3}, 640, 640}, {{1, 480, 640, 3}, 640, 480}, {{1, 2, 3}, 3, 2}};
    for (const Case& c : cases) {
        TinyModel plan;
        plan.input_shape = c.shape;
        plan.input_type = ElementType::UInt8;
        // The output reuses the input shape, so the tiny model has an output of known shape.
        plan.outputs = {c.shape};
        auto model = load(package(tiny_model(plan), {}));
        ASSERT_TRUE(model) << model.error().detailed();
        EXPECT_EQ(model->input_image.width, c.width);
        EXPECT_EQ(model->input_image.height, c.height);
        // RGBX takes four bytes per pixel, so the DMA buffer for 640 x 480 must be 640 * 480 * 4 =
        // 1228800 bytes.
        EXPECT_EQ(model->input_image.fourcc, tavrolune::platform::fourcc("RGBX"));
        EXPECT_EQ(tavrolune::platform::dma_buffer_size(model->input_image.fd.get()).value_or(0),
                  std::size_t{c.width} * c.height * 4);
    }
}

TEST(PackageReader, InputShapesWithoutAnImageAreRefused) {
    struct Case {
        std::vector<std::int32_t> shape;
        const char* message;
    };
    // A shape needs at least three dimensions, and both height (index 1) and width (index 2) must
    // lie within 1 to 65535. Here 0 fails at the low end and 65536 at the high end.
    const Case cases[] = {
        {{1, 12}, "Model input shape [1, 12] has fewer than three dimensions"},
        {{1, 0, 4, 3}, "Model input shape [1, 0, 4, 3] has a width or height outside 1 to 65535"},
        {{1, 1, 65536, 1}, "Model input shape [1, 1, 65536, 1] has a width or height outside 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TinyModel plan;
        plan.input_shape = c.shape;
        plan.input_type = ElementType::UInt8;
        plan.outputs = {c.shape};
        auto model = load(package(tiny_model(plan), {}));
        ASSERT_FALSE(model);
        // Refusals are Decoding errors, and the message includes the shape as given.
        EXPECT_EQ(model.error().to_string(), std::string("kind: Decoding, source: \"") + c.message + "\"");
    }
}

TEST(PackageReader, GeneratedPackageCarriesItsMetadataConfigurationAndLabels) {
    // Reads the whole generated model file into memory. The package's metadata, labels and
    // configuration are all stored inside it.
    std::ifstream file(std::string(TAVROLUNE_MODELS_DIR) + "/scene-quarnetic-f32.tflite", std::ios::binary);
    tflitec_sys::ModelBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto model = load(std::move(bytes));
    ASSERT_TRUE(model) << model.error().detailed();
    EXPECT_EQ(model->metadata.name, "scene-quarnetic-f32");
    EXPECT_EQ(model->metadata.version, "1.0");
    EXPECT_EQ(model->metadata.author, "tavrolune");
    EXPECT_EQ(model->metadata.license, "Apache-2.0");
    ASSERT_TRUE(model->metadata.description);
    EXPECT_THAT(*model->metadata.description,
                ::testing::StartsWith("tavrolune model generator Finds the red"));
    EXPECT_THAT(model->labels, ElementsAre("red", "green", "blue"));
    ASSERT_TRUE(model->metadata.config);
    EXPECT_EQ(model->metadata.config->outputs.size(), 2u);
    // The two configured outputs resolve to the first two output tensors, in order.
    EXPECT_THAT(model->output_indices, ElementsAre(0u, 1u));
}

// ---- tensors ----

// Outputs: int8 (7, -128) with scale 0.5 and zero point -3, uint8 (128, 255) with 0.25 and 128,
// and float (1.5, -2).
std::vector<std::uint8_t> quantized_outputs_model() {
    GraphBuilder g;
    const int input = g.tensor("input", ElementType::Float32, {1, 1, 2, 1});
    // Dequantised value = (stored - zero point) * scale. For int8, (7 + 3) * 0.5 = 5 and (-128 +
    // 3) * 0.5 = -62.5. For uint8, (128 - 128) * 0.25 = 0 and (255 - 128) * 0.25 = 31.75.
    const std::vector<float> i8{5.0f, -62.5f}, u8{0.0f, 31.75f};
    const int ci = g.constant("i8", ElementType::Int8, {2}, i8, Quant{0.5f, -3});
    const int cu = g.constant("u8", ElementType::UInt8, {2}, u8, Quant{0.25f, 128});
    const int oi = g.tensor("out_i8", ElementType::Int8, {1, 2}, Quant{0.5f, -3});
    const int ou = g.tensor("out_u8", ElementType::UInt8, {1, 2}, Quant{0.25f, 128});
    const int of = g.tensor("out_f32", ElementType::Float32, {1, 2});
    // Each reshape copies a constant into an output tensor, so the quantised outputs hold fixed
    // stored values without any input. The float output only mirrors the input.
    g.reshape(ci, oi);
    g.reshape(cu, ou);
    g.reshape(input, of);
    g.set_inputs({input});
    g.set_outputs({oi, ou, of});
    // The model is finished with no description and no metadata entries.
    return g.finish(std::nullopt, {});
}

TEST(TensorAccess, DequantisesWithEachTensorsOwnParameters) {
    auto model = load(package(quantized_outputs_model(), {}));
    ASSERT_TRUE(model) << model.error().detailed();
    // Each output is dequantised with its own scale and zero point, not with parameters shared
    // across outputs.
    EXPECT_THAT(dequantized_output(*model, 0).value(), ElementsAre(5.0f, -62.5f));  // stored 7 and -128
    EXPECT_THAT(dequantized_output(*model, 1).value(), ElementsAre(0.0f, 31.75f));  // stored 128 and 255
    EXPECT_THAT(tensor_data_i8(model->outputs[0]).value(), ElementsAre(7, -128));
    EXPECT_THAT(tensor_data_u8(model->outputs[1]).value(), ElementsAre(128, 255));
    EXPECT_EQ(output_type(*model, 0).value(), type_code::kInt8);
    EXPECT_EQ(output_type(*model, 1).value(), type_code::kUInt8);
    EXPECT_EQ(output_type(*model, 2).value(), type_code::kFloat32);
    EXPECT_THAT(output_shape(model->outputs, 1).value(), ElementsAre(1u, 2u));
    // The uint8 output holds 2 bytes, fewer than the 4 that a single float needs, so the f32 view
    // is refused.
    const auto too_small = tensor_data_f32(model->outputs[1]);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().msg, "Tensor too small to map as f32");
    EXPECT_EQ(tensor_data_u8(model->outputs[2])->size(), 2u);  // 8 bytes hold 2 unsigned bytes
}

TEST(TensorAccess, IndexBeyondTheOutputsIsAnIoError) {
    auto model = load(package(quantized_outputs_model(), {}));
    ASSERT_TRUE(model);
    const char* expected =
        "kind: Io, source: Custom { kind: Other, error: \"Tried to access output tensor 3 of 3\" }";
    // Index 3 is one past the last of the 3 outputs. All three accessors report the same Io error
    // with the index and the count.
    const auto shape = output_shape(model->outputs, 3);
    const auto type = output_type(*model, 3);
    const auto values = dequantized_output(*model, 3);
    ASSERT_FALSE(shape);
    ASSERT_FALSE(type);
    ASSERT_FALSE(values);
    EXPECT_EQ(shape.error().to_string(), expected);
    EXPECT_EQ(type.error().to_string(), expected);
    EXPECT_EQ(values.error().to_string(), expected);
}

TEST(TensorAccess, ModelWithoutInputsHasNoInputShape) {
    GraphBuilder g;
    const std::vector<float> v{1, 2};
    const int c = g.constant("c", ElementType::Float32, {2}, v);
    const int out = g.tensor("out", ElementType::Float32, {1, 2});
    g.reshape(c, out);
    g.set_outputs({out});
    // Builds an interpreter directly from handles, skipping load, so input access can be checked
    // on a model whose graph has outputs but no inputs.
    const auto api = inference_test::tflite_api();
    auto handle = tflitec_sys::ModelHandle::create(api, g.finish(std::nullopt, {}));
    auto options = tflitec_sys::InterpreterOptionsHandle::create(api);
    ASSERT_TRUE(handle && options);
    auto interpreter = tflitec_sys::InterpreterHandle::create(*handle, *options);
    ASSERT_TRUE(interpreter);
    const auto inputs = interpreter_inputs(*interpreter);
    ASSERT_FALSE(inputs);
    EXPECT_EQ(inputs.error().to_string(),
              "kind: Io, source: Custom { kind: Other, error: \"Tried to access input tensor 0 of 0\" }");
    // The package reader fails on it the same way.
    auto model = load_model_from_package(std::move(interpreter).value());
    ASSERT_FALSE(model);
    EXPECT_THAT(model.error().to_string(), HasSubstr("Tried to access input tensor 0 of 0"));
}

TEST(RunModel, FailedInvokeIsTheStatusAsTFLiteKind) {
    auto api = std::make_shared<tflitec_sys::TfLiteApi>();
    // The leading + turns each captureless lambda into a plain function pointer. The distinct
    // nonzero results let each create step pass its null check.
    api->TfLiteModelCreate = +[](const void*, size_t) { return reinterpret_cast<TfLiteModel*>(1); };
    api->TfLiteModelDelete = +[](TfLiteModel*) {};
    api->TfLiteInterpreterOptionsCreate = +[]() { return reinterpret_cast<TfLiteInterpreterOptions*>(2); };
    api->TfLiteInterpreterOptionsDelete = +[](TfLiteInterpreterOptions*) {};
    api->TfLiteInterpreterCreate = +[](const TfLiteModel*, const TfLiteInterpreterOptions*) {
        return reinterpret_cast<TfLiteInterpreter*>(3);
    };
    api->TfLiteInterpreterDelete = +[](TfLiteInterpreter*) {};
    // Only Invoke fails, so the failure surfaces in run_model and not during construction.
    api->TfLiteInterpreterInvoke = +[](TfLiteInterpreter*) { return kTfLiteError; };
    // The contents of these four bytes do not matter, because the stubbed create ignores them.
    auto handle = tflitec_sys::ModelHandle::create(api, ModelBytes(4));
    auto options = tflitec_sys::InterpreterOptionsHandle::create(api);
    auto interpreter = tflitec_sys::InterpreterHandle::create(*handle, *options);
    ASSERT_TRUE(interpreter);
    TfliteModel model(std::move(interpreter).value());
    auto run = run_model(model);
    ASSERT_FALSE(run);
    // kTfLiteError becomes a TfLiteError named TfLiteRuntimeError with code 1, wrapped with kind
    // TFLite.
    EXPECT_EQ(run.error().to_string(),
              "kind: TFLite, source: TfLiteError { msg: \"TfLiteRuntimeError\", code: 1 }");
}

// ---- creation, the delegate and the release order, seen by the spying builds ----

class Creation : public ::testing::Test {
protected:
    // Every test here depends on the spying API, so a missing API stops the test before any model
    // is made.
    void SetUp() override { ASSERT_NE(inference_test::spy_api(), nullptr); }
    // The variables are cleared here as well as in the loop, so a case that returns early never
    // leaves a forced failure for the next test.
    void TearDown() override {
        ::unsetenv("TAVROLUNE_SPY_DELEGATE_CREATE_FAILS");
        ::unsetenv("TAVROLUNE_SPY_DELEGATE_PREPARE_FAILS");
        ::unsetenv("TAVROLUNE_SPY_ALLOCATE_FAILS");
    }
    // Opens the tiny model through the spying API. An empty plugin means that no delegate is
    // loaded.
    auto create(const TinyModel& plan, std::optional<std::string> plugin) {
        return load(package(tiny_model(plan), {}), inference_test::spy_api(), std::move(plugin));
    }
    // The log collects runtime calls as strings. take returns what has gathered since the last
    // call, so each expectation sees only its own phase.
    inference_test::SpyLog log_;
};

TEST_F(Creation, DelegateOutlivesTheInterpreterAndTheBytesOutliveBoth) {
    auto model = create({}, TAVROLUNE_SPY_VX_DELEGATE);
    ASSERT_TRUE(model) << model.error().detailed();
    EXPECT_EQ(model->interpreter.delegate_count(), 1u);
    // The model and the options are deleted right after the interpreter is created and its tensors
    // are allocated. Status 0 is success. Loading also invokes the interpreter once.
    EXPECT_THAT(log_.take(), ElementsAre("TfLiteModelCreate", "TfLiteInterpreterOptionsCreate",
                                         "tflite_plugin_create_delegate",
                                         "TfLiteInterpreterOptionsAddDelegate", "TfLiteInterpreterCreate",
                                         "TfLiteInterpreterAllocateTensors 0", "TfLiteModelDelete",
                                         "TfLiteInterpreterOptionsDelete", "TfLiteInterpreterInvoke 0"));
    // The descriptor number is kept so the test can check, after release, that the descriptor was
    // closed.
    const int input_fd = model->input_image.fd.get();
    { const TfliteModel released = std::move(model).value(); }  // released as it goes out of scope
    // Release deletes the interpreter while the model bytes are still intact, then destroys the
    // delegate, and only then unloads the plug-in library.
    EXPECT_THAT(log_.take(), ElementsAre("TfLiteInterpreterDelete bytes intact",
                                         "tflite_plugin_destroy_delegate", "vx_delegate unloaded"));
    EXPECT_EQ(::fcntl(input_fd, F_GETFD), -1);  // the input buffer's descriptor is closed
}

TEST_F(Creation, WithoutPluginNoDelegateIsAdded) {
    auto model = create({}, std::nullopt);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->interpreter.delegate_count(), 0u);
    // The same sequence as with a plug-in, minus the delegate create and add steps.
    EXPECT_THAT(log_.take(),
                ElementsAre("TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "TfLiteInterpreterCreate",
                            "TfLiteInterpreterAllocateTensors 0", "TfLiteModelDelete",
                            "TfLiteInterpreterOptionsDelete", "TfLiteInterpreterInvoke 0"));
}

TEST_F(Creation, FailuresReleaseWhatWasMadeInOrder) {
    struct Case {
        const char* name;
        const char* env;
        const char* plugin;  // none: no delegate
        bool unsupported;
        const char* error;
        std::vector<std::string> events;
    };
    // Each case lists the exact calls up to the failure and the releases that follow. Whatever was
    // made before the failure is released, and nothing after it is made.
    const Case cases[] = {
        {"no plug-in file",
         nullptr,
         "libtavrolune-no-such-delegate.so",
         false,
         "DlOpen { desc: \"libtavrolune-no-such-delegate.so: cannot open shared object file: No such file or "
         "directory\" }",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "TfLiteInterpreterOptionsDelete",
          "TfLiteModelDelete"}},
        {"the delegate is not made",
         "TAVROLUNE_SPY_DELEGATE_CREATE_FAILS",
         TAVROLUNE_SPY_VX_DELEGATE,
         false,
         "Custom { kind: InvalidInput, error: \"tflite_plugin_create_delegate returned NULL\" }",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "tflite_plugin_create_delegate NULL",
          "vx_delegate unloaded", "TfLiteInterpreterOptionsDelete", "TfLiteModelDelete"}},
        {"the interpreter is not made",
         "TAVROLUNE_SPY_DELEGATE_PREPARE_FAILS",
         TAVROLUNE_SPY_VX_DELEGATE,
         false,
         "TfLiteError { msg: \"TfLiteInterpreterCreate returned NULL\", code: 0, reported: \"Restored "
         "original "
         "execution plan after delegate application failure.\" }",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "tflite_plugin_create_delegate",
          "TfLiteInterpreterOptionsAddDelegate", "TfLiteInterpreterCreate NULL", "TfLiteModelDelete",
          "TfLiteInterpreterOptionsDelete", "tflite_plugin_destroy_delegate", "vx_delegate unloaded"}},
        // With a delegate, the library prepares the graph while it makes the interpreter.
        {"an operator without a kernel, with the delegate",
         nullptr,
         TAVROLUNE_SPY_VX_DELEGATE,
         true,
         "TfLiteError { msg: \"TfLiteInterpreterCreate returned NULL\", code: 0, reported: \"Encountered "
         "unresolved custom op: Convolution2DTransposeBias.",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "tflite_plugin_create_delegate",
          "TfLiteInterpreterOptionsAddDelegate", "TfLiteInterpreterCreate NULL", "TfLiteModelDelete",
          "TfLiteInterpreterOptionsDelete", "tflite_plugin_destroy_delegate", "vx_delegate unloaded"}},
        {"an operator without a kernel",
         nullptr,
         nullptr,
         true,
         "TfLiteError { msg: \"TfLiteUnresolvedOps\", code: 7, reported: \"Encountered unresolved custom op: "
         "Convolution2DTransposeBias.\\nSee instructions: https://www.tensorflow.org/lite/guide/ops_custom\\n"
         "Node number 3 (Convolution2DTransposeBias) failed to prepare.\" }",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "TfLiteInterpreterCreate",
          "TfLiteInterpreterAllocateTensors 7", "TfLiteInterpreterDelete bytes intact", "TfLiteModelDelete",
          "TfLiteInterpreterOptionsDelete"}},
        {"the tensors are not allocated",
         "TAVROLUNE_SPY_ALLOCATE_FAILS",
         TAVROLUNE_SPY_VX_DELEGATE,
         false,
         "TfLiteError { msg: \"TfLiteRuntimeError\", code: 1 }",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "tflite_plugin_create_delegate",
          "TfLiteInterpreterOptionsAddDelegate", "TfLiteInterpreterCreate",
          "TfLiteInterpreterAllocateTensors 1", "TfLiteInterpreterDelete bytes intact",
          "tflite_plugin_destroy_delegate", "vx_delegate unloaded", "TfLiteModelDelete",
          "TfLiteInterpreterOptionsDelete"}},
        // Both entry points are looked up before the delegate is made: a plug-in without its destroy
        // entry never makes one that nobody could destroy.
        {"the plug-in has no destroy entry",
         nullptr,
         TAVROLUNE_DELEGATE_WITHOUT_DESTROY,
         false,
         "undefined symbol: tflite_plugin_destroy_delegate",
         {"TfLiteModelCreate", "TfLiteInterpreterOptionsCreate", "TfLiteInterpreterOptionsDelete",
          "TfLiteModelDelete"}},
    };
    // Cases run in order against the one fixture, so the log is drained by take at the end of each
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set only around create, so the forced failure affects this case's load
        // alone.
        if (c.env != nullptr) ::setenv(c.env, "1", 1);
        TinyModel plan;
        plan.unsupported_operator = c.unsupported;
        auto model = create(plan, c.plugin != nullptr ? std::optional<std::string>(c.plugin) : std::nullopt);
        if (c.env != nullptr) ::unsetenv(c.env);
        ASSERT_FALSE(model);
        // Only a substring is checked, because the reported runtime text can continue past the
        // expected part.
        EXPECT_THAT(model.error().detailed(), HasSubstr(c.error));
        EXPECT_EQ(log_.take(), c.events);
    }
}

TEST_F(Creation, NullModelFreesTheBytesAndMakesNothingElse) {
    const std::string not_a_model = "not a model";
    // A plug-in is named, yet the log must show that no options, plug-in or interpreter were
    // touched. Bytes the runtime rejects stop the load at its first step.
    auto model = load(tflitec_sys::ModelBytes(not_a_model.begin(), not_a_model.end()),
                      inference_test::spy_api(), TAVROLUNE_SPY_VX_DELEGATE);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().detailed(), "TfLiteError { msg: \"TfLiteModelCreate returned NULL\", code: 0 }");
    EXPECT_THAT(log_.take(), ElementsAre("TfLiteModelCreate NULL"));
}

}  // namespace
}  // namespace tavrolune_model::tflite_model
