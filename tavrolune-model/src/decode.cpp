#include "tavrolune-model/src/decode.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::decode {

namespace {

using tavrolune::Result;

// decode_outputs is entered as a span of the inference engine's module.
constexpr std::string_view kSpanTarget = "tavrolune_model::tflite_model";

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Bits4 = std::uint32_t __attribute__((vector_size(16)));

// The smallest union divided by: the nearest float to 1e-7.
constexpr float kIouFloor = std::bit_cast<float>(0x33D6BF95u);

// Rows per task of the data-parallel pool: enough work per task to pay for its scheduling.
constexpr std::size_t kColumnGrain = 1024;
constexpr std::size_t kRowGrain = 256;

// Overlap of two boxes given by corners and precomputed areas ((xmax - xmin) * (ymax - ymin),
// unclamped), in the fixed order of operations.
inline float overlap(float ax0, float ay0, float ax1, float ay1, float area_a, float bx0, float by0,
                     float bx1, float by1, float area_b) noexcept {
    const float left = max_ignoring_nan(ax0, bx0);
    const float top = max_ignoring_nan(ay0, by0);
    const float right = min_ignoring_nan(ax1, bx1);
    const float bottom = min_ignoring_nan(ay1, by1);
    float w = right - left;
    float h = bottom - top;
    if (!(w >= 0)) w = 0;  // negative or NaN
    if (!(h >= 0)) h = 0;
    const float inter = w * h;
    const float union_area = (area_a + area_b) - inter;
    return inter / max_ignoring_nan(union_area, kIouFloor);
}

// A candidate box before it becomes a DetectBox (no mask coefficients to carry).
struct Candidate {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
    float score;
    std::uint64_t label;
};

inline float area(const Candidate& c) noexcept { return (c.xmax - c.xmin) * (c.ymax - c.ymin); }

// Maps a float to an unsigned key whose ascending order is the total order of floats, reversed:
// positive NaN first, then +inf ... +0, -0 ... -inf, negative NaN last.
inline std::uint32_t descending_key(float score) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(score);
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

// Boxes that still suppress: survivors, and positive-NaN boxes, which suppress without surviving.
struct Suppressors {
    std::vector<float> xmin, ymin, xmax, ymax, area;
    void clear() { xmin.clear(), ymin.clear(), xmax.clear(), ymax.clear(), area.clear(); }
    void add(const Candidate& c) {
        xmin.push_back(c.xmin), ymin.push_back(c.ymin), xmax.push_back(c.xmax), ymax.push_back(c.ymax);
        area.push_back(decode::area(c));
    }
    // Whether any of them overlaps c by more than the threshold: four at a time through the same
    // operations as overlap(), lane by lane, then the rest one by one.
    bool overlaps(const Candidate& c, float threshold) const noexcept {
        const float a = decode::area(c);
        const std::size_t count = xmin.size();
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            const Ints4 hit = overlap4(load(xmin, i), load(ymin, i), load(xmax, i), load(ymax, i),
                                       load(area, i), c.xmin, c.ymin, c.xmax, c.ymax, a) > threshold;
            if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) return true;
        }
        for (; i < count; ++i)
            if (overlap(xmin[i], ymin[i], xmax[i], ymax[i], area[i], c.xmin, c.ymin, c.xmax, c.ymax, a) >
                threshold)
                return true;
        return false;
    }

private:
    static Floats4 load(const std::vector<float>& v, std::size_t i) noexcept {
        Floats4 x;
        std::memcpy(&x, v.data() + i, sizeof x);
        return x;
    }
    static Floats4 max4(Floats4 a, Floats4 b) noexcept {
        const Floats4 larger = a < b ? b : a;
        return a != a ? b : (b != b ? a : larger);
    }
    static Floats4 min4(Floats4 a, Floats4 b) noexcept {
        const Floats4 smaller = b < a ? b : a;
        return a != a ? b : (b != b ? a : smaller);
    }
    static Floats4 overlap4(Floats4 ax0, Floats4 ay0, Floats4 ax1, Floats4 ay1, Floats4 area_a, float bx0,
                            float by0, float bx1, float by1, float area_b) noexcept {
        const Floats4 zero = {0, 0, 0, 0};
        const Floats4 left = max4(ax0, zero + bx0);
        const Floats4 top = max4(ay0, zero + by0);
        const Floats4 right = min4(ax1, zero + bx1);
        const Floats4 bottom = min4(ay1, zero + by1);
        Floats4 w = right - left;
        Floats4 h = bottom - top;
        w = w >= zero ? w : zero;
        h = h >= zero ? h : zero;
        const Floats4 inter = w * h;
        const Floats4 union_area = (area_a + area_b) - inter;
        return inter / max4(union_area, zero + kIouFloor);
    }
};

// Greedy suppression in descending score order. Box j survives when no earlier box that still
// suppresses overlaps it by more than the threshold; since a box's fate depends only on earlier
// boxes, the walk stops once `limit` survivors are found. Survivors' indices go to `kept`, in order.
void suppress(std::span<const Candidate> candidates, float threshold, std::size_t limit,
              std::vector<std::uint64_t>& keys, Suppressors& suppressors, std::vector<std::uint32_t>& kept) {
    keys.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        keys[i] = (std::uint64_t{descending_key(candidates[i].score)} << 32) | i;
    std::sort(keys.begin(), keys.end());  // equal scores stay in input order
    suppressors.clear();
    kept.clear();
    if (limit == 0) return;
    for (const std::uint64_t key : keys) {
        const auto index = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
        const Candidate& c = candidates[index];
        const bool positive = c.score > 0;
        // After the positive scores come zeros, negatives and negative NaNs: none of them survives,
        // and nothing after them can.
        if (!positive && !(std::isnan(c.score) && !std::signbit(c.score))) break;
        if (suppressors.overlaps(c, threshold)) continue;
        suppressors.add(c);
        if (!positive) continue;
        kept.push_back(index);
        if (kept.size() == limit) break;
    }
}

