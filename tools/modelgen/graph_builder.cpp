/*
 * Collects tensors, constant buffers and operators for a single TensorFlow Lite subgraph, then
 * serialises them with flatbuffers into one model file. The adders append to `tensors_`,
 * `buffers_` and `ops_` and return vector positions, which later calls pass as tensor indices.
 * Constants and weights are quantised here when they are built, and their bytes go to a new buffer
 * whose index the tensor records. Operator options are kept as closures and only run inside
 * `finish`, which emits operator codes, tensors, operators, buffers and metadata into a single
 * builder. Because `finish` is const, it can be called more than once on the same graph.
 */
#include "tools/modelgen/graph_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "tavrolune-core/src/result.hpp"
#include "tflitec-sys/schema/tflite_metadata_generated.h"
#include "tflitec-sys/schema/tflite_model_generated.h"

namespace tavrolune_tools {

namespace fb = flatbuffers;
namespace ts = tflite_schema;

namespace {

// The builtin code of every custom operator (the schema names it CUSTOM).
constexpr std::int32_t kCustomCode = 32;

ts::TensorType schema_type(ElementType type) {
    switch (type) {
        case ElementType::Float32:
            return ts::TensorType::FLOAT32;
        case ElementType::UInt8:
            return ts::TensorType::UINT8;
        case ElementType::Int8:
            return ts::TensorType::INT8;
        case ElementType::Int32:
            return ts::TensorType::INT32;
    }
    // Reached only for a value outside the four enumerators.
    return ts::TensorType::FLOAT32;
}

ts::Padding schema_padding(Padding p) { return p == Padding::Same ? ts::Padding::SAME : ts::Padding::VALID; }

ts::ActivationFunctionType schema_activation(Activation a) {
    switch (a) {
        case Activation::None:
            return ts::ActivationFunctionType::NONE;
        case Activation::Relu:
            return ts::ActivationFunctionType::RELU;
        case Activation::ReluN1To1:
            return ts::ActivationFunctionType::RELU_N1_TO_1;
        case Activation::Relu6:
            return ts::ActivationFunctionType::RELU6;
    }
    return ts::ActivationFunctionType::NONE;
}

// An empty shape gives 1, so a scalar constant expects exactly one value.
std::size_t count_of(const std::vector<std::int32_t>& shape) {
    std::size_t n = 1;
    for (const std::int32_t d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Copies the elements in host byte order; an empty input gives an empty vector without calling
// memcpy.
template <typename T>
std::vector<std::uint8_t> as_bytes(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The largest magnitude over the largest q ≤ 127 for which every value is an integer multiple.
float exact_scale(std::span<const float> values) {
    // All-zero input gives scale 1, which keeps later divisions finite.
    float largest = 0;
    for (const float v : values) largest = std::max(largest, std::fabs(v));
    if (largest == 0) return 1.0f;
    // Values {0.5, -1.0} give largest 1.0: at q=127, 0.5×127 = 63.5 is not whole; at q=126 the
    // steps are 63 and -126, so the scale is 1/126. The search stops at 64, and if nothing fits,
    // largest/127 is returned.
    for (int q = 127; q >= 64; --q) {
        const double scale = static_cast<double>(largest) / q;
        const bool exact = std::all_of(values.begin(), values.end(), [&](float v) {
            const double steps = v / scale;
            return std::fabs(steps - std::round(steps)) < 1e-4;
        });
        if (exact) return static_cast<float>(scale);
    }
    return largest / 127;
}

}  // namespace

std::int32_t quantize(float value, Quant quant, ElementType type) {
    // std::round rounds halves away from zero; value 0.3 with scale 0.1 and zero point 128 gives 3
    // + 128 = 131.
    const double q = std::round(static_cast<double>(value) / quant.scale) + quant.zero_point;
    // Float32 takes the Int32 bounds, because only UInt8 and Int8 get narrower ones.
    const double lo = type == ElementType::UInt8 ? 0 : type == ElementType::Int8 ? -128 : -2147483648.0;
    const double hi = type == ElementType::UInt8 ? 255 : type == ElementType::Int8 ? 127 : 2147483647.0;
    return static_cast<std::int32_t>(std::clamp(q, lo, hi));
}

// A per-channel tensor reports only its first scale and zero point.
std::optional<Quant> GraphBuilder::quant(int tensor) const {
    const TensorSpec& t = tensors_.at(static_cast<std::size_t>(tensor));
    if (t.scales.empty()) return std::nullopt;
    return Quant{t.scales[0], static_cast<std::int32_t>(t.zero_points[0])};
}

// Returns the new buffer's position; slot 0 is already taken by the empty buffer, so the first
// constant gets index 1.
std::uint32_t GraphBuilder::add_buffer(std::vector<std::uint8_t> bytes) {
    buffers_.push_back(std::move(bytes));
    return static_cast<std::uint32_t>(buffers_.size() - 1);
}

int GraphBuilder::tensor(std::string name, ElementType type, std::vector<std::int32_t> shape,
                         std::optional<Quant> quant) {
    // Buffer 0 and quantised dimension 0 are the defaults; a tensor produced by an operator keeps
    // buffer 0, the empty one.
    TensorSpec t{std::move(name), type, std::move(shape), {}, {}, 0, 0};
    if (quant) {
        t.scales = {quant->scale};
        t.zero_points = {quant->zero_point};
    }
    tensors_.push_back(std::move(t));
    return static_cast<int>(tensors_.size() - 1);
}

int GraphBuilder::constant(std::string name, ElementType type, std::vector<std::int32_t> shape,
                           std::span<const float> values, std::optional<Quant> quant) {
    // For example, a [2,3] shape needs six values.
    TAVROLUNE_ASSERT(values.size() == count_of(shape), "constant " + name + " has the wrong value count");
    // The tensor is added before its bytes exist; its buffer index is filled in below.
    const int index = tensor(std::move(name), type, std::move(shape), quant);
    std::vector<std::uint8_t> bytes;
    switch (type) {
        case ElementType::Float32:
            bytes = as_bytes(std::vector<float>(values.begin(), values.end()));
            break;
        case ElementType::UInt8:
        case ElementType::Int8:
        case ElementType::Int32: {
            // Without a Quant, integer constants use scale 1 and zero point 0, so values are only
            // rounded and clamped.
            const Quant q = quant.value_or(Quant{1.0f, 0});
            std::vector<std::int32_t> ints;
            for (const float v : values) ints.push_back(tavrolune_tools::quantize(v, q, type));
            if (type == ElementType::Int32) {
                bytes = as_bytes(ints);
            } else {
                // Only the low byte is kept: for Int8, -1 is stored as 0xff in two's complement.
                for (const std::int32_t i : ints) bytes.push_back(static_cast<std::uint8_t>(i & 0xff));
            }
            break;
        }
    }
    tensors_[static_cast<std::size_t>(index)].buffer = add_buffer(std::move(bytes));
    return index;
}

// Stores the integers unchanged and leaves the tensor without quantisation parameters.
int GraphBuilder::constant_i32(std::string name, std::vector<std::int32_t> shape,
                               std::span<const std::int32_t> values) {
    const int index = tensor(std::move(name), ElementType::Int32, std::move(shape));
    tensors_[static_cast<std::size_t>(index)].buffer =
        add_buffer(as_bytes(std::vector<std::int32_t>(values.begin(), values.end())));
    return index;
}

GraphBuilder::Weights GraphBuilder::weights(std::string name, ElementType type,
                                            std::vector<std::int32_t> shape, std::span<const float> values,
                                            int channel_axis) {
    if (type == ElementType::Float32) return {constant(std::move(name), type, std::move(shape), values), {}};
    if (type == ElementType::UInt8) {
        // Zero point 128 centres the symmetric scale within 0..255, so -largest maps to 1 and
        // +largest to 255.
        const Quant q{exact_scale(values), 128};
        return {constant(std::move(name), type, std::move(shape), values, q), {q.scale}};
    }
    // Int8: one symmetric scale per slice along the channel axis.
    const auto axis = static_cast<std::size_t>(channel_axis);
    // `shape` is read here and at the inner loop, so it may only be moved into `tensor` further
    // down.
    const std::size_t channels = static_cast<std::size_t>(shape[axis]);
    std::size_t inner = 1;
    // `inner` is the product of the dimensions after the axis; in row-major order, element i lies
    // in channel (i / inner) % channels.
    for (std::size_t k = axis + 1; k < shape.size(); ++k) inner *= static_cast<std::size_t>(shape[k]);
    std::vector<std::vector<float>> per_channel(channels);
    // Shape [8,3,3,1] with axis 0 gives inner 9, so elements 0..8 go to channel 0; with axis 3 on
    // [1,3,3,8], inner is 1 and the channel is i % 8.
    for (std::size_t i = 0; i < values.size(); ++i) per_channel[(i / inner) % channels].push_back(values[i]);
    std::vector<float> scales;
    scales.reserve(per_channel.size());
    for (const auto& v : per_channel) scales.push_back(exact_scale(v));
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int32_t q =
            tavrolune_tools::quantize(values[i], Quant{scales[(i / inner) % channels], 0}, type);
        bytes.push_back(static_cast<std::uint8_t>(q & 0xff));
    }
    // The tensor is created without a Quant so that the per-channel scales can be set directly.
    const int index = tensor(std::move(name), type, std::move(shape));
    TensorSpec& t = tensors_[static_cast<std::size_t>(index)];
    t.scales = scales;
    t.zero_points.assign(scales.size(), 0);
    // Records which axis the scales belong to, for the quantization parameters written by
    // `finish`.
    t.quantized_dimension = channel_axis;
    t.buffer = add_buffer(std::move(bytes));
    return {index, scales};
}

// `values.size()` sets both the bias length and the number of scales used.
int GraphBuilder::bias(std::string name, ElementType conv_type, std::span<const float> values,
                       float input_scale, const Weights& weights, BiasScales bias_scales) {
    const std::vector<std::int32_t> shape{static_cast<std::int32_t>(values.size())};
    if (conv_type == ElementType::Float32)
        return constant(std::move(name), ElementType::Float32, shape, values);
    std::vector<std::int32_t> ints;
    std::vector<float> scales;
    for (std::size_t c = 0; c < values.size(); ++c) {
        // A single filter scale is reused for every channel: input scale 0.5 and weight scale 0.02
        // give 0.01, so a bias of 0.37 becomes 37.
        const float scale = input_scale * weights.scales[weights.scales.size() == 1 ? 0 : c];
        scales.push_back(scale);
        ints.push_back(tavrolune_tools::quantize(values[c], Quant{scale, 0}, ElementType::Int32));
    }
    // PerChannel keeps one equal copy per channel; AsFilter with a single filter scale keeps just
    // one.
    if (weights.scales.size() == 1 && bias_scales == BiasScales::AsFilter) scales.resize(1);
    const int index = constant_i32(std::move(name), shape, ints);
    TensorSpec& t = tensors_[static_cast<std::size_t>(index)];
    t.scales = scales;
    // quantized_dimension stays 0, which is the bias's only axis.
    t.zero_points.assign(scales.size(), 0);
    return index;
}

// Operators added this way get version 1; an empty writer means no options table.
void GraphBuilder::op(std::int32_t code, std::vector<int> inputs, std::vector<int> outputs,
                      OptionsWriter options) {
    ops_.push_back(OpSpec{code, std::move(inputs), std::move(outputs), std::move(options), 1, {}});
}

// Keeps the caller's version and has no options.
void GraphBuilder::builtin(std::int32_t code, std::int32_t version, std::vector<int> inputs,
                           std::vector<int> outputs) {
    ops_.push_back(OpSpec{code, std::move(inputs), std::move(outputs), {}, version, {}});
}

// All custom operators share kCustomCode and are told apart only by name.
void GraphBuilder::custom(std::string name, std::vector<int> inputs, std::vector<int> outputs) {
    ops_.push_back(OpSpec{kCustomCode, std::move(inputs), std::move(outputs), {}, 1, std::move(name)});
}

void GraphBuilder::conv2d(int input, int filter, int bias_index, int output, Conv o) {
    // The options are captured by value because the lambda runs later, in `finish`, with the
    // builder passed as void*; it returns the union tag and the raw offset.
    op(static_cast<std::int32_t>(ts::BuiltinOperator::CONV_2D), {input, filter, bias_index}, {output},
       [o](void* b) {
           auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
           const auto offset = ts::CreateConv2DOptions(fbb, schema_padding(o.padding), o.stride, o.stride,
                                                       schema_activation(o.activation));
           return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::Conv2DOptions), offset.o};
       });
}

void GraphBuilder::depthwise_conv2d(int input, int filter, int bias_index, int output, Conv o) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::DEPTHWISE_CONV_2D), {input, filter, bias_index},
       {output}, [o](void* b) {
           auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
           const auto offset =
               ts::CreateDepthwiseConv2DOptions(fbb, schema_padding(o.padding), o.stride, o.stride,
                                                o.depth_multiplier, schema_activation(o.activation));
           return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::DepthwiseConv2DOptions), offset.o};
       });
}

