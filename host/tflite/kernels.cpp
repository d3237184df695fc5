// Reference kernels of the host interpreter: plain loops over NHWC tensors in float32, uint8 and
// int8. Preparation refuses what TensorFlow Lite's own kernels refuse (and the layouts its
// optimised CPU path cannot take), and the quantised kernels compute what its reference kernels
// compute: fixed-point rescaling with the library's multipliers and roundings, activation ranges
// quantised in single precision, float formulas where the library uses floats.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "host/tflite/graph.hpp"

namespace host_tflite {

namespace {

using Dims = std::vector<std::int32_t>;

// Renders a shape for messages: [1, 224, 224, 3] for four extents, [] for a scalar or an
// undeclared shape.
std::string dims_text(const Dims& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// The shortest text that reads back as the same float.
std::string num(float value) {
    // std::to_chars with no format or precision writes the shortest round-tripping form, so 0.1f
    // prints as 0.1 and not as its full binary expansion; 32 characters hold any float written
    // that way.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A code the schema has no name for, whether null or empty, prints as "unknown", so a message can
// always be built.
const char* op_name(std::int32_t code) {
    const char* name = tflite_schema::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code));
    return name != nullptr && *name != '\0' ? name : "unknown";
}

// A tensor as messages name it.
std::string named(const TfLiteTensor& t) { return "tensor \"" + t.name + "\""; }

// Only the first scale and zero point are shown; a per-channel tensor with 8 scales reads, for
// example, "scale 0.5 (first of 8) and zero point 0".
std::string quantization_text(const TfLiteTensor& t) {
    if (!t.quantized()) return "no quantisation";
    std::string s = "scale " + num(t.scale());
    if (t.scales.size() > 1) s += " (first of " + std::to_string(t.scales.size()) + ")";
    return s + " and zero point " + std::to_string(t.zero_point());
}

// The context of one node while it is prepared or run.
struct NodeView {
    // A view is built for each prepare or eval call and holds only references, so it must not
    // outlive the interpreter or its node vector.
    TfLiteInterpreter& interpreter;
    Node& node;

