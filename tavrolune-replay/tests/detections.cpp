/*
 * Gathers the detections a service publishes, keyed by capture stamp, compares two such sets box
 * by box, and judges a detection against the host's synthetic scene. collect and
 * collect_until_exit fill a map from bus samples, and expect_same_detections hands each frame
 * present in both maps to same_detections. The scene helpers share one renderer of 640 × 480
 * pictures, mirrored both ways. match_scene, newer_picture_shown, apart_boxes_only and
 * best_fitting_picture look only at scene boxes that stand apart from the others.
 */
#include "tavrolune-replay/tests/detections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"

namespace tavrolune_replay::testing {

namespace msgs = tavrolune_msgs;

namespace {

// "[red 0.97 at 0.41,0.52 0.18x0.24]" for each box.
std::string boxes_text(const msgs::Detect& detect) {
    std::string out;
    for (const msgs::Box& b : detect.boxes) {
        out += "[" + b.label + " " + std::to_string(b.score) + " at " + std::to_string(b.center_x) + "," +
               std::to_string(b.center_y) + " " + std::to_string(b.width) + "x" + std::to_string(b.height) +
               "]";
    }
    // An empty result becomes "no boxes" so a failure message never ends in nothing.
    return out.empty() ? "no boxes" : out;
}

}  // namespace

std::uint64_t nanoseconds(const msgs::Time& t) {
    // Seconds are read as unsigned 32-bit, then widened to 64 bits before the multiply so the
    // product cannot overflow; sec 2 and nanosec 5 give 2'000'000'005.
    return std::uint64_t{static_cast<std::uint32_t>(t.sec)} * 1'000'000'000 + t.nanosec;
}

void collect(const tavrolune_bus::Subscriber& subscriber, std::map<std::uint64_t, msgs::Detect>& out,
             std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        auto sample = subscriber.recv_until(until);
        // recv_until returns nothing at the deadline or when the subscriber ends, and either one
        // ends the collection.
        if (!sample) return;
        auto detect = msgs::decode<msgs::Detect>(sample->payload.span());
        // Undecodable samples and placeholders with zero model time are skipped. A later detection
        // with the same stamp replaces the earlier one.
        if (!detect || detect->model_time == msgs::Time{0, 0}) continue;
        out[nanoseconds(detect->header.stamp)] = std::move(*detect);
    }
}

std::optional<int> collect_until_exit(tavrolune_testing::ProgramProcess& program,
                                      const tavrolune_bus::Subscriber& subscriber,
                                      std::map<std::uint64_t, msgs::Detect>& out,
                                      std::chrono::seconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::optional<int> end;
    const auto deadline = Clock::now() + timeout;
    while (!end && Clock::now() < deadline) {
        // Each round listens for 200 ms, then polls the program's exit for 1 ms. `end` stays empty
        // if the timeout passes first.
        collect(subscriber, out, Clock::now() + std::chrono::milliseconds(200));
        end = program.wait_exit(std::chrono::milliseconds(1));
    }
    // After exit or timeout, a further 500 ms catches detections still on their way.
    collect(subscriber, out, Clock::now() + std::chrono::milliseconds(500));
    return end;
}

std::size_t expect_same_detections(const std::map<std::uint64_t, msgs::Detect>& expected,
                                   const std::map<std::uint64_t, msgs::Detect>& actual, float min_score) {
    std::size_t compared = 0;
    // Frames held only by `expected` are not compared and not counted.
    for (const auto& [stamp, detect] : actual) {
        const auto twin = expected.find(stamp);
        if (twin == expected.end()) continue;
        std::string why;
        EXPECT_TRUE(same_detections(twin->second, detect, why, min_score))
            << "frame at " << stamp << ": " << why;
        ++compared;
    }
    return compared;
}

bool same_detections(const msgs::Detect& expected, const msgs::Detect& actual, std::string& why,
                     float min_score) {
    const auto differ = [&](const std::string& what) {
        why = what + ": before " + boxes_text(expected) + ", replayed " + boxes_text(actual);
        return false;
    };
    // The count must match only when every box counts. With a threshold, low-scoring boxes may
    // differ in number.
    if (min_score <= 0 && expected.boxes.size() != actual.boxes.size()) return differ("not as many boxes");
    // Each box that counts has a twin of its label on the other side, the nearest one in place.
    for (const auto& [from, to] : {std::pair{&expected, &actual}, std::pair{&actual, &expected}}) {
        for (const msgs::Box& a : from->boxes) {
            if (a.score < min_score) continue;
            const msgs::Box* twin = nullptr;
            for (const msgs::Box& b : to->boxes) {
                if (b.label != a.label) continue;
                const auto distance = [&](const msgs::Box& c) {
                    return std::abs(a.center_x - c.center_x) + std::abs(a.center_y - c.center_y);
                };
                // Among boxes of the same label, the twin is the one whose centre is nearest by
                // the sum of x and y differences.
                if (twin == nullptr || distance(b) < distance(*twin)) twin = &b;
            }
            if (twin == nullptr) return differ("no twin of " + a.label);
            // The tolerances are in fractions of the picture: 0.02 for the centre and 0.04 for the
            // size. A centre x of 0.41 against 0.425 passes, and against 0.44 fails.
            if (std::abs(a.center_x - twin->center_x) > 0.02f ||
                std::abs(a.center_y - twin->center_y) > 0.02f || std::abs(a.width - twin->width) > 0.04f ||
                std::abs(a.height - twin->height) > 0.04f)
                return differ(a.label + " moved");
        }
    }
    return true;
}

