#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tavrolune-model/src/detect_box.hpp"

// Overlap suppression: of boxes that overlap by more than a threshold only the highest-scored
// survives, whatever their labels.
namespace tavrolune_model::nms {

// Output decoding times itself and its suppression under this target.
constexpr std::string_view kLogTarget = "tavrolune_model::nms";

// max and min that ignore a NaN operand (they return the other one).
inline float max_ignoring_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}
inline float min_ignoring_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

// Intersection over union of two boxes in single precision, with NaN corners ignored by min and max
// and the union kept at 1e-7 or more.
float box_iou(const decode::DetectBox& a, const decode::DetectBox& b) noexcept;

// Removes every box that overlaps a higher-scored one by more than `iou_threshold`, whatever the
// labels, and every box whose score is not above 0. Returns the survivors, highest score first
// (scores compared by the total order of floats; equal scores keep their input order).
std::vector<decode::DetectBox> non_max_suppression(std::vector<decode::DetectBox> boxes, float iou_threshold);

// ---- the frame path ----

// A candidate box as decoding makes it, before it becomes a DetectBox (no mask coefficients).
struct Candidate {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
    float score;
    std::uint64_t label;
};

// non_max_suppression over candidates, with working memory kept from call to call, so that a frame
// allocates nothing once the buffers have grown to its size. Not thread-safe.
class Suppression {
public:
    // The indices of the survivors, highest score first, at most `limit` of them. Since a box's fate
    // depends only on higher-scored boxes, the walk stops at the limit. The span is valid until the
    // next call. At most 2^32 candidates.
    std::span<const std::uint32_t> run(std::span<const Candidate> candidates, float threshold,
                                       std::size_t limit);

private:
    // Boxes that still suppress: survivors, and positive-NaN boxes, which suppress without
    // surviving. One array per field, so that four of them are compared at a time.
    struct Suppressors {
        std::vector<float> xmin, ymin, xmax, ymax, area;
        void clear();
        void add(const Candidate& c);
        bool overlaps(const Candidate& c, float threshold) const noexcept;
    };

    std::vector<std::uint64_t> keys_;
    Suppressors suppressors_;
    std::vector<std::uint32_t> kept_;
};

}  // namespace tavrolune_model::nms
