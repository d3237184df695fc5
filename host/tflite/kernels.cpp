// Reference kernels of the host interpreter: plain loops over NHWC tensors in float32, uint8 and
// int8, following the public quantisation rules (real = scale × (q − zero point); integer
// accumulation for convolutions, results rounded half away from zero and clamped to the type and
// the fused activation).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "host/tflite/graph.hpp"

namespace host_tflite {

namespace {

using Dims = std::vector<std::int32_t>;

std::string dims_text(const Dims& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

const char* op_name(std::int32_t code) {
    const char* name = tflite_schema::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code));
    return name != nullptr && *name != '\0' ? name : "unknown";
}

// The context of one node while it is prepared or run.
struct NodeView {
    TfLiteInterpreter& interpreter;
    Node& node;

    bool has_input(std::size_t i) const { return i < node.inputs.size() && node.inputs[i] >= 0; }
    TfLiteTensor& input(std::size_t i) const {
        return interpreter.tensors[static_cast<std::size_t>(node.inputs[i])];
    }
    TfLiteTensor& output(std::size_t i = 0) const {
        return interpreter.tensors[static_cast<std::size_t>(node.outputs[i])];
    }
};

// A failed preparation: the message names the node.
struct Failure {
    std::string message;
};
using Prepared = std::optional<Failure>;

Prepared fail(const NodeView& v, const std::string& why) {
    return Failure{std::string(op_name(v.node.code)) + " node: " + why};
}

bool is_quantized_type(TfLiteType t) { return t == kTfLiteUInt8 || t == kTfLiteInt8; }

std::int32_t type_min(TfLiteType t) { return t == kTfLiteUInt8 ? 0 : -128; }
std::int32_t type_max(TfLiteType t) { return t == kTfLiteUInt8 ? 255 : 127; }

// Sets an output's shape; a shape the file declares must agree with the computed one.
Prepared set_output_dims(const NodeView& v, const Dims& dims, std::size_t index = 0) {
    TfLiteTensor& out = v.output(index);
    if (!out.dims.empty() && out.dims != dims)
        return fail(v, "output " + out.name + " is declared " + dims_text(out.dims) + " but computes to " +
                           dims_text(dims));
    out.dims = dims;
    return std::nullopt;
}

// Range of a fused activation in the output's own domain.
Prepared prepare_activation(const NodeView& v, ActivationFunctionType activation) {
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    switch (activation) {
        case ActivationFunctionType::NONE:
            break;
        case ActivationFunctionType::RELU:
            lo = 0;
            break;
        case ActivationFunctionType::RELU_N1_TO_1:
            lo = -1;
            hi = 1;
            break;
        case ActivationFunctionType::RELU6:
            lo = 0;
            hi = 6;
            break;
        default:
            return fail(
                v, "fused activation " + std::to_string(static_cast<int>(activation)) + " is not supported");
    }
    v.node.act_min_f = lo;
    v.node.act_max_f = hi;
    const TfLiteTensor& out = v.output();
    if (is_quantized_type(out.type)) {
        const auto quantize = [&](float real) {
            return static_cast<double>(out.zero_point()) +
                   std::round(static_cast<double>(real) / out.scale());
        };
        v.node.act_min = type_min(out.type);
        v.node.act_max = type_max(out.type);
        if (std::isfinite(lo))
            v.node.act_min = std::max(v.node.act_min, static_cast<std::int32_t>(quantize(lo)));
        if (std::isfinite(hi))
            v.node.act_max = std::min(v.node.act_max, static_cast<std::int32_t>(quantize(hi)));
    }
    return std::nullopt;
}

Prepared require_per_tensor(const NodeView& v, const TfLiteTensor& t) {
    if (!t.quantized() || t.scales.size() != 1 || !(t.scale() > 0))
        return fail(v, "tensor " + t.name + " needs one positive quantisation scale");
    return std::nullopt;
}

// Quantised operands of one op share the output's element type and carry per-tensor parameters.
Prepared check_types(const NodeView& v, std::initializer_list<const TfLiteTensor*> tensors) {
    const TfLiteType type = v.output().type;
    if (type != kTfLiteFloat32 && !is_quantized_type(type))
        return fail(v, "element type " + std::to_string(type) + " is not supported");
    for (const TfLiteTensor* t : tensors) {
        if (t->type != type) return fail(v, "tensor " + t->name + " does not have the output's element type");
        if (is_quantized_type(type))
            if (auto f = require_per_tensor(v, *t)) return f;
    }
    return std::nullopt;
}

// An index from a count or position already known to be non-negative.
constexpr std::size_t idx(int value) { return static_cast<std::size_t>(value); }

template <typename T>
T* data_of(const TfLiteTensor& t) {
    return reinterpret_cast<T*>(t.data);
}

std::int32_t clamp_round(double value, std::int32_t lo, std::int32_t hi) {
    const double r = std::round(value);
    if (r < lo) return lo;
    if (r > hi) return hi;
    return static_cast<std::int32_t>(r);
}

// Output size and leading padding of one spatial axis.
struct Axis {
    int out = 0;
    int pad = 0;
};
Axis spatial_axis(Padding padding, int in, int filter, int stride, int dilation) {
    const int effective = (filter - 1) * dilation + 1;
    if (padding == Padding::VALID) return {in >= effective ? (in - effective) / stride + 1 : 0, 0};
    const int out = (in + stride - 1) / stride;
    const int total = std::max((out - 1) * stride + effective - in, 0);
    return {out, total / 2};
}

// ---- convolutions ----

Prepared prepare_conv(NodeView v, bool depthwise) {
    if (v.node.inputs.size() < 2 || v.node.outputs.size() != 1)
        return fail(v, "needs input, filter and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& filter = v.input(1);
    TfLiteTensor& out = v.output();
    if (in.dims.size() != 4 || filter.dims.size() != 4)
        return fail(v, "input and filter must have four dimensions");
    if (!filter.constant) return fail(v, "the filter must be a constant");
    const NodeOptions& o = v.node.options;
    if (o.stride_w < 1 || o.stride_h < 1 || o.dilation_w < 1 || o.dilation_h < 1)
        return fail(v, "bad stride or dilation");
    const int channels = in.dims[3];
    int out_channels = 0;
    if (depthwise) {
        if (filter.dims[0] != 1 || o.depth_multiplier < 1 || filter.dims[3] != channels * o.depth_multiplier)
            return fail(v, "filter " + dims_text(filter.dims) + " does not fit the input's channels");
        out_channels = filter.dims[3];
    } else {
        if (filter.dims[3] != channels)
            return fail(v, "filter " + dims_text(filter.dims) + " does not fit the input");
        out_channels = filter.dims[0];
    }
    const Axis y = spatial_axis(o.padding, in.dims[1], filter.dims[1], o.stride_h, o.dilation_h);
    const Axis x = spatial_axis(o.padding, in.dims[2], filter.dims[2], o.stride_w, o.dilation_w);
    v.node.pad_top = y.pad;
    v.node.pad_left = x.pad;
    if (auto f = set_output_dims(v, {in.dims[0], y.out, x.out, out_channels})) return f;

    const bool has_bias = v.has_input(2);
    if (has_bias) {
        const TfLiteTensor& bias = v.input(2);
        if (!bias.constant || element_count(bias.dims) != static_cast<std::size_t>(out_channels))
            return fail(v, "the bias must be a constant with one value per output channel");
    }
    if (out.type == kTfLiteFloat32) {
        if (in.type != kTfLiteFloat32 || filter.type != kTfLiteFloat32 ||
            (has_bias && v.input(2).type != kTfLiteFloat32))
            return fail(v, "a float convolution takes float input, filter and bias");
    } else if (is_quantized_type(out.type)) {
        if (in.type != out.type || filter.type != out.type || (has_bias && v.input(2).type != kTfLiteInt32))
            return fail(
                v, "a quantised convolution takes input and filter of the output's type and an int32 bias");
        if (auto f = require_per_tensor(v, in)) return f;
        if (auto f = require_per_tensor(v, out)) return f;
        const bool per_channel =
            filter.scales.size() == static_cast<std::size_t>(out_channels) && out_channels > 1;
        if (filter.scales.size() != 1 && !per_channel)
            return fail(v, "filter scales must be one or one per channel");
        if (per_channel && filter.quantized_dimension != (depthwise ? 3 : 0))
            return fail(v, "per-channel filter scales must run along the output channels");
        v.node.multipliers.resize(static_cast<std::size_t>(out_channels));
        for (std::size_t c = 0; c < v.node.multipliers.size(); ++c) {
            const float ws = filter.scales[per_channel ? c : 0];
            const std::int32_t wz = filter.zero_points.empty() ? 0 : filter.zero_points[per_channel ? c : 0];
            if (!(ws > 0)) return fail(v, "filter scales must be positive");
            if (per_channel && wz != 0) return fail(v, "per-channel filter zero points must be 0");
            v.node.multipliers[c] = static_cast<double>(in.scale()) * ws / out.scale();
        }
    } else {
        return fail(v, "element type " + std::to_string(out.type) + " is not supported");
    }
    return prepare_activation(v, o.activation);
}

// One output pixel of a depthwise convolution with InC input channels and multiplier M known at
// compile time, so that the accumulators stay in registers: the common three-channel case.
template <typename T, typename Acc, int InC, int M>
void depthwise_pixel(const T* input, const Acc* weights, const Acc* bias, Acc in_zero, int row_stride, int y0,
                     int y1, int x0, int x1, int k_w, int dilation_h, int dilation_w, int iy0, int ix0,
                     Acc* out) {
    constexpr int kOut = InC * M;
    Acc acc[kOut];
    for (int c = 0; c < kOut; ++c) acc[c] = bias[c];
    for (int ky = y0; ky < y1; ++ky) {
        const T* row = input + idx(iy0 + ky * dilation_h) * idx(row_stride);
        const Acc* wrow = weights + idx(ky) * idx(k_w) * kOut;
        for (int kx = x0; kx < x1; ++kx) {
            const T* pixel = row + idx(ix0 + kx * dilation_w) * InC;
            const Acc* w = wrow + idx(kx) * kOut;
            for (int ic = 0; ic < InC; ++ic) {
                const Acc value = static_cast<Acc>(pixel[ic]) - in_zero;
                for (int m = 0; m < M; ++m) acc[ic * M + m] += value * w[ic * M + m];
            }
        }
    }
    for (int c = 0; c < kOut; ++c) out[c] = acc[c];
}

template <typename T>
void eval_conv(NodeView v, bool depthwise) {
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& filter = v.input(1);
    TfLiteTensor& out = v.output();
    const Node& n = v.node;
    const NodeOptions& o = n.options;
    const int batches = in.dims[0], in_h = in.dims[1], in_w = in.dims[2], in_c = in.dims[3];
    const int k_h = filter.dims[1], k_w = filter.dims[2];
    const int out_h = out.dims[1], out_w = out.dims[2], out_c = out.dims[3];
    const T* input = data_of<T>(in);
    T* output = data_of<T>(out);
    constexpr bool kFloat = std::is_same_v<T, float>;
    using Acc = std::conditional_t<kFloat, float, std::int32_t>;
    const Acc in_zero = kFloat ? Acc{0} : static_cast<Acc>(in.zero_point());
    const int multiplier = depthwise ? o.depth_multiplier : 1;

    // The weights with their zero points taken off, once per run; depthwise filters are laid out
    // [1, kh, kw, out channels], the others [out channels, kh, kw, in channels].
    const std::size_t taps = element_count(filter.dims);
    std::vector<Acc> weights(taps);
    const T* raw = data_of<T>(filter);
    const bool per_channel = filter.scales.size() > 1;
    for (std::size_t i = 0; i < taps; ++i) {
        Acc zero{0};
        if constexpr (!kFloat) {
            const std::size_t channel = depthwise ? i % static_cast<std::size_t>(out_c)
                                                  : i / (taps / static_cast<std::size_t>(out_c));
            zero = filter.zero_points.empty() ? 0 : filter.zero_points[per_channel ? channel : 0];
        }
        weights[i] = static_cast<Acc>(raw[i]) - zero;
    }
    std::vector<Acc> bias(static_cast<std::size_t>(out_c), Acc{0});
    if (v.has_input(2)) {
        for (std::size_t c = 0; c < bias.size(); ++c) {
            if constexpr (kFloat)
                bias[c] = data_of<float>(v.input(2))[c];
            else
                bias[c] = data_of<std::int32_t>(v.input(2))[c];
        }
    }
    std::vector<Acc> acc(static_cast<std::size_t>(out_c));
    std::vector<Acc> values(static_cast<std::size_t>(in_c));

    // The taps of a window that fall inside the image: ky in [ky0, ky1), kx in [kx0, kx1).
    const auto inside = [](int origin, int dilation, int count, int extent, int& first, int& last) {
        first = 0;
        while (first < count && origin + first * dilation < 0) ++first;
        last = count;
        while (last > first && origin + (last - 1) * dilation >= extent) --last;
    };
    using Pixel = void (*)(const T*, const Acc*, const Acc*, Acc, int, int, int, int, int, int, int, int, int,
                           int, Acc*);
    Pixel fixed = nullptr;
    if (depthwise && in_c == 3 && multiplier == 1) fixed = depthwise_pixel<T, Acc, 3, 1>;
    if (depthwise && in_c == 3 && multiplier == 2) fixed = depthwise_pixel<T, Acc, 3, 2>;

    for (int b = 0; b < batches; ++b) {
        for (int oy = 0; oy < out_h; ++oy) {
            for (int ox = 0; ox < out_w; ++ox) {
                if (fixed != nullptr) {
                    const int iy0 = oy * o.stride_h - n.pad_top, ix0 = ox * o.stride_w - n.pad_left;
                    int ky0, ky1, kx0, kx1;
                    inside(iy0, o.dilation_h, k_h, in_h, ky0, ky1);
                    inside(ix0, o.dilation_w, k_w, in_w, kx0, kx1);
                    fixed(input + idx(b) * idx(in_h) * idx(in_w) * idx(in_c), weights.data(), bias.data(),
                          in_zero, in_w * in_c, ky0, ky1, kx0, kx1, k_w, o.dilation_h, o.dilation_w, iy0, ix0,
                          acc.data());
                } else {
                    std::copy(bias.begin(), bias.end(), acc.begin());
                    const int x0 = ox * o.stride_w - n.pad_left;
                    for (int ky = 0; ky < k_h; ++ky) {
                        const int iy = oy * o.stride_h - n.pad_top + ky * o.dilation_h;
                        if (iy < 0 || iy >= in_h) continue;
                        const T* row = input + (idx(b) * idx(in_h) + idx(iy)) * idx(in_w) * idx(in_c);
                        for (int kx = 0; kx < k_w; ++kx) {
                            const int ix = x0 + kx * o.dilation_w;
                            if (ix < 0 || ix >= in_w) continue;
                            const T* pixel = row + idx(ix) * idx(in_c);
                            for (int ic = 0; ic < in_c; ++ic)
                                values[static_cast<std::size_t>(ic)] = static_cast<Acc>(pixel[ic]) - in_zero;
                            if (depthwise) {
                                // Output channel ic × multiplier + m reads input channel ic.
                                const Acc* w = weights.data() + (idx(ky) * idx(k_w) + idx(kx)) * idx(out_c);
                                for (int ic = 0, c = 0; ic < in_c; ++ic)
                                    for (int m = 0; m < multiplier; ++m, ++c)
                                        acc[idx(c)] += values[idx(ic)] * w[c];
                            } else {
                                for (int c = 0; c < out_c; ++c) {
                                    const Acc* w =
                                        weights.data() +
                                        ((idx(c) * idx(k_h) + idx(ky)) * idx(k_w) + idx(kx)) * idx(in_c);
                                    Acc sum{0};
                                    for (int ic = 0; ic < in_c; ++ic)
                                        sum += values[static_cast<std::size_t>(ic)] * w[ic];
                                    acc[static_cast<std::size_t>(c)] += sum;
                                }
                            }
                        }
                    }
                }
                T* px = output + ((idx(b) * idx(out_h) + idx(oy)) * idx(out_w) + idx(ox)) * idx(out_c);
                for (int c = 0; c < out_c; ++c) {
                    const auto cu = static_cast<std::size_t>(c);
                    if constexpr (kFloat) {
                        px[c] = std::clamp(acc[cu], n.act_min_f, n.act_max_f);
                    } else {
                        const double scaled =
                            static_cast<double>(acc[cu]) * n.multipliers[cu] + out.zero_point();
                        px[c] = static_cast<T>(clamp_round(scaled, n.act_min, n.act_max));
                    }
                }
            }
        }
    }
}

// ---- pooling ----

Prepared prepare_pool(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    if (in.dims.size() != 4) return fail(v, "the input must have four dimensions");
    if (auto f = check_types(v, {&in})) return f;
    if (is_quantized_type(out.type) && (in.scale() != out.scale() || in.zero_point() != out.zero_point()))
        return fail(v, "input and output must share their quantisation");
    const NodeOptions& o = v.node.options;
    if (o.stride_w < 1 || o.stride_h < 1 || o.filter_w < 1 || o.filter_h < 1)
        return fail(v, "bad filter or stride");
    const Axis y = spatial_axis(o.padding, in.dims[1], o.filter_h, o.stride_h, 1);
    const Axis x = spatial_axis(o.padding, in.dims[2], o.filter_w, o.stride_w, 1);
    v.node.pad_top = y.pad;
    v.node.pad_left = x.pad;
    if (auto f = set_output_dims(v, {in.dims[0], y.out, x.out, in.dims[3]})) return f;
    return prepare_activation(v, o.activation);
}

template <typename T>
void eval_pool(NodeView v, bool average) {
    const TfLiteTensor& in = v.input(0);
    TfLiteTensor& out = v.output();
    const Node& n = v.node;
    const NodeOptions& o = n.options;
    const int batches = in.dims[0], in_h = in.dims[1], in_w = in.dims[2], channels = in.dims[3];
    const int out_h = out.dims[1], out_w = out.dims[2];
    const T* input = data_of<T>(in);
    T* output = data_of<T>(out);
    constexpr bool kFloat = std::is_same_v<T, float>;
    using Acc = std::conditional_t<kFloat, float, std::int32_t>;
    std::vector<Acc> acc(static_cast<std::size_t>(channels));
    for (int b = 0; b < batches; ++b) {
        for (int oy = 0; oy < out_h; ++oy) {
            const int y0 = std::max(oy * o.stride_h - n.pad_top, 0);
            const int y1 = std::min(oy * o.stride_h - n.pad_top + o.filter_h, in_h);
            for (int ox = 0; ox < out_w; ++ox) {
                const int x0 = std::max(ox * o.stride_w - n.pad_left, 0);
                const int x1 = std::min(ox * o.stride_w - n.pad_left + o.filter_w, in_w);
                std::fill(acc.begin(), acc.end(), average ? Acc{0} : std::numeric_limits<Acc>::lowest());
                for (int iy = y0; iy < y1; ++iy) {
                    const T* row = input + ((idx(b) * idx(in_h) + idx(iy)) * idx(in_w)) * idx(channels);
                    for (int ix = x0; ix < x1; ++ix) {
                        const T* pixel = row + idx(ix) * idx(channels);
                        for (int c = 0; c < channels; ++c) {
                            const auto cu = static_cast<std::size_t>(c);
                            if (average)
                                acc[cu] += static_cast<Acc>(pixel[c]);
                            else
                                acc[cu] = std::max(acc[cu], static_cast<Acc>(pixel[c]));
                        }
                    }
                }
                const int count = std::max((y1 - y0) * (x1 - x0), 1);
                T* px = output + ((idx(b) * idx(out_h) + idx(oy)) * idx(out_w) + idx(ox)) * idx(channels);
                for (int c = 0; c < channels; ++c) {
                    const Acc a = acc[static_cast<std::size_t>(c)];
                    if constexpr (kFloat) {
                        px[c] =
                            std::clamp(average ? a / static_cast<float>(count) : a, n.act_min_f, n.act_max_f);
                    } else {
                        // Integer average, rounded half away from zero.
                        const std::int32_t value =
                            !average ? a : (a >= 0 ? (a + count / 2) / count : (a - count / 2) / count);
                        px[c] = static_cast<T>(std::clamp(value, n.act_min, n.act_max));
                    }
                }
            }
        }
    }
}

// ---- element-wise arithmetic with broadcasting ----

constexpr std::size_t kMaxRank = 6;

struct Broadcast {
    std::size_t rank = 0;
    std::int32_t out[kMaxRank] = {};
    std::size_t stride_a[kMaxRank] = {};
    std::size_t stride_b[kMaxRank] = {};
};

std::optional<Dims> broadcast_dims(const Dims& a, const Dims& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Dims out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int32_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
        const std::int32_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[i] = std::max(da, db);
    }
    return out;
}

Broadcast make_broadcast(const Dims& a, const Dims& b, const Dims& out) {
    Broadcast bc;
    bc.rank = out.size();
    std::size_t sa = 1, sb = 1;
    for (std::size_t k = bc.rank; k-- > 0;) {
        bc.out[k] = out[k];
        const std::int32_t da = k + a.size() >= bc.rank ? a[k + a.size() - bc.rank] : 1;
        const std::int32_t db = k + b.size() >= bc.rank ? b[k + b.size() - bc.rank] : 1;
        bc.stride_a[k] = da == 1 ? 0 : sa;
        bc.stride_b[k] = db == 1 ? 0 : sb;
        sa *= static_cast<std::size_t>(da);
        sb *= static_cast<std::size_t>(db);
    }
    return bc;
}

// Calls f(index_out, index_a, index_b) for every output element in row-major order.
template <typename F>
void for_each_broadcast(const Broadcast& bc, F&& f) {
    std::size_t total = 1;
    for (std::size_t k = 0; k < bc.rank; ++k) total *= static_cast<std::size_t>(bc.out[k]);
    std::size_t counter[kMaxRank] = {};
    std::size_t ia = 0, ib = 0;
    for (std::size_t i = 0; i < total; ++i) {
        f(i, ia, ib);
        for (std::size_t k = bc.rank; k-- > 0;) {
            ia += bc.stride_a[k];
            ib += bc.stride_b[k];
            if (++counter[k] < static_cast<std::size_t>(bc.out[k])) break;
            ia -= bc.stride_a[k] * counter[k];
            ib -= bc.stride_b[k] * counter[k];
            counter[k] = 0;
        }
    }
}

enum class Arith { Add, Mul, Div };

Prepared prepare_arith(NodeView v, Arith kind) {
    if (v.node.inputs.size() != 2 || v.node.outputs.size() != 1)
        return fail(v, "needs two inputs and one output");
    const TfLiteTensor& a = v.input(0);
    const TfLiteTensor& b = v.input(1);
    if (auto f = check_types(v, {&a, &b, &v.output()})) return f;
    if (kind == Arith::Div && v.output().type != kTfLiteFloat32)
        return fail(v, "only float division is supported");
    const auto dims = broadcast_dims(a.dims, b.dims);
    if (!dims || dims->size() > kMaxRank)
        return fail(v, dims_text(a.dims) + " and " + dims_text(b.dims) + " do not broadcast");
    if (auto f = set_output_dims(v, *dims)) return f;
    return prepare_activation(v, v.node.options.activation);
}

template <typename T>
void eval_arith(NodeView v, Arith kind) {
    const TfLiteTensor& a = v.input(0);
    const TfLiteTensor& b = v.input(1);
    TfLiteTensor& out = v.output();
    const Node& n = v.node;
    const Broadcast bc = make_broadcast(a.dims, b.dims, out.dims);
    const T* pa = data_of<T>(a);
    const T* pb = data_of<T>(b);
    T* po = data_of<T>(out);
    if constexpr (std::is_same_v<T, float>) {
        for_each_broadcast(bc, [&](std::size_t i, std::size_t ia, std::size_t ib) {
            float r = 0;
            switch (kind) {
                case Arith::Add:
                    r = pa[ia] + pb[ib];
                    break;
                case Arith::Mul:
                    r = pa[ia] * pb[ib];
                    break;
                case Arith::Div:
                    r = pa[ia] / pb[ib];
                    break;
            }
            po[i] = std::clamp(r, n.act_min_f, n.act_max_f);
        });
    } else {
        const double sa = a.scale(), sb = b.scale(), so = out.scale();
        const double za = a.zero_point(), zb = b.zero_point(), zo = out.zero_point();
        for_each_broadcast(bc, [&](std::size_t i, std::size_t ia, std::size_t ib) {
            const double x = sa * (pa[ia] - za), y = sb * (pb[ib] - zb);
            const double real = kind == Arith::Add ? x + y : x * y;  // quantised division is refused
            po[i] = static_cast<T>(clamp_round(real / so + zo, n.act_min, n.act_max));
        });
    }
}

// ---- logistic ----

Prepared prepare_logistic(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    if (auto f = check_types(v, {&in, &out})) return f;
    if (auto f = set_output_dims(v, in.dims)) return f;
    if (out.type == kTfLiteFloat32) return std::nullopt;
    // The quantised logistic writes 1/256 steps from 0 (uint8) or from -128 (int8).
    if (out.scale() != 1.0f / 256 || out.zero_point() != type_min(out.type))
        return fail(v, "the output must be quantised with scale 1/256 and the type's lowest zero point");
    v.node.table.resize(256);
    for (int q = type_min(in.type); q <= type_max(in.type); ++q) {
        const double real = static_cast<double>(in.scale()) * (q - in.zero_point());
        const double sigmoid = 1.0 / (1.0 + std::exp(-real));
        const std::int32_t result =
            clamp_round(sigmoid * 256 + out.zero_point(), type_min(out.type), type_max(out.type));
        v.node.table[static_cast<std::size_t>(q - type_min(in.type))] = static_cast<std::uint8_t>(result);
    }
    return std::nullopt;
}

template <typename T>
void eval_logistic(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    const std::size_t count = element_count(in.dims);
    const T* pi = data_of<T>(in);
    T* po = data_of<T>(v.output());
    if constexpr (std::is_same_v<T, float>) {
        for (std::size_t i = 0; i < count; ++i) po[i] = 1.0f / (1.0f + std::exp(-pi[i]));
    } else {
        const std::int32_t low = type_min(in.type);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t entry =
                v.node.table[static_cast<std::size_t>(static_cast<std::int32_t>(pi[i]) - low)];
            std::memcpy(&po[i], &entry, 1);  // the table holds the output's bit pattern
        }
    }
}