DetectBox to_box(const Candidate& c) {
    return DetectBox{c.xmin, c.ymin, c.xmax, c.ymax, c.score, c.label, {}};
}

// ---- typed access to tensor values ----

// An element's dequantised value: float(v) * scale - offset, offset = float(zero point) * scale.
template <typename T>
struct Elements {
    const T* data;
    float scale;
    float offset;
    float operator()(std::size_t i) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return data[i];
        } else {
            return static_cast<float>(data[i]) * scale - offset;
        }
    }
};

// Class scores compared as stored: floats, and 8- and 16-bit integers whose dequantisation is
// strictly increasing (a positive normal scale and a zero point of at most 2^16 keep distinct
// values distinct after rounding), so the best element and every tie are those of the dequantised
// values.
template <typename T>
struct StoredKey {
    using Key = std::conditional_t<std::is_same_v<T, float>, float, std::int32_t>;
    const T* data;
    float scale;
    float offset;
    Key key(std::size_t i) const noexcept { return static_cast<Key>(data[i]); }
    float score(Key k) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return k;
        } else {
            return static_cast<float>(static_cast<T>(k)) * scale - offset;
        }
    }
};

// Any other integer scores are compared after dequantisation.
template <typename T>
struct DequantisedKey {
    using Key = float;
    const T* data;
    float scale;
    float offset;
    Key key(std::size_t i) const noexcept { return static_cast<float>(data[i]) * scale - offset; }
    float score(Key k) const noexcept { return k; }
};

bool compares_stored(const TensorValues& v) noexcept {
    return std::isnormal(v.scale) && v.scale > 0 && v.zero_point >= -65536 && v.zero_point <= 65536;
}

template <typename T>
Elements<T> elements_of(const TensorValues& v) {
    return Elements<T>{static_cast<const T*>(v.data), v.scale, static_cast<float>(v.zero_point) * v.scale};
}

template <typename F>
decltype(auto) with_elements(const TensorValues& v, F&& f) {
    switch (v.type) {
        case TensorType::Int8:
            return f(elements_of<std::int8_t>(v));
        case TensorType::UInt8:
            return f(elements_of<std::uint8_t>(v));
        case TensorType::Int16:
            return f(elements_of<std::int16_t>(v));
        case TensorType::UInt16:
            return f(elements_of<std::uint16_t>(v));
        case TensorType::Int32:
            return f(elements_of<std::int32_t>(v));
        case TensorType::UInt32:
            return f(elements_of<std::uint32_t>(v));
        case TensorType::Int64:
            return f(elements_of<std::int64_t>(v));
        case TensorType::UInt64:
            return f(elements_of<std::uint64_t>(v));
        case TensorType::Float32:
            break;
    }
    return f(elements_of<float>(v));
}

template <typename T, template <typename> class K>
K<T> key_of(const TensorValues& v) {
    return K<T>{static_cast<const T*>(v.data), v.scale, static_cast<float>(v.zero_point) * v.scale};
}

template <typename T, typename F>
decltype(auto) small_int_key(const TensorValues& v, F&& f) {
    if (compares_stored(v)) return f(key_of<T, StoredKey>(v));
    return f(key_of<T, DequantisedKey>(v));
}

template <typename F>
decltype(auto) with_score_key(const TensorValues& v, F&& f) {
    switch (v.type) {
        case TensorType::Int8:
            return small_int_key<std::int8_t>(v, f);
        case TensorType::UInt8:
            return small_int_key<std::uint8_t>(v, f);
        case TensorType::Int16:
            return small_int_key<std::int16_t>(v, f);
        case TensorType::UInt16:
            return small_int_key<std::uint16_t>(v, f);
        case TensorType::Int32:
            return f(key_of<std::int32_t, DequantisedKey>(v));
        case TensorType::UInt32:
            return f(key_of<std::uint32_t, DequantisedKey>(v));
        case TensorType::Int64:
            return f(key_of<std::int64_t, DequantisedKey>(v));
        case TensorType::UInt64:
            return f(key_of<std::uint64_t, DequantisedKey>(v));
        case TensorType::Float32:
            break;
    }
    return f(key_of<float, StoredKey>(v));
}

// ---- best class per row ----
//
// The best entry of a score row is found scanning from index 0: an entry replaces the best so far
// unless it is smaller, so ties go to the highest index, a NaN replaces the best, and the entry after
// a NaN replaces the NaN.

