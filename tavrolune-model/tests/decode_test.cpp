/*
 * Tests decode_outputs across the output layouts it accepts, and tests fast_sigmoid. The layouts
 * are the yolov8 tensor [1, 4 + classes, n], the Quarnetic anchor grid, four separate tensors,
 * split box and score tensors, and yolov8 with mask prototypes. Outputs keeps each tensor's data
 * alive in shared storage while TensorViews hold only pointers into it. The decode helper sizes a
 * BoxBuffer, runs decode_outputs with the given config, indices and thresholds, and copies the
 * buffer's boxes out whether or not decoding succeeded. The checks cover best-class choice,
 * inclusive thresholds, score ordering, equality of quantised and float results, independence from
 * the TBB pool size, and the exact error kinds and messages.
 */
#include "tavrolune-model/src/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <random>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/src/sigmoid.hpp"

namespace tavrolune_model::decode {
namespace {

using model::Shape;
using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Maps each element type the tests use to its TensorType, so add() can tag a view from the
// vector's type alone.
template <typename T>
constexpr TensorType type_of() {
    if constexpr (std::is_same_v<T, float>) return TensorType::Float32;
    if constexpr (std::is_same_v<T, std::int8_t>) return TensorType::Int8;
    if constexpr (std::is_same_v<T, std::uint8_t>) return TensorType::UInt8;
    if constexpr (std::is_same_v<T, std::int16_t>) return TensorType::Int16;
    if constexpr (std::is_same_v<T, std::int32_t>) return TensorType::Int32;
}

// Output tensors owned by the test, handed to decoding as plain views.
class Outputs {
public:
    template <typename T>
    Outputs& add(Shape shape, std::vector<T> values, float scale = 1.0f, std::int32_t zero_point = 0) {
        // Moving the vector into shared storage keeps its heap buffer, so the data pointer taken
        // next stays valid for as long as storage_ holds it. add returns *this so that calls can
        // be chained.
        auto held = std::make_shared<std::vector<T>>(std::move(values));
        views_.push_back({std::move(shape), {type_of<T>(), held->data(), held->size(), scale, zero_point}});
        storage_.push_back(held);
        return *this;
    }
    // Each call builds a new TensorViews over the same views, leaving Outputs reusable across
    // decodes.
    TensorViews views() const { return TensorViews(views_); }

private:
    std::vector<TensorViews::View> views_;
    // Type-erased owners of every added vector, held only to keep the views' data alive.
    std::vector<std::shared_ptr<const void>> storage_;
};

// A yolov8 output [1, 4 + classes, n] from per-candidate boxes (cx, cy, w, h) and score rows.
std::vector<float> yolov8_values(const std::vector<std::array<float, 4>>& boxes,
                                 const std::vector<std::vector<float>>& scores, std::size_t extra_rows = 0,
                                 float extra = 0) {
    // Values are laid out row by row, with row r holding field r of every candidate, so field r of
    // candidate j is at r × n + j. With n = 3, for example, candidate 1's cx is at 1 and its cy at
    // 4. Any extra rows follow the class rows and are filled with `extra`.
    const std::size_t n = boxes.size();
    const std::size_t classes = scores.front().size();
    std::vector<float> v((4 + classes + extra_rows) * n, extra);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t r = 0; r < 4; ++r) v[r * n + j] = boxes[j][r];
        for (std::size_t k = 0; k < classes; ++k) v[(4 + k) * n + j] = scores[j][k];
    }
    return v;
}

// A configuration with a single yolov8 Detection entry of the given shape.
model::ConfigOutputs yolov8_config(Shape shape) {
    model::Detection d;
    d.decoder = model::Decoder::Yolov8;
    d.shape = std::move(shape);
    return {{d}};
}

struct Decoded {
    tavrolune::Result<void, DecodeError> result;
    std::vector<DetectBox> boxes;
};

// The boxes are copied even when decoding fails, so tests can see that a failed decode leaves the
// buffer as it was.
Decoded decode(const Outputs& outputs, const model::ConfigOutputs* config,
               std::vector<std::uint64_t> indices = {}, float threshold = 0.45f, float iou = 0.45f,
               std::size_t max_boxes = 100) {
    TensorViews views = outputs.views();
    BoxBuffer buffer(max_boxes);
    DecodeParams params{config, indices, threshold, iou};
    auto result = decode_outputs(views, params, buffer);
    return {std::move(result), {buffer.boxes().begin(), buffer.boxes().end()}};
}

