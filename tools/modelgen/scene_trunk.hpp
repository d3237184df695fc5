#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/modelgen/graph_builder.hpp"
#include "tools/modelgen/scene_models.hpp"

// What every scene model is built of (scene_models.hpp describes the models): the quantisation
// choices and configuration texts they share, the graph of one model as it is built, and the
// trunk from pixels to colour indicators, coverage and offsets.
namespace tavrolune_tools::scene_trunk {

// A size of, or an index into, the small weight tables of a model, computed in int: never
// negative and far inside int's range.
std::size_t table_index(int i);

// Quantisation choices of the integer models.
std::optional<Quant> none_for_float(ElementType t, Quant q);
// Symmetric around zero: zero point 128 for uint8, 0 for int8.
std::optional<Quant> symmetric(ElementType t, float scale);
// [0, 1) in 1/256 steps, as the logistic writes it.
std::optional<Quant> unit(ElementType t);
// Box corners and scores together, -0.2 to about 1.22 in 1/180 steps.
std::optional<Quant> boxes_and_scores(ElementType t);

// The shortest text that reads back as the same 32-bit float.
std::string float_text(float value);
// The texts of a configuration entry: its quantisation line (none for a float tensor), element
// type and shape.
std::string quantization_line(const std::optional<Quant>& q);
std::string dtype_name(ElementType t);
std::string shape_text(const std::vector<std::int32_t>& shape);

// The graph of one model: the builder, the element type and the geometry it is built for.
struct Graph {
    GraphBuilder g;
    ElementType t;
    SceneGeometry s;
    SceneQuirks quirks;

    GraphBuilder::BiasScales bias_scales() const {
        return quirks.bias_scale_per_channel ? GraphBuilder::BiasScales::PerChannel
                                             : GraphBuilder::BiasScales::AsFilter;
    }

    // A concatenation along the channels. Quantised inputs are first brought to the output's
    // scale and zero point, a QUANTIZE for each that differs, as converters write it.
    void concatenate(std::vector<int> inputs, int output) {
        const std::optional<Quant> target = g.quant(output);
        if (target && !quirks.concatenate_unrescaled) {
            for (int& in : inputs) {
                const std::optional<Quant> q = g.quant(in);
                if (q && q->scale == target->scale && q->zero_point == target->zero_point) continue;
                const int requantized = g.tensor(g.name(in) + "/requantized", t, g.shape(in), target);
                g.quantize(in, requantized);
                in = requantized;
            }
        }
        g.concatenation(std::move(inputs), output, 3);
    }

    int cells() const { return s.grid * s.grid; }
    float box_w() const { return static_cast<float>(s.box_w) / static_cast<float>(s.input); }  // of the input
    float box_h() const { return static_cast<float>(s.box_h) / static_cast<float>(s.input); }

    // A 1×1 convolution: weights[o][i] (out × in, row-major) and one bias per output.
    int conv1x1(const std::string& name, int input, std::vector<std::int32_t> out_shape,
                const std::vector<float>& weights, const std::vector<float>& bias,
                std::optional<Quant> out_quant, ElementType type, Activation activation = Activation::None) {
        const std::int32_t in_ch = g.shape(input).back();
        const std::int32_t out_ch = out_shape.back();
        const GraphBuilder::Weights w = g.weights(name + "/weights", type, {out_ch, 1, 1, in_ch}, weights, 0);
        const float in_scale = g.quant(input) ? g.quant(input)->scale : 1.0f;
        const int b = g.bias(name + "/bias", type, bias, in_scale, w, bias_scales());
        const int out = g.tensor(name, type, std::move(out_shape), out_quant);
        g.conv2d(input, w.index, b, out, {.stride = 1, .padding = Padding::Same, .activation = activation});
        return out;
    }
};

// The mean of each indicator channel over a w × h window centred on every cell, with the outside
// of the image counted as background, so that a window reaching over the border sees no more of a
// box than it holds.
int window_mean(Graph& m, int indicator, const std::string& name, int w, int h, int stride);

// The quantisation of the heads' features (offsets with scores or coverage, and cell centres).
constexpr float kFeatureScale = 1.0f / 128;

// The offsets' scale for heads that concatenate them with other features: the features' own, so
// that no requantisation comes between (the refused form keeps the trunk's finer one).
float feature_offset_scale(const Graph& m);

struct Trunk {
    int indicator;
    int coverage;
    int offsets;
};

// The trunk; its offsets are quantised in `offset_scale` steps.
Trunk build_trunk(Graph& m, int input, float offset_scale = 1.0f / 1024);

}  // namespace tavrolune_tools::scene_trunk
