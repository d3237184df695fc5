/*
 * Turns a model's raw output tensors into the frame's detection boxes. Decoding::run picks one
 * layout per call: a four-tensor post-processed result, a box tensor and a score tensor found by
 * shape or by configuration, quarnetic anchor grids, or a yolov8 column table with or without
 * masks. Each layout except the four-tensor one validates shapes and value counts, then computes
 * the best class of every candidate in parallel into DecodeScratch. Rows that reach the score
 * threshold become candidates, and non-maximum suppression writes the survivors into the
 * BoxBuffer. The scratch is owned by the BoxBuffer and reused across frames, and calls that share
 * one buffer share it, with no locking here.
 */
#include "tavrolune-model/src/decode.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/best_class.hpp"
#include "tavrolune-model/src/nms.hpp"
#include "tavrolune-model/src/sigmoid.hpp"
#include "tavrolune-model/src/tensor_elements.hpp"

namespace tavrolune_model::decode {

namespace {

using nms::Candidate;
using tavrolune::Result;

// decode_outputs is entered as a span of the inference engine's module.
constexpr std::string_view kSpanTarget = "tavrolune_model::tflite_model";

// Rows per task of the data-parallel pool: enough work per task to pay for its scheduling.
constexpr std::size_t kColumnGrain = 1024;
// kRowGrain serves the row-per-candidate work of split and quarnetic, and kColumnGrain the
// column-per-candidate tables handled by columns.
constexpr std::size_t kRowGrain = 256;

// The seventh DetectBox field starts value-initialised, since a candidate carries nothing for it.
DetectBox to_box(const Candidate& c) {
    return DetectBox{c.xmin, c.ymin, c.xmax, c.ymax, c.score, c.label, {}};
}

// Splits [0, n) into chunks of about `grain` and calls body(begin, end) once per chunk, possibly
// on several threads at once. Each body must therefore write only the entries of its own range.
template <typename Body>
void parallel_rows(std::size_t n, std::size_t grain, const Body& body) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

// Product of all dimensions, or none if it would overflow 64 bits. A zero dimension gives 0 and
// skips the division, and the empty shape gives 1. Example: {1, 80, 80, 255} gives 1632000.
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
    // Checking rows <= count / cols first keeps rows * cols from overflowing. Example: rows 3,
    // cols 4, count 12 passes, while count 13 gives 3 <= 3 but 12 != 13 and fails.
    if (rows == 0 || cols == 0) return count == 0;
    return rows <= count / cols && rows * cols == count;
}

// Rounded half away from zero to an unsigned count: negative values and NaN give 0, values beyond
// the 64-bit range its maximum.
std::uint64_t round_to_count(float value) noexcept {
    // Example: 2.5 rounds to 3. A value of -0.4 rounds to -0, and -0 is not > 0, so it gives 0.
    const float r = std::round(value);
    if (!(r > 0)) return 0;
    // 2^64 is exactly representable as a float, so every r below it converts without undefined
    // behaviour.
    if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Layout errors are later shown wrapped and quoted by display; tensor errors keep the engine's own
// text.
DecodeError layout_error(std::string message) {
    return DecodeError{DecodeError::Kind::Layout, std::move(message)};
}
DecodeError tensor_error(const tavrolune::Error& e) {
    return DecodeError{DecodeError::Kind::Tensor, e.to_string()};
}

}  // namespace

// Per-buffer working storage, kept between frames so that steady-state decoding reuses its
// allocations. best_score and best_label hold one entry per candidate row. grid_boxes is grown
// separately by quarnetic, and candidates is cleared at every use.
struct DecodeScratch {
    std::vector<float> best_score;
    std::vector<std::uint32_t> best_label;
    std::vector<float> grid_boxes;  // quarnetic: four corners per row
    std::vector<Candidate> candidates;
    nms::Suppression suppression;

    // Only grows, never shrinks. Both arrays are resized together, so they always have equal
    // length and at least n entries afterwards. Entries left over from an earlier frame are
    // overwritten before collect reads them.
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
    // Points into params.config->outputs, so the configuration must outlive the decoding.
    const model::Detection* entry;
    TensorValues values;
};

// One output of a detection model with masks.
struct MaskPart {
    const model::Segmentation* entry;
    TensorValues values;
};

// Built once per decode_outputs call. It holds references to the call's outputs, params, box
// vector and scratch, and must not outlive them.
class Decoding {
public:
    Decoding(OutputTensors& outputs, const DecodeParams& params, std::vector<DetectBox>& boxes,
             std::size_t max_boxes, DecodeScratch& scratch)
        : outputs_(outputs), params_(params), boxes_(boxes), max_boxes_(max_boxes), scratch_(scratch) {}