// ---- data movement ----

bool same_quantization(const TfLiteTensor& a, const TfLiteTensor& b) {
    return !is_quantized_type(a.type) || (a.scale() == b.scale() && a.zero_point() == b.zero_point());
}

Prepared prepare_reshape(NodeView v) {
    if (v.node.inputs.empty() || v.node.outputs.size() != 1) return fail(v, "needs an input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    if (in.type != out.type || !same_quantization(in, out))
        return fail(v, "input and output must have the same type");
    Dims shape;
    if (v.has_input(1)) {
        const TfLiteTensor& s = v.input(1);
        if (!s.constant || s.type != kTfLiteInt32 || s.dims.size() != 1)
            return fail(v, "the shape must be a constant int32 list");
        shape.assign(data_of<std::int32_t>(s), data_of<std::int32_t>(s) + element_count(s.dims));
    } else if (v.node.options.has_new_shape) {
        shape = v.node.options.new_shape;
    } else {
        shape = out.dims;
    }
    std::size_t known = 1;
    int unknown = -1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1 && unknown < 0)
            unknown = static_cast<int>(i);
        else if (shape[i] < 0)
            return fail(v, "bad target shape " + dims_text(shape));
        else
            known *= static_cast<std::size_t>(shape[i]);
    }
    const std::size_t count = element_count(in.dims);
    if (unknown >= 0) {
        if (known == 0 || count % known != 0) return fail(v, "cannot infer the shape " + dims_text(shape));
        shape[static_cast<std::size_t>(unknown)] = static_cast<std::int32_t>(count / known);
    }
    if (element_count(shape) != count)
        return fail(v, dims_text(in.dims) + " cannot become " + dims_text(shape));
    return set_output_dims(v, shape);
}