    // An index of -1 (or any negative) marks an optional input the file leaves out; a position
    // past the input list also counts as absent.
    bool has_input(std::size_t i) const { return i < node.inputs.size() && node.inputs[i] >= 0; }
    // No bounds or sign check here: callers first check has_input or the input count, and
    // prepare_node has already refused indices past the tensor list.
    TfLiteTensor& input(std::size_t i) const {
        return interpreter.tensors[static_cast<std::size_t>(node.inputs[i])];
    }
    // Outputs are never negative, because prepare_node refuses any output index outside the tensor
    // list.
    TfLiteTensor& output(std::size_t i = 0) const {
        return interpreter.tensors[static_cast<std::size_t>(node.outputs[i])];
    }
};

// A failed preparation and why; the caller names the operator and the node.
struct Failure {
    // The text after "OPNAME (node i): " in the reported error.
    std::string message;
};
using Prepared = std::optional<Failure>;

// The view is taken only so that every failure site reads alike; the message alone is kept.
Prepared fail(const NodeView&, const std::string& why) { return Failure{why}; }

// Only these two element types run the quantised paths; int32 appears only as a convolution's
// bias.
bool is_quantized_type(TfLiteType t) { return t == kTfLiteUInt8 || t == kTfLiteInt8; }

// Bounds for the two quantised types; any other type gets the int8 values, so callers use these
// only after is_quantized_type holds.
std::int32_t type_min(TfLiteType t) { return t == kTfLiteUInt8 ? 0 : -128; }
std::int32_t type_max(TfLiteType t) { return t == kTfLiteUInt8 ? 255 : 127; }

// The C API's own type names, so messages use the library's spelling.
const char* type_text(TfLiteType t) { return TfLiteTypeGetName(t); }

// Sets an output's shape; a shape the file declares must agree with the computed one.
Prepared set_output_dims(const NodeView& v, const Dims& dims, std::size_t index = 0) {
    // Checks and writes only the output at index, which must be a valid output of the node.
    TfLiteTensor& out = v.output(index);
    // An empty declared shape counts as unknown and is simply overwritten; a declared shape must
    // equal the computed one extent for extent.
    if (!out.dims.empty() && out.dims != dims)
        return fail(v, "output " + named(out) + " is declared " + dims_text(out.dims) + " but computes to " +
                           dims_text(dims));
    // Later nodes read this shape as their input's, so nodes must be prepared in graph order.
    out.dims = dims;
    return std::nullopt;
}

// Range of a fused activation, in floats and in the output's quantised domain. The quantised
// bounds are the output's zero point plus the real bound over the scale, divided and rounded in
// single precision; a bound whose steps do not fit 32 bits is refused, as the library refuses it.
Prepared prepare_activation(const NodeView& v, ActivationFunctionType activation) {
    // With no activation the float bounds are ±FLT_MAX, so the float clamp changes no finite
    // value.
    float lo = -std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::max();
    // The flags mark which bounds come from the activation; an unset bound stays at the quantised
    // type's own limit rather than being quantised from ±FLT_MAX.
    bool has_lo = false, has_hi = false;
    switch (activation) {
        case ActivationFunctionType::NONE:
            break;
        case ActivationFunctionType::RELU:
            lo = 0;
            has_lo = true;
            break;
        case ActivationFunctionType::RELU_N1_TO_1:
            lo = -1;
            hi = 1;
            has_lo = has_hi = true;
            break;
        case ActivationFunctionType::RELU6:
            lo = 0;
            hi = 6;
            has_lo = has_hi = true;
            break;
        // TANH, SIGN_BIT and any other code are refused, so kernels only ever see the four
        // clamp-style activations.
        default:
            return fail(
                v, "fused activation " + std::to_string(static_cast<int>(activation)) + " is not supported");
    }
    // Stored even for quantised outputs, where only act_min and act_max are read.
    v.node.act_min_f = lo;
    v.node.act_max_f = hi;
    const TfLiteTensor& out = v.output();
    // Callers must have checked the output's scale is positive (per-tensor) before this; a zero
    // scale would give an infinite or NaN step count, which fails the range test below.
    if (is_quantized_type(out.type)) {
        bool fits = true;
        // The bound in the output's steps, kept within the type's range (in 64 bits, so that
        // the zero point cannot push it over).
        const auto quantize = [&](float real) {
            // Example: uint8 output, scale 0.05, zero point 10, RELU6: 0 / 0.05 gives 0 steps, so
            // act_min is 10; 6 / 0.05 rounds to 120 steps, so act_max is 130.
            const float steps = std::round(real / out.scale());
            // 2^31 is the first float past the int32 range; -2^31 itself is inside it.
            fits = fits && steps >= -2147483648.0f && steps < 2147483648.0f;
            // Once a bound has failed the value is irrelevant, since the caller returns the
            // failure; 0 just keeps the arithmetic defined.
            const std::int64_t q = fits ? out.zero_point() + static_cast<std::int64_t>(steps) : 0;
            // A bound past the type, such as RELU6 with scale 0.01 giving 600 + zero point, clamps
            // to 255 and so leaves the output's range unchanged.
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(q, type_min(out.type), type_max(out.type)));
        };
        // Start from the full type range so that NONE, or an unset side of RELU, clamps only to
        // what the type can hold.
        v.node.act_min = type_min(out.type);
        v.node.act_max = type_max(out.type);
        if (has_lo) v.node.act_min = quantize(lo);
        if (has_hi) v.node.act_max = quantize(hi);
        // Checked after both bounds, so either bound overflowing is reported once.
        if (!fits)
            return fail(v, "the fused activation's bounds do not fit the quantisation of output " +
                               named(out) + ", " + quantization_text(out));
    }
    return std::nullopt;
}

Prepared require_per_tensor(const NodeView& v, const TfLiteTensor& t) {
    // Requires exactly one scale; !(scale > 0) also refuses a NaN scale, and an unquantised tensor
    // has no scale at all.
    if (!t.quantized() || t.scales.size() != 1 || !(t.scale() > 0))
        return fail(v, named(t) + " needs one positive quantisation scale, it has " + quantization_text(t));
    return std::nullopt;
}

// Quantised operands of one op share the output's element type and carry per-tensor parameters.
Prepared check_types(const NodeView& v, std::initializer_list<const TfLiteTensor*> tensors) {
    // The output's element type decides the rule; inputs must then match it exactly, with no
    // implicit conversion.
    const TfLiteType type = v.output().type;
    if (type != kTfLiteFloat32 && !is_quantized_type(type))
        return fail(v, "output " + named(v.output()) + " has element type " + type_text(type) +
                           ", which is not supported");
    // Callers may list the output itself, as prepare_arith does, so that its own per-tensor
    // parameters are checked too.
    for (const TfLiteTensor* t : tensors) {
        if (t->type != type)
            return fail(v, named(*t) + " is " + type_text(t->type) + " but the output " + named(v.output()) +
                               " is " + type_text(type));
        // Float tensors carry no quantisation requirement; quantised ones need exactly one
        // positive scale.
        if (is_quantized_type(type))
            if (auto f = require_per_tensor(v, *t)) return f;
    }
    return std::nullopt;
}

bool same_quantization(const TfLiteTensor& a, const TfLiteTensor& b) {
    // Decided by a's type alone: a float a always matches. Scales are compared exactly, not within
    // a tolerance.
    return !is_quantized_type(a.type) || (a.scale() == b.scale() && a.zero_point() == b.zero_point());
}

// An index from a count or position already known to be non-negative.
constexpr std::size_t idx(int value) { return static_cast<std::size_t>(value); }

template <typename T>
T* data_of(const TfLiteTensor& t) {
    // The tensor's bytes are reinterpreted with no check; callers choose T from the element type
    // that preparation validated.
    return reinterpret_cast<T*>(t.data);
}

// Output size and leading padding of one spatial axis.
struct Axis {
    int out = 0;
    int pad = 0;
};
Axis spatial_axis(Padding padding, int in, int filter, int stride, int dilation) {
    // Dilation spreads the taps: a 3-tap filter with dilation 2 covers 5 input positions.
    const int effective = (filter - 1) * dilation + 1;
    // VALID: only windows fully inside; in 5, effective 3, stride 2 gives (5 − 3) / 2 + 1 = 2
    // outputs. A filter longer than the input gives 0 outputs rather than a negative count.
    if (padding == Padding::VALID) return {in >= effective ? (in - effective) / stride + 1 : 0, 0};
    // SAME: ceil(in / stride) outputs; in 5, stride 2 gives 3. The stride is at least 1 by the
    // callers' checks, so this never divides by zero.
    const int out = (in + stride - 1) / stride;
    // Total padding needed to reach the last window: (3 − 1) × 2 + 3 − 5 = 2, so 1 before; an odd
    // total leaves the extra on the trailing side.
    const int total = std::max((out - 1) * stride + effective - in, 0);
    return {out, total / 2};
}

// ---- convolutions ----

// The filter and bias quantisation of a quantised convolution and its per-channel multipliers:
// int8 filters carry one scale or one per output channel (along the dimension they name) and no
// zero point; uint8 filters one scale, with a bias scale near the input's times the filter's
// (the bias is added in those steps: it may be off by at most 2 % of an output step). The bias
// has as many scales as the filter, as the optimised CPU path requires.
Prepared prepare_conv_quantization(NodeView v, int out_channels) {
    // The caller has already required input, filter and output to share one quantised type.
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& filter = v.input(1);
    const TfLiteTensor& out = v.output();
    if (auto f = require_per_tensor(v, in)) return f;
    if (auto f = require_per_tensor(v, out)) return f;
    if (!filter.quantized())
        return fail(v, "filter " + named(filter) + " of a quantised convolution has no quantisation");
    // Counts scales, not zero points; a filter may carry more or fewer zero points than scales.
    const std::size_t scales = filter.scales.size();
    // A single scale serves every output channel; otherwise each output channel needs its own.
    if (scales != 1 && scales != static_cast<std::size_t>(out_channels))
        return fail(v, "filter " + named(filter) + " has " + std::to_string(scales) + " scales for " +
                           std::to_string(out_channels) + " output channels");
    // More than one scale means per-channel; a one-channel filter with one scale is per-tensor
    // here.
    const bool per_channel = scales > 1;
    if (per_channel) {
        // Per-channel scales are taken only when both input and filter are int8.
        if (in.type != kTfLiteInt8 || filter.type != kTfLiteInt8)
            return fail(v, "filter " + named(filter) + " has per-channel scales, which only int8 takes");
        // The named dimension must exist and have as many slices as there are scales; for a [64,
        // 3, 3, 32] filter with 64 scales the dimension must be 0.
        const int axis = filter.quantized_dimension;
        if (axis < 0 || static_cast<std::size_t>(axis) >= filter.dims.size() ||
            filter.dims[static_cast<std::size_t>(axis)] != static_cast<std::int32_t>(scales))
            return fail(v, "filter " + named(filter) + " has " + std::to_string(scales) +
                               " scales along dimension " + std::to_string(axis) + " of " +
                               dims_text(filter.dims));
    }
    // !(scale > 0) also catches NaN; every scale becomes a divisor-derived multiplier below.
    for (std::size_t c = 0; c < scales; ++c)
        if (!(filter.scales[c] > 0))
            return fail(v, "filter " + named(filter) + " has scale " + num(filter.scales[c]) +
                               " in channel " + std::to_string(c));
    // The kernels ignore an int8 depthwise filter's zero point; the optimised path refuses it.
    if (in.type == kTfLiteInt8)
        for (const std::int32_t z : filter.zero_points)
            if (z != 0)
                return fail(v, "filter " + named(filter) + " has zero point " + std::to_string(z) +
                                   "; int8 filters are symmetric");
    // An absent bias needs no checks; eval_conv then starts each accumulator from zero.
    if (v.has_input(2)) {
        const TfLiteTensor& bias = v.input(2);
        // An unquantised bias reports zero point 0 and passes; only a nonzero stated zero point is
        // refused.
        if (bias.zero_point() != 0)
            return fail(v, "bias " + named(bias) + " has zero point " + std::to_string(bias.zero_point()));
        // A bias with no scale or one scale passes against any filter; more than one must match
        // the filter's count.
        if (bias.scales.size() > 1 && bias.scales.size() != scales)
            return fail(v, "bias " + named(bias) + " has " + std::to_string(bias.scales.size()) +
                               " scales but filter " + named(filter) + " has " + std::to_string(scales));
        // Only uint8 checks the bias scale; the int8 path takes the bias as given.
        if (in.type == kTfLiteUInt8) {
            const double product = static_cast<double>(in.scale()) * static_cast<double>(filter.scale());
            // The gap is measured in output steps; NaN fails the negated comparison. Example:
            // input 0.5 × filter 0.01 = 0.005 against a bias scale of 0.0051 is 0.0001 apart, or
            // 0.01 of an output step of 0.01, within 0.02.
            if (!(std::abs(product - static_cast<double>(bias.scale())) / static_cast<double>(out.scale()) <=
                  0.02))
                return fail(v, "bias " + named(bias) + " has scale " + num(bias.scale()) +
                                   " but input times filter scale is " + num(static_cast<float>(product)) +
                                   ", too far apart for output steps of " + num(out.scale()));
        }
    }
    // One multiplier per output channel even for a shared scale, so eval indexes by channel alone.
    v.node.multipliers.resize(static_cast<std::size_t>(out_channels));
    // uint8 filters are per-tensor here, since per-channel was refused above for anything but
    // int8.
    if (in.type == kTfLiteUInt8) {
        // One multiplier, worked out in double precision from the single-precision scales.
        const double real = static_cast<double>(in.scale()) * static_cast<double>(filter.scale()) /
                            static_cast<double>(out.scale());
        std::fill(v.node.multipliers.begin(), v.node.multipliers.end(), quantize_multiplier(real));
        // eval_conv subtracts this from every weight once per run, so the inner loops work on
        // centred values.
        v.node.filter_offset = filter.zero_point();
    } else {
        // A single int8 scale is repeated across channels; per-channel filters use scale c for
        // output channel c.
        for (std::size_t c = 0; c < v.node.multipliers.size(); ++c) {
            const double real = static_cast<double>(in.scale()) *
                                static_cast<double>(filter.scales[per_channel ? c : 0]) /
                                static_cast<double>(out.scale());
            v.node.multipliers[c] = quantize_multiplier(real);
        }
        // Reset in case an earlier allocate left a uint8 value here.
        v.node.filter_offset = 0;  // int8 filters count as symmetric
    }
    return std::nullopt;
}

Prepared prepare_conv(NodeView v, bool depthwise) {
    // CONV_2D needs exactly three inputs; DEPTHWISE_CONV_2D two or three.
    const std::size_t inputs = v.node.inputs.size();
    // A slot that is present but holds -1 still counts toward the input count; the next check
    // refuses a missing filter or conv bias.
    if (v.node.outputs.size() != 1 || (depthwise ? inputs < 2 || inputs > 3 : inputs != 3))
        return fail(v, depthwise ? "needs input, filter, an optional bias and one output"
                                 : "needs input, filter, bias and one output");
    // A depthwise bias slot of -1 is allowed and means no bias.
    if (!v.has_input(0) || !v.has_input(1) || (!depthwise && !v.has_input(2)))
        return fail(v, depthwise ? "needs an input and a filter" : "needs an input, a filter and a bias");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& filter = v.input(1);
    TfLiteTensor& out = v.output();
    // Checked before indexing dims[0..3] below.
    if (in.dims.size() != 4 || filter.dims.size() != 4)
        return fail(v, "input " + named(in) + " " + dims_text(in.dims) + " and filter " + named(filter) +
                           " " + dims_text(filter.dims) + " must have four dimensions");
    // Only constants have data before the run starts, so a computed filter is refused at
    // preparation.
    if (!filter.constant) return fail(v, "filter " + named(filter) + " must be a constant");
    const NodeOptions& o = v.node.options;
    // Strides and dilations below 1 would divide by zero or step backwards in spatial_axis and in
    // the window loops.
    if (o.stride_w < 1 || o.stride_h < 1 || o.dilation_w < 1 || o.dilation_h < 1)
        return fail(v, "bad stride or dilation");
    if (in.type != kTfLiteFloat32 && !is_quantized_type(in.type))
        return fail(v, "input " + named(in) + " has element type " + type_text(in.type) + ", not supported");
    if (out.type != in.type)
        return fail(v, "output " + named(out) + " is " + type_text(out.type) + " but input " + named(in) +
                           " is " + type_text(in.type));
    if (filter.type != in.type)
        return fail(v, "filter " + named(filter) + " is " + type_text(filter.type) + " but input " +
                           named(in) + " is " + type_text(in.type));
    // NHWC: dimension 3 is the channel count.
    const int channels = in.dims[3];
    int out_channels = 0;
    if (depthwise) {
        // A depthwise filter is [1, kh, kw, input channels × multiplier].
        if (filter.dims[0] != 1)
            return fail(
                v, "filter " + named(filter) + " " + dims_text(filter.dims) + " must be [1, h, w, channels]");
        // channels > 0 also keeps the modulo defined; 3 input channels with a filter of 6 gives
        // multiplier 2, while 7 is refused.
        if (channels <= 0 || filter.dims[3] % channels != 0)
            return fail(v, "filter " + named(filter) + " " + dims_text(filter.dims) + " does not fit the " +
                               std::to_string(channels) + " channels of input " + named(in));
        // Output channel ic × multiplier + m reads input channel ic.
        v.node.depth_multiplier = filter.dims[3] / channels;
        out_channels = filter.dims[3];
    } else {
        // A regular filter is [out channels, kh, kw, in channels]; its last extent must equal the
        // input's.
        if (filter.dims[3] != channels)
            return fail(v, "filter " + named(filter) + " " + dims_text(filter.dims) + " does not fit the " +
                               std::to_string(channels) + " channels of input " + named(in));
        // The output channel count comes from the filter's first dimension.
        out_channels = filter.dims[0];
    }
    // Padding is worked out once here and reused by every run.
    const Axis y = spatial_axis(o.padding, in.dims[1], filter.dims[1], o.stride_h, o.dilation_h);
    const Axis x = spatial_axis(o.padding, in.dims[2], filter.dims[2], o.stride_w, o.dilation_w);
    v.node.pad_top = y.pad;
    v.node.pad_left = x.pad;
    // The batch is carried over; spatial sizes come from the padding mode, channels from the
    // filter.
    if (auto f = set_output_dims(v, {in.dims[0], y.out, x.out, out_channels})) return f;

    if (v.has_input(2)) {
        const TfLiteTensor& bias = v.input(2);
        // Float convolutions add a float bias; quantised ones add an int32 bias already in
        // accumulator steps.
        const TfLiteType want = in.type == kTfLiteFloat32 ? kTfLiteFloat32 : kTfLiteInt32;
        if (bias.type != want)
            return fail(v, "bias " + named(bias) + " is " + type_text(bias.type) +
                               ", the convolution takes " + type_text(want));
        if (!bias.constant) return fail(v, "bias " + named(bias) + " must be a constant");
        // Depthwise insists on a one-dimensional bias; a regular convolution accepts any shape
        // whose element count equals the output channel count.
        if ((depthwise && bias.dims.size() != 1) ||
            element_count(bias.dims) != static_cast<std::size_t>(out_channels))
            return fail(v, "bias " + named(bias) + " " + dims_text(bias.dims) +
                               " does not hold one value for each of " + std::to_string(out_channels) +
                               " output channels");
    }
    // Done before the activation so the output's per-tensor scale is checked positive before
    // prepare_activation divides by it.
    if (is_quantized_type(in.type))
        if (auto f = prepare_conv_quantization(v, out_channels)) return f;
    // The last step, so its failure comes only after shapes and quantisation have passed.
    return prepare_activation(v, o.activation);
}

// One output pixel of a depthwise convolution with InC input channels and multiplier M known at
// compile time, so that the accumulators stay in registers: the common three-channel case.
template <typename T, typename Acc, int InC, int M>
void depthwise_pixel(const T* input, const Acc* weights, const Acc* bias, Acc in_zero, int row_stride, int y0,
                     int y1, int x0, int x1, int k_w, int dilation_h, int dilation_w, int iy0, int ix0,
                     Acc* out) {
    // Accumulators are a fixed-size array so the compiler can keep them in registers; InC 3 with M
    // 2 gives 6.
    constexpr int kOut = InC * M;
    // One accumulator per output channel, indexed ic × M + m, matching the filter's last-dimension
    // layout.
    Acc acc[kOut];
    // Accumulation starts from the bias, so padded taps skipped by the window bounds add nothing.
    for (int c = 0; c < kOut; ++c) acc[c] = bias[c];
    for (int ky = y0; ky < y1; ++ky) {
        // input is the batch's first pixel; row_stride is in_w × in_c, and iy0 + ky × dilation_h
        // is inside the image for every ky in [y0, y1).
        const T* row = input + idx(iy0 + ky * dilation_h) * idx(row_stride);
        // Weights are [kh][kw][kOut], so row ky starts ky × k_w × kOut in.
        const Acc* wrow = weights + idx(ky) * idx(k_w) * kOut;
        for (int kx = x0; kx < x1; ++kx) {
            // Pixels are InC elements apart, since InC equals the input channel count.
            const T* pixel = row + idx(ix0 + kx * dilation_w) * InC;
            const Acc* w = wrow + idx(kx) * kOut;
            for (int ic = 0; ic < InC; ++ic) {
                // The input's zero point is subtracted per tap (0 for float), so each product uses
                // the centred value.
                const Acc value = static_cast<Acc>(pixel[ic]) - in_zero;
                // Each input channel feeds M consecutive output channels.
                for (int m = 0; m < M; ++m) acc[ic * M + m] += value * w[ic * M + m];
            }
        }
    }
    // Writes into the caller's accumulator vector, which the common output stage then rescales and
    // clamps.
    for (int c = 0; c < kOut; ++c) out[c] = acc[c];
}

template <typename T>
void eval_conv(NodeView v, bool depthwise) {
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& filter = v.input(1);
    TfLiteTensor& out = v.output();
    const Node& n = v.node;
    const NodeOptions& o = n.options;
    // Shapes were validated by prepare_conv; the output's extents are the ones it computed.
    const int batches = in.dims[0], in_h = in.dims[1], in_w = in.dims[2], in_c = in.dims[3];
    const int k_h = filter.dims[1], k_w = filter.dims[2];
    const int out_h = out.dims[1], out_w = out.dims[2], out_c = out.dims[3];
    const T* input = data_of<T>(in);
    T* output = data_of<T>(out);
    constexpr bool kFloat = std::is_same_v<T, float>;
    using Acc = std::conditional_t<kFloat, float, std::int32_t>;
    // Float runs subtract nothing; quantised runs centre every input value on its zero point.
    const Acc in_zero = kFloat ? Acc{0} : static_cast<Acc>(in.zero_point());
    // Regular convolutions treat each output channel as reading all input channels, so the
    // multiplier is unused there.
    const int multiplier = depthwise ? n.depth_multiplier : 1;

    // The weights with the filter's zero point taken off (uint8; int8 filters are symmetric),
    // once per run; depthwise filters are laid out [1, kh, kw, out channels], the others
    // [out channels, kh, kw, in channels].
    const std::size_t taps = element_count(filter.dims);
    // The centred weights are rebuilt on every run; filter_offset is 0 for float and int8, so only
    // uint8 shifts.
    std::vector<Acc> weights(taps);
    const T* raw = data_of<T>(filter);
    // Example: a uint8 weight of 130 with zero point 128 becomes 2.
    for (std::size_t i = 0; i < taps; ++i)
        weights[i] = static_cast<Acc>(raw[i]) - static_cast<Acc>(n.filter_offset);
    // No bias input leaves every channel starting at zero.
    std::vector<Acc> bias(static_cast<std::size_t>(out_c), Acc{0});
    if (v.has_input(2)) {
        for (std::size_t c = 0; c < bias.size(); ++c) {
            if constexpr (kFloat)
                bias[c] = data_of<float>(v.input(2))[c];
            else
                bias[c] = data_of<std::int32_t>(v.input(2))[c];
        }
    }
    // Reused across pixels: acc is reset from the bias for every output pixel, values refilled for
    // every tap.
    std::vector<Acc> acc(static_cast<std::size_t>(out_c));
    std::vector<Acc> values(static_cast<std::size_t>(in_c));

    // The taps of a window that fall inside the image: ky in [ky0, ky1), kx in [kx0, kx1).
    const auto inside = [](int origin, int dilation, int count, int extent, int& first, int& last) {
        // Narrows the taps to those landing inside the image. Example: origin −1, dilation 1, 3
        // taps, extent 5 gives first 1 and last 3, so taps 1 and 2; a window entirely outside
        // gives first equal to last.
        first = 0;
        while (first < count && origin + first * dilation < 0) ++first;
        last = count;
        while (last > first && origin + (last - 1) * dilation >= extent) --last;
    };
    using Pixel = void (*)(const T*, const Acc*, const Acc*, Acc, int, int, int, int, int, int, int, int, int,
                           int, Acc*);
    // Null selects the general loop below for every other shape.
    Pixel fixed = nullptr;
    // Three input channels with multiplier 1 or 2 get the unrolled kernel; any other combination
    // takes the general loop.
    if (depthwise && in_c == 3 && multiplier == 1) fixed = depthwise_pixel<T, Acc, 3, 1>;
    if (depthwise && in_c == 3 && multiplier == 2) fixed = depthwise_pixel<T, Acc, 3, 2>;

    for (int b = 0; b < batches; ++b) {
        for (int oy = 0; oy < out_h; ++oy) {
            for (int ox = 0; ox < out_w; ++ox) {
                if (fixed != nullptr) {
                    // The window's top-left input position, which may be negative when padding
                    // applies.
                    const int iy0 = oy * o.stride_h - n.pad_top, ix0 = ox * o.stride_w - n.pad_left;
                    int ky0, ky1, kx0, kx1;
                    // Passing only the in-image tap range lets depthwise_pixel skip bounds checks
                    // inside its loops.
                    inside(iy0, o.dilation_h, k_h, in_h, ky0, ky1);
                    inside(ix0, o.dilation_w, k_w, in_w, kx0, kx1);
                    // Passes the batch's first pixel; depthwise_pixel adds row and column offsets
                    // itself.
                    fixed(input + idx(b) * idx(in_h) * idx(in_w) * idx(in_c), weights.data(), bias.data(),
                          in_zero, in_w * in_c, ky0, ky1, kx0, kx1, k_w, o.dilation_h, o.dilation_w, iy0, ix0,
                          acc.data());
                } else {
                    // General path: start from the bias, then add every tap that lands inside the
                    // image.
                    std::copy(bias.begin(), bias.end(), acc.begin());
                    // The window's leftmost input column, possibly negative.
                    const int x0 = ox * o.stride_w - n.pad_left;
                    for (int ky = 0; ky < k_h; ++ky) {
                        const int iy = oy * o.stride_h - n.pad_top + ky * o.dilation_h;
                        // A tap outside the image is skipped, which equals padding with the
                        // input's zero point, since its centred value would be 0.
                        if (iy < 0 || iy >= in_h) continue;
                        const T* row = input + (idx(b) * idx(in_h) + idx(iy)) * idx(in_w) * idx(in_c);
                        for (int kx = 0; kx < k_w; ++kx) {
                            const int ix = x0 + kx * o.dilation_w;
                            if (ix < 0 || ix >= in_w) continue;
                            const T* pixel = row + idx(ix) * idx(in_c);
                            for (int ic = 0; ic < in_c; ++ic)
                                values[static_cast<std::size_t>(ic)] = static_cast<Acc>(pixel[ic]) - in_zero;
                            // The centred input values of this pixel are shared by every output
                            // channel.
                            if (depthwise) {
                                // Output channel ic × multiplier + m reads input channel ic.
                                const Acc* w = weights.data() + (idx(ky) * idx(k_w) + idx(kx)) * idx(out_c);
                                // c runs across all out_c channels as ic × multiplier + m.
                                for (int ic = 0, c = 0; ic < in_c; ++ic)
                                    for (int m = 0; m < multiplier; ++m, ++c)
                                        acc[idx(c)] += values[idx(ic)] * w[c];
                            } else {
                                // Each output channel takes a dot product over every input channel
                                // at this tap.
                                for (int c = 0; c < out_c; ++c) {
                                    const Acc* w =
                                        weights.data() +
                                        ((idx(c) * idx(k_h) + idx(ky)) * idx(k_w) + idx(kx)) * idx(in_c);
                                    // The per-tap sum is formed first and then added, so the float
                                    // order of addition is fixed per tap.
                                    Acc sum{0};
                                    for (int ic = 0; ic < in_c; ++ic)
                                        sum += values[static_cast<std::size_t>(ic)] * w[ic];
                                    acc[static_cast<std::size_t>(c)] += sum;
                                }
                            }
                        }
                    }
                }
                // Output pixels are out_c elements apart in NHWC order.
                T* px = output + ((idx(b) * idx(out_h) + idx(oy)) * idx(out_w) + idx(ox)) * idx(out_c);
                for (int c = 0; c < out_c; ++c) {
                    const auto cu = static_cast<std::size_t>(c);
                    if constexpr (kFloat) {
                        // Float results only clamp to the activation range; with NONE that is
                        // ±FLT_MAX.
                        px[c] = std::clamp(acc[cu], n.act_min_f, n.act_max_f);
                    } else {
                        // The accumulator is rescaled by its channel's multiplier, then the
                        // output's zero point is added; the activation range lies within the type
                        // range, so the cast that follows cannot wrap.
                        const std::int32_t scaled =
                            multiply_by_quantized_multiplier(acc[cu], n.multipliers[cu]) + out.zero_point();
                        px[c] = static_cast<T>(std::clamp(scaled, n.act_min, n.act_max));
                    }
                }
            }
        }
    }
}

// ---- pooling ----

Prepared prepare_pool(NodeView v) {
    // Serves both AVERAGE_POOL_2D and MAX_POOL_2D; exactly one input and one output.
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    if (in.dims.size() != 4)
        return fail(v, "input " + named(in) + " " + dims_text(in.dims) + " must have four dimensions");
    // The input must share the output's type and, if quantised, carry one positive scale.
    if (auto f = check_types(v, {&in})) return f;
    // Pooling copies or averages steps without rescaling, so input and output must share scale and
    // zero point exactly.
    if (is_quantized_type(out.type) && !same_quantization(in, out))
        return fail(v, "input " + named(in) + " has " + quantization_text(in) + " but the output " +
                           named(out) + " has " + quantization_text(out) + "; pooling does not rescale");
    const NodeOptions& o = v.node.options;
    // Filter and stride below 1 would make empty windows or a zero divisor in spatial_axis.
    if (o.stride_w < 1 || o.stride_h < 1 || o.filter_w < 1 || o.filter_h < 1)
        return fail(v, "bad filter or stride");
    // Pooling windows are never dilated, hence dilation 1.
    const Axis y = spatial_axis(o.padding, in.dims[1], o.filter_h, o.stride_h, 1);
    const Axis x = spatial_axis(o.padding, in.dims[2], o.filter_w, o.stride_w, 1);
    v.node.pad_top = y.pad;
    v.node.pad_left = x.pad;
    // Channels pass through unchanged.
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
    // One accumulator per channel for the current window; int32 for quantised values so sums of up
    // to millions of bytes cannot overflow.
    std::vector<Acc> acc(static_cast<std::size_t>(channels));
    for (int b = 0; b < batches; ++b) {
        for (int oy = 0; oy < out_h; ++oy) {
            // Window rows are clipped to the image, so padded positions never enter the sum or the
            // count.
            const int y0 = std::max(oy * o.stride_h - n.pad_top, 0);
            const int y1 = std::min(oy * o.stride_h - n.pad_top + o.filter_h, in_h);
            for (int ox = 0; ox < out_w; ++ox) {
                // Same clipping for columns.
                const int x0 = std::max(ox * o.stride_w - n.pad_left, 0);
                const int x1 = std::min(ox * o.stride_w - n.pad_left + o.filter_w, in_w);
                // Average starts from 0, max from the lowest representable value.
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
                // Averages divide by the in-image taps only: a 3 × 3 window at a corner with pad 1
                // divides by 4. The floor of 1 keeps an empty window from dividing by zero.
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
                        // Example of the rounding: a sum of 7 over 2 taps gives (7 + 1) / 2 = 4,
                        // and −7 gives (−7 − 1) / 2 = −4.
                        px[c] = static_cast<T>(std::clamp(value, n.act_min, n.act_max));
                    }
                }
            }
        }
    }
}