// Score rows stored as columns of a [classes, n] table (the yolov8 layout): candidates [j0, j1),
// class k of candidate j at (first_class_row + k) * n + j. Runs a block of candidates at a time
// through all classes, so that the inner loop is a plain element-wise select.
template <typename Key>
void best_of_columns(const Key& key, std::size_t first_class_row, std::size_t classes, std::size_t n,
                     std::size_t j0, std::size_t j1, float* best_score, std::uint32_t* best_label) {
    using K = typename Key::Key;
    constexpr std::size_t kBlock = 1024;
    K best[kBlock];
    std::uint32_t label[kBlock];
    for (std::size_t b = j0; b < j1; b += kBlock) {
        const std::size_t width = std::min(kBlock, j1 - b);
        const std::size_t first = first_class_row * n + b;
        for (std::size_t j = 0; j < width; ++j) {
            best[j] = key.key(first + j);
            label[j] = 0;
        }
        for (std::size_t k = 1; k < classes; ++k) {
            const std::size_t row = (first_class_row + k) * n + b;
            const auto class_index = static_cast<std::uint32_t>(k);
            for (std::size_t j = 0; j < width; ++j) {
                const K v = key.key(row + j);
                const bool take = !(v < best[j]);
                best[j] = take ? v : best[j];
                label[j] = take ? class_index : label[j];
            }
        }
        for (std::size_t j = 0; j < width; ++j) {
            best_score[b + j] = key.score(best[j]);
            best_label[b + j] = label[j];
        }
    }
}

// 16-byte vectors of a score type and of the comparison masks of the same lane width, in which
// the class labels are kept as well.
template <typename T, typename MaskLane, typename LabelLane>
struct LaneTypes {
    typedef T Value __attribute__((vector_size(16)));
    typedef MaskLane Mask __attribute__((vector_size(16)));
    using Label = LabelLane;
};
template <typename T>
struct Lanes;
template <>
struct Lanes<float> : LaneTypes<float, std::int32_t, std::uint32_t> {};
template <>
struct Lanes<std::int8_t> : LaneTypes<std::int8_t, std::int8_t, std::uint8_t> {};
template <>
struct Lanes<std::uint8_t> : LaneTypes<std::uint8_t, std::int8_t, std::uint8_t> {};
template <>
struct Lanes<std::int16_t> : LaneTypes<std::int16_t, std::int16_t, std::uint16_t> {};
template <>
struct Lanes<std::uint16_t> : LaneTypes<std::uint16_t, std::int16_t, std::uint16_t> {};

// best_of_columns on scores compared as stored, a vector of candidates at a time; the same
// select per lane, so the same result. Needs labels that fit a lane (classes <= 2^bits).
template <typename T>
void best_of_column_lanes(const StoredKey<T>& key, std::size_t first_class_row, std::size_t classes,
                          std::size_t n, std::size_t j0, std::size_t j1, float* best_score,
                          std::uint32_t* best_label) {
    using Value = typename Lanes<T>::Value;
    using Mask = typename Lanes<T>::Mask;
    using MaskLane = std::remove_reference_t<decltype(Mask{}[0])>;
    using Label = typename Lanes<T>::Label;
    constexpr std::size_t kWidth = sizeof(Value) / sizeof(T);
    constexpr std::size_t kBlock = 1024;
    Value best[kBlock / kWidth];
    Mask label[kBlock / kWidth];
    for (std::size_t b = j0; b < j1; b += kBlock) {
        const std::size_t vectors = std::min(kBlock, j1 - b) / kWidth;
        const T* first = key.data + first_class_row * n + b;
        for (std::size_t v = 0; v < vectors; ++v) {
            std::memcpy(&best[v], first + v * kWidth, sizeof(Value));
            label[v] = Mask{};
        }
        for (std::size_t k = 1; k < classes; ++k) {
            const T* row = key.data + (first_class_row + k) * n + b;
            const Mask class_index = Mask{} + static_cast<MaskLane>(static_cast<Label>(k));
            for (std::size_t v = 0; v < vectors; ++v) {
                Value x;
                std::memcpy(&x, row + v * kWidth, sizeof(Value));
                const Mask take = ~(x < best[v]);
                best[v] = take ? x : best[v];
                label[v] = take ? class_index : label[v];
            }
        }
        for (std::size_t v = 0; v < vectors; ++v) {
            for (std::size_t lane = 0; lane < kWidth; ++lane) {
                const std::size_t j = b + v * kWidth + lane;
                best_score[j] = key.score(static_cast<typename StoredKey<T>::Key>(best[v][lane]));
                best_label[j] = static_cast<Label>(label[v][lane]);
            }
        }
        const std::size_t done = b + vectors * kWidth;
        const std::size_t end = std::min(b + kBlock, j1);
        if (done < end) best_of_columns(key, first_class_row, classes, n, done, end, best_score, best_label);
    }
}

template <typename Key>
void best_of_columns_fastest(const Key& key, std::size_t first_class_row, std::size_t classes, std::size_t n,
                             std::size_t j0, std::size_t j1, float* best_score, std::uint32_t* best_label) {
    if constexpr (requires { Lanes<std::remove_cvref_t<decltype(*key.data)>>{}; } &&
                  std::is_same_v<Key, StoredKey<std::remove_cvref_t<decltype(*key.data)>>>) {
        using T = std::remove_cvref_t<decltype(*key.data)>;
        const auto lanes = static_cast<std::size_t>(std::numeric_limits<typename Lanes<T>::Label>::max()) + 1;
        if (classes <= lanes) {
            best_of_column_lanes(key, first_class_row, classes, n, j0, j1, best_score, best_label);
            return;
        }
    }
    best_of_columns(key, first_class_row, classes, n, j0, j1, best_score, best_label);
}