// The output's bytes: a constant input may hold more than its shape needs.
void eval_copy(NodeView v) { std::memcpy(v.output().data, v.input(0).data, v.output().bytes); }

Prepared prepare_concatenation(NodeView v) {
    if (v.node.inputs.empty() || v.node.outputs.size() != 1) return fail(v, "needs inputs and one output");
    const TfLiteTensor& first = v.input(0);
    const TfLiteTensor& out = v.output();
    const int rank = static_cast<int>(first.dims.size());
    int axis = v.node.options.axis;
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank)
        return fail(v, "axis " + std::to_string(v.node.options.axis) + " is outside the rank");
    v.node.options.axis = axis;
    Dims dims = first.dims;
    dims[static_cast<std::size_t>(axis)] = 0;
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i) {
        const TfLiteTensor& t = v.input(i);
        if (t.type != out.type) return fail(v, "input " + t.name + " has another element type");
        if (is_quantized_type(t.type))
            if (auto f = require_per_tensor(v, t)) return f;
        if (t.dims.size() != first.dims.size()) return fail(v, "inputs must share their rank");
        for (int k = 0; k < rank; ++k)
            if (k != axis && t.dims[static_cast<std::size_t>(k)] != first.dims[static_cast<std::size_t>(k)])
                return fail(v, dims_text(t.dims) + " does not fit " + dims_text(first.dims));
        dims[static_cast<std::size_t>(axis)] += t.dims[static_cast<std::size_t>(axis)];
    }
    if (out.type != kTfLiteFloat32 && !is_quantized_type(out.type))
        return fail(v, "element type " + std::to_string(out.type) + " is not supported");
    if (out.type != kTfLiteFloat32 && v.node.options.activation != ActivationFunctionType::NONE)
        return fail(v, "a quantised concatenation takes no fused activation");
    if (auto f = set_output_dims(v, dims)) return f;
    return prepare_activation(v, v.node.options.activation);
}