void GraphBuilder::pool(std::int32_t code, int input, int output, Pool o) {
    // Both pool kinds share the Pool2D options table and differ only in the builtin code.
    op(code, {input}, {output}, [o](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        const auto offset = ts::CreatePool2DOptions(fbb, schema_padding(o.padding), o.stride, o.stride,
                                                    o.filter_w, o.filter_h, schema_activation(o.activation));
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::Pool2DOptions), offset.o};
    });
}

void GraphBuilder::average_pool(int input, int output, Pool o) {
    pool(static_cast<std::int32_t>(ts::BuiltinOperator::AVERAGE_POOL_2D), input, output, o);
}
void GraphBuilder::max_pool(int input, int output, Pool o) {
    pool(static_cast<std::int32_t>(ts::BuiltinOperator::MAX_POOL_2D), input, output, o);
}

void GraphBuilder::logistic(int input, int output) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::LOGISTIC), {input}, {output});
}

void GraphBuilder::softmax(int input, int output) {
    // Beta is fixed at 1.
    op(static_cast<std::int32_t>(ts::BuiltinOperator::SOFTMAX), {input}, {output}, [](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::SoftmaxOptions),
                         ts::CreateSoftmaxOptions(fbb, 1.0f).o};
    });
}

void GraphBuilder::add(int a, int b_index, int output, Activation activation) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::ADD), {a, b_index}, {output}, [activation](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::AddOptions),
                         ts::CreateAddOptions(fbb, schema_activation(activation)).o};
    });
}

