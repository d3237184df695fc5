// The payloads the detection service publishes, decoded by the public ROS 2 message reader from
// npm (installed into testing/npm by scripts/install-deps) with the recorder's definitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/masks.hpp"
#include "tavrolune-model/tests/inference_fixtures.hpp"
#include "tavrolune-msgs/tests/json_fields.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_model::buildmsgs {
namespace {

namespace msgs = tavrolune_msgs;
using Json = nlohmann::ordered_json;

// Directory the npm packages were installed into; the node checker gets it as its first argument
// after the script path.
const std::filesystem::path kNpm = TAVROLUNE_NPM_DIR;

// The payloads to check, each with the value it must decode to.
struct Messages {
    // Holds only a reference to the temporary directory, so the directory must be created before
    // this object and outlive it, as it does in the test.
    explicit Messages(const tavrolune_testing::TempDir& d) : dir(d) {}
    template <typename T>
    void add(const std::vector<std::uint8_t>& payload, const T& expected) {
        // The file is named after the entry's index before it is added, so entry k of the manifest
        // always points at "k.bin" (0.bin, 1.bin, …).
        const std::string file = std::to_string(list.size()) + ".bin";
        std::ofstream(dir / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(payload.data()),
                   static_cast<std::streamsize>(payload.size()));
        // Each manifest entry gives the node script the payload file, the ROS type name to decode
        // it as, and the value it must decode to, in the JSON form the message tests use.
        list.push_back({{"file", file},
                        {"type", std::string(T::kTypeName)},
                        {"value", msgs::testing::to_json_value(expected)}});
    }
    // The expected value comes from this project's own decoder run on the same bytes, so the check
    // is that the public reader agrees with it rather than with the input boxes.
    template <typename T>
    void add(const tavrolune::Result<Encoded>& encoded) {
        // ASSERT_* in a void member returns from add on failure; the payload is then missing from
        // the manifest and the final pass count no longer matches.
        ASSERT_TRUE(encoded);
        auto decoded = msgs::decode<T>(encoded->payload);
        ASSERT_TRUE(decoded);
        add(encoded->payload, *decoded);
    }
    const tavrolune_testing::TempDir& dir;
    Json list = Json::array();
};

// The box spans 0.3 across from xmin, for example 0.1 to 0.4, between fixed heights 0.125 and
// 0.75. Only a tracked box gets a TrackInfo with a fresh random UUID, so the Detect carries both a
// filled and an empty track.
tracker::OutputBox output_box(double xmin, double score, std::string label, bool tracked) {
    tracker::OutputBox b;
    b.xmin = xmin;
    b.ymin = 0.125;
    b.xmax = xmin + 0.3;
    b.ymax = 0.75;
    b.score = score;
    b.label = std::move(label);
    b.label_index = 2;
    b.frame_time = 1'700'000'000'123'456'789ull;
    if (tracked) b.track = tracker::TrackInfo{tracker::random_uuid(), 1'700'000'000'000'000'001ull, 0, 12};
    return b;
}

// Skipped rather than failed when the npm package is not installed.
TEST(MessageInterop, ThePublicReaderDecodesEveryMessageTheServiceBuilds) {
    if (auto why = tavrolune_testing::npm_package_unavailable("@foxglove/rosmsg2-serialization"))
        GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    Messages messages(dir);

    // The second label is multi-byte UTF-8, so string lengths in the payload count bytes, not
    // characters.
    const std::vector<tracker::OutputBox> boxes{output_box(0.1, 0.8732, "person", true),
                                                output_box(0.5, 0.25, "Fu\xc3\x9fg\xc3\xa4nger", false)};
    msgs::Header header{{1'700'000'000, 42}, "camera_optical"};
    messages.add<msgs::Detect>(
        build_detect_msg_and_encode(boxes, header, {0, 3'200'000}, {0, 9'000'000}, {0, 1}));
    // An empty box list with a default header and zero times covers zero-length sequences and
    // empty strings.
    messages.add<msgs::Detect>(build_detect_msg_and_encode({}, {}, {}, {}, {}));
    for (const args::LabelStyle style : {args::LabelStyle::Label, args::LabelStyle::Track})
        messages.add<msgs::ImageAnnotations>(
            build_visualization_msg(boxes, 5, 6, "detector.tflite", 1920, 1080, style));
    // The loading placeholder form: no boxes, only the text, on a 1 × 1 image.
    messages.add<msgs::ImageAnnotations>(
        build_visualization_msg({}, 5, 6, "Loading Model: /m.tflite", 1, 1, args::LabelStyle::Label));

    // A segmentation output as the service copies it, sliced, then compressed.
    inference_test::TinyModel plan;
    plan.input_shape = {1, 4, 6, 3};
    plan.input_type = inference_test::ElementType::Int8;
    // One output with the input's shape, so the model has a single four-dimensional map to build
    // the mask from.
    plan.outputs = {{1, 4, 6, 3}};
    auto model = inference_test::load(
        inference_test::package(inference_test::tiny_model(plan), {{"labels.txt", "a\nb\n"}}));
    ASSERT_TRUE(model) << model.error().to_string();
    msgs::Mask mask = build_segmentation_msg(&*model, 0);
    // The mask built from the model's output 0 and the placeholder built without a model are both
    // checked.
    for (const msgs::Mask& m : {mask, build_segmentation_msg(nullptr, 0)}) {
        auto payload = serialize_mask(m);
        ASSERT_TRUE(payload);
        messages.add(*payload, m);
    }
    // The mask is then changed in place, sliced and then compressed, and the changed message is
    // checked as a third payload.
    ASSERT_TRUE(masks::slice_mask(mask, std::vector<std::uint64_t>{2, 0}));
    ASSERT_TRUE(masks::compress_mask(mask, 3));
    auto compressed = serialize_mask(mask);
    ASSERT_TRUE(compressed);
    messages.add(*compressed, mask);

    msgs::ModelInfo info =
        build_model_info_msg(&*model, "/data/scene.tflite", tflite_model::ModelType{0, true, false});
    info.header.stamp = {1'700'000'000, 7};
    // The filled model info, with a nonzero stamp, and the one built without a model are both
    // checked.
    for (const msgs::ModelInfo& i : {info, build_model_info_msg(nullptr, "/data/scene.tflite", {})}) {
        auto payload = serialize_model_info(i);
        ASSERT_TRUE(payload);
        messages.add(*payload, i);
    }

    // The manifest is written only after every payload file exists.
    std::ofstream(dir / "messages.json") << messages.list.dump();
    tavrolune_testing::ProgramProcess node(
        "node", {std::string(TAVROLUNE_INTEROP_DIR) + "/check_messages.js", kNpm.string(),
                 TAVROLUNE_SCHEMA_DIR, dir.path().string()});
    // The child's output is attached on failure so a decode mismatch shows the script's own
    // report.
    EXPECT_EQ(node.wait_exit(std::chrono::seconds(60)), 0) << node.out() << node.err();
    const std::string output = node.out();
    // The summary must count every manifest entry as passed, so an entry the script silently skips
    // also fails this check.
    EXPECT_THAT(output, ::testing::HasSubstr(std::to_string(messages.list.size()) + " passed, 0 failed"))
        << output;
}

}  // namespace
}  // namespace tavrolune_model::buildmsgs