template <typename T>
void eval_concatenation(NodeView v) {
    TfLiteTensor& out = v.output();
    const auto axis = static_cast<std::size_t>(v.node.options.axis);
    std::size_t outer = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= static_cast<std::size_t>(out.dims[k]);
    const std::size_t out_block = element_count(out.dims) / std::max<std::size_t>(outer, 1);
    T* po = data_of<T>(out);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i) {
        const TfLiteTensor& t = v.input(i);
        const std::size_t block = element_count(t.dims) / std::max<std::size_t>(outer, 1);
        const T* pi = data_of<T>(t);
        const bool requantize = !std::is_same_v<T, float> && !same_quantization(t, out);
        for (std::size_t o = 0; o < outer; ++o) {
            T* dst = po + o * out_block + offset;
            const T* src = pi + o * block;
            if constexpr (std::is_same_v<T, float>) {
                for (std::size_t e = 0; e < block; ++e)
                    dst[e] = std::clamp(src[e], v.node.act_min_f, v.node.act_max_f);
            } else if (requantize) {
                const double ratio = static_cast<double>(t.scale()) / out.scale();
                for (std::size_t e = 0; e < block; ++e)
                    dst[e] = static_cast<T>(clamp_round((src[e] - t.zero_point()) * ratio + out.zero_point(),
                                                        type_min(out.type), type_max(out.type)));
            } else {
                std::memcpy(dst, src, block * sizeof(T));
            }
        }
        offset += block;
    }
}