// ---- element-wise arithmetic with broadcasting ----

constexpr std::size_t kMaxRank = 6;

// A precomputed walk over an output of at most kMaxRank dimensions with each input's element
// strides.
struct Broadcast {
    std::size_t rank = 0;
    // Extents of the output, right-aligned like the inputs.
    std::int32_t out[kMaxRank] = {};
    // A stride of 0 means that input is broadcast along this axis and its index stays put.
    std::size_t stride_a[kMaxRank] = {};
    std::size_t stride_b[kMaxRank] = {};
};

// Shapes align from the right; a missing leading extent counts as 1. Example: [2, 1, 3] and [4, 1]
// give [2, 4, 3].
std::optional<Dims> broadcast_dims(const Dims& a, const Dims& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Dims out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Dimension i of the output maps to dimension i − (rank − a.size()) of a, or to an
        // implicit 1 before a begins.
        const std::int32_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
        const std::int32_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
        // Extents that differ must have one of them equal to 1.
        if (da != db && da != 1 && db != 1) return std::nullopt;
        // The larger extent wins, so a 1 stretches to the other's size.
        out[i] = std::max(da, db);
    }
    return out;
}

Broadcast make_broadcast(const Dims& a, const Dims& b, const Dims& out) {
    Broadcast bc;
    // Built from the output's shape, which prepare_arith derived from the same inputs.
    bc.rank = out.size();
    std::size_t sa = 1, sb = 1;
    // Walks from the innermost axis so each stride is the product of the extents to its right in
    // that input's own layout.
    for (std::size_t k = bc.rank; k-- > 0;) {
        bc.out[k] = out[k];
        const std::int32_t da = k + a.size() >= bc.rank ? a[k + a.size() - bc.rank] : 1;
        const std::int32_t db = k + b.size() >= bc.rank ? b[k + b.size() - bc.rank] : 1;
        // Example: a of [2, 1, 3] into [2, 4, 3] gets strides 3, 0, 1.
        bc.stride_a[k] = da == 1 ? 0 : sa;
        bc.stride_b[k] = db == 1 ? 0 : sb;
        // Accumulated from the input's own extents, not the output's, so the strides index the
        // smaller tensor.
        sa *= static_cast<std::size_t>(da);
        sb *= static_cast<std::size_t>(db);
    }
    return bc;
}