namespace {

constexpr std::uint32_t kSceneWidth = 640;
constexpr std::uint32_t kSceneHeight = 480;
constexpr const char* kSceneLabels[] = {"red", "green", "blue"};

const moxtrellian_host::SceneRenderer& scene() {
    // A function-local static: built on the first call and shared by every later one.
    static const moxtrellian_host::SceneRenderer renderer(kSceneWidth, kSceneHeight);
    return renderer;
}

// The scene's frame at the detection's stamp, and the boxes of the frame `later` frames on where
// the camera draws them (mirrored both ways).
std::uint64_t stamp_frame(const msgs::Detect& detect) {
    return moxtrellian_host::scene_frame_at(static_cast<std::int64_t>(nanoseconds(detect.header.stamp)));
}
std::array<moxtrellian_host::SceneBox, 3> placed(std::uint64_t frame) {
    return scene().placed_boxes(frame, true, true);
}

// Whether a box stands apart from the others of its picture.
bool apart(const std::array<moxtrellian_host::SceneBox, 3>& boxes, const moxtrellian_host::SceneBox& a) {
    constexpr int kNear = 8;  // pixels within which one box's colour bleeds into another
    // Two boxes are near when their rectangles, each grown by kNear, intersect. &a != &b assumes
    // `a` is an element of `boxes`. With a at x 0, width 10, a box at x 17 is near (17 < 18),
    // while one at x 18 is not.
    return std::none_of(boxes.begin(), boxes.end(), [&](const auto& b) {
        return &a != &b && a.x < b.x + b.w + kNear && b.x < a.x + a.w + kNear && a.y < b.y + b.h + kNear &&
               b.y < a.y + a.h + kNear;
    });
}

// The distance from a scene box's centre to the nearest detected box of its label; nothing
// without one.
std::optional<double> distance_to(const msgs::Detect& detect, const moxtrellian_host::SceneBox& a) {
    // The pixel centre becomes a fraction of the picture: x 100 and width 40 give 120 / 640 =
    // 0.1875.
    const double x = (a.x + a.w / 2.0) / kSceneWidth;
    const double y = (a.y + a.h / 2.0) / kSceneHeight;
    std::optional<double> nearest;
    for (const msgs::Box& box : detect.boxes) {
        // cls indexes kSceneLabels, so it must be 0, 1 or 2.
        if (box.label != kSceneLabels[a.cls]) continue;
        const double d = std::hypot(box.center_x - x, box.center_y - y);
        if (!nearest || d < *nearest) nearest = d;
    }
    return nearest;
}

}  // namespace

SceneMatch match_scene(const msgs::Detect& detect, std::uint64_t frames_later) {
    constexpr double kPlaced = 0.008;  // well under the 0.017 to 0.035 a box moves in four frames
    const auto boxes = placed(stamp_frame(detect) + frames_later);
    bool any = false;
    for (const auto& a : boxes) {
        // A single apart box that is missing or farther than kPlaced gives Differs at once. Shows
        // needs at least one judged box.
        if (!apart(boxes, a)) continue;
        const auto d = distance_to(detect, a);
        if (!d || *d > kPlaced) return SceneMatch::Differs;
        any = true;
    }
    return any ? SceneMatch::Shows : SceneMatch::Unjudged;
}

std::optional<std::uint64_t> newer_picture_shown(const msgs::Detect& detect, std::uint64_t ring,
                                                 std::uint64_t within) {
    // The search runs only when the stamp's own picture Differs. It tries ring, 2 × ring, … up to
    // `within`, which is 4, 8, …, 148 with the defaults.
    if (match_scene(detect) != SceneMatch::Differs) return std::nullopt;
    for (std::uint64_t later = ring; later <= within; later += ring)
        if (match_scene(detect, later) == SceneMatch::Shows) return later;
    return std::nullopt;
}

msgs::Detect apart_boxes_only(const msgs::Detect& detect) {
    const auto boxes = placed(stamp_frame(detect));
    msgs::Detect out = detect;
    // A detected box stays only if some apart scene box carries its label. Boxes of labels whose
    // scene boxes overlap are dropped.
    std::erase_if(out.boxes, [&](const msgs::Box& box) {
        return std::none_of(boxes.begin(), boxes.end(), [&](const auto& a) {
            return box.label == kSceneLabels[a.cls] && apart(boxes, a);
        });
    });
    return out;
}

std::optional<PictureFit> best_fitting_picture(const msgs::Detect& detect, std::int64_t first,
                                               std::int64_t last) {
    const std::uint64_t frame = stamp_frame(detect);
    const auto own = placed(frame);
    std::vector<int> classes;
    for (const auto& a : own)
        if (apart(own, a)) classes.push_back(a.cls);
    if (classes.empty()) return std::nullopt;
    std::optional<PictureFit> best;
    // The start is clamped so frame + later never goes below zero: frame 2 with first -5 starts at
    // -2.
    for (std::int64_t later = std::max(first, -static_cast<std::int64_t>(frame)); later <= last; ++later) {
        const auto boxes = placed(static_cast<std::uint64_t>(static_cast<std::int64_t>(frame) + later));
        double sum = 0;
        for (const int cls : classes) {
            const auto d = distance_to(detect, boxes[static_cast<std::size_t>(cls)]);
            // A label missing from the detection ends the whole search with nothing.
            if (!d) return std::nullopt;
            sum += *d;
        }
        const double mean = sum / static_cast<double>(classes.size());
        // The strict comparison keeps the earliest offset when two fits tie.
        if (!best || mean < best->distance) best = PictureFit{later, mean};
    }
    return best;
}

}  // namespace tavrolune_replay::testing
