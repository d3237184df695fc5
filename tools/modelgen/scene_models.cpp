/*
 * Builds each scene model's graph on the shared trunk, writes the YAML configuration that
 * describes its outputs, and packages the result. scene_model creates the Graph, adds the pixel
 * input and sets it as input, then calls one build_* function per layout. That function adds its
 * head, calls set_outputs and fills out.config; only after it returns are the labels and metadata
 * attached and finish called to serialise the model. The heads are hand-set 1×1 convolutions whose
 * weight tables are indexed as output channel times input count plus input channel. scene_models
 * and refused_scene_models list fixed sets of models, and scene_package appends the configuration
 * and labels as archive entries.
 */
#include "tools/modelgen/scene_models.hpp"

#include <optional>

#include "tools/modelgen/package.hpp"
#include "tools/modelgen/scene_trunk.hpp"

namespace tavrolune_tools {

using namespace scene_trunk;

namespace {

// (u_x, u_y) of every cell centre, in units of the input.
std::vector<float> cell_centres(const SceneGeometry& s) {
    // Cells go row by row with x before y inside each cell, matching a [1, G, G, 2] tensor in
    // channel-last order; for G = 20 the first cell is (0.025, 0.025) and the last (0.975, 0.975).
    std::vector<float> v;
    for (int i = 0; i < s.grid; ++i)
        for (int j = 0; j < s.grid; ++j) {
            v.push_back((static_cast<float>(j) + 0.5f) / static_cast<float>(s.grid));
            v.push_back((static_cast<float>(i) + 0.5f) / static_cast<float>(s.grid));
        }
    return v;
}

// σ(40 · (C − 0.6)) per class.
int class_scores(Graph& m, int coverage) {
    const std::int32_t grid_side = m.s.grid;
    std::vector<float> w(9, 0.0f);
    // Diagonal weights keep score k tied to C_k alone. The bias of −24 gives logit 0 and score 0.5
    // at C = 0.6, and C = 1 gives logit 16 and a score near 1. The logits use scale 1/8, so C = 0,
    // at −24, clips near −16 when quantised and its score is still about 0.
    for (int k = 0; k < 3; ++k) w[table_index(k * 3 + k)] = kScoreGain;
    const int logits =
        m.conv1x1("score_logits", coverage, {1, grid_side, grid_side, 3}, w,
                  std::vector<float>(3, -kScoreGain * kScoreCentre), symmetric(m.t, 1.0f / 8), m.t);
    const int scores = m.g.tensor("scores", m.t, {1, grid_side, grid_side, 3}, unit(m.t));
    m.g.logistic(logits, scores);
    return scores;
}

// Offsets (6), scores (3) and cell centres (2) side by side: the input of the box heads.
constexpr int kFeatOffsets = 0, kFeatScores = 6, kFeatCentreX = 9, kFeatCentreY = 10, kFeatures = 11;

// The concatenation order must match the kFeat constants the box heads index: offsets at 0 to 5,
// scores at 6 to 8, and cell centres at 9 and 10, all in one tensor of scale kFeatureScale.
int box_features(Graph& m, const Trunk& trunk, int scores) {
    const std::int32_t grid_side = m.s.grid;
    const int centres = m.g.constant("cell_centres", m.t, {1, grid_side, grid_side, 2}, cell_centres(m.s),
                                     symmetric(m.t, kFeatureScale));
    const int features =
        m.g.tensor("box_features", m.t, {1, grid_side, grid_side, kFeatures}, symmetric(m.t, kFeatureScale));
    m.concatenate({trunk.offsets, scores, centres}, features);
    return features;
}

std::string config_header() { return "outputs:\n"; }

// The configuration entry of a segmentation map [1, H, W, classes] of element type `type` in the
// unit's quantisation, which the service publishes as a mask.
std::string segmentation_entry(const Graph& m, int map, ElementType type) {
    return "  - type: segmentation\n    decoder: quarnetic\n    name: " + m.g.name(map) +
           "\n    shape: " + shape_text(m.g.shape(map)) +
           "\n    decode: false\n    dtype: " + dtype_name(type) + "\n" + quantization_line(unit(type));
}

// Rows of the yolov8 layout, per (cell, class) candidate: cx, cy, w, h, three scores, and with
// masks 32 coefficients that pick the candidate's class plane of the prototypes.
void build_yolov8(Graph& m, int input, bool masks, SceneModel& out) {
    // feature_offset_scale gives the offsets a scale unlike the features' only when the
    // concatenate_unrescaled quirk is set.
    const Trunk trunk = build_trunk(m, input, feature_offset_scale(m));
    const int features = box_features(m, trunk, class_scores(m, trunk.coverage));
    const std::int32_t grid_side = m.s.grid;
    // A row has 7 values without masks and 39 with them: the box (4), one score per class, then
    // the 32 coefficients.
    const int row = 4 + kClasses + (masks ? kMaskCoefficients : 0);
    std::vector<float> w(table_index(3 * row * kFeatures), 0.0f), b(table_index(3 * row), 0.0f);
    const auto at = [&](int o, int i) -> float& { return w[table_index(o * kFeatures + i)]; };
    // For class k, cx is the cell's centre x plus D_x,k, and cy is its centre y plus D_y,k,
    // through unit weights. w and h are constant biases. Only score channel 4 + k is wired, so the
    // other two scores stay 0. With masks, only coefficient k is 1, which selects prototype k,
    // class k's plane.
    for (int k = 0; k < 3; ++k) {
        const int base = k * row;
        at(base + 0, kFeatCentreX) = 1;
        at(base + 0, kFeatOffsets + 2 * k) = 1;
        at(base + 1, kFeatCentreY) = 1;
        at(base + 1, kFeatOffsets + 2 * k + 1) = 1;
        b[table_index(base + 2)] = m.box_w();
        b[table_index(base + 3)] = m.box_h();
        at(base + 4 + k, kFeatScores + k) = 1;
        if (masks) b[table_index(base + 7 + k)] = 1;
    }
    // The convolution gives [1, G, G, 3·row] with a cell's three classes adjacent. Reshaping to
    // [1, 3G², row] makes candidate index 3·cell + k (1200 candidates for G = 20), and the
    // transpose then gives [1, row, N].
    const int rows = m.conv1x1("candidates", features, {1, grid_side, grid_side, 3 * row}, w, b,
                               boxes_and_scores(m.t), m.t);
    const std::int32_t n = 3 * grid_side * grid_side;
    const int flat = m.g.tensor("candidates_flat", m.t, {1, n, row}, boxes_and_scores(m.t));
    m.g.reshape(rows, flat);
    const int output = m.g.tensor("output0", m.t, {1, row, n}, boxes_and_scores(m.t));
    m.g.transpose(flat, output, {0, 2, 1});
    std::vector<int> outputs{output};

    const std::string dtype = dtype_name(m.t);
    if (!masks) {
        out.config = config_header() +
                     "  - type: detection\n    decoder: yolov8\n    shape: " + shape_text(m.g.shape(output)) +
                     "\n    decode: true\n    dtype: " + dtype + "\n" +
                     quantization_line(boxes_and_scores(m.t));
    } else {
        // The prototypes are at a quarter of the input resolution (40 for S = 160). Because S is a
        // multiple of 20, the 4 × 4 pool with stride 4 tiles the indicator exactly.
        const std::int32_t proto_side = m.s.input / 4;
        const int pooled = m.g.tensor("class_planes", m.t, {1, proto_side, proto_side, 3}, unit(m.t));
        m.g.average_pool(trunk.indicator, pooled,
                         {.filter_w = 4, .filter_h = 4, .stride = 4, .padding = Padding::Valid});
        std::vector<float> pw(table_index(kMaskCoefficients * 3), 0.0f);
        // Only prototypes 0 to 2 are non-zero, each a copy of its class plane; the other 29 stay
        // 0, as do the matching coefficients.
        for (int c = 0; c < 3; ++c) pw[table_index(c * 3 + c)] = 1;
        const int protos = m.conv1x1("protos", pooled, {1, proto_side, proto_side, kMaskCoefficients}, pw,
                                     std::vector<float>(kMaskCoefficients, 0.0f), unit(m.t), m.t);
        outputs.push_back(protos);
        // The service publishes no mask made of prototypes and coefficients: the class planes
        // the prototypes are made of go out beside them as a segmentation map, one plane per
        // class, which it publishes as the frame's mask. A mask is bytes, so a float model
        // quantises its map.
        int map = pooled;
        if (m.t == ElementType::Float32) {
            map = m.g.tensor("class_planes_quantized", ElementType::Int8, m.g.shape(pooled),
                             unit(ElementType::Int8));
            m.g.quantize(pooled, map);
        }
        // The outputs are ordered candidates, prototypes, then the map, the same order as the
        // configuration entries below.
        outputs.push_back(map);
        // The map entry's dtype follows the map tensor: int8 after quantisation in the float
        // model, otherwise the model's own type.
        out.config = config_header() +
                     "  - type: segmentation\n    decoder: yolov8\n    name: output0\n    shape: " +
                     shape_text(m.g.shape(output)) + "\n    decode: true\n    dtype: " + dtype + "\n" +
                     quantization_line(boxes_and_scores(m.t)) +
                     "  - type: segmentation\n    decoder: yolov8\n    name: protos\n    shape: " +
                     shape_text(m.g.shape(protos)) + "\n    decode: true\n    dtype: " + dtype + "\n" +
                     quantization_line(unit(m.t)) +
                     segmentation_entry(m, map, m.t == ElementType::Float32 ? ElementType::Int8 : m.t);
    }
    m.g.set_outputs(outputs);
}

// Boxes [1, N, 1, 4] as (xmin, ymin, xmax, ymax) and scores [1, N, 3], per (cell, class).
void build_box_score(Graph& m, int input, SceneModel& out) {
    const Trunk trunk = build_trunk(m, input, feature_offset_scale(m));
    const int features = box_features(m, trunk, class_scores(m, trunk.coverage));
    // There is one candidate per (cell, class), so N = 3G².
    const std::int32_t grid_side = m.s.grid, n = 3 * grid_side * grid_side;
    std::vector<float> bw(table_index(12 * kFeatures), 0.0f), bb(12, 0.0f);
    std::vector<float> sw(table_index(9 * kFeatures), 0.0f);
    for (int k = 0; k < 3; ++k) {
        // Corners 0 to 3 are xmin, ymin, xmax, ymax. Odd corners read the y centre and D_y,k, the
        // first two subtract half the box size and the last two add it. For example, corner 2 of
        // class 1 is centre x + D_x,1 + box_w()/2.
        for (int corner = 0; corner < 4; ++corner) {
            const bool y = corner % 2 == 1;
            const int o = k * 4 + corner;
            bw[table_index(o * kFeatures + (y ? kFeatCentreY : kFeatCentreX))] = 1;
            bw[table_index(o * kFeatures + kFeatOffsets + 2 * k + (y ? 1 : 0))] = 1;
            const float half = (y ? m.box_h() : m.box_w()) / 2;
            bb[table_index(o)] = corner < 2 ? -half : half;
        }
        // Score row 3k + k copies score k, so each (cell, class) candidate carries only its own
        // class's score and zeros for the other two.
        sw[table_index((k * 3 + k) * kFeatures + kFeatScores + k)] = 1;
    }
    const int box_rows =
        m.conv1x1("box_rows", features, {1, grid_side, grid_side, 12}, bw, bb, boxes_and_scores(m.t), m.t);
    const int score_rows = m.conv1x1("score_rows", features, {1, grid_side, grid_side, 9}, sw,
                                     std::vector<float>(9, 0.0f), unit(m.t), m.t);
    // Reshapes keep element order, so box index 3·cell + k lines up with score row 3·cell + k.
    const int boxes = m.g.tensor("boxes", m.t, {1, n, 1, 4}, boxes_and_scores(m.t));
    m.g.reshape(box_rows, boxes);
    const int scores = m.g.tensor("scores_out", m.t, {1, n, 3}, unit(m.t));
    m.g.reshape(score_rows, scores);
    m.g.set_outputs({boxes, scores});
    const std::string dtype = dtype_name(m.t);
    out.config = config_header() + "  - type: boxes\n    decoder: yolov8\n    name: boxes\n    shape: " +
                 shape_text(m.g.shape(boxes)) + "\n    dtype: " + dtype + "\n" +
                 quantization_line(boxes_and_scores(m.t)) +
                 "  - type: scores\n    decoder: yolov8\n    shape: " + shape_text(m.g.shape(scores)) +
                 "\n    dtype: " + dtype + "\n" + quantization_line(unit(m.t));
}

// Per anchor (one per class) tx, ty, tw, th, objectness and three class logits; the decoder
// applies the logistic. tx = 2G · D_x moves the centre by about D_x (2σ(tx) − 1 ≈ tx / 2 cells).
// A second, coarser grid with twice the window looks for boxes twice the scene's size.
void build_quarnetic(Graph& m, int input, SceneModel& out) {
    const Trunk trunk = build_trunk(m, input, feature_offset_scale(m));
    const SceneGeometry& s = m.s;
    const std::int32_t grid_side = s.grid;
    const int fine_in =
        m.g.tensor("grid_features", m.t, {1, grid_side, grid_side, 9}, symmetric(m.t, kFeatureScale));
    // Offsets take channels 0 to 5 and coverage 6 to 8, which is why the fine head reads coverage
    // from channel 6.
    m.concatenate({trunk.offsets, trunk.coverage}, fine_in);
    const auto head = [&](const std::string& name, int features, int coverage_channel, bool with_offsets,
                          std::int32_t grid) {
        // Each head has 24 outputs, eight per anchor k. tw and th get neither weights nor bias and
        // stay 0, so each box keeps its anchor's size.
        const std::int32_t in_ch = m.g.shape(features).back();
        std::vector<float> w(table_index(24 * in_ch), 0.0f), b(24, 0.0f);
        const auto at = [&](int o, int i) -> float& { return w[table_index(o * in_ch + i)]; };
        for (int k = 0; k < 3; ++k) {
            const int base = k * 8;
            if (with_offsets) {
                at(base + 0, 2 * k) = 2.0f * static_cast<float>(grid);
                at(base + 1, 2 * k + 1) = 2.0f * static_cast<float>(grid);
            }
            // Objectness uses the same logit 40·(C_k − 0.6) as the other heads, and the class
            // logits are constant biases, +10 for class k only.
            at(base + 4, coverage_channel + k) = kScoreGain;
            b[table_index(base + 4)] = -kScoreGain * kScoreCentre;
            for (int c = 0; c < 3; ++c) b[table_index(base + 5 + c)] = c == k ? kClassLogit : -kClassLogit;
        }
        // At scale 1/8 an int8 model holds logits of about ±16, so tx = 2G·D_x fits while |D_x|
        // stays below 16 / (2G), which is 0.4 for G = 20.
        return m.conv1x1(name, features, {1, grid, grid, 24}, w, b, symmetric(m.t, 1.0f / 8), m.t);
    };
    const int fine = head("grid_fine", fine_in, 6, true, grid_side);
    // This window is twice the box in each direction and has twice the stride, giving S /
    // (2·stride) = G/2 cells (10 for G = 20), the grid size the coarse head is given.
    const int coarse_cov =
        window_mean(m, trunk.indicator, "coverage_coarse", 2 * s.box_w, 2 * s.box_h, 2 * s.stride);
    // The coarse input holds only the three coverage channels, so coverage starts at channel 0,
    // and without offsets tx and ty stay 0.
    const int coarse = head("grid_coarse", coarse_cov, 0, false, grid_side / 2);
    m.g.set_outputs({fine, coarse});

    const auto anchors = [](float w, float h) {
        const std::string pair = "[" + float_text(w) + ", " + float_text(h) + "]";
        return "[" + pair + ", " + pair + ", " + pair + "]";
    };
    const std::string dtype = dtype_name(m.t);
    out.config = config_header();
    // The fine grid's anchors are box_w() × box_h() and the coarse grid's twice that; the three
    // anchors within a grid are the same pair.
    for (const auto& [tensor, scale] : {std::pair{fine, 1.0f}, std::pair{coarse, 2.0f}})
        out.config +=
            "  - type: detection\n    decoder: quarnetic\n    shape: " + shape_text(m.g.shape(tensor)) +
            "\n    anchors: " + anchors(scale * m.box_w(), scale * m.box_h()) +
            "\n    decode: true\n    dtype: " + dtype + "\n" + quantization_line(symmetric(m.t, 1.0f / 8));
}

// A segmentation map [1, S/4, S/4, 3]: each class's colour indicator averaged over 4 × 4 pixels,
// so a cell inside a box of class k holds about 1 for k and 0 for the others.
void build_segmentation(Graph& m, int input, SceneModel& out) {
    // Only the trunk's indicator feeds the map; the coverage and offsets it builds go unused here.
    const Trunk trunk = build_trunk(m, input);
    const std::int32_t proto_side = m.s.input / 4;
    const int map = m.g.tensor("segmentation", m.t, {1, proto_side, proto_side, 3}, unit(m.t));
    m.g.average_pool(trunk.indicator, map,
                     {.filter_w = 4, .filter_h = 4, .stride = 4, .padding = Padding::Valid});
    m.g.set_outputs({map});
    out.config = config_header() + segmentation_entry(m, map, m.t);
}

// The box centres [1, 1, 1, 6], two per class: the coverage-weighted mean of the cells' centre
// estimates (cell centre plus offset), pooled over the whole grid.
int weighted_box_centres(Graph& m, int coverage, int offsets, const GraphBuilder::Pool& whole) {
    const std::int32_t grid_side = m.s.grid;
    const ElementType f = ElementType::Float32;
    // Every tensor and convolution in this function is Float32 and has no quantisation.
    const int centres = m.g.constant("cell_centres", f, {1, grid_side, grid_side, 2}, cell_centres(m.s));
    const int pos_in = m.g.tensor("position_features", f, {1, grid_side, grid_side, 8});
    m.concatenate({centres, offsets}, pos_in);
    std::vector<float> pw(table_index(6 * 8), 0.0f);
    for (int k = 0; k < 3; ++k)
        for (int axis = 0; axis < 2; ++axis) {
            // Output 2k + axis adds cell-centre channel `axis` to offset channel 2 + 2k + axis,
            // because in pos_in the offsets follow the two centre channels. For example, output 3
            // (class 1, y) is centre y + D_y,1.
            pw[table_index((2 * k + axis) * 8 + axis)] = 1;
            pw[table_index((2 * k + axis) * 8 + 2 + 2 * k + axis)] = 1;
        }
    const int positions = m.conv1x1("positions", pos_in, {1, grid_side, grid_side, 6}, pw,
                                    std::vector<float>(6, 0.0f), std::nullopt, f);
    std::vector<float> ww(table_index(6 * 3), 0.0f);
    for (int k = 0; k < 3; ++k)
        for (int axis = 0; axis < 2; ++axis) ww[table_index((2 * k + axis) * 3 + k)] = kScoreGain;
    const int weight_logits = m.conv1x1("weight_logits", coverage, {1, grid_side, grid_side, 6}, ww,
                                        std::vector<float>(6, -kScoreGain * kScoreCentre), std::nullopt, f);
    const int weights = m.g.tensor("weights", f, {1, grid_side, grid_side, 6});
    m.g.logistic(weight_logits, weights);
    const int weighted = m.g.tensor("weighted_positions", f, {1, grid_side, grid_side, 6});
    m.g.mul(positions, weights, weighted);
    const int sum_weighted = m.g.tensor("mean_weighted_position", f, {1, 1, 1, 6});
    // Both pools average over the same G² cells, so their ratio is the weighted mean Σ w·p / Σ w.
    m.g.average_pool(weighted, sum_weighted, whole);
    const int sum_weights = m.g.tensor("mean_weight", f, {1, 1, 1, 6});
    m.g.average_pool(weights, sum_weights, whole);
    const std::vector<float> epsilon{1e-6f};
    const int eps = m.g.constant("epsilon", f, {1}, epsilon);
    const int safe_weights = m.g.tensor("mean_weight_nonzero", f, {1, 1, 1, 6});
    // The epsilon keeps the division finite when every weight is near 0 because no cell sees the
    // class; the centre then comes out near 0.
    m.g.add(sum_weights, eps, safe_weights);
    const int centre = m.g.tensor("box_centres", f, {1, 1, 1, 6});
    m.g.div(sum_weighted, safe_weights, centre);

    return centre;
}

// The slot scores [1, 3]: (40 · (max C − 0.6)) clamped to 0 to 6, over 6.
int slot_scores(Graph& m, int coverage, const GraphBuilder::Pool& whole) {
    const ElementType f = ElementType::Float32;
    const int best = m.g.tensor("best_coverage", f, {1, 1, 1, 3});
    // Max pooling over the whole grid takes each class's best coverage. Relu6 and the factor 1/6
    // then make a ramp: max C ≤ 0.6 gives 0, 0.65 gives 2/6 ≈ 0.33, and C ≥ 0.75 gives 1.
    m.g.max_pool(coverage, best, whole);
    std::vector<float> sw(9, 0.0f);
    for (int k = 0; k < 3; ++k) sw[table_index(k * 3 + k)] = kScoreGain;
    const int score6 =
        m.conv1x1("score_times_six", best, {1, 1, 1, 3}, sw,
                  std::vector<float>(3, -kScoreGain * kScoreCentre), std::nullopt, f, Activation::Relu6);
    const std::vector<float> sixth{1.0f / 6};
    const int sixth_index = m.g.constant("one_sixth", f, {1}, sixth);
    const int score_rows = m.g.tensor("score_rows", f, {1, 1, 1, 3});
    m.g.mul(score6, sixth_index, score_rows);
    const int scores = m.g.tensor("detection_scores", f, {1, 3});
    m.g.reshape(score_rows, scores);
    return scores;
}

// Boxes [1, 3, 4] (ymin, xmin, ymax, xmax), classes [1, 3], scores [1, 3] and the count [1], all
// float, one slot per class: the box is centred on the score-weighted mean of the cells' centre
// estimates, the score is (40 · (max C − 0.6)) clamped to 0 to 6, over 6 (0 when the class is
// not in view, so that suppression drops the slot).
void build_four_tensor(Graph& m, int input, SceneModel& out) {
    const Trunk trunk = build_trunk(m, input);
    const std::int32_t grid_side = m.s.grid;
    int coverage = trunk.coverage, offsets = trunk.offsets;
    // Quantised models dequantise coverage and offsets once, so everything after this point,
    // including every output, is float in both precisions.
    if (m.t != ElementType::Float32) {
        coverage = m.g.tensor("coverage_float", ElementType::Float32, {1, grid_side, grid_side, 3});
        m.g.dequantize(trunk.coverage, coverage);
        offsets = m.g.tensor("offsets_float", ElementType::Float32, {1, grid_side, grid_side, 6});
        m.g.dequantize(trunk.offsets, offsets);
    }
    const ElementType f = ElementType::Float32;
    // A G × G window with valid padding reduces the grid to one value per channel.
    const GraphBuilder::Pool whole{
        .filter_w = grid_side, .filter_h = grid_side, .stride = 1, .padding = Padding::Valid};
    const int centre = weighted_box_centres(m, coverage, offsets, whole);

    std::vector<float> bw(table_index(12 * 6), 0.0f), bb(12, 0.0f);
    for (int k = 0; k < 3; ++k) {
        const int axes[4] = {1, 0, 1, 0};  // ymin, xmin, ymax, xmax
        for (int c = 0; c < 4; ++c) {
            const int o = 4 * k + c;
            // Box value 4k + c reads centre channel 2k + axes[c], class k's x or y. The first two
            // values subtract half the box size and the last two add it; for example, class 2's
            // ymin is centre y − box_h()/2.
            bw[table_index(o * 6 + 2 * k + axes[c])] = 1;
            const float half = (axes[c] == 1 ? m.box_h() : m.box_w()) / 2;
            bb[table_index(o)] = c < 2 ? -half : half;
        }
    }
    const int box_rows = m.conv1x1("box_rows", centre, {1, 1, 1, 12}, bw, bb, std::nullopt, f);
    const int boxes = m.g.tensor("detection_boxes", f, {1, 3, 4});
    m.g.reshape(box_rows, boxes);

    const int scores = slot_scores(m, coverage, whole);

    // The classes are the constants 0, 1, 2, one slot per class, and the count is always 3, so
    // only a slot's score tells whether its class is in view.
    const std::vector<float> class_values{0, 1, 2}, count_value{3};
    const int class_const = m.g.constant("class_ids", f, {3}, class_values);
    const int classes = m.g.tensor("detection_classes", f, {1, 3});
    m.g.reshape(class_const, classes);
    const int count_const = m.g.constant("slots", f, {1, 1}, count_value);
    const int count = m.g.tensor("num_detections", f, {1});
    m.g.reshape(count_const, count);
    m.g.set_outputs({boxes, classes, scores, count});
    // The configuration describes only the boxes and scores outputs.
    out.config = config_header() +
                 "  - type: boxes\n    decoder: yolov8\n    name: detection_boxes\n    shape: " +
                 shape_text(m.g.shape(boxes)) +
                 "\n    dtype: float32\n  - type: scores\n    decoder: yolov8\n    shape: " +
                 shape_text(m.g.shape(scores)) + "\n    dtype: float32\n";
}

// This gives the layout's part of the file name and the description. The return after the switch
// is reached only for a value outside the enumerators.
const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::FourTensor:
            return "fourtensor";
        case Layout::BoxScore:
            return "boxscore";
        case Layout::Quarnetic:
            return "quarnetic";
        case Layout::Yolov8:
            return "yolov8";
        case Layout::Yolov8Masks:
            return "yolov8seg";
        case Layout::Segmentation:
            return "segment";
    }
    return "unknown";
}