// Calls f(index_out, index_a, index_b) for every output element in row-major order.
template <typename F>
void for_each_broadcast(const Broadcast& bc, F&& f) {
    // A rank-0 output has total 1, so f is called once with all indices 0.
    std::size_t total = 1;
    for (std::size_t k = 0; k < bc.rank; ++k) total *= static_cast<std::size_t>(bc.out[k]);
    std::size_t counter[kMaxRank] = {};
    std::size_t ia = 0, ib = 0;
    // An odometer over the output: i advances by one, ia and ib follow by their strides.
    for (std::size_t i = 0; i < total; ++i) {
        f(i, ia, ib);
        // The innermost axis advances first; a carry moves outward only when an axis wraps.
        for (std::size_t k = bc.rank; k-- > 0;) {
            ia += bc.stride_a[k];
            ib += bc.stride_b[k];
            if (++counter[k] < static_cast<std::size_t>(bc.out[k])) break;
            // On a wrap the axis has advanced counter[k] steps, so that many strides are taken
            // back before the next outer axis advances.
            ia -= bc.stride_a[k] * counter[k];
            ib -= bc.stride_b[k] * counter[k];
            counter[k] = 0;
        }
    }
}

// The three element-wise operations that share broadcasting and preparation.
enum class Arith { Add, Mul, Div };

