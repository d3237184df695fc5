#include "tavrolune-model/src/tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <regex>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/src/assignment.hpp"

namespace tavrolune_model::tracker {
namespace {

using decode::DetectBox;
using ::testing::HasSubstr;

constexpr std::uint64_t kSecond = 1'000'000'000;

DetectBox box(float xmin, float ymin, float xmax, float ymax, float score, std::uint64_t label = 0) {
    return DetectBox{xmin, ymin, xmax, ymax, score, label, {}};
}

// Ids 00000000-0000-4000-8000-000000000001, ...02, ... in order of creation.
UuidGenerator counting_ids() {
    auto next = std::make_shared<std::uint8_t>(0);
    return [next] {
        std::array<std::uint8_t, 16> bytes{};
        bytes[15] = ++*next;
        return as_version4(bytes);
    };
}

std::string counted_id(int n) {
    return "00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

// ---- identities ----

TEST(Uuid, RandomIdsAreVersion4InTheirTextForm) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const Uuid a = random_uuid();
    const Uuid b = random_uuid();
    EXPECT_TRUE(std::regex_match(a.to_string(), form)) << a.to_string();
    EXPECT_NE(a, b);
    EXPECT_EQ(counting_ids()().to_string(), counted_id(1));
}

// ---- assignment ----

float total(const std::vector<float>& costs, std::size_t n, const std::vector<std::size_t>& columns) {
    float sum = 0;
    for (std::size_t r = 0; r < n; ++r) sum += costs[r * n + columns[r]];
    return sum;
}

TEST(SolveAssignment, FindsTheCheapestPermutation) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round % 7);
        // Costs as the tracker makes them: pair costs near 1.5 to 3, the no-match value, filler zeros.
        std::vector<float> costs(n * n);
        for (float& c : costs) {
            const int k = pick(rng);
            c = k < 3 ? kNoMatch : k < 5 ? 0.0f : 1.5f + static_cast<float>(pick(rng)) / 7.0f;
        }
        SCOPED_TRACE(round);
        const std::vector<std::size_t> columns = solve_assignment(costs, n);
        ASSERT_EQ(columns.size(), n);
        std::vector<std::size_t> sorted = columns;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::size_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        ASSERT_EQ(sorted, identity);  // every column exactly once
        std::vector<std::size_t> permutation = identity;
        float best = std::numeric_limits<float>::infinity();
        do {
            best = std::min(best, total(costs, n, permutation));
        } while (std::next_permutation(permutation.begin(), permutation.end()));
        EXPECT_NEAR(total(costs, n, columns), best, 1e-2f);
    }
    EXPECT_TRUE(solve_assignment({}, 0).empty());
}

// ---- the Kalman filter ----