// The single output is at index 0, which is the index the configuration's one entry uses.
Decoded decode_yolov8(const std::vector<float>& values, Shape shape, float threshold = 0.45f,
                      std::size_t max_boxes = 100) {
    Outputs outputs;
    outputs.add(shape, values);
    const auto config = yolov8_config(shape);
    return decode(outputs, &config, {0}, threshold, 0.45f, max_boxes);
}

void expect_corners(const DetectBox& box, float xmin, float ymin, float xmax, float ymax) {
    EXPECT_FLOAT_EQ(box.xmin, xmin);
    EXPECT_FLOAT_EQ(box.ymin, ymin);
    EXPECT_FLOAT_EQ(box.xmax, xmax);
    EXPECT_FLOAT_EQ(box.ymax, ymax);
}

// ---- the logistic approximation ----

TEST(FastSigmoid, MatchesTheApproximationsKnownValues) {
    // The approximation gives 0.49956918 at 0 rather than exactly 0.5, and saturates to exactly 1
    // and 0 by ±81.
    struct Case {
        float x;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 0.49956918f}, {1.0f, 0.73086649f}, {-1.0f, 0.26897064f}, {10.0f, 0.99995458f},
        {81.0f, 1.0f},       {-81.0f, 0.0f},      {kNaN, 0.49956918f},  // NaN is taken as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_FLOAT_EQ(fast_sigmoid(c.x), c.expected);
    }
    EXPECT_EQ(fast_sigmoid(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(fast_sigmoid(-std::numeric_limits<float>::infinity()), 0.0f);
}

// The batched form must match the scalar form bit for bit. The inputs include both zeros, values
// just past ±80, both NaN signs, subnormals, infinities and the largest float, plus 4000 random
// values alternating between ±100 and ±2. The fixed seed makes the list reproducible.
TEST(FastSigmoid, FourAtATimeIsBitIdentical) {
    std::vector<float> inputs = {0.0f,
                                 -0.0f,
                                 80.0f,
                                 -80.0f,
                                 std::nextafter(80.0f, 100.0f),
                                 std::nextafter(-80.0f, -100.0f),
                                 kNaN,
                                 -kNaN,
                                 1e-40f,
                                 -1e-40f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::max(),
                                 0.5f,
                                 -0.5f};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
    std::uniform_real_distribution<float> narrow(-2.0f, 2.0f);
    for (int i = 0; i < 4000; ++i) inputs.push_back(i % 2 == 0 ? wide(rng) : narrow(rng));
    std::vector<float> batched = inputs;
    fast_sigmoid(batched);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(batched[i]),
                  std::bit_cast<std::uint32_t>(fast_sigmoid(inputs[i])));
    }
}

// ---- candidate selection and the yolov8 layout ----

TEST(DecodeYolov8, CentreAndSizeBecomeCorners) {
    // Centre (100, 50) with size (20, 10) gives the corners 100 ± 10 and 50 ± 5. Class 1 wins with
    // 0.9. No mask coefficients are set, since there are no prototypes.
    const auto d = decode_yolov8(yolov8_values({{100, 50, 20, 10}}, {{0.1f, 0.9f}}), {1, 6, 1});
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.boxes.size(), 1u);
    expect_corners(d.boxes[0], 90, 45, 110, 55);
    EXPECT_EQ(d.boxes[0].label, 1u);
    EXPECT_FLOAT_EQ(d.boxes[0].score, 0.9f);
    EXPECT_FALSE(d.boxes[0].mask_coeff);
}

TEST(DecodeYolov8, BestClassTiesAndNaNFollowTheScanRule) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::uint64_t label;
        float score;
    };
    // Taken together, the cases show that a class replaces the best unless the best is strictly
    // greater. Ties and NaN therefore always replace. In the last case, 0.9 replaces 0.5, NaN
    // replaces 0.9, 0.6 replaces the NaN, and 0.55 loses to 0.6, giving label 3 and score 0.6.
    const Case cases[] = {
        {"tie goes to the higher index", {0.2f, 0.7f, 0.7f}, 2, 0.7f},
        {"first of three", {0.9f, 0.5f, 0.7f}, 0, 0.9f},
        {"the entry after a NaN replaces it", {0.9f, kNaN, 0.5f}, 2, 0.5f},
        {"a NaN replaces the best", {0.5f, 0.9f, kNaN, 0.6f, 0.55f}, 3, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decode_yolov8(yolov8_values({{5, 5, 2, 2}}, {c.scores}), {1, 4 + c.scores.size(), 1});
        ASSERT_TRUE(d.result);
        ASSERT_EQ(d.boxes.size(), 1u);
        EXPECT_EQ(d.boxes[0].label, c.label);
        EXPECT_FLOAT_EQ(d.boxes[0].score, c.score);
    }
}