Prepared prepare_arith(NodeView v, Arith kind) {
    // Exactly two inputs and one output.
    if (v.node.inputs.size() != 2 || v.node.outputs.size() != 1)
        return fail(v, "needs two inputs and one output");
    const TfLiteTensor& a = v.input(0);
    const TfLiteTensor& b = v.input(1);
    const TfLiteTensor& out = v.output();
    // The output is listed too so that a quantised output must also have one positive scale.
    if (auto f = check_types(v, {&a, &b, &out})) return f;
    // Quantised division is refused, so eval_arith's integer branch never sees DIV.
    if (kind == Arith::Div && out.type != kTfLiteFloat32)
        return fail(v, "output " + named(out) + " is " + type_text(out.type) +
                           "; this interpreter divides float tensors only");
    const auto dims = broadcast_dims(a.dims, b.dims);
    // Ranks above six are refused because Broadcast holds fixed arrays of kMaxRank.
    if (!dims || dims->size() > kMaxRank)
        return fail(v, named(a) + " " + dims_text(a.dims) + " and " + named(b) + " " + dims_text(b.dims) +
                           " do not broadcast");
    // The broadcast shape becomes the output's, or must equal its declared one.
    if (auto f = set_output_dims(v, *dims)) return f;
    if (is_quantized_type(out.type)) {
        Node& n = v.node;
        if (kind == Arith::Add) {
            // Both inputs rescaled to twice the larger input scale, 2^20 finer, then summed and
            // rescaled to the output.
            n.left_shift = 20;
            // Example: scales 0.1 and 0.05 give twice_max 0.2, so the input multipliers are 0.5
            // and 0.25.
            const double twice_max = 2 * std::max(a.scale(), b.scale());
            n.input1_multiplier = quantize_multiplier(a.scale() / twice_max);
            n.input2_multiplier = quantize_multiplier(b.scale() / twice_max);
            // Continuing the example with an output scale of 0.2: 0.2 / (0.2 × 2^20) = 2^-20,
            // below 1 as required.
            const double output_real = twice_max / static_cast<double>(std::ldexp(out.scale(), n.left_shift));
            // The library asserts (and stops the process) where this rescaling would enlarge.
            if (!(output_real < 1))
                return fail(v, "output " + named(out) + " has " + quantization_text(out) +
                                   ", too fine a scale for the sum of its inputs' steps");
            // The sum of the two rescaled inputs is brought to output steps by this single
            // multiplier.
            n.output_multiplier = quantize_multiplier(output_real);
        } else {
            // MUL: the product of the centred values is in steps of a.scale × b.scale, so one
            // multiplier takes it to output steps.
            n.output_multiplier =
                quantize_multiplier(static_cast<double>(a.scale()) * static_cast<double>(b.scale()) /
                                    static_cast<double>(out.scale()));
        }
    }
    return prepare_activation(v, v.node.options.activation);
}

template <typename T>
void eval_arith(NodeView v, Arith kind) {
    const TfLiteTensor& a = v.input(0);
    const TfLiteTensor& b = v.input(1);
    TfLiteTensor& out = v.output();
    const Node& n = v.node;
    // The walk is rebuilt per run from the shapes preparation fixed.
    const Broadcast bc = make_broadcast(a.dims, b.dims, out.dims);
    const T* pa = data_of<T>(a);
    const T* pb = data_of<T>(b);
    T* po = data_of<T>(out);
    // The float branch covers all three operations; the integer branch only ADD and MUL.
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
            // Each element is clamped to the fused activation's float range.
            po[i] = std::clamp(r, n.act_min_f, n.act_max_f);
        });
    } else {
        // Zero points are read once; each element is centred on its own tensor's zero point.
        const std::int32_t za = a.zero_point(), zb = b.zero_point(), zo = out.zero_point();
        for_each_broadcast(bc, [&](std::size_t i, std::size_t ia, std::size_t ib) {
            const std::int32_t x = static_cast<std::int32_t>(pa[ia]) - za;
            const std::int32_t y = static_cast<std::int32_t>(pb[ib]) - zb;
            std::int32_t result = 0;
            if (kind == Arith::Add) {
                // A centred 8-bit value times 2^20 is at most 255 × 2^20, about 2.7 × 10^8, well
                // inside int32.
                const std::int32_t sx =
                    multiply_by_quantized_multiplier(x * (1 << n.left_shift), n.input1_multiplier);
                const std::int32_t sy =
                    multiply_by_quantized_multiplier(y * (1 << n.left_shift), n.input2_multiplier);
                result = multiply_by_quantized_multiplier(sx + sy, n.output_multiplier) + zo;
            } else {  // quantised division is refused
                // Products of two centred 8-bit values are at most 255 × 255 = 65025, then
                // rescaled once.
                result = multiply_by_quantized_multiplier(x * y, n.output_multiplier) + zo;
            }
            // The activation range lies within the type's range, so the narrowing cast keeps the
            // clamped value.
            po[i] = static_cast<T>(std::clamp(result, n.act_min, n.act_max));
        });
    }
}

// ---- logistic ----