Prepared prepare_transpose(NodeView v) {
    if (v.node.inputs.size() != 2 || v.node.outputs.size() != 1)
        return fail(v, "needs input, permutation and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& p = v.input(1);
    if (in.type != v.output().type || !same_quantization(in, v.output()))
        return fail(v, "input and output must have the same type");
    if (!p.constant || p.type != kTfLiteInt32 || element_count(p.dims) != in.dims.size() ||
        in.dims.size() > kMaxRank)
        return fail(v, "the permutation must be a constant int32 list as long as the rank");
    v.node.perm.assign(data_of<std::int32_t>(p), data_of<std::int32_t>(p) + in.dims.size());
    std::vector<bool> seen(in.dims.size());
    Dims dims;
    for (const std::int32_t axis : v.node.perm) {
        if (axis < 0 || static_cast<std::size_t>(axis) >= in.dims.size() ||
            seen[static_cast<std::size_t>(axis)])
            return fail(v, "bad permutation");
        seen[static_cast<std::size_t>(axis)] = true;
        dims.push_back(in.dims[static_cast<std::size_t>(axis)]);
    }
    return set_output_dims(v, dims);
}

void eval_transpose(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    TfLiteTensor& out = v.output();
    const std::size_t rank = in.dims.size();
    const std::size_t element = type_size(in.type);
    std::size_t in_strides[kMaxRank] = {};
    for (std::size_t k = rank, s = 1; k-- > 0;) {
        in_strides[k] = s;
        s *= static_cast<std::size_t>(in.dims[k]);
    }
    // Output position `counter` reads input element Σ counter[k] × in_strides[perm[k]].
    std::size_t counter[kMaxRank] = {};
    const std::size_t total = element_count(out.dims);
    std::size_t source = 0;
    for (std::size_t i = 0; i < total; ++i) {
        std::memcpy(out.data + i * element, in.data + source * element, element);
        for (std::size_t k = rank; k-- > 0;) {
            const std::size_t stride = in_strides[static_cast<std::size_t>(v.node.perm[k])];
            source += stride;
            if (++counter[k] < static_cast<std::size_t>(out.dims[k])) break;
            source -= stride * counter[k];
            counter[k] = 0;
        }
    }
}

Prepared prepare_dequantize(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    if (!is_quantized_type(in.type) || v.output().type != kTfLiteFloat32)
        return fail(v, "turns uint8 or int8 into float");
    if (auto f = require_per_tensor(v, in)) return f;
    return set_output_dims(v, in.dims);
}

template <typename T>
void eval_dequantize(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    const T* pi = data_of<T>(in);
    float* po = data_of<float>(v.output());
    const std::size_t count = element_count(in.dims);
    for (std::size_t i = 0; i < count; ++i)
        po[i] = in.scale() * static_cast<float>(static_cast<std::int32_t>(pi[i]) - in.zero_point());
}

// ---- dispatch ----

template <template <typename> class F, typename... Args>
void by_type(TfLiteType type, Args&&... args) {
    switch (type) {
        case kTfLiteFloat32:
            F<float>::run(std::forward<Args>(args)...);
            break;
        case kTfLiteUInt8:
            F<std::uint8_t>::run(std::forward<Args>(args)...);
            break;
        case kTfLiteInt8:
            F<std::int8_t>::run(std::forward<Args>(args)...);
            break;
        default:
            break;
    }
}
template <typename T>
struct Conv {
    static void run(NodeView v, bool depthwise) { eval_conv<T>(v, depthwise); }
};
template <typename T>
struct Pool {
    static void run(NodeView v, bool average) { eval_pool<T>(v, average); }
};
template <typename T>
struct ArithOp {
    static void run(NodeView v, Arith kind) { eval_arith<T>(v, kind); }
};
template <typename T>
struct Logistic {
    static void run(NodeView v) { eval_logistic<T>(v); }
};
template <typename T>
struct Concat {
    static void run(NodeView v) { eval_concatenation<T>(v); }
};
template <typename T>
struct Dequantize {
    static void run(NodeView v) { eval_dequantize<T>(v); }
};

bool supported(const Node& node) {
    if (node.custom) return false;
    switch (static_cast<BuiltinOperator>(node.code)) {
        case BuiltinOperator::ADD:
        case BuiltinOperator::AVERAGE_POOL_2D:
        case BuiltinOperator::CONCATENATION:
        case BuiltinOperator::CONV_2D:
        case BuiltinOperator::DEPTHWISE_CONV_2D:
        case BuiltinOperator::DEQUANTIZE:
        case BuiltinOperator::DIV:
        case BuiltinOperator::LOGISTIC:
        case BuiltinOperator::MAX_POOL_2D:
        case BuiltinOperator::MUL:
        case BuiltinOperator::RESHAPE:
        case BuiltinOperator::TRANSPOSE:
            return true;
        default:
            return false;
    }
}

Prepared prepare_node(NodeView v) {
    for (const int index : v.node.outputs)
        if (index < 0 || static_cast<std::size_t>(index) >= v.interpreter.tensors.size())
            return fail(v, "output index " + std::to_string(index) + " is outside the tensor list");
    for (const int index : v.node.inputs)
        if (index >= 0 && static_cast<std::size_t>(index) >= v.interpreter.tensors.size())
            return fail(v, "input index " + std::to_string(index) + " is outside the tensor list");
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i)
        if (v.has_input(i) && v.input(i).constant &&
            v.input(i).bytes < element_count(v.input(i).dims) * type_size(v.input(i).type))
            return fail(v, "constant " + v.input(i).name + " holds fewer bytes than its shape needs");
    switch (static_cast<BuiltinOperator>(v.node.code)) {
        case BuiltinOperator::CONV_2D:
            return prepare_conv(v, false);
        case BuiltinOperator::DEPTHWISE_CONV_2D:
            return prepare_conv(v, true);
        case BuiltinOperator::AVERAGE_POOL_2D:
        case BuiltinOperator::MAX_POOL_2D:
            return prepare_pool(v);
        case BuiltinOperator::ADD:
            return prepare_arith(v, Arith::Add);
        case BuiltinOperator::MUL:
            return prepare_arith(v, Arith::Mul);
        case BuiltinOperator::DIV:
            return prepare_arith(v, Arith::Div);
        case BuiltinOperator::LOGISTIC:
            return prepare_logistic(v);
        case BuiltinOperator::RESHAPE:
            return prepare_reshape(v);
        case BuiltinOperator::CONCATENATION:
            return prepare_concatenation(v);
        case BuiltinOperator::TRANSPOSE:
            return prepare_transpose(v);
        case BuiltinOperator::DEQUANTIZE:
            return prepare_dequantize(v);
        default:
            return fail(v, "not supported");
    }
}