TEST(DecodeYolov8, AScoreEqualToTheThresholdPasses) {
    // 0.45 equals the threshold and is kept, while 0.449 is dropped. The survivors come out in
    // descending score order.
    const auto values =
        yolov8_values({{5, 5, 2, 2}, {50, 5, 2, 2}, {100, 5, 2, 2}}, {{0.45f}, {0.449f}, {0.46f}});
    const auto d = decode_yolov8(values, {1, 5, 3});
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.boxes.size(), 2u);
    EXPECT_FLOAT_EQ(d.boxes[0].score, 0.46f);
    EXPECT_FLOAT_EQ(d.boxes[1].score, 0.45f);
}

TEST(DecodeYolov8, A8400By80OutputKeepsTheHundredBest) {
    // Each candidate scores 0.5 + j / 16800 in class j mod 80, so scores rise with j, and boxes 10
    // apart never overlap. The hundred kept are therefore j = 8399 down to 8300 in that order.
    // Each has xmin = 10j - 2, half its width of 4.
    constexpr std::size_t n = 8400;
    constexpr std::size_t classes = 80;
    std::vector<std::array<float, 4>> boxes;
    std::vector<std::vector<float>> scores;
    for (std::size_t j = 0; j < n; ++j) {
        boxes.push_back({static_cast<float>(j) * 10.0f, 0, 4, 4});  // apart from each other
        std::vector<float> row(classes, 0.0f);
        row[j % classes] = 0.5f + static_cast<float>(j) / (2.0f * n);
        scores.push_back(row);
    }
    const auto d = decode_yolov8(yolov8_values(boxes, scores), {1, 4 + classes, n});
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.boxes.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t j = n - 1 - i;
        EXPECT_EQ(d.boxes[i].label, j % classes);
        EXPECT_FLOAT_EQ(d.boxes[i].xmin, static_cast<float>(j) * 10.0f - 2.0f);
    }
}

TEST(DecodeYolov8, QuantisedOutputsDecodeAsTheirDequantisedValues) {
    // Stored values v stand for v * 0.5 - 20 * 0.5: boxes (20, 20, 4, 4), (40, 40, 4, 4) and
    // (80, 20, 8, 4); best scores 5 (a tie of classes 1 and 2), none, and 20 (class 0).
    const std::vector<float> stored = yolov8_values({{60, 60, 28, 28}, {100, 100, 28, 28}, {180, 60, 36, 28}},
                                                    {{21, 30, 30}, {0, 0, 0}, {60, 22, 40}});
    const Shape shape{1, 7, 3};
    const auto config = yolov8_config(shape);
    std::vector<float> dequantised;
    for (const float v : stored) dequantised.push_back(v * 0.5f - 20.0f * 0.5f);
    Outputs plain;
    plain.add(shape, dequantised);
    // The float reference keeps two boxes at threshold 0.3. The third candidate scores 20 in class
    // 0 with corners 80 ± 4 and 20 ± 2. The first is a tie of classes 1 and 2 at 5, which goes to
    // class 2 by the scan rule. The middle candidate scores -10 in every class and is dropped.
    const Decoded reference = decode(plain, &config, {0}, 0.3f);
    ASSERT_TRUE(reference.result);
    ASSERT_EQ(reference.boxes.size(), 2u);
    EXPECT_EQ(reference.boxes[0].label, 0u);
    EXPECT_FLOAT_EQ(reference.boxes[0].score, 20.0f);
    expect_corners(reference.boxes[0], 76, 18, 84, 22);
    EXPECT_EQ(reference.boxes[1].label, 2u);
    EXPECT_FLOAT_EQ(reference.boxes[1].score, 5.0f);

    // Each stored value is cast to T and tagged with scale 0.5 and zero point 20, so it
    // dequantises as (v - 20) × 0.5.
    auto stored_as = [&](auto tag) {
        using T = decltype(tag);
        std::vector<T> values;
        for (const float v : stored) values.push_back(static_cast<T>(v));
        Outputs o;
        o.add(shape, values, 0.5f, 20);
        return o;
    };
    // The same values as int8, shifted by 128 with the zero point.
    std::vector<std::int8_t> shifted;
    // int8 cannot hold 180, so both the values and the zero point are shifted down by 128. For
    // example, 180 becomes 52 with zero point -108, and (52 + 108) × 0.5 = 80 as before.
    for (const float v : stored) shifted.push_back(static_cast<std::int8_t>(v - 128));
    Outputs signed_bytes;
    signed_bytes.add(shape, shifted, 0.5f, 20 - 128);
    // 8- and 16-bit scores are compared as stored, wider ones after dequantisation.
    const Outputs quantised[] = {stored_as(std::uint8_t{}), signed_bytes, stored_as(std::int16_t{}),
                                 stored_as(std::int32_t{})};
    // The boxes must be equal exactly, not just within a tolerance, for every stored type.
    for (const Outputs& q : quantised) {
        const Decoded d = decode(q, &config, {0}, 0.3f);
        ASSERT_TRUE(d.result);
        EXPECT_EQ(d.boxes, reference.boxes);
    }
}