Prepared prepare_logistic(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    // Input and output must share an element type, so the table's index and value types agree.
    if (auto f = check_types(v, {&in, &out})) return f;
    // The output takes the input's shape unchanged.
    if (auto f = set_output_dims(v, in.dims)) return f;
    // Float output needs no table or multipliers.
    if (out.type == kTfLiteFloat32) return std::nullopt;
    // The quantised logistic writes 1/256 steps (from any zero point: the table clamps what
    // falls outside the type).
    if (out.scale() != 1.0f / 256)
        return fail(v,
                    "output " + named(out) + " has " + quantization_text(out) + "; it must be scale 1/256");
    // A table over every input value, worked out in single precision: σ of the dequantised
    // input, times 256, rounded half away from zero, plus the zero point.
    v.node.table.resize(256);
    // Exactly 256 given the scale check above.
    const float inverse_scale = 1 / out.scale();
    // Each of the 256 input codes gets its own entry, from −128 for int8 or 0 for uint8.
    for (int q = type_min(in.type); q <= type_max(in.type); ++q) {
        // Example: uint8 input, scale 0.1, zero point 128, code 128: real 0, σ = 0.5, 0.5 × 256 =
        // 128, plus the output's zero point.
        const float real = in.scale() * static_cast<float>(q - in.zero_point());
        const float sigmoid = 1.0f / (1.0f + std::exp(-real));
        const auto result = static_cast<std::int32_t>(std::round(sigmoid * inverse_scale) +
                                                      static_cast<float>(out.zero_point()));
        // Clamped in int32 first: σ near 1 gives 256, which for uint8 with zero point 0 becomes
        // 255.
        const std::int32_t clamped = std::clamp(result, type_min(out.type), type_max(out.type));
        // The low byte is the two's-complement pattern for int8, so −1 is stored as 0xff.
        v.node.table[static_cast<std::size_t>(q - type_min(in.type))] =
            static_cast<std::uint8_t>(clamped & 0xff);  // the output's bit pattern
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
        // Float runs compute σ directly with no table.
        for (std::size_t i = 0; i < count; ++i) po[i] = 1.0f / (1.0f + std::exp(-pi[i]));
    } else {
        const std::int32_t low = type_min(in.type);
        for (std::size_t i = 0; i < count; ++i) {
            // The input code minus the type's minimum is the table index, 0 to 255.
            const std::uint8_t entry =
                v.node.table[static_cast<std::size_t>(static_cast<std::int32_t>(pi[i]) - low)];
            // The stored byte is copied as the output's bit pattern, with no numeric conversion.
            std::memcpy(&po[i], &entry, 1);
        }
    }
}

// ---- data movement ----

// RESHAPE: the target shape from a one-dimensional int32 second input, or else from the
// options (where the old converters' [0] means a scalar); one extent may be -1, worked out from
// the element count. The bytes are copied as they are, so the output may name another
// quantisation, as the library allows; another element type is refused (the library would copy
// the input's bytes into an output of another size).
Prepared prepare_reshape(NodeView v) {
    // One or two inputs and exactly one output.
    if (v.node.inputs.empty() || v.node.inputs.size() > 2 || v.node.outputs.size() != 1)
        return fail(v, "needs an input, an optional shape and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    // Only the element type must agree; scale and zero point may differ, since bytes are copied
    // unchanged.
    if (in.type != out.type)
        return fail(v, "input " + named(in) + " is " + type_text(in.type) + " but the output " + named(out) +
                           " is " + type_text(out.type));
    Dims shape;
    // The second input wins only if it is an int32 list; otherwise the options' new_shape is used,
    // even when a second input is present.
    if (v.has_input(1) && v.input(1).type == kTfLiteInt32 && v.input(1).dims.size() == 1) {
        const TfLiteTensor& s = v.input(1);
        // A shape computed by the graph would leave the output's shape unknown until the run.
        if (!s.constant)
            return fail(v, "shape " + named(s) + " is not a constant, which this interpreter needs");
        // The shape's values are read at preparation, which is why a constant was required.
        shape.assign(data_of<std::int32_t>(s), data_of<std::int32_t>(s) + element_count(s.dims));
    } else {
        // No shape anywhere gives an empty target, which is a scalar and fits only a one-element
        // input.
        shape = v.node.options.new_shape;
        // [0] from the options is read as a scalar, never as a zero-length vector.
        if (shape == Dims{0}) shape.clear();
    }
    // Extents of 0 are left out of the products the stretched extent is worked out from.
    const auto nonzero = [](const Dims& dims) {
        // Keeps only nonzero extents; element_count of what remains is at least 1, so it is never
        // a zero divisor.
        Dims kept;
        std::copy_if(dims.begin(), dims.end(), std::back_inserter(kept),
                     [](std::int32_t d) { return d != 0; });
        return element_count(kept);
    };
    // The input's element count, which the target must reproduce exactly.
    const std::size_t count = element_count(in.dims);
    int stretch = -1;
    // At most one −1 is allowed; any other negative extent is refused.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (stretch >= 0) return fail(v, "target shape " + dims_text(shape) + " has two extents of -1");
            stretch = static_cast<int>(i);
        } else if (shape[i] < 0) {
            return fail(v, "target shape " + dims_text(shape) + " has a negative extent");
        }
    }
    // Example: input [2, 3, 4] with target [−1, 4] leaves rest [4], so the stretched extent is 24
    // / 4 = 6.
    if (stretch >= 0) {
        // The other extents, from which the stretched one is worked out.
        Dims rest = shape;
        rest.erase(rest.begin() + stretch);
        // True when some other extent is 0, so the output is empty whatever the stretch becomes.
        const bool empty_out = element_count(rest) == 0;
        // An empty input into a target whose other extents are all nonzero stretches to 0: [0, 3]
        // to [−1, 3] gives [0, 3]. Otherwise zero extents are left out on both sides: [0, 3] to
        // [0, −1] gives 3 / 1, so [0, 3].
        const std::size_t extent = count == 0 && !empty_out ? 0 : nonzero(in.dims) / nonzero(rest);
        // The result must fit a shape entry.
        if (extent > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return fail(v, "target shape " + dims_text(shape) + " cannot take " + std::to_string(count) +
                               " elements");
        shape[static_cast<std::size_t>(stretch)] = static_cast<std::int32_t>(extent);
    }
    // Catches targets with no −1 that do not match, and stretches that do not divide evenly.
    if (element_count(shape) != count)
        return fail(v,
                    "input " + named(in) + " " + dims_text(in.dims) + " cannot become " + dims_text(shape));
    // The computed target becomes the output's shape, or must match the declared one.
    return set_output_dims(v, shape);
}

// The output's bytes: a constant input may hold more than its shape needs.
void eval_copy(NodeView v) { std::memcpy(v.output().data, v.input(0).data, v.output().bytes); }

Prepared prepare_concatenation(NodeView v) {
    // One or more inputs and exactly one output.
    if (v.node.inputs.empty() || v.node.outputs.size() != 1) return fail(v, "needs inputs and one output");
    // Every input slot must be present; concatenation has no optional inputs.
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i)
        if (!v.has_input(i)) return fail(v, "input " + std::to_string(i) + " is missing");
    const TfLiteTensor& first = v.input(0);
    const TfLiteTensor& out = v.output();
    // The first input fixes the rank every other input must share.
    const int rank = static_cast<int>(first.dims.size());
    int axis = v.node.options.axis;
    // A negative axis counts from the end: −1 on rank 4 becomes 3.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank)
        return fail(
            v, "axis " + std::to_string(v.node.options.axis) + " is outside the rank of " + named(first));
    // The normalised axis is stored back, so eval_concatenation can use it directly as an index.
    v.node.options.axis = axis;
    // Any fused activation is refused, since the kernel applies none.
    if (v.node.options.activation != ActivationFunctionType::NONE)
        return fail(v, "a concatenation takes no fused activation");
    if (out.type != kTfLiteFloat32 && !is_quantized_type(out.type))
        return fail(v,
                    "output " + named(out) + " has element type " + type_text(out.type) + ", not supported");
    // The output's shape is the first input's with the axis extent replaced by the sum of all
    // inputs' extents along it.
    Dims dims = first.dims;
    // Example: [1, 2, 3] and [1, 4, 3] along axis 1 give [1, 6, 3].
    dims[static_cast<std::size_t>(axis)] = 0;
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i) {
        const TfLiteTensor& t = v.input(i);
        if (t.type != out.type)
            return fail(v, "input " + named(t) + " is " + type_text(t.type) + " but the output " +
                               named(out) + " is " + type_text(out.type));
        if (is_quantized_type(t.type))
            if (auto f = require_per_tensor(v, t)) return f;
        // int8 inputs are copied as they are: they must already be in the output's quantisation.
        if (t.type == kTfLiteInt8 && !same_quantization(t, out))
            return fail(v, "input " + named(t) + " has " + quantization_text(t) + " but the output " +
                               named(out) + " has " + quantization_text(out) +
                               "; an int8 concatenation does not rescale");
        // Checked before the loop below indexes every dimension of t.
        if (t.dims.size() != first.dims.size())
            return fail(v, "input " + named(t) + " " + dims_text(t.dims) + " does not have the rank of " +
                               dims_text(first.dims));
        // Every dimension other than the axis must equal the first input's.
        for (int k = 0; k < rank; ++k)
            if (k != axis && t.dims[static_cast<std::size_t>(k)] != first.dims[static_cast<std::size_t>(k)])
                return fail(v, "input " + named(t) + " " + dims_text(t.dims) + " does not fit " +
                                   dims_text(first.dims));
        // Adds this input's share along the axis.
        dims[static_cast<std::size_t>(axis)] += t.dims[static_cast<std::size_t>(axis)];
    }
    // uint8 inputs may differ from the output, but the output itself needs one positive scale for
    // the rescaling.
    if (is_quantized_type(out.type))
        if (auto f = require_per_tensor(v, out)) return f;
    return set_output_dims(v, dims);
}