// Each layout's package uses one of the four configuration names.
const char* config_entry(Layout layout) {
    // Quarnetic, four-tensor and segmentation packages share the entry name tavrolune.yaml; each
    // other layout has its own name.
    switch (layout) {
        case Layout::Quarnetic:
            return "tavrolune.yaml";
        case Layout::Yolov8:
            return "tavrolune.yml";
        case Layout::Yolov8Masks:
            return "config.yaml";
        case Layout::BoxScore:
            return "config.yml";
        case Layout::FourTensor:
        case Layout::Segmentation:
            return "tavrolune.yaml";
    }
    return "tavrolune.yaml";
}

}  // namespace

// A multiple of 20 keeps every derived size whole. For S = 160 that is grid 20, stride 8, box 32 ×
// 40 and a 40-wide map; S = 200 gives stride 10 and box 40 × 50.
SceneGeometry scene_geometry(int input_size) {
    TAVROLUNE_ASSERT(input_size > 0 && input_size % 20 == 0,
                     "the scene models need an input size that is a multiple of 20");
    return SceneGeometry{input_size, 20, input_size / 20, input_size / 5, input_size / 4};
}

namespace {

// Float precision is Float32 for every layout; quantised is uint8 only for FourTensor and BoxScore
// and int8 for the rest.
ElementType element_type_of(Layout layout, Precision precision) {
    if (precision == Precision::Float32) return ElementType::Float32;
    return layout == Layout::FourTensor || layout == Layout::BoxScore ? ElementType::UInt8
                                                                      : ElementType::Int8;
}

}  // namespace