TEST(KalmanFilter, NewStateFromABox) {
    const KalmanState s = new_state(box(0.2f, 0.4f, 0.4f, 0.8f, 1), 0.25f);
    const float mean[8] = {0.3f, 0.6f, 0.5f, 0.4f, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(s.mean[i], mean[i]) << i;
    EXPECT_FLOAT_EQ(s.covariance[0], 0.0016f);            // (0.1 * 0.4)^2
    EXPECT_FLOAT_EQ(s.covariance[4 * 8 + 4], 0.000625f);  // (0.0625 * 0.4)^2
    EXPECT_FLOAT_EQ(s.covariance[2 * 8 + 2], 0.0001f);
    EXPECT_FLOAT_EQ(s.covariance[6 * 8 + 6], 1e-10f);
    EXPECT_FLOAT_EQ(s.covariance[1], 0.0f);
    const auto corners = state_box(s);
    EXPECT_NEAR(corners[0], 0.2f, 1e-6f);
    EXPECT_NEAR(corners[1], 0.4f, 1e-6f);
    EXPECT_NEAR(corners[2], 0.4f, 1e-6f);
    EXPECT_NEAR(corners[3], 0.8f, 1e-6f);
    EXPECT_FLOAT_EQ(new_state(box(0.3f, 0.1f, 0.3f, 0.6f, 1), 0.25f).mean[2], 0.00001f / 0.5f);  // zero width
}

TEST(KalmanFilter, PredictionMovesByThreeVelocitiesAndGrowsTheCovariance) {
    KalmanState s = new_state(box(0.2f, 0.4f, 0.4f, 0.8f, 1), 0.25f);
    s.mean[4] = 0.01f;
    predict(s);
    EXPECT_FLOAT_EQ(s.mean[0], 0.33f);
    EXPECT_FLOAT_EQ(s.mean[4], 0.01f);
    predict(s);
    EXPECT_FLOAT_EQ(s.mean[0], 0.36f);
    // x: 0.0016 + 9 * 0.000625 + (0.05 * 0.4)^2 after the first step.
    KalmanState once = new_state(box(0.2f, 0.4f, 0.4f, 0.8f, 1), 0.25f);
    predict(once);
    EXPECT_FLOAT_EQ(once.covariance[0], 0.0016f + 9 * 0.000625f + 0.0004f);
    EXPECT_FLOAT_EQ(once.covariance[4], 3 * 0.000625f);                    // x with vx
    EXPECT_FLOAT_EQ(once.covariance[4 * 8 + 4], 0.000625f + 0.00000625f);  // + (0.00625 * 0.4)^2
}

TEST(KalmanFilter, CorrectionAppliesTheUpdateFactorToTheMeanOnly) {
    // Fresh state: S_xx = 0.0016 + 0.000625 + 0.0004 = 0.002625, so K_x = 0.0016 / S_xx and
    // K_vx = 0.000625 / S_xx; the measured centre is 0.02 to the right.
    const DetectBox start = box(0.2f, 0.4f, 0.4f, 0.8f, 1);
    const DetectBox moved = box(0.22f, 0.4f, 0.42f, 0.8f, 1);
    const float kx = 0.0016f / 0.002625f;
    const float kv = 0.000625f / 0.002625f;
    const float shrunk = 0.0016f - kx * kx * 0.002625f;
    struct Case {
        float u;
        float x, vx;
    };
    const Case cases[] = {
        {1.0f, 0.3f + kx * 0.02f, kv * 0.02f}, {0.25f, 0.3f + kx * 0.005f, kv * 0.005f}, {0.0f, 0.3f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u);
        KalmanState s = new_state(start, c.u);
        ASSERT_TRUE(correct(s, moved));
        EXPECT_NEAR(s.mean[0], c.x, 1e-6f);
        EXPECT_NEAR(s.mean[4], c.vx, 1e-6f);
        EXPECT_NEAR(s.mean[1], 0.6f, 1e-6f);
        EXPECT_NEAR(s.mean[3], 0.4f, 1e-6f);
        EXPECT_NEAR(s.covariance[0], shrunk, 1e-7f);  // whatever the factor
    }
}

TEST(KalmanFilter, ASingularInnovationLeavesThePrediction) {
    KalmanState s = new_state(box(0.2f, 0.4f, 0.4f, 0.8f, 1), 1.0f);
    s.covariance.fill(0.0f);
    s.mean[3] = 0.0f;  // no measurement noise either
    const KalmanState before = s;
    EXPECT_FALSE(correct(s, box(0.3f, 0.4f, 0.5f, 0.8f, 1)));
    EXPECT_EQ(s.mean, before.mean);
    Tracklet t = new_tracklet(box(0.2f, 0.4f, 0.4f, 0.8f, 1), Uuid{}, 5, 1.0f);
    t.filter = before;
    update_tracklet(t, box(0.3f, 0.4f, 0.5f, 0.8f, 0.6f), 9);
    EXPECT_EQ(t.lifetime, 2u);  // the bookkeeping stands
    EXPECT_EQ(t.last_updated, 9u);
    EXPECT_FLOAT_EQ(t.last_box.score, 0.6f);
}

// ---- costs ----

TEST(BuildCostMatrix, CellsAndFillers) {
    const std::vector<Tracklet> tracks = {new_tracklet(box(0, 0, 1, 1, 0.9f), Uuid{}, 0, 0.25f),
                                          new_tracklet(box(5, 5, 6, 6, 0.9f), Uuid{}, 0, 0.25f),
                                          new_tracklet(box(9, 9, 10, 10, 0.9f), Uuid{}, 0, 0.25f),
                                          new_tracklet(box(20, 0, 21, 1, 0.9f), Uuid{}, 0, 0.25f),
                                          new_tracklet(box(30, 0, 31, 1, 0.9f), Uuid{}, 0, 0.25f)};
    const std::vector<DetectBox> boxes = {box(0, 0, 1, 0.7f, 0.8f), box(5, 5, 6, 5.25f, 0.8f),
                                          box(9, 9, 10, 9.2f, 0.8f)};
    std::vector<bool> box_matched(3, false);
    std::vector<bool> track_matched(5, false);
    const auto costs = build_cost_matrix(tracks, boxes, box_matched, track_matched, 0.5f, 0.25f);
    ASSERT_EQ(costs.size(), 25u);
    EXPECT_FLOAT_EQ(costs[0 * 5 + 0], 1.5f);                   // (1.5 - 0.7) + (1.5 - 0.8)
    EXPECT_FLOAT_EQ(costs[1 * 5 + 1], (1.5f - 0.25f) + 0.7f);  // an overlap equal to the gate passes
    EXPECT_EQ(costs[2 * 5 + 2], kNoMatch);                     // 0.2 is below the gate
    EXPECT_EQ(costs[0 * 5 + 3], kNoMatch);                     // no overlap
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(costs[3 * 5 + c] + costs[4 * 5 + c], 0.0f);  // filler rows

    box_matched[0] = true;
    track_matched[1] = true;
    const auto later = build_cost_matrix(tracks, boxes, box_matched, track_matched, 0.9f, 0.25f);
    EXPECT_EQ(later[0 * 5 + 0], kNoMatch);  // matched box
    EXPECT_EQ(later[2 * 5 + 1], kNoMatch);  // matched track
    EXPECT_EQ(later[1 * 5 + 0], kNoMatch);  // a score below the minimum
}

// ---- the tracker over a short scripted sequence ----

TEST(Tracker, BirthUpdateLossAndExpiry) {
    const TrackerOptions options;  // 0.7 confidence, 0.25 overlap, 0.5 s, 0.25
    tavrolune::log::Capture capture;
    Tracker tracker(counting_ids());

    // Frame 1: two confident boxes start tracks; the 0.5 box starts nothing.
    const std::uint64_t t1 = 10 * kSecond;
    auto r1 = tracker.update(
        std::vector{box(0, 0, 1, 1, 0.9f, 3), box(5, 5, 6, 6, 0.75f, 1), box(10, 10, 11, 11, 0.5f)}, t1,
        options);
    ASSERT_EQ(r1.size(), 2u);
    EXPECT_EQ(r1[0].track.id.to_string(), counted_id(1));
    EXPECT_EQ(r1[1].track.id.to_string(), counted_id(2));
    for (const TrackedBox& t : r1) {
        EXPECT_EQ(t.track.lifetime, 1u);
        EXPECT_EQ(t.track.created, t1);
    }
    EXPECT_EQ(r1[0].box.label, 3u);
    EXPECT_NEAR(r1[0].box.xmax, 1.0f, 1e-6f);

    // Frame 2: a 0.5 box covering 60 % of track 1 matches in the second stage; track 2 goes
    // unmatched and is reported where it was predicted, with its last score.
    const std::uint64_t t2 = t1 + kSecond / 10;
    auto r2 = tracker.update(std::vector{box(0, 0, 1, 0.6f, 0.5f, 4)}, t2, options);
    ASSERT_EQ(r2.size(), 2u);
    EXPECT_EQ(r2[0].track.lifetime, 2u);
    EXPECT_EQ(r2[0].track.last_updated, t2);
    EXPECT_FLOAT_EQ(r2[0].box.score, 0.5f);
    EXPECT_EQ(r2[0].box.label, 4u);
    EXPECT_LT(r2[0].box.ymax, 1.0f);  // pulled towards the smaller box
    EXPECT_EQ(r2[1].track.lifetime, 1u);
    EXPECT_FLOAT_EQ(r2[1].box.score, 0.75f);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Trace, "UUID: " + counted_id(1)));

    // Frame 3: a confident box far from both tracks starts a third one.
    const std::uint64_t t3 = t2 + kSecond / 10;
    auto r3 = tracker.update(std::vector{box(40, 40, 41, 41, 0.8f)}, t3, options);
    ASSERT_EQ(r3.size(), 3u);
    EXPECT_EQ(r3[2].track.id.to_string(), counted_id(3));

    // Track 2 was last updated at 10 s: still there at 10.5 s, gone 1 ns later.
    auto r4 = tracker.update({}, t1 + kSecond / 2, options);
    EXPECT_EQ(r4.size(), 3u);
    EXPECT_FALSE(capture.contains("Tracklet removed"));
    auto r5 = tracker.update({}, t1 + kSecond / 2 + 1, options);
    ASSERT_EQ(r5.size(), 2u);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug, "Tracklet removed: " + counted_id(2)));
}