void GraphBuilder::mul(int a, int b_index, int output, Activation activation) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::MUL), {a, b_index}, {output}, [activation](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::MulOptions),
                         ts::CreateMulOptions(fbb, schema_activation(activation)).o};
    });
}

void GraphBuilder::div(int a, int b_index, int output, Activation activation) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::DIV), {a, b_index}, {output}, [activation](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::DivOptions),
                         ts::CreateDivOptions(fbb, schema_activation(activation)).o};
    });
}

void GraphBuilder::reshape(int input, int output) {
    // The target shape is copied from the output tensor's declared shape, so the output must
    // already exist; a new Int32 constant named "<output>/shape" holds it.
    const std::vector<std::int32_t> target = shape(output);
    const int shape_tensor = constant_i32(tensors_[static_cast<std::size_t>(output)].name + "/shape",
                                          {static_cast<std::int32_t>(target.size())}, target);
    op(static_cast<std::int32_t>(ts::BuiltinOperator::RESHAPE), {input, shape_tensor}, {output});
}

void GraphBuilder::concatenation(std::vector<int> inputs, int output, int axis) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::CONCATENATION), std::move(inputs), {output},
       [axis](void* b) {
           auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
           return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::ConcatenationOptions),
                            ts::CreateConcatenationOptions(fbb, axis).o};
       });
}

