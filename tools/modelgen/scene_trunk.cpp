/*
 * Holds the trunk shared by every scene head and the helpers the heads use: quantisation presets,
 * YAML text for shapes, types and quantisation, and a window-mean depthwise convolution.
 * build_trunk turns the pixels into per-class colour indicators with a 1×1 convolution and the
 * logistic. It then runs two depthwise convolutions over the indicators at the same stride, one
 * for coverage through window_mean and one for the half-window offsets, so both land on the G × G
 * grid.
 */
#include "tools/modelgen/scene_trunk.hpp"

#include <charconv>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_tools::scene_trunk {

std::size_t table_index(int i) {
    TAVROLUNE_ASSERT(i >= 0, "negative weight table index");
    return static_cast<std::size_t>(i);
}

std::optional<Quant> none_for_float(ElementType t, Quant q) {
    if (t == ElementType::Float32) return std::nullopt;
    return q;
}

std::optional<Quant> symmetric(ElementType t, float scale) {
    // A zero point of 0 (int8) or 128 (uint8) centres the range on 0, so scale 1/8 covers about
    // −16 to 16.
    return none_for_float(t, Quant{scale, t == ElementType::UInt8 ? 128 : 0});
}

std::optional<Quant> unit(ElementType t) {
    // This covers 0 to 255/256 in either type, the range of a logistic output or of a mean of such
    // values.
    return none_for_float(t, Quant{1.0f / 256, t == ElementType::UInt8 ? 0 : -128});
}

std::optional<Quant> boxes_and_scores(ElementType t) {
    // The real value is (q − zp)/180, so both types span −0.2 to about 1.217, room for boxes
    // slightly outside the frame and for scores up to 1.
    return none_for_float(t, Quant{1.0f / 180, t == ElementType::UInt8 ? 36 : -92});
}

std::string float_text(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string quantization_line(const std::optional<Quant>& q) {
    if (!q) return "";
    return "    quantization: [" + float_text(q->scale) + ", " + std::to_string(q->zero_point) + "]\n";
}

std::string dtype_name(ElementType t) {
    switch (t) {
        case ElementType::Float32:
            return "float32";
        case ElementType::UInt8:
            return "uint8";
        case ElementType::Int8:
            return "int8";
        case ElementType::Int32:
            return "int32";
    }
    return "raw";
}

std::string shape_text(const std::vector<std::int32_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

int window_mean(Graph& m, int indicator, const std::string& name, int w, int h, int stride) {
    // A float indicator has no quantisation, and its bias is then built with scale 1.
    const float unit_scale = m.g.quant(indicator) ? m.g.quant(indicator)->scale : 1.0f;
    const std::vector<float> taps(table_index(w * h * 3), 1.0f / static_cast<float>(w * h));
    const GraphBuilder::Weights mean = m.g.weights(name + "/weights", m.t, {1, h, w, 3}, taps, 3);
    const int bias =
        m.g.bias(name + "/bias", m.t, std::vector<float>(3, 0.0f), unit_scale, mean, m.bias_scales());
    // There is one output cell per stride step: 20 cells for coverage at S = 160, and 10 for the
    // coarse window with stride 16.
    const std::int32_t cells = m.s.input / stride;
    const int out = m.g.tensor(name, m.t, {1, cells, cells, 3}, unit(m.t));
    m.g.depthwise_conv2d(indicator, mean.index, bias, out, {.stride = stride});
    return out;
}

float feature_offset_scale(const Graph& m) {
    // With the quirk, offsets get scale 1/1024 instead of kFeatureScale, so they no longer share
    // the scale of the tensors they are concatenated into.
    return m.quirks.concatenate_unrescaled ? 1.0f / 1024 : kFeatureScale;
}

Trunk build_trunk(Graph& m, int input, float offset_scale) {
    const SceneGeometry& s = m.s;
    const std::int32_t input_side = s.input, grid_side = s.grid;
    // Colour indicators: class k is input channel k against the mean of the other two.
    std::vector<float> colour(9), colour_bias(3, -kColourGain * kColourThreshold);
    // For example, a red pixel (200, 50, 50) gives class 0 the logit 20 − 5 − 7.5 = 7.5 and σ ≈ 1,
    // while grey (128, 128, 128) gives −7.5, about 0.0006.
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) colour[table_index(k * 3 + c)] = c == k ? kColourGain : -kColourGain / 2;
    const int logits = m.conv1x1("colour_logits", input, {1, input_side, input_side, 3}, colour, colour_bias,
                                 symmetric(m.t, 1.0f / 8), m.t);
    const int indicator = m.g.tensor("indicator", m.t, {1, input_side, input_side, 3}, unit(m.t));
    m.g.logistic(logits, indicator);

    const int coverage = window_mean(m, indicator, "coverage", s.box_w, s.box_h, s.stride);
    const float unit_scale = m.g.quant(indicator) ? m.g.quant(indicator)->scale : 1.0f;

    // Offsets: for each class a horizontal and a vertical half-window difference.
    std::vector<float> taps(table_index(s.box_h * s.box_w * 6));
    for (int ky = 0; ky < s.box_h; ++ky)
        for (int kx = 0; kx < s.box_w; ++kx)
            for (int oc = 0; oc < 6; ++oc) {
                const bool vertical = oc % 2 == 1;
                // Depth multiplier 2 sends input channel k to outputs 2k and 2k + 1, so odd
                // channels are class k's vertical difference: +1 on the bottom or right half and
                // −1 on the other. norm is S·box_h for horizontal and S·box_w for vertical, for
                // example 160 × 40 = 6400.
                const float sign = (vertical ? ky >= s.box_h / 2 : kx >= s.box_w / 2) ? 1.0f : -1.0f;
                const float norm =
                    static_cast<float>(input_side) * static_cast<float>(vertical ? s.box_w : s.box_h);
                taps[table_index((ky * s.box_w + kx) * 6 + oc)] = sign / norm;
            }
    const GraphBuilder::Weights filter =
        m.g.weights("offsets/weights", m.t, {1, s.box_h, s.box_w, 6}, taps, 3);
    const int bias =
        m.g.bias("offsets/bias", m.t, std::vector<float>(6, 0.0f), unit_scale, filter, m.bias_scales());
    const int offsets =
        m.g.tensor("offsets", m.t, {1, grid_side, grid_side, 6}, symmetric(m.t, offset_scale));
    m.g.depthwise_conv2d(indicator, filter.index, bias, offsets, {.stride = s.stride, .depth_multiplier = 2});
    return {indicator, coverage, offsets};
}

}  // namespace tavrolune_tools::scene_trunk