TEST(Tracker, RemovalMovesTheLastTrackIntoTheGap) {
    const TrackerOptions options;
    Tracker tracker(counting_ids());
    const std::vector<DetectBox> four = {box(0, 0, 1, 1, 0.9f), box(10, 0, 11, 1, 0.9f),
                                         box(20, 0, 21, 1, 0.9f), box(30, 0, 31, 1, 0.9f)};
    tracker.update(four, 10 * kSecond, options);
    const std::vector<DetectBox> without_b = {four[0], four[2], four[3]};
    const auto result = tracker.update(without_b, 10 * kSecond + 6 * kSecond / 10, options);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].track.id.to_string(), counted_id(1));  // A
    EXPECT_EQ(result[1].track.id.to_string(), counted_id(4));  // D
    EXPECT_EQ(result[2].track.id.to_string(), counted_id(3));  // C
    for (const TrackedBox& t : result) EXPECT_EQ(t.track.lifetime, 2u);
}

TEST(Tracker, AFrameWithoutBoxesReportsPredictions) {
    const TrackerOptions options;
    Tracker tracker(counting_ids());
    tracker.update(std::vector{box(0, 0, 1, 1, 0.9f), box(5, 5, 6, 6, 0.9f)}, kSecond, options);
    // Pull track 1's velocity to the right with one match, then let it coast.
    tracker.update(std::vector{box(0.2f, 0, 1.2f, 1, 0.9f), box(5, 5, 6, 6, 0.9f)}, kSecond + 1, options);
    const float x_matched = tracker.tracklets()[0].filter.mean[0];
    const float vx = tracker.tracklets()[0].filter.mean[4];
    ASSERT_GT(vx, 0.0f);
    const auto coasting = tracker.update({}, kSecond + 2, options);
    ASSERT_EQ(coasting.size(), 2u);
    EXPECT_FLOAT_EQ(tracker.tracklets()[0].filter.mean[0], x_matched + 3 * vx);
    EXPECT_FLOAT_EQ((coasting[0].box.xmin + coasting[0].box.xmax) / 2, x_matched + 3 * vx);
    EXPECT_EQ(coasting[0].track.lifetime, 2u);
}