TEST(DecodeYolov8, ResultDoesNotDependOnThePoolSize) {
    // The same decode runs in a one-thread and a four-thread TBB arena, and the two results must
    // match exactly. It runs once on float values and once on the stored bytes.
    constexpr std::size_t n = 5000;
    constexpr std::size_t classes = 20;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> level(0, 7);
    // Boxes anywhere in 0 ... 255 with sizes 8 ... 39, scores on eight levels, so ties abound.
    std::vector<std::uint8_t> stored((4 + classes) * n);
    for (std::size_t j = 0; j < n; ++j) {
        stored[j] = static_cast<std::uint8_t>(byte(rng));
        stored[n + j] = static_cast<std::uint8_t>(byte(rng));
        // Sizes are 8 + byte / 8, which stays within 8 … 39.
        stored[2 * n + j] = static_cast<std::uint8_t>(8 + byte(rng) / 8);
        stored[3 * n + j] = static_cast<std::uint8_t>(8 + byte(rng) / 8);
    }
    // The scores are 0, 32, …, 224, which are 0 … 1 in steps of 1/7 after division by 224.
    for (std::size_t i = 4 * n; i < stored.size(); ++i)
        stored[i] = static_cast<std::uint8_t>(32 * level(rng));
    std::vector<float> values;
    for (const std::uint8_t v : stored) values.push_back(static_cast<float>(v) / 224.0f);

    const Shape shape{1, 4 + classes, n};
    const auto config = yolov8_config(shape);
    for (int quantised = 0; quantised < 2; ++quantised) {
        SCOPED_TRACE(quantised);
        Outputs outputs;
        if (quantised != 0) {
            // The quantised run uses zero point 3, so its values are not the same as the float
            // run's. Each run is only compared with itself across the two arenas.
            outputs.add(shape, stored, 1.0f / 224.0f, 3);
        } else {
            outputs.add(shape, values);
        }
        Decoded one;
        tbb::task_arena(1).execute([&] { one = decode(outputs, &config, {0}, 0.45f, 0.45f, 300); });
        Decoded many;
        tbb::task_arena(4).execute([&] { many = decode(outputs, &config, {0}, 0.45f, 0.45f, 300); });
        ASSERT_TRUE(one.result && many.result);
        // At least 50 boxes are required so that matching results are not trivially empty.
        EXPECT_GT(one.boxes.size(), 50u);
        EXPECT_EQ(one.boxes, many.boxes);
    }
}

// ---- the other layouts ----