// Score rows stored as rows of a [rows, classes] table: rows [r0, r1).
template <typename Key>
void best_of_rows(const Key& key, std::size_t classes, std::size_t r0, std::size_t r1, float* best_score,
                  std::uint32_t* best_label) {
    using K = typename Key::Key;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t first = r * classes;
        K best = key.key(first);
        std::uint32_t label = 0;
        for (std::size_t k = 1; k < classes; ++k) {
            const K v = key.key(first + k);
            if (!(v < best)) {
                best = v;
                label = static_cast<std::uint32_t>(k);
            }
        }
        best_score[r] = key.score(best);
        best_label[r] = label;
    }
}

template <typename Body>
void parallel_rows(std::size_t n, std::size_t grain, const Body& body) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

std::optional<std::uint64_t> product(const model::Shape& shape) {
    std::uint64_t p = 1;
    for (const std::uint64_t d : shape) {
        if (d != 0 && p > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
        p *= d;
    }
    return p;
}

// Whether `count` values form a table of rows x cols exactly.
bool fits(std::uint64_t rows, std::uint64_t cols, std::size_t count) {
    if (rows == 0 || cols == 0) return count == 0;
    return rows <= count / cols && rows * cols == count;
}

// Rounded half away from zero to an unsigned count: negative values and NaN give 0, values beyond
// the 64-bit range its maximum.
std::uint64_t round_to_count(float value) noexcept {
    const float r = std::round(value);
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

DecodeError layout_error(std::string message) {
    return DecodeError{DecodeError::Kind::Layout, std::move(message)};
}
DecodeError tensor_error(const tavrolune::Error& e) {
    return DecodeError{DecodeError::Kind::Tensor, e.to_string()};
}

}  // namespace

struct DecodeScratch {
    std::vector<float> best_score;
    std::vector<std::uint32_t> best_label;
    std::vector<float> grid_boxes;  // quarnetic: four corners per row
    std::vector<Candidate> candidates;
    std::vector<std::uint64_t> keys;
    Suppressors suppressors;
    std::vector<std::uint32_t> kept;

    void rows(std::size_t n) {
        if (best_score.size() < n) {
            best_score.resize(n);
            best_label.resize(n);
        }
    }
};

namespace {

// One quarnetic grid output with its entry.
struct Grid {
    const model::Detection* entry;
    TensorValues values;
};

// One output of a detection model with masks.
struct MaskPart {
    const model::Segmentation* entry;
    TensorValues values;
};

class Decoding {
public:
    Decoding(OutputTensors& outputs, const DecodeParams& params, std::vector<DetectBox>& boxes,
             std::size_t max_boxes, DecodeScratch& scratch)
        : outputs_(outputs), params_(params), boxes_(boxes), max_boxes_(max_boxes), scratch_(scratch) {}

    Result<void, DecodeError> run() {
        const std::size_t count = outputs_.output_count();
        if (count == 4) {
            auto last = outputs_.output_shape(3);
            if (!last) return tensor_error(last.error());
            if (last->size() == 1 && (*last)[0] == 1) return four_tensors();
        }
        if (params_.config == nullptr) return by_shapes(count);
        return by_configuration();
    }

private:
    Result<void, DecodeError> by_shapes(std::size_t count) {
        std::optional<std::size_t> box_output;
        std::optional<std::size_t> score_output;
        for (std::size_t i = 0; i < count; ++i) {
            auto shape = outputs_.output_shape(i);
            if (!shape) return tensor_error(shape.error());
            if (shape->size() == 4 && (*shape)[2] == 1 && (*shape)[3] == 4) box_output = i;
            if (shape->size() == 3) score_output = i;
        }
        if (box_output && score_output) return split(*box_output, *score_output);
        return layout_error("Cannot find detection outputs");
    }

    Result<void, DecodeError> by_configuration() {
        const auto& entries = params_.config->outputs;
        const std::size_t paired = std::min(entries.size(), params_.output_indices.size());
        std::vector<Grid> grids;
        std::vector<MaskPart> mask_parts;
        std::optional<std::pair<const model::Detection*, TensorValues>> yolov8;
        std::optional<std::size_t> score_output;
        std::optional<std::size_t> box_output;
        for (std::size_t i = 0; i < paired; ++i) {
            const auto index = static_cast<std::size_t>(params_.output_indices[i]);
            const model::ConfigOutput& entry = entries[i];
            if (const auto* detection = std::get_if<model::Detection>(&entry)) {
                auto values = outputs_.output_values(index);
                if (!values) return tensor_error(values.error());
                if (detection->decoder == model::Decoder::Quarnetic) {
                    grids.push_back({detection, *values});
                } else {
                    yolov8.emplace(detection, *values);
                }
            } else if (const auto* segmentation = std::get_if<model::Segmentation>(&entry)) {
                if (segmentation->decoder != model::Decoder::Yolov8) continue;
                auto values = outputs_.output_values(index);
                if (!values) return tensor_error(values.error());
                mask_parts.push_back({segmentation, *values});
            } else if (std::holds_alternative<model::Scores>(entry)) {
                score_output = index;
            } else if (std::holds_alternative<model::Boxes>(entry)) {
                box_output = index;
            }
        }
        if (score_output && box_output) return split(*box_output, *score_output);
        if (!grids.empty()) return quarnetic(grids);
        if (!mask_parts.empty()) return yolov8_with_masks(mask_parts);
        if (yolov8) return yolov8_only(*yolov8->first, yolov8->second);
        return layout_error("Cannot find detection outputs");
    }

    // Boxes, classes, scores and a detection count, as a post-processing operator in the model
    // leaves them; no threshold applies.
    Result<void, DecodeError> four_tensors() {
        std::span<const float> data[4];
        for (std::size_t i = 0; i < 4; ++i) {
            auto view = outputs_.output_f32(i);
            if (!view) return tensor_error(view.error());
            data[i] = *view;
        }
        const auto [boxes, classes, scores, count] = data;
        if (classes.size() != scores.size())
            return layout_error("classes and scores tensor don't have the same size");
        if (boxes.size() / 4 != classes.size() || boxes.size() % 4 != 0)
            return layout_error("boxes tensor isn't 4x the size of the classes tensor");
        if (count.size() != 1) return layout_error("num_det tensor isn't size of 1");
        const std::uint64_t n = round_to_count(count[0]);
        if (n > classes.size())
            return layout_error("num_det " + std::to_string(n) + " is larger than the " +
                                std::to_string(classes.size()) + " detections of the tensors");
        auto& candidates = scratch_.candidates;
        candidates.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const float* b = &boxes[4 * i];  // ymin, xmin, ymax, xmax
            candidates.push_back({b[1], b[0], b[3], b[2], scores[i], round_to_count(classes[i])});
        }
        finish();
        return {};
    }

    // A box tensor [1, N, 1, 4] and a score tensor [1, N, C], both as given (no activation).
    Result<void, DecodeError> split(std::size_t box_output, std::size_t score_output) {
        auto box_shape = outputs_.output_shape(box_output);
        if (!box_shape) return tensor_error(box_shape.error());
        auto score_shape = outputs_.output_shape(score_output);
        if (!score_shape) return tensor_error(score_shape.error());
        if (box_shape->size() < 4)
            return layout_error("box tensor shape " + model::shape_text(*box_shape) +
                                " has fewer than four dimensions");
        if (score_shape->size() < 3)
            return layout_error("score tensor shape " + model::shape_text(*score_shape) +
                                " has fewer than three dimensions");
        auto box_values = outputs_.output_values(box_output);
        if (!box_values) return tensor_error(box_values.error());
        auto score_values = outputs_.output_values(score_output);
        if (!score_values) return tensor_error(score_values.error());
        const model::Shape& bs = *box_shape;
        const model::Shape& ss = *score_shape;
        if (bs[0] != 1 || bs[2] != 1 || !fits(bs[1], bs[3], box_values->count))
            return layout_error("box values do not form a table of shape " + model::shape_text(bs));
        if (ss[0] != 1 || !fits(ss[1], ss[2], score_values->count))
            return layout_error("score values do not form a table of shape " + model::shape_text(ss));

        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t rows = bs[1];
        if (rows != ss[1])
            return layout_error("box table has " + std::to_string(rows) + " rows but score table " +
                                std::to_string(ss[1]));
        if (bs[3] != 4) return layout_error("box table has " + std::to_string(bs[3]) + " columns, not 4");
        if (ss[2] == 0) return layout_error("score rows are empty");
        if (ss[2] > std::numeric_limits<std::uint32_t>::max()) return layout_error("too many classes");
        const auto n = static_cast<std::size_t>(rows);
        const auto classes = static_cast<std::size_t>(ss[2]);
        scratch_.rows(n);
        float* best_score = scratch_.best_score.data();
        std::uint32_t* best_label = scratch_.best_label.data();
        with_score_key(*score_values, [&](const auto& key) {
            parallel_rows(n, kRowGrain, [&](std::size_t r0, std::size_t r1) {
                best_of_rows(key, classes, r0, r1, best_score, best_label);
            });
        });
        with_elements(*box_values, [&](const auto& box) {
            collect(n, [&](std::size_t i, float score, std::uint32_t label) {
                return Candidate{box(4 * i), box(4 * i + 1), box(4 * i + 2), box(4 * i + 3), score, label};
            });
        });
        finish_timed(start);
        return {};
    }

    // Grid outputs [1, H, W, A * P] with A anchors per cell and P = 5 + C channels per anchor:
    // box offsets, objectness and class probabilities, all through the logistic function.
    Result<void, DecodeError> quarnetic(const std::vector<Grid>& grids) {
        for (const Grid& grid : grids) {
            const model::Detection& entry = *grid.entry;
            if (!entry.anchors) return layout_error("quarnetic output without anchors");
            if (entry.anchors->empty()) return layout_error("quarnetic output with no anchors");
            if (entry.shape.size() < 3)
                return layout_error("quarnetic shape " + model::shape_text(entry.shape) +
                                    " has fewer than three dimensions");
        }
        const model::Detection& last = *grids.back().entry;
        const std::uint64_t per_anchor = last.shape.back() / last.anchors->size();
        if (per_anchor == 0) return layout_error("quarnetic output has more anchors than channels");
        if (per_anchor < 6)
            return layout_error("quarnetic output has " + std::to_string(per_anchor) +
                                " channels per anchor, fewer than 5 and one class");
        const auto channels = static_cast<std::size_t>(per_anchor);
        const std::size_t classes = channels - 5;
        // Rows per grid: as many as both its values and its cells allow. Every check comes before
        // anything is allocated, so a configuration that disagrees with its tensors costs nothing.
        std::vector<std::size_t> rows_of;
        std::size_t total_rows = 0;
        for (const Grid& grid : grids) {
            const model::Detection& entry = *grid.entry;
            const auto shape_product = product(entry.shape);
            if (!shape_product || *shape_product != grid.values.count)
                return layout_error("Shape product doesn't match tensor length");
            const auto cells = product(model::Shape{entry.shape[1], entry.shape[2], entry.anchors->size()});
            const std::size_t by_values = grid.values.count / channels;
            rows_of.push_back(cells ? static_cast<std::size_t>(std::min<std::uint64_t>(by_values, *cells))
                                    : by_values);
            total_rows += rows_of.back();
        }
        if (total_rows > std::numeric_limits<std::uint32_t>::max())
            return layout_error("quarnetic grid too large");

        const auto start = std::chrono::steady_clock::now();
        scratch_.rows(total_rows);
        if (scratch_.grid_boxes.size() < 4 * total_rows) scratch_.grid_boxes.resize(4 * total_rows);
        std::size_t first_row = 0;
        for (std::size_t g = 0; g < grids.size(); ++g) {
            const Grid& grid = grids[g];
            const model::Detection& entry = *grid.entry;
            GridRows job{entry,
                         static_cast<std::size_t>(entry.shape[1]),
                         static_cast<std::size_t>(entry.shape[2]),
                         entry.anchors->size(),
                         channels,
                         classes,
                         first_row};
            with_elements(grid.values, [&](const auto& values) {
                parallel_rows(rows_of[g], kRowGrain,
                              [&](std::size_t r0, std::size_t r1) { job.decode(values, r0, r1, scratch_); });
            });
            first_row += rows_of[g];
        }
        const float* corners = scratch_.grid_boxes.data();
        collect(first_row, [&](std::size_t i, float score, std::uint32_t label) {
            const float* c = corners + 4 * i;
            return Candidate{c[0], c[1], c[2], c[3], score, label};
        });
        finish_timed(start);
        return {};
    }

    struct GridRows {
        const model::Detection& entry;
        std::size_t height, width, anchors, channels, classes, first_row;

        template <typename Values>
        void decode(const Values& values, std::size_t r0, std::size_t r1, DecodeScratch& scratch) const {
            const float inv_w = 1.0f / static_cast<float>(width);
            const float inv_h = 1.0f / static_cast<float>(height);
            std::vector<float> s(channels);
            for (std::size_t r = r0; r < r1; ++r) {
                for (std::size_t t = 0; t < channels; ++t) s[t] = values(r * channels + t);
                fast_sigmoid(s);
                const std::size_t cell = r / anchors;
                const std::size_t grid_row = cell / width;
                const auto gx = static_cast<float>(cell % width);
                const auto gy = static_cast<float>(grid_row);
                const model::FloatPair& anchor = (*entry.anchors)[r % anchors];
                const float bx = (s[0] + s[0]) + gx;
                const float by = (s[1] + s[1]) + gy;
                const float hw = (s[2] * s[2] + s[2] * s[2]) * anchor[0];
                const float hh = (s[3] * s[3] + s[3] * s[3]) * anchor[1];
                const float cx = (bx + (-0.5f)) * inv_w;
                const float cy = (by + (-0.5f)) * inv_h;
                const std::size_t row = first_row + r;
                float* corners = scratch.grid_boxes.data() + 4 * row;
                corners[0] = cx - hw;
                corners[1] = cy - hh;
                corners[2] = cx + hw;
                corners[3] = cy + hh;
                const float objectness = s[4];
                float best = s[5] * objectness;
                std::uint32_t label = 0;
                for (std::size_t k = 1; k < classes; ++k) {
                    const float v = s[5 + k] * objectness;
                    if (!(v < best)) {
                        best = v;
                        label = static_cast<std::uint32_t>(k);
                    }
                }
                scratch.best_score[row] = best;
                scratch.best_label[row] = label;
            }
        }
    };

    // One output [1, 4 + C, N]: box centres and sizes, then class scores, one column per candidate.
    Result<void, DecodeError> yolov8_only(const model::Detection& entry, const TensorValues& values) {
        if (entry.shape.size() != 3)
            return layout_error("yolov8 shape " + model::shape_text(entry.shape) +
                                " does not have three dimensions");
        const auto shape_product = product(entry.shape);
        if (!shape_product || *shape_product != values.count ||
            !fits(entry.shape[1], entry.shape[2], values.count))
            return layout_error("yolov8 values do not form a table of shape " +
                                model::shape_text(entry.shape));
        if (entry.shape[1] < 5) return layout_error("yolov8 output has no class rows");
        return columns(values, entry.shape[2], entry.shape[1] - 4);
    }

    // Two outputs: mask prototypes [1, H, W, 32] and detections [1, 4 + C + 32, N] whose last 32
    // rows are mask coefficients.
    Result<void, DecodeError> yolov8_with_masks(const std::vector<MaskPart>& parts) {
        if (parts.size() < 2)
            return layout_error("yolov8 with masks needs two segmentation outputs, found " +
                                std::to_string(parts.size()));
        const bool first_is_prototype = parts[0].entry->shape.size() == 4;
        const model::Shape& proto_shape = (first_is_prototype ? parts[0] : parts[1]).entry->shape;
        const model::Shape& det_shape = (first_is_prototype ? parts[1] : parts[0]).entry->shape;
        if (det_shape.size() != 3)
            return layout_error("yolov8 detection shape " + model::shape_text(det_shape) +
                                " does not have three dimensions");
        if (proto_shape.size() != 4)
            return layout_error("yolov8 prototype shape " + model::shape_text(proto_shape) +
                                " does not have four dimensions");
        const TensorValues& a = parts[parts.size() - 2].values;
        const TensorValues& b = parts[parts.size() - 1].values;
        const auto proto_count = product(proto_shape);
        const auto det_count = product(det_shape);
        if (!proto_count || (a.count != *proto_count && b.count != *proto_count))
            return layout_error("no segmentation output fits the prototype shape " +
                                model::shape_text(proto_shape));
        const TensorValues& protos = a.count == *proto_count ? a : b;
        const TensorValues& detections = a.count == *proto_count ? b : a;
        if (!det_count || detections.count != *det_count ||
            !fits(det_shape[1], det_shape[2], detections.count))
            return layout_error("yolov8 detection values do not form a table of shape " +
                                model::shape_text(det_shape));
        const auto proto_plane = product(model::Shape{proto_shape[1], proto_shape[2], proto_shape[3]});
        if (!proto_plane || *proto_plane != protos.count)
            return layout_error("prototype values do not form a table of shape " +
                                model::shape_text(proto_shape));
        if (det_shape[1] < 37)
            return layout_error("yolov8 detection output has too few rows for classes and masks");
        return columns(detections, det_shape[2], det_shape[1] - 36);
    }

    // Candidate selection over a column-per-candidate table: rows 0-3 are cx, cy, w, h, rows
    // 4 ... 4 + classes - 1 the class scores.
    Result<void, DecodeError> columns(const TensorValues& values, std::uint64_t candidates,
                                      std::uint64_t classes) {
        if (classes > std::numeric_limits<std::uint32_t>::max()) return layout_error("too many classes");
        const auto start = std::chrono::steady_clock::now();
        const auto n = static_cast<std::size_t>(candidates);
        const auto c = static_cast<std::size_t>(classes);
        scratch_.rows(n);
        float* best_score = scratch_.best_score.data();
        std::uint32_t* best_label = scratch_.best_label.data();
        with_score_key(values, [&](const auto& key) {
            parallel_rows(n, kColumnGrain, [&](std::size_t j0, std::size_t j1) {
                best_of_columns_fastest(key, 4, c, n, j0, j1, best_score, best_label);
            });
        });
        with_elements(values, [&](const auto& v) {
            collect(n, [&](std::size_t j, float score, std::uint32_t label) {
                const float cx = v(j);
                const float cy = v(n + j);
                const float hw = v(2 * n + j) * 0.5f;
                const float hh = v(3 * n + j) * 0.5f;
                return Candidate{cx - hw, cy - hh, cx + hw, cy + hh, score, label};
            });
        });
        finish_timed(start);
        return {};
    }

    // Rows whose best score reaches the threshold become candidates, in row order. A NaN score
    // passes: only a threshold greater than the score stops a row.
    template <typename Make>
    void collect(std::size_t rows, const Make& make) {
        auto& candidates = scratch_.candidates;
        candidates.clear();
        const float threshold = params_.score_threshold;
        const float* best_score = scratch_.best_score.data();
        const std::uint32_t* best_label = scratch_.best_label.data();
        for (std::size_t i = 0; i < rows; ++i) {
            if (threshold > best_score[i]) continue;
            candidates.push_back(make(i, best_score[i], best_label[i]));
        }
    }

    // Suppression, then the box buffer holds the first max-boxes survivors.
    void finish() {
        suppress(scratch_.candidates, params_.iou_threshold, max_boxes_, scratch_.keys, scratch_.suppressors,
                 scratch_.kept);
        boxes_.clear();
        for (const std::uint32_t i : scratch_.kept) boxes_.push_back(to_box(scratch_.candidates[i]));
    }

    void finish_timed(std::chrono::steady_clock::time_point start) {
        finish();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        tavrolune::log::trace(
            kLogTarget, "Box decode and nms takes {}",
            tavrolune::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    }

    OutputTensors& outputs_;
    const DecodeParams& params_;
    std::vector<DetectBox>& boxes_;
    std::size_t max_boxes_;
    DecodeScratch& scratch_;
};

}  // namespace

// ---- public operations ----

float fast_sigmoid(float x) noexcept {
    if (std::fabs(x) > 80.0f) return x > 0 ? 1.0f : 0.0f;   // sign(x) * 0.5 + 0.5
    const float y = x * std::bit_cast<float>(0xCB38AA3Bu);  // about -2^23 / ln 2
    // |y| stays below 2^30 here, so truncation cannot overflow; NaN becomes 0.
    const std::int32_t i = std::isnan(y) ? 0 : static_cast<std::int32_t>(y);
    const auto m = static_cast<float>(i & 0x007FFFFF);
    const std::uint32_t e = std::bit_cast<std::uint32_t>(i) & 0xFF800000u;
    const float p = (m * std::bit_cast<float>(0x27ACA418u) + std::bit_cast<float>(0x33A85ADAu)) * m +
                    std::bit_cast<float>(0x3F803884u);
    const float q = std::bit_cast<float>(std::bit_cast<std::uint32_t>(p) + e);  // about e^-x
    return 1.0f / (q + 1.0f);
}

namespace {

// The same steps as fast_sigmoid, lane by lane: each IEEE operation is exact per lane, so the
// results are bit-identical.
Floats4 fast_sigmoid4(Floats4 x) noexcept {
    const Bits4 bits = std::bit_cast<Bits4>(x);
    const Ints4 saturated = (bits & 0x7FFFFFFFu) > 0x42A00000u;  // |x| > 80 (NaN too, sorted out below)
    const Ints4 nan = x != x;
    const Ints4 clamp = saturated & ~nan;
    const Floats4 y = x * std::bit_cast<float>(0xCB38AA3Bu);
    const Floats4 zero = {0, 0, 0, 0};
    const Floats4 y_safe = (clamp | nan) ? zero : y;
    const Ints4 i = __builtin_convertvector(y_safe, Ints4);
    const Floats4 m = __builtin_convertvector(i & 0x007FFFFF, Floats4);
    const Bits4 e = std::bit_cast<Bits4>(i) & 0xFF800000u;
    const Floats4 p = (m * std::bit_cast<float>(0x27ACA418u) + std::bit_cast<float>(0x33A85ADAu)) * m +
                      std::bit_cast<float>(0x3F803884u);
    const Floats4 q = std::bit_cast<Floats4>(std::bit_cast<Bits4>(p) + e);
    const Floats4 one = {1, 1, 1, 1};
    const Floats4 logistic = one / (q + one);
    const Floats4 tails = (x > zero) ? one : zero;
    return clamp ? tails : logistic;
}

}  // namespace

void fast_sigmoid(std::span<float> values) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
        Floats4 x;
        std::memcpy(&x, values.data() + i, sizeof x);
        x = fast_sigmoid4(x);
        std::memcpy(values.data() + i, &x, sizeof x);
    }
    for (; i < values.size(); ++i) values[i] = fast_sigmoid(values[i]);
}

