#include "tavrolune-replay/tests/detections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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
    return out.empty() ? "no boxes" : out;
}

}  // namespace

std::uint64_t nanoseconds(const msgs::Time& t) {
    return std::uint64_t{static_cast<std::uint32_t>(t.sec)} * 1'000'000'000 + t.nanosec;
}

void collect(const tavrolune_bus::Subscriber& subscriber, std::map<std::uint64_t, msgs::Detect>& out,
             std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        auto sample = subscriber.recv_until(until);
        if (!sample) return;
        auto detect = msgs::decode<msgs::Detect>(sample->payload.span());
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
        collect(subscriber, out, Clock::now() + std::chrono::milliseconds(200));
        end = program.wait_exit(std::chrono::milliseconds(1));
    }
    collect(subscriber, out, Clock::now() + std::chrono::milliseconds(500));
    return end;
}

std::size_t expect_same_detections(const std::map<std::uint64_t, msgs::Detect>& expected,
                                   const std::map<std::uint64_t, msgs::Detect>& actual, float min_score) {
    std::size_t compared = 0;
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
                if (twin == nullptr || distance(b) < distance(*twin)) twin = &b;
            }
            if (twin == nullptr) return differ("no twin of " + a.label);
            if (std::abs(a.center_x - twin->center_x) > 0.02f ||
                std::abs(a.center_y - twin->center_y) > 0.02f || std::abs(a.width - twin->width) > 0.04f ||
                std::abs(a.height - twin->height) > 0.04f)
                return differ(a.label + " moved");
        }
    }
    return true;
}

SceneMatch match_scene(const msgs::Detect& detect, std::uint64_t frames_later) {
    constexpr std::uint32_t kWidth = 640;
    constexpr std::uint32_t kHeight = 480;
    constexpr int kNear = 8;           // pixels within which one box's colour bleeds into another
    constexpr float kPlaced = 0.008f;  // well under the 0.017 to 0.035 a box moves in four frames
    static constexpr const char* kLabels[] = {"red", "green", "blue"};
    static const moxtrellian_host::SceneRenderer renderer(kWidth, kHeight);
    const auto frame =
        moxtrellian_host::scene_frame_at(static_cast<std::int64_t>(nanoseconds(detect.header.stamp)));
    const auto placed = renderer.placed_boxes(frame + frames_later, true, true);
    bool any = false;
    for (const auto& a : placed) {
        const bool apart = std::none_of(placed.begin(), placed.end(), [&](const auto& b) {
            return &a != &b && a.x < b.x + b.w + kNear && b.x < a.x + a.w + kNear &&
                   a.y < b.y + b.h + kNear && b.y < a.y + a.h + kNear;
        });
        if (!apart) continue;
        const float x = (static_cast<float>(a.x) + static_cast<float>(a.w) / 2) / kWidth;
        const float y = (static_cast<float>(a.y) + static_cast<float>(a.h) / 2) / kHeight;
        const auto found = std::find_if(detect.boxes.begin(), detect.boxes.end(), [&](const msgs::Box& box) {
            return box.label == kLabels[a.cls] && std::hypot(box.center_x - x, box.center_y - y) <= kPlaced;
        });
        if (found == detect.boxes.end()) return SceneMatch::Differs;
        any = true;
    }
    return any ? SceneMatch::Shows : SceneMatch::Unjudged;
}

std::optional<std::uint64_t> newer_picture_shown(const msgs::Detect& detect, std::uint64_t ring,
                                                 std::uint64_t within) {
    if (match_scene(detect) != SceneMatch::Differs) return std::nullopt;
    for (std::uint64_t later = ring; later <= within; later += ring)
        if (match_scene(detect, later) == SceneMatch::Shows) return later;
    return std::nullopt;
}

}  // namespace tavrolune_replay::testing