void GraphBuilder::transpose(int input, int output, std::vector<std::int32_t> permutation) {
    // The permutation becomes a constant tensor named "<output>/perm" and is the operator's second
    // input.
    const int perm = constant_i32(tensors_[static_cast<std::size_t>(output)].name + "/perm",
                                  {static_cast<std::int32_t>(permutation.size())}, permutation);
    op(static_cast<std::int32_t>(ts::BuiltinOperator::TRANSPOSE), {input, perm}, {output}, [](void* b) {
        auto& fbb = *static_cast<fb::FlatBufferBuilder*>(b);
        return std::pair{static_cast<std::uint8_t>(ts::BuiltinOptions::TransposeOptions),
                         ts::CreateTransposeOptions(fbb).o};
    });
}

// Neither DEQUANTIZE nor QUANTIZE writes options; both rely on the tensors' types and
// quantisation.
void GraphBuilder::dequantize(int input, int output) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::DEQUANTIZE), {input}, {output});
}

void GraphBuilder::quantize(int input, int output) {
    op(static_cast<std::int32_t>(ts::BuiltinOperator::QUANTIZE), {input}, {output});
}

namespace {

// The TensorFlow Lite metadata table of the texts, as a buffer of its own.
std::vector<std::uint8_t> metadata_buffer(const MetadataTexts& texts) {
    // Builds a separate flatbuffer that `finish` copies whole into one model buffer.
    fb::FlatBufferBuilder m;
    const auto str = [&m](const std::optional<std::string>& s) {
        return s ? m.CreateString(*s) : fb::Offset<fb::String>();
    };
    // Every string is created before ModelMetadataBuilder starts, because flatbuffers does not
    // allow new objects inside an open table; absent texts give null offsets, and those fields are
    // left out.
    const auto name = str(texts.name), desc = str(texts.description), version = str(texts.version),
               author = str(texts.author), license = str(texts.license),
               parser = str(texts.min_parser_version);
    ts::ModelMetadataBuilder mb(m);
    mb.add_name(name);
    mb.add_description(desc);
    mb.add_version(version);
    mb.add_author(author);
    mb.add_license(license);
    mb.add_min_parser_version(parser);
    ts::FinishModelMetadataBuffer(m, mb.Finish());
    return std::vector<std::uint8_t>(m.GetBufferPointer(), m.GetBufferPointer() + m.GetSize());
}

}  // namespace