std::string scene_model_name(Layout layout, Precision precision) {
    const ElementType t = element_type_of(layout, precision);
    // For example, Yolov8Masks quantised gives "scene-yolov8seg-i8.tflite".
    const char* suffix = t == ElementType::Float32 ? "f32" : t == ElementType::UInt8 ? "u8" : "i8";
    return std::string("scene-") + layout_name(layout) + "-" + suffix + ".tflite";
}

SceneModel scene_model(Layout layout, Precision precision, int input_size, SceneQuirks quirks) {
    SceneModel out;
    out.layout = layout;
    out.precision = precision;
    out.geometry = scene_geometry(input_size);
    out.element_type = element_type_of(layout, precision);
    out.file_name = scene_model_name(layout, precision);
    // The metadata name is the file name up to its first dot, for example "scene-boxscore-u8".
    const std::string name = out.file_name.substr(0, out.file_name.find('.'));

    Graph m{GraphBuilder{}, out.element_type, out.geometry, quirks};
    const std::int32_t input_side = out.geometry.input;
    // Quantised pixels use scale 1 with zero point 0 (uint8) or −128 (int8), so each stored value
    // maps exactly to a pixel value from 0 to 255; float inputs carry no quantisation.
    const int input = m.g.tensor("pixels", m.t, {1, input_side, input_side, 3},
                                 none_for_float(m.t, Quant{1.0f, m.t == ElementType::UInt8 ? 0 : -128}));
    m.g.set_inputs({input});
    switch (layout) {
        case Layout::FourTensor:
            build_four_tensor(m, input, out);
            break;
        case Layout::BoxScore:
            build_box_score(m, input, out);
            break;
        case Layout::Quarnetic:
            build_quarnetic(m, input, out);
            break;
        case Layout::Yolov8:
            build_yolov8(m, input, false, out);
            break;
        case Layout::Yolov8Masks:
            build_yolov8(m, input, true, out);
            break;
        case Layout::Segmentation:
            build_segmentation(m, input, out);
            break;
    }
    out.config_name = config_entry(layout);
    // The label order matches the class indices 0, 1, 2 that the heads use.
    out.labels = "red\ngreen\nblue\n";
    out.metadata = MetadataTexts{
        .name = name,
        .version = "1.0",
        .description = std::string("Finds the red, green and blue boxes of the synthetic camera scene (") +
                       layout_name(layout) + " outputs, " + dtype_name(out.element_type) + ").",
        .author = "tavrolune",
        .license = "Apache-2.0",
        .min_parser_version = "1.0.0",
    };
    MetadataEntry metadata;
    metadata.texts = out.metadata;
    // finish serialises the graph with its metadata; the archive is appended later, by
    // scene_package.
    out.model = m.g.finish("tavrolune model generator", {metadata});
    return out;
}