TEST(Tracker, ANaNScoreNeverMatchesAndIsReported) {
    const TrackerOptions options;
    tavrolune::log::Capture capture;
    Tracker tracker(counting_ids());
    tracker.update(std::vector{box(0, 0, 1, 1, 0.9f)}, kSecond, options);
    const auto result = tracker.update(std::vector{box(0, 0, 1, 1, std::numeric_limits<float>::quiet_NaN())},
                                       kSecond + 1, options);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].track.lifetime, 1u);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Warn, "not finite"));
}

TEST(Tracker, AStageWithMoreTracksThanItWeighsMatchesNothingAndSaysSo) {
    const TrackerOptions options;
    std::vector<DetectBox> boxes;
    for (std::size_t i = 0; i <= kMaxAssociationSide; ++i) {
        const auto x = static_cast<float>(i) * 2;
        boxes.push_back(box(x, 0, x + 1, 1, 0.9f));
    }
    Tracker tracker(counting_ids());
    tracker.update(boxes, kSecond, options);  // no tracks yet: every box starts one
    ASSERT_EQ(tracker.tracklets().size(), kMaxAssociationSide + 1);
    tavrolune::log::Capture capture;
    tracker.update(std::vector{boxes.front()}, kSecond + 1, options);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Warn, "Not associating 1 boxes with 4097 tracks"));
    EXPECT_EQ(tracker.tracklets().front().lifetime, 1u);             // unmatched
    EXPECT_EQ(tracker.tracklets().size(), kMaxAssociationSide + 2);  // the box started a track of its own
}

// ---- the detection step ----

