// Overlap suppression checked against overlaps worked out by hand.
#include "tavrolune-model/src/nms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tavrolune_model::nms {
namespace {

using decode::DetectBox;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

DetectBox scored(float xmin, float ymin, float xmax, float ymax, float score, std::uint64_t label = 0) {
    return DetectBox{xmin, ymin, xmax, ymax, score, label, {}};
}

DetectBox corners(float xmin, float ymin, float xmax, float ymax) {
    return scored(xmin, ymin, xmax, ymax, 1.0f);
}

TEST(BoxIou, MatchesHandComputedOverlapInBothOrders) {
    struct Case {
        const char* name;
        DetectBox a, b;
        float expected;
    };
    const Case cases[] = {
        {"identical", corners(0, 0, 10, 10), corners(0, 0, 10, 10), 1.0f},
        {"shared edge only", corners(0, 0, 10, 10), corners(10, 0, 20, 10), 0.0f},
        {"half shifted", corners(0, 0, 10, 10), corners(5, 0, 15, 10), 50.0f / 150.0f},
        {"both empty", corners(5, 5, 5, 5), corners(5, 5, 5, 5), 0.0f},
        // The NaN area makes the union NaN, so the floor of 1e-7 divides.
        {"NaN corner", corners(kNaN, 0, 10, 10), corners(0, 0, 10, 10), 100.0f / 1e-7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float tolerance = 1e-6f * std::max(1.0f, c.expected);
        EXPECT_NEAR(box_iou(c.a, c.b), c.expected, tolerance);
        EXPECT_NEAR(box_iou(c.b, c.a), c.expected, tolerance);
    }
}

TEST(NonMaxSuppression, KeepsTheHighestOfEachOverlappingGroup) {
    struct Case {
        const char* name;
        std::vector<DetectBox> boxes;
        float threshold;
        std::vector<float> surviving_scores;
    };
    const Case cases[] = {
        {"a third overlap under 0.45",
         {scored(0, 0, 1, 1, 0.9f), scored(0.5f, 0, 1.5f, 1, 0.8f)},
         0.45f,
         {0.9f, 0.8f}},
        {"a third overlap over 0.3",
         {scored(0, 0, 1, 1, 0.9f), scored(0.5f, 0, 1.5f, 1, 0.8f)},
         0.3f,
         {0.9f}},
        {"identical boxes, equal scores",
         {scored(0, 0, 1, 1, 0.6f), scored(0, 0, 1, 1, 0.6f)},
         0.45f,
         {0.6f}},
        {"other labels suppressed too",
         {scored(0, 0, 1, 1, 0.7f, 1), scored(0, 0, 1, 1, 0.9f, 2)},
         0.45f,
         {0.9f}},
        {"overlap equal to the threshold kept",
         {scored(0, 0, 1, 1, 0.9f), scored(0, 0, 1, 0.5f, 0.8f)},
         0.5f,
         {0.9f, 0.8f}},
        {"zero and negative scores removed",
         {scored(0, 0, 1, 1, 0.0f), scored(5, 5, 6, 6, -0.5f)},
         0.45f,
         {}},
        {"zero-area boxes at one point",
         {scored(3, 3, 3, 3, 0.5f), scored(3, 3, 3, 3, 0.4f)},
         0.45f,
         {0.5f, 0.4f}},
        {"empty list", {}, 0.45f, {}},
        {"single box", {scored(0, 0, 1, 1, 0.3f)}, 0.45f, {0.3f}},
        {"suppressed box suppresses nothing",
         {scored(0.6f, 0, 1.6f, 1, 0.8f), scored(1.2f, 0, 2.2f, 1, 0.7f), scored(0, 0, 1, 1, 0.9f)},
         0.2f,
         {0.9f, 0.7f}},
        {"a NaN score suppresses and is dropped",
         {scored(0, 0, 1, 1, 0.8f), scored(0, 0, 1, 1, kNaN)},
         0.45f,
         {}},
        {"sorted highest first",
         {scored(0, 0, 1, 1, 0.2f), scored(2, 2, 3, 3, 0.9f), scored(4, 4, 5, 5, 0.5f)},
         0.45f,
         {0.9f, 0.5f, 0.2f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DetectBox> kept = non_max_suppression(c.boxes, c.threshold);
        std::vector<float> scores;
        for (const DetectBox& b : kept) scores.push_back(b.score);
        EXPECT_EQ(scores, c.surviving_scores);
    }
}

TEST(NonMaxSuppression, ManySurvivorsStillSuppressEveryOverlap) {
    // Nine survivors are checked four at a time and then one by one; each later box overlaps one
    // of them in another place of that order.
    std::vector<DetectBox> boxes;
    for (int i = 0; i < 9; ++i) {
        const auto x = static_cast<float>(10 * i);
        boxes.push_back(scored(x, 0, x + 4, 4, 0.9f - 0.01f * static_cast<float>(i)));
    }
    boxes.push_back(scored(10, 0, 14, 4, 0.5f));     // on survivor 1
    boxes.push_back(scored(60, 0, 64, 3.9f, 0.5f));  // on survivor 6
    boxes.push_back(scored(80, 0, 84, 4, 0.4f));     // on survivor 8
    boxes.push_back(scored(kNaN, 0, 3, 4, 0.3f));    // its NaN area makes every overlap huge
    boxes.push_back(scored(200, 0, 204, 4, 0.2f));   // alone
    const auto kept = non_max_suppression(boxes, 0.45f);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_FLOAT_EQ(kept[8].score, 0.82f);
    EXPECT_FLOAT_EQ(kept[9].score, 0.2f);

    // Below zero, even boxes apart overlap "enough": only the best survives.
    const std::vector<DetectBox> apart(boxes.begin(), boxes.begin() + 9);
    EXPECT_EQ(non_max_suppression(apart, -0.5f).size(), 1u);
}

}  // namespace
}  // namespace tavrolune_model::nms