TEST(DecodeQuarnetic, GridRowsTakeTheirCellAndAnchorInOrder) {
    // [1, H = 2, W = 3, 3 anchors x 85]: 85 channels per anchor, 80 classes, 18 rows. Saturated
    // inputs make the logistic exactly 0 or 1.
    constexpr float kOne = 81.0f;
    // Row r of the 18 is cell r / 3, counted as y × W + x with W = 3, and anchor r mod 3. Row 7 is
    // therefore cell 2, anchor 1, and row 16 is cell 5, anchor 1.
    constexpr float kZero = -81.0f;
    const Shape shape{1, 2, 3, 255};
    std::vector<float> values(2 * 3 * 255, kZero);
    // Returns an iterator to the first of row r's 85 channels.
    auto row = [&](std::size_t r) { return values.begin() + static_cast<std::ptrdiff_t>(r * 85); };
    // Row 7: cell 2 (x = 2, y = 0), anchor 1; s0 = s1 = s2 = s3 = 1, objectness 1, class 4 at 1.
    std::fill(row(7), row(7) + 5, kOne);
    row(7)[5 + 4] = kOne;
    // Row 16: cell 5 (x = 2, y = 1), anchor 1; s0 = s1 = 0, s2 = s3 = 1, objectness 1, class 79.
    row(16)[2] = row(16)[3] = row(16)[4] = kOne;
    row(16)[5 + 79] = kOne;
    model::Detection entry;
    entry.decoder = model::Decoder::Quarnetic;
    entry.shape = shape;
    // Anchor 1 is (0.3, 0.4), which gives the half sizes 2 × 0.3 and 2 × 0.4 used for both
    // expected boxes.
    entry.anchors = std::vector<model::FloatPair>{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}};
    const model::ConfigOutputs config{{entry}};
    Outputs outputs;
    outputs.add(shape, values);
    const auto d = decode(outputs, &config, {0});
    ASSERT_TRUE(d.result) << d.result.error().message;
    ASSERT_EQ(d.boxes.size(), 2u);
    // Row 7: centre ((2 + 2 - 0.5) / 3, (2 + 0 - 0.5) / 2), half sizes (2 * 0.3, 2 * 0.4).
    const float cx7 = 3.5f / 3.0f;
    EXPECT_EQ(d.boxes[0].label, 4u);
    EXPECT_FLOAT_EQ(d.boxes[0].score, 1.0f);
    expect_corners(d.boxes[0], cx7 - 0.6f, 0.75f - 0.8f, cx7 + 0.6f, 0.75f + 0.8f);
    // Row 16: centre ((0 + 2 - 0.5) / 3, (0 + 1 - 0.5) / 2).
    EXPECT_EQ(d.boxes[1].label, 79u);
    expect_corners(d.boxes[1], 0.5f - 0.6f, 0.25f - 0.8f, 0.5f + 0.6f, 0.25f + 0.8f);
}

TEST(DecodeQuarnetic, ScoresAreObjectnessTimesClassProbability) {
    // The decoder is left at its default, and this layout still decodes as a grid.
    const Shape shape{1, 1, 1, 7};  // one anchor, two classes
    model::Detection entry;
    entry.shape = shape;
    entry.anchors = std::vector<model::FloatPair>{{1, 1}};
    const model::ConfigOutputs config{{entry}};
    Outputs outputs;
    // Objectness is sigmoid(10) ≈ 0.99995. Class 0 has logit 1 and class 1 has logit -1, so class
    // 0 wins with sigmoid(1) × sigmoid(10).
    outputs.add(shape, std::vector<float>{0, 0, 0, 0, 10, 1, -1});
    const auto d = decode(outputs, &config, {0});
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.boxes[0].label, 0u);
    EXPECT_FLOAT_EQ(d.boxes[0].score, 0.73086649f * 0.99995458f);
}

TEST(DecodeFourTensors, CountIsRoundedAndBoxesAreReordered) {
    Outputs outputs;
    // The tensors are boxes [1, 4, 4] stored as (ymin, xmin, ymax, xmax), then classes, scores and
    // a count. The count 2.5 keeps the first three detections, with scores 0.1, 0.3 and 0.2.
    // Sorted by score, they give 0.3 (class 0), then 0.2 (class -3, taken as 0), then 0.1 (class
    // 1.5, taken as 2). The 0.9 detection is past the count and never considered.
    outputs
        .add({1, 4, 4},
             std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.5f, 0.6f, 0.6f, 2, 2, 3, 3, 7, 7, 8, 8})
        .add({1, 4}, std::vector<float>{1.5f, 0.0f, -3.0f, 2.0f})
        .add({1, 4}, std::vector<float>{0.1f, 0.3f, 0.2f, 0.9f})
        .add({1}, std::vector<float>{2.5f});
    const auto d = decode(outputs, nullptr);
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.boxes.size(), 3u);  // 2.5 rounds to 3; no score threshold here
    EXPECT_FLOAT_EQ(d.boxes[0].score, 0.3f);
    expect_corners(d.boxes[0], 0.5f, 0.5f, 0.6f, 0.6f);
    EXPECT_EQ(d.boxes[1].label, 0u);  // -3 counts as 0
    EXPECT_EQ(d.boxes[2].label, 2u);  // 1.5 rounds away from zero
    expect_corners(d.boxes[2], 0.2f, 0.1f, 0.4f, 0.3f);
}

