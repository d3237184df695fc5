#include "tavrolune-model/src/nms.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "tavrolune-model/src/float_lanes.hpp"

namespace tavrolune_model::nms {

using decode::DetectBox;

namespace {

// The smallest union divided by: the nearest float to 1e-7.
constexpr float kIouFloor = std::bit_cast<float>(0x33D6BF95u);

// The corners of a box, and of four boxes lane by lane.
struct Corners {
    float xmin, ymin, xmax, ymax;
};
struct Corners4 {
    Floats4 xmin, ymin, xmax, ymax;
};

// Overlap of two boxes given by corners and precomputed areas ((xmax - xmin) * (ymax - ymin),
// unclamped), in the fixed order of operations.
inline float overlap(const Corners& a, float area_a, const Corners& b, float area_b) noexcept {
    const float left = max_ignoring_nan(a.xmin, b.xmin);
    const float top = max_ignoring_nan(a.ymin, b.ymin);
    const float right = min_ignoring_nan(a.xmax, b.xmax);
    const float bottom = min_ignoring_nan(a.ymax, b.ymax);
    float w = right - left;
    float h = bottom - top;
    if (!(w >= 0)) w = 0;  // negative or NaN
    if (!(h >= 0)) h = 0;
    const float inter = w * h;
    const float union_area = (area_a + area_b) - inter;
    return inter / max_ignoring_nan(union_area, kIouFloor);
}

inline Corners corners(const Candidate& c) noexcept { return {c.xmin, c.ymin, c.xmax, c.ymax}; }
inline Corners corners(const DetectBox& b) noexcept { return {b.xmin, b.ymin, b.xmax, b.ymax}; }

inline float area(const Candidate& c) noexcept { return (c.xmax - c.xmin) * (c.ymax - c.ymin); }

// Maps a float to an unsigned key whose ascending order is the total order of floats, reversed:
// positive NaN first, then +inf ... +0, -0 ... -inf, negative NaN last.
inline std::uint32_t descending_key(float score) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(score);
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

Floats4 load(const std::vector<float>& v, std::size_t i) noexcept {
    Floats4 x;
    std::memcpy(&x, v.data() + i, sizeof x);
    return x;
}
Floats4 max4(Floats4 a, Floats4 b) noexcept {
    const Floats4 larger = a < b ? b : a;
    return a != a ? b : (b != b ? a : larger);
}
Floats4 min4(Floats4 a, Floats4 b) noexcept {
    const Floats4 smaller = b < a ? b : a;
    return a != a ? b : (b != b ? a : smaller);
}

// overlap() for four boxes against one, lane by lane.
Floats4 overlap4(const Corners4& a, Floats4 area_a, const Corners& b, float area_b) noexcept {
    const Floats4 zero = {0, 0, 0, 0};
    const Floats4 left = max4(a.xmin, zero + b.xmin);
    const Floats4 top = max4(a.ymin, zero + b.ymin);
    const Floats4 right = min4(a.xmax, zero + b.xmax);
    const Floats4 bottom = min4(a.ymax, zero + b.ymax);
    Floats4 w = right - left;
    Floats4 h = bottom - top;
    w = w >= zero ? w : zero;
    h = h >= zero ? h : zero;
    const Floats4 inter = w * h;
    const Floats4 union_area = (area_a + area_b) - inter;
    return inter / max4(union_area, zero + kIouFloor);
}

}  // namespace

void Suppression::Suppressors::clear() {
    xmin.clear(), ymin.clear(), xmax.clear(), ymax.clear(), area.clear();
}

void Suppression::Suppressors::add(const Candidate& c) {
    xmin.push_back(c.xmin), ymin.push_back(c.ymin), xmax.push_back(c.xmax), ymax.push_back(c.ymax);
    area.push_back(nms::area(c));
}

// Four at a time through the same operations as overlap(), lane by lane, then the rest one by one.
bool Suppression::Suppressors::overlaps(const Candidate& c, float threshold) const noexcept {
    const float a = nms::area(c);
    const Corners b = corners(c);
    const std::size_t count = xmin.size();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Corners4 four{load(xmin, i), load(ymin, i), load(xmax, i), load(ymax, i)};
        const Ints4 hit = overlap4(four, load(area, i), b, a) > threshold;
        if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) return true;
    }
    for (; i < count; ++i)
        if (overlap({xmin[i], ymin[i], xmax[i], ymax[i]}, area[i], b, a) > threshold) return true;
    return false;
}

// Greedy suppression in descending score order: a box survives when no earlier box that still
// suppresses overlaps it by more than the threshold.
std::span<const std::uint32_t> Suppression::run(std::span<const Candidate> candidates, float threshold,
                                                std::size_t limit) {
    keys_.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        keys_[i] = (std::uint64_t{descending_key(candidates[i].score)} << 32) | i;
    std::sort(keys_.begin(), keys_.end());  // equal scores stay in input order
    suppressors_.clear();
    kept_.clear();
    if (limit == 0) return kept_;
    for (const std::uint64_t key : keys_) {
        const auto index = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
        const Candidate& c = candidates[index];
        const bool positive = c.score > 0;
        // After the positive scores come zeros, negatives and negative NaNs: none of them survives,
        // and nothing after them can.
        if (!positive && !(std::isnan(c.score) && !std::signbit(c.score))) break;
        if (suppressors_.overlaps(c, threshold)) continue;
        suppressors_.add(c);
        if (!positive) continue;
        kept_.push_back(index);
        if (kept_.size() == limit) break;
    }
    return kept_;
}

float box_iou(const DetectBox& a, const DetectBox& b) noexcept {
    const float area_a = (a.xmax - a.xmin) * (a.ymax - a.ymin);
    const float area_b = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    return overlap(corners(a), area_a, corners(b), area_b);
}

std::vector<DetectBox> non_max_suppression(std::vector<DetectBox> boxes, float iou_threshold) {
    std::vector<Candidate> candidates;
    candidates.reserve(boxes.size());
    for (const DetectBox& b : boxes) candidates.push_back({b.xmin, b.ymin, b.xmax, b.ymax, b.score, b.label});
    Suppression suppression;
    const std::span<const std::uint32_t> kept =
        suppression.run(candidates, iou_threshold, std::numeric_limits<std::size_t>::max());
    std::vector<DetectBox> out;
    out.reserve(kept.size());
    for (const std::uint32_t i : kept) out.push_back(std::move(boxes[i]));
    return out;
}

}  // namespace tavrolune_model::nms