// A four-tensor output (no threshold applies) holding the given boxes.
class FourTensors {
public:
    explicit FourTensors(const std::vector<DetectBox>& boxes) {
        for (const DetectBox& b : boxes) {
            corners_.insert(corners_.end(), {b.ymin, b.xmin, b.ymax, b.xmax});
            classes_.push_back(static_cast<float>(b.label));
            scores_.push_back(b.score);
        }
        count_ = {static_cast<float>(boxes.size())};
    }
    decode::TensorViews views() const {
        auto view = [](const std::vector<float>& v) {
            return decode::TensorValues{decode::TensorType::Float32, v.data(), v.size(), 1.0f, 0};
        };
        const std::uint64_t n = scores_.size();
        return decode::TensorViews({{{1, n, 4}, view(corners_)},
                                    {{1, n}, view(classes_)},
                                    {{1, n}, view(scores_)},
                                    {{1}, view(count_)}});
    }

private:
    std::vector<float> corners_, classes_, scores_, count_;
};

TEST(RunDetection, LabelsWithOffsets) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        std::int32_t offset;
        std::uint64_t label;
        const char* text;
    };
    const Case cases[] = {
        {"in the list", {"person", "car"}, 0, 1, "car"},
        {"beyond the list", {"person", "car"}, 0, 7, "7"},
        {"offset into the list", {"background", "person"}, 1, 0, "person"},
        {"offset beyond the list", {"background", "person"}, 1, 1, "1"},
        {"offset below the list", {"person"}, -1, 0, "0"},
        {"no labels", {}, 0, 2, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FourTensors model({box(1, 2, 3, 4, 0.25f, c.label)});
        decode::TensorViews views = model.views();
        decode::BoxBuffer buffer(100);
        Tracker tracker;
        const auto out = run_detection(views, {}, c.labels, buffer, tracker, 77, {false, c.offset, {}});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].label, c.text);
        EXPECT_EQ(out[0].label_index, c.label);
    }
}

TEST(RunDetection, WithoutTrackingEveryDecodedBoxBecomesARecord) {
    FourTensors model({box(1, 2, 3, 4, 0.9f, 0), box(11, 2, 13, 4, 0.6f, 1), box(21, 2, 23, 4, 0.1f, 0)});
    decode::TensorViews views = model.views();
    decode::BoxBuffer buffer(100);
    Tracker tracker;
    const std::vector<std::string> labels = {"a", "b"};
    const auto out = run_detection(views, {}, labels, buffer, tracker, 123, {});
    ASSERT_EQ(out.size(), 3u);
    for (const OutputBox& o : out) {
        EXPECT_FALSE(o.track);
        EXPECT_EQ(o.frame_time, 123u);
    }
    EXPECT_EQ(out[1].label, "b");
    EXPECT_DOUBLE_EQ(out[1].xmin, 11.0);
    EXPECT_DOUBLE_EQ(out[1].score, static_cast<double>(0.6f));
    EXPECT_TRUE(tracker.tracklets().empty());
}

TEST(RunDetection, WithTrackingRecordsAreTracksAndFailuresLeaveThemAlone) {
    FourTensors model({box(1, 2, 3, 4, 0.9f, 0), box(11, 2, 13, 4, 0.3f, 1)});
    decode::TensorViews views = model.views();
    decode::BoxBuffer buffer(100);
    Tracker tracker(counting_ids());
    const DetectionOptions options{true, 0, {}};
    const auto out = run_detection(views, {}, {}, buffer, tracker, 5 * kSecond, options);
    ASSERT_EQ(out.size(), 1u);  // only the confident box started a track
    ASSERT_TRUE(out[0].track);
    EXPECT_EQ(out[0].track->id.to_string(), counted_id(1));
    EXPECT_EQ(out[0].track->lifetime, 1u);

    tavrolune::log::Capture capture;
    decode::TensorViews nothing({});
    const auto failed = run_detection(nothing, {}, {}, buffer, tracker, 6 * kSecond, options);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(
        capture.contains(tavrolune::log::Level::Error,
                         "Failed to read bounding boxes from model: kind: Decoding, source: \"Cannot find "
                         "detection outputs\""));
    ASSERT_EQ(tracker.tracklets().size(), 1u);
    EXPECT_EQ(tracker.tracklets()[0].filter.mean,
              new_state(box(1, 2, 3, 4, 0.9f), 0.25f).mean);  // not predicted
}

}  // namespace
}  // namespace tavrolune_model::tracker