float box_iou(const DetectBox& a, const DetectBox& b) noexcept {
    const float area_a = (a.xmax - a.xmin) * (a.ymax - a.ymin);
    const float area_b = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    return overlap(a.xmin, a.ymin, a.xmax, a.ymax, area_a, b.xmin, b.ymin, b.xmax, b.ymax, area_b);
}

std::vector<DetectBox> non_max_suppression(std::vector<DetectBox> boxes, float iou_threshold) {
    std::vector<Candidate> candidates;
    candidates.reserve(boxes.size());
    for (const DetectBox& b : boxes) candidates.push_back({b.xmin, b.ymin, b.xmax, b.ymax, b.score, b.label});
    std::vector<std::uint64_t> keys;
    Suppressors suppressors;
    std::vector<std::uint32_t> kept;
    suppress(candidates, iou_threshold, std::numeric_limits<std::size_t>::max(), keys, suppressors, kept);
    std::vector<DetectBox> out;
    out.reserve(kept.size());
    for (const std::uint32_t i : kept) out.push_back(std::move(boxes[i]));
    return out;
}

namespace {

using NamedValue = std::pair<std::string_view, std::string>;

std::array<NamedValue, 7> fields_of(const DetectBox& box) {
    std::string coeff = "None";
    if (box.mask_coeff) {
        coeff = "Some([";
        for (std::size_t i = 0; i < box.mask_coeff->size(); ++i)
            coeff += (i > 0 ? ", " : "") + tavrolune::format_float_detailed((*box.mask_coeff)[i]);
        coeff += "])";
    }
    return {{{"xmin", tavrolune::format_float_detailed(box.xmin)},
             {"ymin", tavrolune::format_float_detailed(box.ymin)},
             {"xmax", tavrolune::format_float_detailed(box.xmax)},
             {"ymax", tavrolune::format_float_detailed(box.ymax)},
             {"score", tavrolune::format_float_detailed(box.score)},
             {"label", std::to_string(box.label)},
             {"mask_coeff", std::move(coeff)}}};
}

}  // namespace