template <typename T>
void eval_concatenation(NodeView v) {
    TfLiteTensor& out = v.output();
    const auto axis = static_cast<std::size_t>(v.node.options.axis);
    std::size_t outer = 1;
    // outer is the product of the output's extents before the axis; each input contributes one
    // contiguous block per outer index.
    for (std::size_t k = 0; k < axis; ++k) outer *= static_cast<std::size_t>(out.dims[k]);
    // Example: output [1, 6, 3] on axis 1 has outer 1 and out_block 18; the inputs' blocks of 6
    // and 12 land at offsets 0 and 6.
    const std::size_t out_block = element_count(out.dims) / std::max<std::size_t>(outer, 1);
    T* po = data_of<T>(out);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i) {
        const TfLiteTensor& t = v.input(i);
        // Each input's block is its share of one outer slice; max(outer, 1) only guards division
        // when an outer extent is 0.
        const std::size_t block = element_count(t.dims) / std::max<std::size_t>(outer, 1);
        const T* pi = data_of<T>(t);
        // Only uint8 rescales (int8 inputs were required to match): in single precision, the
        // input's zero point folded into a bias, rounded half away from zero, and only then the
        // output's zero point added.
        const bool rescale = std::is_same_v<T, std::uint8_t> && !same_quantization(t, out);
        // Worked in single precision as scale × (1 / output scale).
        const float scale = t.scale() * (1.0f / out.scale());
        // Example: input scale 0.5 zero 10, output scale 0.25 zero 5 give scale 2 and bias −20;
        // code 13 becomes round(26 − 20) + 5 = 11.
        const float bias = static_cast<float>(-t.zero_point()) * scale;
        for (std::size_t o = 0; o < outer; ++o) {
            // Each outer slice of the output receives this input's block at its running offset.
            T* dst = po + o * out_block + offset;
            const T* src = pi + o * block;
            if (rescale) {
                for (std::size_t e = 0; e < block; ++e) {
                    const float product = static_cast<float>(src[e]) * scale;
                    const std::int32_t value =
                        static_cast<std::int32_t>(std::round(product + bias)) + out.zero_point();
                    // The rescaled value is clamped to uint8 before narrowing.
                    dst[e] = static_cast<T>(std::clamp(value, 0, 255));
                }
            } else {
                // Matching quantisation or any non-uint8 type copies bytes unchanged.
                std::memcpy(dst, src, block * sizeof(T));
            }
        }
        // The next input's block starts where this one ended.
        offset += block;
    }
}

// TRANSPOSE: up to six dimensions, a constant one-dimensional int32 permutation as long as the
// rank, whose entries may count from the end (-1 is the last axis). The library takes an axis
// twice and then reads outside its input; the optimised path refuses that, and so does this
// interpreter.
Prepared prepare_transpose(NodeView v) {
    // Exactly two inputs, the data and the permutation, and one output.
    if (v.node.inputs.size() != 2 || v.node.outputs.size() != 1)
        return fail(v, "needs input, permutation and one output");
    // Neither slot may be −1.
    if (!v.has_input(0) || !v.has_input(1)) return fail(v, "needs an input and a permutation");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& p = v.input(1);
    // A transpose only moves elements, so type and quantisation must match exactly.
    if (in.type != v.output().type || !same_quantization(in, v.output()))
        return fail(v, "input " + named(in) + " and output " + named(v.output()) +
                           " must have the same type and quantisation");
    // eval_transpose keeps strides and counters in arrays of kMaxRank.
    if (in.dims.size() > kMaxRank)
        return fail(v, "input " + named(in) + " " + dims_text(in.dims) + " has more than six dimensions");
    // The permutation must be a one-dimensional int32 list with one entry per input dimension.
    if (p.type != kTfLiteInt32 || p.dims.size() != 1 || element_count(p.dims) != in.dims.size())
        return fail(v,
                    "permutation " + named(p) + " must be an int32 list as long as the rank of " + named(in));
    // A permutation computed by the graph would leave the output's shape unknown until the run.
    if (!p.constant)
        return fail(v, "permutation " + named(p) + " is not a constant, which this interpreter needs");
    // Signed, so negative entries can be compared against −rank.
    const auto rank = static_cast<std::int32_t>(in.dims.size());
    // Copied into the node so the run does not read the tensor again; entries are normalised in
    // place below.
    v.node.perm.assign(data_of<std::int32_t>(p), data_of<std::int32_t>(p) + in.dims.size());
    std::vector<bool> seen(in.dims.size());
    Dims dims;
    // Each entry is range-checked, turned non-negative, and must not repeat.
    for (std::int32_t& axis : v.node.perm) {
        if (axis < -rank || axis >= rank)
            return fail(v, "permutation " + named(p) + " names axis " + std::to_string(axis) + " of " +
                               std::to_string(rank));
        // −1 on rank 3 becomes 2.
        if (axis < 0) axis += rank;
        if (seen[static_cast<std::size_t>(axis)])
            return fail(v, "permutation " + named(p) + " names axis " + std::to_string(axis) + " twice");
        seen[static_cast<std::size_t>(axis)] = true;
        // Output dimension k takes input dimension perm[k]: [2, 3, 4] with perm [2, 0, 1] gives
        // [4, 2, 3].
        dims.push_back(in.dims[static_cast<std::size_t>(axis)]);
    }
    return set_output_dims(v, dims);
}

void eval_transpose(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    TfLiteTensor& out = v.output();
    const std::size_t rank = in.dims.size();
    // Elements are moved as raw bytes of this size, so any element type transposes the same way.
    const std::size_t element = type_size(in.type);
    std::size_t in_strides[kMaxRank] = {};
    // Row-major strides of the input: [2, 3, 4] gives 12, 4, 1.
    for (std::size_t k = rank, s = 1; k-- > 0;) {
        in_strides[k] = s;
        s *= static_cast<std::size_t>(in.dims[k]);
    }
    // Output position `counter` reads input element Σ counter[k] × in_strides[perm[k]].
    std::size_t counter[kMaxRank] = {};
    // Equal to the input's count, since the output's extents are a rearrangement of the input's.
    const std::size_t total = element_count(out.dims);
    std::size_t source = 0;
    // Output elements are written in order while source follows them through the input.
    for (std::size_t i = 0; i < total; ++i) {
        std::memcpy(out.data + i * element, in.data + source * element, element);
        for (std::size_t k = rank; k-- > 0;) {
            // Advancing output axis k moves by the input stride of axis perm[k]; for perm [2, 0,
            // 1] on [2, 3, 4] these are 1, 12 and 4.
            const std::size_t stride = in_strides[static_cast<std::size_t>(v.node.perm[k])];
            source += stride;
            if (++counter[k] < static_cast<std::size_t>(out.dims[k])) break;
            // On a wrap, the steps taken along this axis are undone before the carry moves
            // outward.
            source -= stride * counter[k];
            counter[k] = 0;
        }
    }
}

Prepared prepare_dequantize(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    // Only uint8 and int8 inputs dequantise.
    if (!is_quantized_type(in.type))
        return fail(v, "input " + named(in) + " is " + type_text(in.type) +
                           "; this interpreter dequantises uint8 and int8");
    // A single positive scale; per-channel input is refused.
    if (auto f = require_per_tensor(v, in)) return f;
    // The library's kernel makes the output float whatever the file declares, but the runtime
    // sizes the output's memory by the declared type first and refuses a smaller one.
    if (v.output().type != kTfLiteFloat32)
        return fail(v, "output " + named(v.output()) + " is " + type_text(v.output().type) + ", not float32");
    // The output keeps the input's shape.
    return set_output_dims(v, in.dims);
}

template <typename T>
void eval_dequantize(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    const T* pi = data_of<T>(in);
    float* po = data_of<float>(v.output());
    const std::size_t count = element_count(in.dims);
    // Single precision throughout: uint8 code 140 with zero point 128 and scale 0.5 gives 6.0.
    for (std::size_t i = 0; i < count; ++i)
        po[i] = in.scale() * static_cast<float>(static_cast<std::int32_t>(pi[i]) - in.zero_point());
}

// QUANTIZE: float into uint8 or int8, or one of these into the other's (or its own type's) new
// scale and zero point.
Prepared prepare_quantize(NodeView v) {
    if (v.node.inputs.size() != 1 || v.node.outputs.size() != 1)
        return fail(v, "needs one input and one output");
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    // Exactly one output scale; per-channel output is refused before any type checks.
    if (out.scales.size() != 1)
        return fail(
            v, "output " + named(out) + " needs one quantisation scale, it has " + quantization_text(out));
    // The output must be quantised; the input float or quantised.
    if (!is_quantized_type(out.type) || (in.type != kTfLiteFloat32 && !is_quantized_type(in.type)))
        return fail(v,
                    std::string(type_text(in.type)) + " into " + type_text(out.type) + " is not supported");
    if (auto f = require_per_tensor(v, out)) return f;
    // Quantised input: requantise by the ratio of scales, in double precision from the
    // single-precision scales.
    if (is_quantized_type(in.type)) {
        if (auto f = require_per_tensor(v, in)) return f;
        // Example: input scale 0.5 into output scale 0.25 gives a multiplier of 2, stored as 0.5 ×
        // 2^2.
        v.node.output_multiplier =
            quantize_multiplier(static_cast<double>(in.scale()) / static_cast<double>(out.scale()));
    }
    // The output keeps the input's shape.
    return set_output_dims(v, in.dims);
}