void eval_node(NodeView v) {
    const TfLiteType type = v.output().type;
    switch (static_cast<BuiltinOperator>(v.node.code)) {
        case BuiltinOperator::CONV_2D:
            by_type<Conv>(type, v, false);
            break;
        case BuiltinOperator::DEPTHWISE_CONV_2D:
            by_type<Conv>(type, v, true);
            break;
        case BuiltinOperator::AVERAGE_POOL_2D:
            by_type<Pool>(type, v, true);
            break;
        case BuiltinOperator::MAX_POOL_2D:
            by_type<Pool>(type, v, false);
            break;
        case BuiltinOperator::ADD:
            by_type<ArithOp>(type, v, Arith::Add);
            break;
        case BuiltinOperator::MUL:
            by_type<ArithOp>(type, v, Arith::Mul);
            break;
        case BuiltinOperator::DIV:
            by_type<ArithOp>(type, v, Arith::Div);
            break;
        case BuiltinOperator::LOGISTIC:
            by_type<Logistic>(type, v);
            break;
        case BuiltinOperator::CONCATENATION:
            by_type<Concat>(type, v);
            break;
        case BuiltinOperator::DEQUANTIZE:
            by_type<Dequantize>(v.input(0).type, v);
            break;
        case BuiltinOperator::RESHAPE:
            eval_copy(v);
            break;
        case BuiltinOperator::TRANSPOSE:
            eval_transpose(v);
            break;
        default:
            break;
    }
}

}  // namespace