std::string debug_form(const DetectBox& box) {
    tavrolune::RecordForm form("DetectBox");
    for (const auto& [name, value] : fields_of(box)) form.field(name, value);
    return form.str();
}

std::string multiline_form(const DetectBox& box) {
    std::string out = "DetectBox {\n";
    for (const auto& [name, value] : fields_of(box)) out += "    " + std::string(name) + ": " + value + ",\n";
    return out + "}";
}

std::string DecodeError::display() const {
    if (kind == Kind::Tensor) return message;
    return "kind: Decoding, source: " + tavrolune::quote_text(message);
}

BoxBuffer::BoxBuffer(std::size_t max_boxes)
    : boxes_(max_boxes), max_boxes_(max_boxes), scratch_(std::make_unique<DecodeScratch>()) {}
BoxBuffer::~BoxBuffer() = default;
BoxBuffer::BoxBuffer(BoxBuffer&&) noexcept = default;
BoxBuffer& BoxBuffer::operator=(BoxBuffer&&) noexcept = default;

Result<void, DecodeError> decode_outputs(OutputTensors& outputs, const DecodeParams& params,
                                         BoxBuffer& boxes) {
    const tavrolune::log::Span span(kSpanTarget, "decode_outputs");
    // Decoding writes straight into the buffer only after every check has passed, so a failure
    // leaves the previous frame's boxes in place.
    Decoding decoding(outputs, params, boxes.boxes_, boxes.max_boxes_, *boxes.scratch_);
    return decoding.run();
}

// ---- plain views ----

namespace {

tavrolune::Error no_output(std::size_t index, std::size_t count) {
    return tavrolune::Error{
        tavrolune::ErrorKind::Internal,
        "Tried to access output tensor " + std::to_string(index) + " of " + std::to_string(count)};
}

}  // namespace

Result<model::Shape> TensorViews::output_shape(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    return views_[index].shape;
}

Result<TensorValues> TensorViews::output_values(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    return views_[index].values;
}

Result<std::span<const float>> TensorViews::output_f32(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    const TensorValues& v = views_[index].values;
    if (v.type != TensorType::Float32)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "output " + std::to_string(index) + " is not a float32 tensor"};
    return std::span<const float>(static_cast<const float*>(v.data), v.count);
}

}  // namespace tavrolune_model::decode