    // A fourth output of shape exactly [1] marks the post-processed layout. A failure to read that
    // shape aborts the call even when a configuration is present.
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
    // Without a configuration, roles come from shapes alone. An output [*, *, 1, 4] is the box
    // tensor and any three-dimensional output is the score tensor. When several outputs match a
    // role, the highest index wins.
    Result<void, DecodeError> by_shapes(std::size_t count) {
        std::optional<std::size_t> box_output;
        std::optional<std::size_t> score_output;
        for (std::size_t i = 0; i < count; ++i) {
            auto shape = outputs_.output_shape(i);
            if (!shape) return tensor_error(shape.error());
            // A single output could match both tests only if it had both four and three
            // dimensions, which it cannot, so the two roles always name different outputs.
            if (shape->size() == 4 && (*shape)[2] == 1 && (*shape)[3] == 4) box_output = i;
            if (shape->size() == 3) score_output = i;
        }
        if (box_output && score_output) return split(*box_output, *score_output);
        return layout_error("Cannot find detection outputs");
    }

    // Configuration entries pair with output_indices by position, up to the shorter of the two
    // lists. Precedence: an explicit score and box pair, then quarnetic grids, then yolov8 with
    // masks, then yolov8 detection alone.
    Result<void, DecodeError> by_configuration() {
        const auto& entries = params_.config->outputs;
        const std::size_t paired = std::min(entries.size(), params_.output_indices.size());
        std::vector<Grid> grids;
        std::vector<MaskPart> mask_parts;
        std::optional<std::pair<const model::Detection*, TensorValues>> yolov8;
        std::optional<std::size_t> score_output;
        std::optional<std::size_t> box_output;
        // Values of detection and segmentation entries are fetched eagerly. A read failure of any
        // one of them fails the call, even if its layout would not have been chosen.
        for (std::size_t i = 0; i < paired; ++i) {
            const auto index = static_cast<std::size_t>(params_.output_indices[i]);
            const model::ConfigOutput& entry = entries[i];
            if (const auto* detection = std::get_if<model::Detection>(&entry)) {
                auto values = outputs_.output_values(index);
                if (!values) return tensor_error(values.error());
                if (detection->decoder == model::Decoder::Quarnetic) {
                    grids.push_back({detection, *values});
                } else {
                    // Any decoder other than quarnetic is treated as the single column-table
                    // detection. A later such entry replaces an earlier one.
                    yolov8.emplace(detection, *values);
                }
            } else if (const auto* segmentation = std::get_if<model::Segmentation>(&entry)) {
                // Segmentation entries with any other decoder are ignored here.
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
        // All four outputs must be readable as f32 spans, in the order boxes, classes, scores,
        // count.
        std::span<const float> data[4];
        for (std::size_t i = 0; i < 4; ++i) {
            auto view = outputs_.output_f32(i);
            if (!view) return tensor_error(view.error());
            data[i] = *view;
        }
        // Copies the four spans out of the array. The spans themselves are views, so this copies
        // no tensor data.
        const auto [boxes, classes, scores, count] = data;
        if (classes.size() != scores.size())
            return layout_error("classes and scores tensor don't have the same size");
        if (boxes.size() / 4 != classes.size() || boxes.size() % 4 != 0)
            return layout_error("boxes tensor isn't 4x the size of the classes tensor");
        if (count.size() != 1) return layout_error("num_det tensor isn't size of 1");
        // Example: a count of [3.0] against 10 classes and 40 box values gives n = 3, so only the
        // first three detections are read and the rest of the tensors are ignored.
        const std::uint64_t n = round_to_count(count[0]);
        if (n > classes.size())
            return layout_error("num_det " + std::to_string(n) + " is larger than the " +
                                std::to_string(classes.size()) + " detections of the tensors");
        auto& candidates = scratch_.candidates;
        candidates.clear();
        for (std::size_t i = 0; i < n; ++i) {
            // The candidate stores x first, so each row's pairs are swapped. Class values are
            // rounded like the count, so 2.6 becomes label 3 and a negative class becomes label 0.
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
        // Example: a box tensor [1, 8400, 1, 4] needs 33600 values, and a score tensor [1, 8400,
        // 80] needs 672000.
        if (bs[0] != 1 || bs[2] != 1 || !fits(bs[1], bs[3], box_values->count))
            return layout_error("box values do not form a table of shape " + model::shape_text(bs));
        if (ss[0] != 1 || !fits(ss[1], ss[2], score_values->count))
            return layout_error("score values do not form a table of shape " + model::shape_text(ss));

        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t rows = bs[1];
        // Candidates pair box row i with score row i, so both tables must have the same number of
        // rows.
        if (rows != ss[1])
            return layout_error("box table has " + std::to_string(rows) + " rows but score table " +
                                std::to_string(ss[1]));
        if (bs[3] != 4) return layout_error("box table has " + std::to_string(bs[3]) + " columns, not 4");
        if (ss[2] == 0) return layout_error("score rows are empty");
        // Labels are stored as uint32, so the class count must fit that type.
        if (ss[2] > std::numeric_limits<std::uint32_t>::max()) return layout_error("too many classes");
        const auto n = static_cast<std::size_t>(rows);
        const auto classes = static_cast<std::size_t>(ss[2]);
        scratch_.rows(n);
        float* best_score = scratch_.best_score.data();
        std::uint32_t* best_label = scratch_.best_label.data();
        // The per-row best score and label come through with_score_key. Parallel chunks write
        // disjoint ranges of the scratch arrays.
        with_score_key(*score_values, [&](const auto& key) {
            parallel_rows(n, kRowGrain, [&](std::size_t r0, std::size_t r1) {
                best_of_rows(key, classes, r0, r1, best_score, best_label);
            });
        });
        // The four box values are taken in the order a candidate stores them, with no reordering,
        // unlike four_tensors.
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
        // Every check runs before any timing or allocation, so a configuration that disagrees with
        // its tensors fails without touching the scratch.
        for (const Grid& grid : grids) {
            const model::Detection& entry = *grid.entry;
            if (!entry.anchors) return layout_error("quarnetic output without anchors");
            if (entry.anchors->empty()) return layout_error("quarnetic output with no anchors");
            if (entry.shape.size() < 3)
                return layout_error("quarnetic shape " + model::shape_text(entry.shape) +
                                    " has fewer than three dimensions");
        }
        const model::Detection& last = *grids.back().entry;
        // The channel count comes from the last grid and is assumed for all grids. Example: a last
        // dimension of 255 with 3 anchors gives 85 channels, that is 4 box values, objectness and
        // 80 classes.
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
            // Cells count one row per anchor per grid position, H × W × A. If that product
            // overflows, the value-based count alone is used.
            const auto cells = product(model::Shape{entry.shape[1], entry.shape[2], entry.anchors->size()});
            const std::size_t by_values = grid.values.count / channels;
            // Example: [1, 80, 80, 255] with 3 anchors has 1632000 values, so 1632000 / 85 = 19200
            // rows by values and 80 × 80 × 3 = 19200 cells; the grid gets 19200 rows. Capping at
            // cells keeps each decoded grid position inside the grid.
            rows_of.push_back(cells ? static_cast<std::size_t>(std::min<std::uint64_t>(by_values, *cells))
                                    : by_values);
            total_rows += rows_of.back();
        }
        // Keeps every row and candidate index within the 32-bit indices that suppression returns.
        if (total_rows > std::numeric_limits<std::uint32_t>::max())
            return layout_error("quarnetic grid too large");

        const auto start = std::chrono::steady_clock::now();
        scratch_.rows(total_rows);
        // Four corner floats per row across all grids. Each grid writes its own block starting at
        // first_row.
        if (scratch_.grid_boxes.size() < 4 * total_rows) scratch_.grid_boxes.resize(4 * total_rows);
        std::size_t first_row = 0;
        for (std::size_t g = 0; g < grids.size(); ++g) {
            const Grid& grid = grids[g];
            const model::Detection& entry = *grid.entry;
            // first_row offsets this grid's rows, so parallel chunks of different grids never
            // share scratch entries.
            GridRows job{entry,
                         static_cast<std::size_t>(entry.shape[1]),
                         static_cast<std::size_t>(entry.shape[2]),
                         entry.anchors->size(),
                         channels,
                         classes,
                         first_row};
            // Grids run one after another; only the rows within one grid run in parallel.
            with_elements(grid.values, [&](const auto& values) {
                parallel_rows(rows_of[g], kRowGrain,
                              [&](std::size_t r0, std::size_t r1) { job.decode(values, r0, r1, scratch_); });
            });
            first_row += rows_of[g];
        }
        const float* corners = scratch_.grid_boxes.data();
        // After the loop, first_row equals total_rows, so every decoded row of every grid is
        // considered.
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
            // The divisions are computed once per chunk and then used as multiplications per row.
            const float inv_w = 1.0f / static_cast<float>(width);
            const float inv_h = 1.0f / static_cast<float>(height);
            // One buffer per chunk, reused for every row in it, holds the row's channels after the
            // logistic function.
            std::vector<float> s(channels);
            for (std::size_t r = r0; r < r1; ++r) {
                for (std::size_t t = 0; t < channels; ++t) s[t] = values(r * channels + t);
                fast_sigmoid(s);
                // Rows run anchor-fastest within a cell and cells run row-major. Example: with 3
                // anchors and width 80, row 250 is cell 83, so grid row 1, column 3, using anchor
                // 250 % 3 = 1.
                const std::size_t cell = r / anchors;
                const std::size_t grid_row = cell / width;
                const auto gx = static_cast<float>(cell % width);
                const auto gy = static_cast<float>(grid_row);
                const model::FloatPair& anchor = (*entry.anchors)[r % anchors];
                // The centre is 2·s plus the cell index, so it spans half a cell beyond the cell
                // on each side before the -0.5 shift below.
                const float bx = (s[0] + s[0]) + gx;
                const float by = (s[1] + s[1]) + gy;
                // hw and hh are 2·s² times the anchor. They are used as half-extents: the corners
                // below are centre ± hw and centre ± hh.
                const float hw = (s[2] * s[2] + s[2] * s[2]) * anchor[0];
                const float hh = (s[3] * s[3] + s[3] * s[3]) * anchor[1];
                // Example: width 80, column 10, s0 = 0.5 gives bx = 11 and cx = 10.5 / 80 =
                // 0.13125, in units of the grid width.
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
                    // Class scores are scaled by objectness. With !(v < best), a tie or a NaN
                    // score moves the label to the later class.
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
        // Example: [1, 84, 8400] has 705600 values and gives 8400 candidates with 84 − 4 = 80
        // classes.
        if (entry.shape.size() != 3)
            return layout_error("yolov8 shape " + model::shape_text(entry.shape) +
                                " does not have three dimensions");
        const auto shape_product = product(entry.shape);
        if (!shape_product || *shape_product != values.count ||
            !fits(entry.shape[1], entry.shape[2], values.count))
            return layout_error("yolov8 values do not form a table of shape " +
                                model::shape_text(entry.shape));
        // At least four box rows and one class row are required.
        if (entry.shape[1] < 5) return layout_error("yolov8 output has no class rows");
        return columns(values, entry.shape[2], entry.shape[1] - 4);
    }

    // Two outputs: mask prototypes [1, H, W, 32] and detections [1, 4 + C + 32, N] whose last 32
    // rows are mask coefficients.
    Result<void, DecodeError> yolov8_with_masks(const std::vector<MaskPart>& parts) {
        if (parts.size() < 2)
            return layout_error("yolov8 with masks needs two segmentation outputs, found " +
                                std::to_string(parts.size()));
        // The prototype entry is the one with four dimensions, checked on parts[0]; otherwise
        // parts[1] is taken as the prototype entry.
        const bool first_is_prototype = parts[0].entry->shape.size() == 4;
        const model::Shape& proto_shape = (first_is_prototype ? parts[0] : parts[1]).entry->shape;
        const model::Shape& det_shape = (first_is_prototype ? parts[1] : parts[0]).entry->shape;
        if (det_shape.size() != 3)
            return layout_error("yolov8 detection shape " + model::shape_text(det_shape) +
                                " does not have three dimensions");
        if (proto_shape.size() != 4)
            return layout_error("yolov8 prototype shape " + model::shape_text(proto_shape) +
                                " does not have four dimensions");
        // Values come from the last two segmentation parts. Whichever has the prototype's element
        // count is used as the prototypes, with the first of the two preferred.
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
        // Example: [1, 160, 160, 32] has a plane of 819200 elements. Since the full product must
        // also match, the leading dimension must be 1.
        const auto proto_plane = product(model::Shape{proto_shape[1], proto_shape[2], proto_shape[3]});
        if (!proto_plane || *proto_plane != protos.count)
            return layout_error("prototype values do not form a table of shape " +
                                model::shape_text(proto_shape));
        // 37 rows is the minimum: 4 box rows, one class row and 32 coefficient rows.
        if (det_shape[1] < 37)
            return layout_error("yolov8 detection output has too few rows for classes and masks");
        // Example: [1, 116, 8400] gives 116 − 36 = 80 classes. Only the box and class rows are
        // read here; the prototypes are validated but not read.
        return columns(detections, det_shape[2], det_shape[1] - 36);
    }

    // Candidate selection over a column-per-candidate table: rows 0-3 are cx, cy, w, h, rows
    // 4 ... 4 + classes - 1 the class scores.
    Result<void, DecodeError> columns(const TensorValues& values, std::uint64_t candidates,
                                      std::uint64_t classes) {
        // Labels are stored as uint32, so the class count must fit that type.
        if (classes > std::numeric_limits<std::uint32_t>::max()) return layout_error("too many classes");
        const auto start = std::chrono::steady_clock::now();
        const auto n = static_cast<std::size_t>(candidates);
        const auto c = static_cast<std::size_t>(classes);
        scratch_.rows(n);
        float* best_score = scratch_.best_score.data();
        std::uint32_t* best_label = scratch_.best_label.data();
        with_score_key(values, [&](const auto& key) {
            parallel_rows(n, kColumnGrain, [&](std::size_t j0, std::size_t j1) {
                // Class rows start at row 4, and each row spans n elements. Chunks cover disjoint
                // column ranges of the scratch arrays.
                best_of_columns_fastest(key, 4, c, n, j0, j1, best_score, best_label);
            });
        });
        with_elements(values, [&](const auto& v) {
            collect(n, [&](std::size_t j, float score, std::uint32_t label) {
                // The table is row-major with n columns, so row k of candidate j sits at k·n + j.
                // Example: cx 320 and w 100 give xmin 270 and xmax 370.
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
            // Example: a threshold of 0.25 keeps a score of exactly 0.25 and drops 0.2499. Kept
            // rows keep their relative order, and suppression refers to them by candidate index.
            if (threshold > best_score[i]) continue;
            candidates.push_back(make(i, best_score[i], best_label[i]));
        }
    }

    // Suppression, then the box buffer holds the first max-boxes survivors.
    void finish() {
        // kept holds indices into candidates, at most max_boxes_ of them. The box vector is
        // replaced entirely, so it holds only this frame's survivors, in the order suppression
        // lists them.
        const std::span<const std::uint32_t> kept =
            scratch_.suppression.run(scratch_.candidates, params_.iou_threshold, max_boxes_);
        boxes_.clear();
        for (const std::uint32_t i : kept) boxes_.push_back(to_box(scratch_.candidates[i]));
    }

    // The time covers per-row scoring, candidate collection and suppression, logged at trace level
    // under the nms target.
    void finish_timed(std::chrono::steady_clock::time_point start) {
        finish();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        tavrolune::log::trace(
            nms::kLogTarget, "Box decode and nms takes {}",
            tavrolune::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    }

    // The box vector and scratch belong to the caller's BoxBuffer; the others belong to the
    // decode_outputs call.
    OutputTensors& outputs_;
    const DecodeParams& params_;
    std::vector<DetectBox>& boxes_;
    std::size_t max_boxes_;
    DecodeScratch& scratch_;
};

}  // namespace

// Tensor errors pass their text through unchanged; layout errors are wrapped with a kind label and
// their message quoted.
std::string DecodeError::display() const {
    if (kind == Kind::Tensor) return message;
    return "kind: Decoding, source: " + tavrolune::quote_text(message);
}

// Starts with min(max_boxes, kPrefilledBoxes) value-initialised boxes, which stay until the first
// successful decode replaces them. The scratch is allocated once here and reused for every frame.
BoxBuffer::BoxBuffer(std::size_t max_boxes)
    : boxes_(std::min(max_boxes, kPrefilledBoxes)),
      max_boxes_(max_boxes),
      scratch_(std::make_unique<DecodeScratch>()) {}
// Defined here, where DecodeScratch is complete, as the unique_ptr's destructor requires.
BoxBuffer::~BoxBuffer() = default;
BoxBuffer::BoxBuffer(BoxBuffer&&) noexcept = default;
BoxBuffer& BoxBuffer::operator=(BoxBuffer&&) noexcept = default;

Result<void, DecodeError> decode_outputs(OutputTensors& outputs, const DecodeParams& params,
                                         BoxBuffer& boxes) {
    const tavrolune::log::Span span(kSpanTarget, "decode_outputs");
    // Decoding writes straight into the buffer only after every check has passed, so a failure
    // leaves the previous frame's boxes in place.
    Decoding decoding(outputs, params, boxes.boxes_, boxes.max_boxes_, *boxes.scratch_);
    // Only a successful run replaces the buffer's boxes, and the scratch contents are overwritten
    // on the next call.
    return decoding.run();
}

}  // namespace tavrolune_model::decode