std::size_t element_count(const std::vector<std::int32_t>& dims) {
    std::size_t count = 1;
    for (const std::int32_t d : dims)
        if (__builtin_mul_overflow(count, d > 0 ? static_cast<std::size_t>(d) : 0, &count))
            return kTooManyElements;
    return std::min(count, kTooManyElements);
}

std::size_t type_size(TfLiteType type) {
    switch (type) {
        case kTfLiteFloat32:
        case kTfLiteInt32:
        case kTfLiteUInt32:
            return 4;
        case kTfLiteUInt8:
        case kTfLiteInt8:
        case kTfLiteBool:
            return 1;
        case kTfLiteInt16:
        case kTfLiteUInt16:
        case kTfLiteFloat16:
            return 2;
        case kTfLiteInt64:
        case kTfLiteUInt64:
        case kTfLiteFloat64:
        case kTfLiteComplex64:
            return 8;
        case kTfLiteComplex128:
            return 16;
        default:
            return 0;
    }
}

namespace {

// The reporter takes a format and its va_list; the text goes through "%s".
void forward_to_reporter(TfLiteErrorReporter reporter, void* data, const char* format, ...) {
    va_list args;
    va_start(args, format);
    reporter(data, format, args);
    va_end(args);
}

}  // namespace

void report(const TfLiteInterpreter& interpreter, const std::string& message) {
    if (interpreter.reporter != nullptr) {
        forward_to_reporter(interpreter.reporter, interpreter.reporter_data, "%s", message.c_str());
        return;
    }
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
}