TEST(DecodeFourTensors, RefusesTensorsThatDoNotFit) {
    struct Case {
        const char* name;
        std::vector<float> boxes, classes, scores, count;
        const char* message;
    };
    const Case cases[] = {
        {"classes and scores",
         {0, 0, 1, 1},
         {1},
         {0.5f, 0.5f},
         {1},
         "classes and scores tensor don't have the same size"},
        {"boxes", {0, 0, 1}, {1}, {0.5f}, {1}, "boxes tensor isn't 4x the size of the classes tensor"},
        {"count larger than the rows",
         {0, 0, 1, 1},
         {1},
         {0.5f},
         {2},
         "num_det 2 is larger than the 1 detections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outputs outputs;
        // Each case makes one tensor the wrong size, or the count larger than the one row of
        // boxes.
        outputs.add({1, 1, 4}, c.boxes).add({1, 1}, c.classes).add({1, 1}, c.scores).add({1}, c.count);
        const auto d = decode(outputs, nullptr);
        ASSERT_FALSE(d.result);
        EXPECT_THAT(d.result.error().message, HasSubstr(c.message));
        EXPECT_EQ(d.boxes.size(), 100u);  // the buffer keeps its default boxes
    }
}

TEST(DecodeSplit, BoxAndScoreTensorsFoundByShapeOrConfiguration) {
    Outputs outputs;
    // Scores [1, 3, 2] and boxes [1, 3, 1, 4] are told apart by shape when there is no
    // configuration. The boxes are stored as plain corners. Candidate 0 scores 0.8 in class 1 and
    // candidate 1 scores 0.6 in class 0. Candidate 2 has no class above 0.3, below the threshold,
    // so it is dropped.
    outputs.add({1, 3, 2}, std::vector<float>{0.1f, 0.8f, 0.6f, 0.2f, 0.3f, 0.3f})
        .add({1, 3, 1, 4}, std::vector<float>{0, 0, 1, 1, 5, 5, 6, 6, 9, 9, 10, 10});
    const auto by_shape = decode(outputs, nullptr);
    ASSERT_TRUE(by_shape.result);
    ASSERT_EQ(by_shape.boxes.size(), 2u);
    EXPECT_EQ(by_shape.boxes[0].label, 1u);
    expect_corners(by_shape.boxes[0], 0, 0, 1, 1);
    EXPECT_EQ(by_shape.boxes[1].label, 0u);
    expect_corners(by_shape.boxes[1], 5, 5, 6, 6);

    model::ConfigOutputs config{
        {model::Boxes{model::Decoder::Yolov8, model::DType::Float32, "b", {}, {1, 3, 1, 4}},
         model::Scores{model::Decoder::Yolov8, model::DType::Float32, {}, {1, 3, 2}}}};
    // The indices pair with the configuration entries in order: the Boxes entry with output 1 and
    // the Scores entry with output 0. The result must match the shape-based one.
    const auto configured = decode(outputs, &config, {1, 0});
    ASSERT_TRUE(configured.result);
    EXPECT_EQ(configured.boxes, by_shape.boxes);
}

TEST(DecodeYolov8WithMasks, ClassRowsOnlyAndPrototypesChecked) {
    constexpr std::size_t n = 2;
    // Two classes, then 32 mask coefficient rows at 5.0 that must not count as scores.
    const auto detections =
        yolov8_values({{10, 10, 4, 4}, {50, 50, 4, 4}}, {{0.2f, 0.6f}, {0.1f, 0.3f}}, 32, 5.0f);
    const Shape det_shape{1, 4 + 2 + 32, n};
    const Shape proto_shape{1, 8, 8, 32};
    model::Segmentation protos;
    protos.decoder = model::Decoder::Yolov8;
    protos.shape = proto_shape;
    model::Segmentation dets = protos;
    dets.shape = det_shape;
    const model::ConfigOutputs config{{protos, dets}};
    Outputs outputs;
    outputs.add(det_shape, detections).add(proto_shape, std::vector<float>(8 * 8 * 32, 1.0f));
    // The prototype entry comes first, so it pairs with output 1, and the detection entry pairs
    // with output 0.
    const auto d = decode(outputs, &config, {1, 0});
    ASSERT_TRUE(d.result) << d.result.error().message;
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.boxes[0].label, 1u);
    EXPECT_FLOAT_EQ(d.boxes[0].score, 0.6f);

    const model::ConfigOutputs one{{dets}};
    // A single segmentation entry is refused, because the prototypes are required alongside the
    // detections.
    const auto lonely = decode(outputs, &one, {0});
    ASSERT_FALSE(lonely.result);
    EXPECT_THAT(lonely.result.error().message, HasSubstr("two segmentation outputs"));
}