std::vector<std::uint8_t> GraphBuilder::finish(std::optional<std::string> description,
                                               const std::vector<MetadataEntry>& metadata) const {
    // Flatbuffers are built from the bottom up, so strings, vectors and child tables are all
    // created before the tables that refer to them.
    fb::FlatBufferBuilder fbb;
    // A copy, so metadata buffers can be appended without changing the builder; graph buffer
    // indices stay valid because the metadata buffers come after them.
    std::vector<std::vector<std::uint8_t>> buffers = buffers_;
    std::vector<std::pair<std::string, std::uint32_t>> metadata_refs;
    for (const MetadataEntry& entry : metadata) {
        // An explicit index wins over `raw` and `texts` and adds no buffer.
        if (entry.buffer_index) {
            metadata_refs.emplace_back(entry.name, *entry.buffer_index);
            continue;
        }
        // Raw bytes are used as they are; otherwise texts are used, or an empty MetadataTexts when
        // none is given.
        buffers.push_back(entry.raw ? *entry.raw : metadata_buffer(entry.texts.value_or(MetadataTexts{})));
        metadata_refs.emplace_back(entry.name, static_cast<std::uint32_t>(buffers.size() - 1));
    }

    // Operator codes, one per distinct builtin, version and custom name, in order of first use.
    using CodeKey = std::tuple<std::int32_t, std::int32_t, std::string>;
    // Two ops with the same code but different versions or custom names get separate entries.
    std::map<CodeKey, std::uint32_t> code_index;
    std::vector<fb::Offset<ts::OperatorCode>> codes;
    const auto key = [](const OpSpec& o) { return CodeKey{o.code, o.version, o.custom_name}; };
    for (const OpSpec& o : ops_) {
        if (code_index.count(key(o)) != 0) continue;
        code_index[key(o)] = static_cast<std::uint32_t>(codes.size());
        // Readers take the larger of the two fields; the first holds codes up to 127 only.
        codes.push_back(ts::CreateOperatorCode(
            fbb, static_cast<std::int8_t>(std::min(o.code, 127)),
            o.custom_name.empty() ? fb::Offset<fb::String>() : fbb.CreateString(o.custom_name), o.version,
            static_cast<ts::BuiltinOperator>(o.code)));
    }

    std::vector<fb::Offset<ts::Tensor>> tensors;
    for (const TensorSpec& t : tensors_) {
        // A null offset leaves the tensor without quantization; min and max are always empty.
        fb::Offset<ts::QuantizationParameters> q;
        if (!t.scales.empty())
            q = ts::CreateQuantizationParameters(fbb, 0, 0, fbb.CreateVector(t.scales),
                                                 fbb.CreateVector(t.zero_points), t.quantized_dimension);
        tensors.push_back(ts::CreateTensor(fbb, fbb.CreateVector(t.shape), schema_type(t.type), t.buffer,
                                           fbb.CreateString(t.name), q));
    }
    std::vector<fb::Offset<ts::Operator>> operators;
    for (const OpSpec& o : ops_) {
        std::pair<std::uint8_t, std::uint32_t> options{0, 0};
        // The writer runs now, putting the options table into `fbb`; with no writer, tag 0 and a
        // null offset mean no options.
        if (o.options) options = o.options(&fbb);
        // Every key is already in `code_index` from the loop above, so operator[] never inserts
        // here.
        operators.push_back(ts::CreateOperator(
            fbb, code_index[key(o)], fbb.CreateVector(o.inputs), fbb.CreateVector(o.outputs),
            static_cast<ts::BuiltinOptions>(options.first), fb::Offset<void>(options.second)));
    }
    // A graph has only one subgraph, named "main"; its inputs and outputs are whatever
    // `set_inputs` and `set_outputs` last stored, or empty.
    const auto subgraph =
        ts::CreateSubGraph(fbb, fbb.CreateVector(tensors), fbb.CreateVector(inputs_),
                           fbb.CreateVector(outputs_), fbb.CreateVector(operators), fbb.CreateString("main"));

    std::vector<fb::Offset<ts::Buffer>> buffer_offsets;
    for (const auto& bytes : buffers) {
        fb::Offset<fb::Vector<std::uint8_t>> data;
        if (!bytes.empty()) {
            // Each non-empty buffer's data is aligned to 16 bytes inside the file; empty buffers
            // get no data vector.
            fbb.ForceVectorAlignment(bytes.size(), sizeof(std::uint8_t), 16);
            data = fbb.CreateVector(bytes);
        }
        buffer_offsets.push_back(ts::CreateBuffer(fbb, data));
    }
    std::vector<fb::Offset<ts::Metadata>> metadata_offsets;
    metadata_offsets.reserve(metadata_refs.size());
    for (const auto& [name, buffer] : metadata_refs)
        metadata_offsets.push_back(ts::CreateMetadata(fbb, fbb.CreateString(name), buffer));

    // The single subgraph is wrapped in a one-element vector; the model description is left out
    // when none is given.
    const auto model =
        ts::CreateModel(fbb, 3, fbb.CreateVector(codes), fbb.CreateVector(std::vector{subgraph}),
                        description ? fbb.CreateString(*description) : fb::Offset<fb::String>(),
                        fbb.CreateVector(buffer_offsets), 0, fbb.CreateVector(metadata_offsets));
    ts::FinishModelBuffer(fbb, model);
    return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace tavrolune_tools