TfLiteStatus allocate(TfLiteInterpreter& interpreter) {
    interpreter.allocated = false;
    for (std::size_t i = 0; i < interpreter.nodes.size(); ++i) {
        Node& node = interpreter.nodes[i];
        if (!supported(node)) {
            report(interpreter, std::string("operator ") + (node.custom ? "custom" : op_name(node.code)) +
                                    " (code " + std::to_string(node.code) + ", node " + std::to_string(i) +
                                    ") is not supported by this interpreter");
            return kTfLiteUnresolvedOps;
        }
        if (const Prepared failure = prepare_node(NodeView{interpreter, node})) {
            report(interpreter, "node " + std::to_string(i) + ": " + failure->message);
            return kTfLiteError;
        }
    }
    for (TfLiteTensor& tensor : interpreter.tensors) {
        if (tensor.constant) continue;
        if (element_count(tensor.dims) >= kTooManyElements) {
            report(interpreter, "tensor " + tensor.name + " has more elements than this interpreter holds");
            return kTfLiteError;
        }
        const std::size_t bytes = element_count(tensor.dims) * type_size(tensor.type);
        tensor.storage.assign(bytes, 0);
        tensor.data = tensor.storage.empty() ? nullptr : tensor.storage.data();
        tensor.bytes = bytes;
    }
    interpreter.allocated = true;
    return kTfLiteOk;
}

TfLiteStatus invoke(TfLiteInterpreter& interpreter) {
    if (!interpreter.allocated) {
        report(interpreter, "Invoke called before the tensors were allocated");
        return kTfLiteError;
    }
    for (Node& node : interpreter.nodes) eval_node(NodeView{interpreter, node});
    return kTfLiteOk;
}

}  // namespace host_tflite