TEST(DecodeOutputs, LayoutChoiceAndFailures) {
    Outputs grid_and_yolo;
    grid_and_yolo.add({1, 1, 1, 6}, std::vector<float>{81, 81, 81, 81, 81, 81})
        .add({1, 5, 1}, std::vector<float>{100, 100, 10, 10, 0.9f});
    model::Detection grid;
    grid.shape = {1, 1, 1, 6};
    grid.anchors = std::vector<model::FloatPair>{{0.5f, 0.5f}};
    model::Detection yolo;
    yolo.decoder = model::Decoder::Yolov8;
    yolo.shape = {1, 5, 1};
    const model::ConfigOutputs both{{yolo, grid}};
    // Even though the yolov8 entry comes first in the configuration, the grid is decoded.
    const auto quarnetic_wins = decode(grid_and_yolo, &both, {1, 0});
    ASSERT_TRUE(quarnetic_wins.result);
    ASSERT_EQ(quarnetic_wins.boxes.size(), 1u);
    EXPECT_FLOAT_EQ(quarnetic_wins.boxes[0].xmax, 2.5f);  // (2 + 0 - 0.5) / 1 + 2 * 0.5: the grid box

    struct Case {
        const char* name;
        model::ConfigOutputs config;
        bool with_config;
        const char* message;
    };
    model::Detection no_anchors = grid;
    no_anchors.anchors.reset();
    model::Detection zero_anchors = grid;
    zero_anchors.anchors = std::vector<model::FloatPair>{};
    model::Detection wrong_product = grid;
    wrong_product.shape = {1, 2, 1, 6};
    model::Detection too_many_anchors = grid;
    too_many_anchors.anchors = std::vector<model::FloatPair>(7, {1, 1});
    // Every case runs on a lone grid tensor of 6 elements. The wrong shape has a product of 12,
    // and seven anchors exceed the 6 channels. Every failure must be a Layout error and must leave
    // the buffer's 100 default boxes.
    const Case cases[] = {
        {"no configuration, no three-dimensional output", {}, false, "Cannot find detection outputs"},
        {"configuration without detections", {{model::Mask{}}}, true, "Cannot find detection outputs"},
        {"anchors missing", {{no_anchors}}, true, "without anchors"},
        {"no anchors", {{zero_anchors}}, true, "no anchors"},
        {"shape product", {{wrong_product}}, true, "Shape product doesn't match tensor length"},
        {"more anchors than channels", {{too_many_anchors}}, true, "more anchors than channels"},
    };
    Outputs lone_grid;
    lone_grid.add({1, 1, 1, 6}, std::vector<float>(6, 0.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decode(lone_grid, c.with_config ? &c.config : nullptr, {0});
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error().kind, DecodeError::Kind::Layout);
        EXPECT_THAT(d.result.error().message, HasSubstr(c.message));
        EXPECT_EQ(d.boxes.size(), 100u);
    }
    // A Layout error displays its kind as "Decoding" followed by the quoted message.
    EXPECT_EQ((DecodeError{DecodeError::Kind::Layout, "Cannot find detection outputs"}.display()),
              "kind: Decoding, source: \"Cannot find detection outputs\"");
}

TEST(DecodeOutputs, TensorFailuresPassThrough) {
    Outputs outputs;
    outputs.add({1, 5, 1}, std::vector<float>(5, 0.0f));
    const auto config = yolov8_config({1, 5, 1});
    // An index past the model's outputs yields a Tensor error whose display is just the tensor's
    // own message.
    const auto d = decode(outputs, &config, {3});  // an index the model does not have
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().kind, DecodeError::Kind::Tensor);
    EXPECT_EQ(d.result.error().display(), "Tried to access output tensor 3 of 1");
}

// A yolov8 output [1, 5, 250] of 250 candidates apart from each other, scored 0.5 to 0.749: all
// of them survive suppression.
std::vector<float> candidates_apart() {
    // Boxes of size 2 placed 10 apart never overlap. Scores 0.5 + j / 1000 run from 0.5 to 0.749,
    // so the order by score is the reverse of the order by j.
    std::vector<std::array<float, 4>> boxes;
    std::vector<std::vector<float>> scores;
    for (int j = 0; j < 250; ++j) {
        boxes.push_back({static_cast<float>(j) * 10, 0, 2, 2});
        scores.push_back({0.5f + static_cast<float>(j) / 1000});
    }
    return yolov8_values(boxes, scores);
}