template <typename Out>
void eval_quantize(NodeView v) {
    const TfLiteTensor& in = v.input(0);
    const TfLiteTensor& out = v.output();
    Out* po = data_of<Out>(out);
    const std::size_t count = element_count(in.dims);
    // Results clamp to the output type's own range, since QUANTIZE has no fused activation.
    const std::int32_t lo = type_min(out.type), hi = type_max(out.type);
    // Every store clamps before narrowing, so out-of-range results saturate.
    const auto store = [&](std::size_t i, std::int32_t value) {
        po[i] = static_cast<Out>(std::clamp(value, lo, hi));
    };
    switch (in.type) {
        case kTfLiteFloat32: {
            const float* pi = data_of<float>(in);
            // Float input: divide by the scale in single precision, round half away from zero, add
            // the zero point; 1.25 / 0.5 = 2.5 rounds to 3.
            for (std::size_t i = 0; i < count; ++i)
                store(i, static_cast<std::int32_t>(std::round(pi[i] / out.scale())) + out.zero_point());
            break;
        }
        case kTfLiteUInt8:
        case kTfLiteInt8:
            // Quantised input: centre on the input's zero point, rescale with the prepared
            // multiplier, then add the output's zero point.
            for (std::size_t i = 0; i < count; ++i) {
                // The input's element type is read per element, so one instantiation serves uint8
                // and int8 inputs alike.
                const std::int32_t q = in.type == kTfLiteUInt8 ? std::int32_t{data_of<std::uint8_t>(in)[i]}
                                                               : std::int32_t{data_of<std::int8_t>(in)[i]};
                // The output's zero point is added after rescaling, not before.
                store(i, multiply_by_quantized_multiplier(q - in.zero_point(), v.node.output_multiplier) +
                             out.zero_point());
            }
            break;
        default:
            break;
    }
}

// ---- dispatch ----

template <template <typename> class F, typename... Args>
void by_type(TfLiteType type, Args&&... args) {
    // Picks the kernel's element type at run time; only float32, uint8 and int8 exist here, since
    // preparation refused the rest.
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
        // Any other type runs nothing; preparation never lets one through.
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
template <typename T>
struct Quantize {
    static void run(NodeView v) {
        // A float output cannot be reached, since prepare_quantize requires a quantised output;
        // the float instantiation compiles to nothing.
        if constexpr (!std::is_same_v<T, float>) eval_quantize<T>(v);
    }
};

// The operators allocate accepts; the list must match the cases of prepare_node and eval_node.
bool supported(const Node& node) {
    // Custom operators are never run, whatever their code.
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
        case BuiltinOperator::QUANTIZE:
        case BuiltinOperator::RESHAPE:
        case BuiltinOperator::TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Common checks for every node, then the operator's own preparation.
Prepared prepare_node(NodeView v) {
    // Outputs must name real tensors; −1 is not allowed for an output.
    for (const int index : v.node.outputs)
        if (index < 0 || static_cast<std::size_t>(index) >= v.interpreter.tensors.size())
            return fail(v, "output index " + std::to_string(index) + " is outside the tensor list");
    // Negative input indices are allowed and mean an absent optional input.
    for (const int index : v.node.inputs)
        if (index >= 0 && static_cast<std::size_t>(index) >= v.interpreter.tensors.size())
            return fail(v, "input index " + std::to_string(index) + " is outside the tensor list");
    // Every supported operator reads input 0, so it must be present.
    if (v.node.inputs.empty() || !v.has_input(0)) return fail(v, "has no input");
    // A constant must hold at least as many bytes as its shape implies, so kernels reading it by
    // its shape stay within the model's bytes; the element cap keeps the product from wrapping.
    for (std::size_t i = 0; i < v.node.inputs.size(); ++i)
        if (v.has_input(i) && v.input(i).constant &&
            v.input(i).bytes < element_count(v.input(i).dims) * type_size(v.input(i).type))
            return fail(v, "constant " + named(v.input(i)) + " holds fewer bytes than its shape needs");
    // Each operator's preparation validates its own inputs, sets output shapes, and stores what
    // its kernel needs in the node.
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
        case BuiltinOperator::QUANTIZE:
            return prepare_quantize(v);
        default:
            return fail(v, "not supported");
    }
}

void eval_node(NodeView v) {
    // The output's element type selects the kernel for every operator except DEQUANTIZE.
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
            // DEQUANTIZE always writes float, so it dispatches on the input's type.
            by_type<Dequantize>(v.input(0).type, v);
            break;
        case BuiltinOperator::QUANTIZE:
            // QUANTIZE dispatches on the output type, and the kernel reads its input by type
            // itself.
            by_type<Quantize>(type, v);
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

// A shape's element count: an empty shape gives 1, a scalar; any extent of 0 or below gives 0.
std::size_t element_count(const std::vector<std::int32_t>& dims) {
    std::size_t count = 1;
    // __builtin_mul_overflow reports a wrapping product, which is then capped: [65536, 65536]
    // gives 2^32, as does anything larger.
    for (const std::int32_t d : dims)
        if (__builtin_mul_overflow(count, d > 0 ? static_cast<std::size_t>(d) : 0, &count))
            return kTooManyElements;
    // Counts above the cap are cut down to it, so callers test with ≥ kTooManyElements.
    return std::min(count, kTooManyElements);
}

// Bytes per element; used for constant size checks, allocation and transpose.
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
        // Types without a fixed size (strings among them) give 0, so their storage stays empty.
        default:
            return 0;
    }
}

namespace {

// The reporter takes a format and its va_list; the text goes through "%s".
void forward_to_reporter(TfLiteErrorReporter reporter, void* data, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The reporter receives the "%s" format with a va_list holding the message pointer, so a %
    // inside the message is never read as a format directive.
    reporter(data, format, args);
    va_end(args);
}

}  // namespace

// With no reporter set, the message goes to standard error prefixed "ERROR: ".
void report(const TfLiteInterpreter& interpreter, const std::string& message) {
    // The interpreter's reporter comes from its options.
    if (interpreter.reporter != nullptr) {
        forward_to_reporter(interpreter.reporter, interpreter.reporter_data, "%s", message.c_str());
        return;
    }
    // The message is printed through "%s", so its contents are not treated as a format.
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
}

TfLiteStatus allocate(TfLiteInterpreter& interpreter) {
    // Cleared first, so a failed allocate leaves invoke refusing to run.
    interpreter.allocated = false;
    // Nodes are prepared in file order, so each sees the output shapes of the nodes before it.
    for (std::size_t i = 0; i < interpreter.nodes.size(); ++i) {
        Node& node = interpreter.nodes[i];
        // An unsupported or custom operator stops at the first such node with
        // kTfLiteUnresolvedOps; later nodes are not prepared.
        if (!supported(node)) {
            report(interpreter, std::string("operator ") + (node.custom ? "custom" : op_name(node.code)) +
                                    " (code " + std::to_string(node.code) + ", node " + std::to_string(i) +
                                    ") is not supported by this interpreter");
            return kTfLiteUnresolvedOps;
        }
        // The first failing node stops allocation with kTfLiteError and its message.
        if (const Prepared failure = prepare_node(NodeView{interpreter, node})) {
            report(interpreter, std::string(op_name(node.code)) + " (node " + std::to_string(i) +
                                    "): " + failure->message);
            return kTfLiteError;
        }
    }
    // Runs only once every shape is known, since node preparation sets the output shapes.
    for (TfLiteTensor& tensor : interpreter.tensors) {
        if (tensor.constant) continue;
        // Refused at the cap, which covers both overflowing shapes and exactly 2^32 elements.
        if (element_count(tensor.dims) >= kTooManyElements) {
            report(interpreter, "tensor " + tensor.name + " has more elements than this interpreter holds");
            return kTfLiteError;
        }
        // Below the cap and with at most 16 bytes per element, this product cannot wrap.
        const std::size_t bytes = element_count(tensor.dims) * type_size(tensor.type);
        tensor.storage.assign(bytes, 0);
        // Zero-filled on every allocate, so pointers to earlier storage no longer hold; an empty
        // tensor gets a null data pointer.
        tensor.data = tensor.storage.empty() ? nullptr : tensor.storage.data();
        tensor.bytes = bytes;
    }
    // Set only after every node and tensor succeeded.
    interpreter.allocated = true;
    return kTfLiteOk;
}

TfLiteStatus invoke(TfLiteInterpreter& interpreter) {
    // Running needs the shapes and storage that allocate sets up.
    if (!interpreter.allocated) {
        report(interpreter, "Invoke called before the tensors were allocated");
        return kTfLiteError;
    }
    // Kernels report nothing: every check they depend on was made when the tensors were allocated.
    for (Node& node : interpreter.nodes) eval_node(NodeView{interpreter, node});
    return kTfLiteOk;
}

}  // namespace host_tflite