// This makes eleven models: the five detection layouts each in float then quantised, and finally
// the quantised segmentation model.
std::vector<SceneModel> scene_models(int input_size) {
    std::vector<SceneModel> all;
    for (const Layout layout :
         {Layout::FourTensor, Layout::BoxScore, Layout::Quarnetic, Layout::Yolov8, Layout::Yolov8Masks})
        for (const Precision precision : {Precision::Float32, Precision::Quantized})
            all.push_back(scene_model(layout, precision, input_size));
    // A map is published as bytes, so the segmentation model comes quantised only.
    all.push_back(scene_model(Layout::Segmentation, Precision::Quantized, input_size));
    return all;
}

// There is one quantised model per detection layout, each with both quirks set; segmentation is
// not included.
std::vector<SceneModel> refused_scene_models(int input_size) {
    const SceneQuirks quirks{.concatenate_unrescaled = true, .bias_scale_per_channel = true};
    std::vector<SceneModel> all;
    for (const Layout layout :
         {Layout::FourTensor, Layout::BoxScore, Layout::Quarnetic, Layout::Yolov8, Layout::Yolov8Masks})
        all.push_back(scene_model(layout, Precision::Quantized, input_size, quirks));
    return all;
}

// The configuration is deflated under its layout's entry name, and the labels are stored
// uncompressed.
tavrolune::Result<std::vector<std::uint8_t>> scene_package(const SceneModel& model) {
    return write_package(model.model,
                         {ZipEntry{.name = model.config_name, .content = model.config},
                          ZipEntry{.name = "labels.txt", .content = model.labels, .compress = false}});
}

}  // namespace tavrolune_tools