TEST(BoxBuffer, HoldsExactlyTheLastFramesBoxes) {
    Outputs many;
    many.add({1, 5, 250}, candidates_apart());
    Outputs few;
    few.add({1, 5, 3}, yolov8_values({{0, 0, 2, 2}, {10, 0, 2, 2}, {20, 0, 2, 2}}, {{0.9f}, {0.8f}, {0.7f}}));
    const auto many_config = yolov8_config({1, 5, 250});
    const auto few_config = yolov8_config({1, 5, 3});
    const std::vector<std::uint64_t> first{0};

    // A new buffer already holds 100 default boxes before any decode.
    BoxBuffer buffer(100);
    EXPECT_EQ(buffer.boxes().size(), 100u);
    EXPECT_EQ(buffer.boxes()[0], DetectBox{});
    TensorViews many_views = many.views();
    ASSERT_TRUE(decode_outputs(many_views, {&many_config, first, 0.45f, 0.45f}, buffer));
    ASSERT_EQ(buffer.boxes().size(), 100u);
    EXPECT_FLOAT_EQ(buffer.boxes()[0].score, 0.749f);
    // Keeping 100 of the 250 leaves j = 249 down to 150, whose scores run from 0.749 to 0.65.
    EXPECT_FLOAT_EQ(buffer.boxes()[99].score, 0.65f);
    TensorViews few_views = few.views();
    ASSERT_TRUE(decode_outputs(few_views, {&few_config, first, 0.45f, 0.45f}, buffer));
    // A frame with fewer boxes shrinks the buffer to exactly that count, so nothing from the
    // previous frame remains.
    EXPECT_EQ(buffer.boxes().size(), 3u);
    // A failed decode leaves the buffer at the previous frame's 3 boxes.
    ASSERT_FALSE(decode_outputs(few_views, {nullptr, {}, 0.45f, 0.45f}, buffer));
    EXPECT_EQ(buffer.boxes().size(), 3u);
}

TEST(BoxBuffer, AnyMaxBoxesIsMadeAndOnlyTruncatesAboveIt) {
    // A max-boxes far above any frame's candidates costs no memory up front and keeps them all.
    const std::vector<float> values = candidates_apart();
    struct Case {
        std::size_t max_boxes;
        std::size_t kept;
    };
    const Case cases[] = {
        {0, 0},
        {249, 249},
        {250, 250},
        {BoxBuffer::kPrefilledBoxes + 1, 250},
        {1'000'000'000, 250},
        {std::numeric_limits<std::size_t>::max(), 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_boxes);
        const BoxBuffer made(c.max_boxes);
        // max_boxes() reports the requested cap unchanged, even for the largest size_t.
        EXPECT_EQ(made.max_boxes(), c.max_boxes);
        const auto d = decode_yolov8(values, {1, 5, 250}, 0.45f, c.max_boxes);
        ASSERT_TRUE(d.result);
        // A cap of 0 keeps nothing, a cap below 250 keeps that many, and any larger cap keeps all
        // 250.
        ASSERT_EQ(d.boxes.size(), c.kept);
        if (c.kept > 0) {
            EXPECT_FLOAT_EQ(d.boxes.front().score, 0.749f);
        }
    }
}

TEST(DecodeOutputs, TracesItsTimeInsideItsSpan) {
    tavrolune::log::Capture capture;
    const auto d = decode_yolov8(yolov8_values({{5, 5, 2, 2}}, {{0.9f}}), {1, 5, 1});
    ASSERT_TRUE(d.result);
    bool found = false;
    for (const auto& line : capture.lines()) {
        // rfind at position 0 tests for a prefix, so only the timing line is checked.
        if (line.message.rfind("Box decode and nms takes ", 0) != 0) continue;
        found = true;
        EXPECT_EQ(line.level, tavrolune::log::Level::Trace);
        EXPECT_EQ(line.target, "tavrolune_model::nms");
        // The timing line must be emitted inside the decode_outputs span, at trace level, under
        // the nms target.
        EXPECT_THAT(line.spans, HasSubstr("decode_outputs"));
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavrolune_model::decode
