#include "tavrolune-model/tests/preparation_cases.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "tflitec-sys/schema/tflite_model_generated.h"
#include "tools/modelgen/graph_builder.hpp"

namespace tflite_runtime_test {
namespace {

namespace ts = tflite_schema;
using tavrolune_tools::Activation;
using tavrolune_tools::ElementType;
using tavrolune_tools::GraphBuilder;
using tavrolune_tools::Quant;

constexpr ElementType F = ElementType::Float32;
constexpr ElementType U8 = ElementType::UInt8;
constexpr ElementType I8 = ElementType::Int8;
using Bytes = std::vector<std::uint8_t>;

// A finished model, changed in its object form (for what the builder does not write).
Bytes edited(const Bytes& bytes, const std::function<void(ts::ModelT&)>& change) {
    auto m = ts::UnPackModel(bytes.data());
    change(*m);
    flatbuffers::FlatBufferBuilder fbb;
    ts::FinishModelBuffer(fbb, ts::Model::Pack(fbb, m.get()));
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The options of the graph's one concatenation.
ts::ConcatenationOptionsT& concatenation_options(ts::ModelT& m) {
    auto* options = m.subgraphs[0]->operators[0]->builtin_options.AsConcatenationOptions();
    if (options == nullptr) throw std::logic_error("not a concatenation");
    return *options;
}

ts::TensorT& tensor(ts::ModelT& m, const std::string& name) {
    for (auto& t : m.subgraphs[0]->tensors)
        if (t->name == name) return *t;
    throw std::out_of_range(name);
}

ts::QuantizationParametersT& quantization(ts::ModelT& m, const std::string& name) {
    ts::TensorT& t = tensor(m, name);
    if (!t.quantization) t.quantization = std::make_unique<ts::QuantizationParametersT>();
    return *t.quantization;
}

// One operator between graph input "in" and graph output "out".
Bytes graph(ElementType in_type, std::vector<std::int32_t> in_shape, std::optional<Quant> in_q,
            const std::function<int(GraphBuilder&, int)>& body) {
    GraphBuilder g;
    const int in = g.tensor("in", in_type, std::move(in_shape), in_q);
    const int out = body(g, in);
    g.set_inputs({in});
    g.set_outputs({out});
    return g.finish(std::nullopt, {});
}

// A quantised convolution of an input "in" [1, 4, 4, 2] into "out" with filter "w" and bias "b".
Bytes conv(ElementType t, bool depthwise, int out_channels, GraphBuilder::BiasScales bias_scales = {}) {
    return graph(t, {1, 4, 4, 2}, Quant{0.5f, t == U8 ? 128 : 0}, [&](GraphBuilder& g, int in) {
        const int taps = depthwise ? out_channels : out_channels * 2;
        std::vector<float> w(static_cast<std::size_t>(taps));
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25f * static_cast<float>(i + 1);
        const auto filter = depthwise ? g.weights("w", t, {1, 1, 1, out_channels}, w, 3)
                                      : g.weights("w", t, {out_channels, 1, 1, 2}, w, 0);
        const int b = g.bias("b", t, std::vector<float>(static_cast<std::size_t>(out_channels), 0.5f), 0.5f,
                             filter, bias_scales);
        const int out = g.tensor("out", t, {1, 4, 4, out_channels}, Quant{0.25f, t == U8 ? 128 : 0});
        if (depthwise)
            g.depthwise_conv2d(in, filter.index, b, out, {.depth_multiplier = out_channels / 2});
        else
            g.conv2d(in, filter.index, b, out, {});
        return out;
    });
}

// An int8 concatenation of the input "a" and a constant "c" into "out", in the given parameters.
Bytes concatenation(ElementType t, Quant a, Quant c, Quant out, Activation activation = Activation::None) {
    GraphBuilder g;
    const int in = g.tensor("a", t, {1, 2, 2}, a);
    const std::vector<float> values{0.5f, 1, 1.5f, 2};
    const int k = g.constant("c", t, {1, 2, 2}, values, c);
    const int o = g.tensor("out", t, {1, 2, 4}, out);
    g.concatenation({in, k}, o, -1);
    g.set_inputs({in});
    g.set_outputs({o});
    Bytes bytes = g.finish(std::nullopt, {});
    if (activation == Activation::None) return bytes;
    return edited(bytes, [](ts::ModelT& m) {
        concatenation_options(m).fused_activation_function = ts::ActivationFunctionType::RELU;
    });
}

}  // namespace

const std::vector<PreparationCase>& preparation_cases() {
    static const std::vector<PreparationCase> cases = {
        // CONCATENATION: int8 inputs copied as they are, so in the output's scale and zero point;
        // no fused activation (the optimised path ignores one); one element type; every dimension
        // but the axis alike.
        {"int8 input in another scale",
         [] {
             return concatenation(I8, {0.5f, 0}, {0.25f, 0}, {0.25f, 0});
         },
         Runtime::Refuses, "Node number 0 (CONCATENATION) failed to prepare.", Runtime::Refuses},
        {"int8 input with another zero point",
         [] {
             return concatenation(I8, {0.25f, 0}, {0.25f, 3}, {0.25f, 0});
         },
         Runtime::Refuses, "Node number 0 (CONCATENATION) failed to prepare.", Runtime::Refuses},
        {"fused activation", [] { return concatenation(F, {}, {}, {}, Activation::Relu); }, Runtime::Refuses,
         "Node number 0 (CONCATENATION) failed to prepare.", Runtime::KernelRefuses},
        {"axis outside the rank",
         [] {
             return edited(concatenation(F, {}, {}, {}),
                           [](ts::ModelT& m) { concatenation_options(m).axis = 3; });
         },
         Runtime::Refuses, "Node number 0 (CONCATENATION) failed to prepare.", Runtime::Refuses},
        {"inputs of two element types",
         [] {
             return graph(U8, {1, 2}, Quant{1, 0}, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2};
                 const int k = g.constant("f", F, {1, 2}, v);
                 const int out = g.tensor("out", U8, {1, 4}, Quant{1, 0});
                 g.concatenation({in, k}, out, 1);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (CONCATENATION) failed to prepare.", Runtime::Refuses},
        {"a dimension besides the axis that differs",
         [] {
             return graph(F, {1, 2}, std::nullopt, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2, 3, 4};
                 const int k = g.constant("wide", F, {2, 2}, v);
                 const int out = g.tensor("out", F, {1, 4});
                 g.concatenation({in, k}, out, 1);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (CONCATENATION) failed to prepare.", Runtime::Refuses},
        // CONV_2D and DEPTHWISE_CONV_2D: filter and bias quantisation, types and shapes. The
        // optimised path takes no bias scale per channel on a filter of one scale, nor a zero point
        // in an int8 filter; the kernel refuses a uint8 bias whose scale is more than 2 % of an
        // output step from the input's times the filter's, which the optimised path does not check.
        {"uint8 filter of one scale with a bias scale per channel",
         [] { return conv(U8, false, 3, GraphBuilder::BiasScales::PerChannel); }, Runtime::Refuses,
         "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"uint8 depthwise filter of one scale with a bias scale per channel",
         [] { return conv(U8, true, 4, GraphBuilder::BiasScales::PerChannel); }, Runtime::Runs, "",
         Runtime::Refuses},
        {"uint8 bias scale that is not input times filter scale",
         [] {
             return edited(conv(U8, false, 3), [](ts::ModelT& m) { quantization(m, "b").scale = {0.5f}; });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::KernelRefuses},
        {"uint8 bias scale 1 % of an output step from input times filter scale",
         [] {
             return edited(conv(U8, false, 3), [](ts::ModelT& m) {
                 const float product = quantization(m, "in").scale[0] * quantization(m, "w").scale[0];
                 quantization(m, "b").scale = {product + 0.01f * quantization(m, "out").scale[0]};
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        {"filter with a scale count that is neither one nor one per output channel",
         [] {
             return edited(conv(I8, false, 3), [](ts::ModelT& m) { quantization(m, "w").scale.resize(2); });
         },
         Runtime::Refuses, "Tensor 1 has invalid quantization parameters.", Runtime::Refuses},
        {"uint8 filter with a scale per channel",
         [] {
             return edited(conv(U8, false, 3), [](ts::ModelT& m) {
                 quantization(m, "w").scale.resize(3, quantization(m, "w").scale[0]);
                 quantization(m, "w").zero_point.resize(3, 128);
             });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"per-channel scales along a dimension of another size",
         [] {
             return edited(conv(I8, false, 3),
                           [](ts::ModelT& m) { quantization(m, "w").quantized_dimension = 3; });
         },
         Runtime::Refuses, "Tensor 1 has invalid quantization parameters.", Runtime::Refuses},
        {"int8 filter with a zero point",
         [] {
             return edited(conv(I8, false, 3), [](ts::ModelT& m) { quantization(m, "w").zero_point[1] = 4; });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"int8 depthwise filter with a zero point",
         [] {
             return edited(conv(I8, true, 4), [](ts::ModelT& m) { quantization(m, "w").zero_point[2] = -3; });
         },
         Runtime::Runs, "", Runtime::Refuses},
        {"bias with a zero point",
         [] {
             return edited(conv(I8, false, 3), [](ts::ModelT& m) { quantization(m, "b").zero_point[0] = 2; });
         },
         Runtime::Runs, "", Runtime::Refuses},
        {"float bias on a quantised convolution",
         [] {
             return edited(conv(I8, false, 3),
                           [](ts::ModelT& m) { tensor(m, "b").type = ts::TensorType::FLOAT32; });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"convolution without a bias",
         [] {
             return edited(conv(I8, false, 3),
                           [](ts::ModelT& m) { m.subgraphs[0]->operators[0]->inputs.resize(2); });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"filter of another element type",
         [] {
             return edited(conv(I8, false, 3),
                           [](ts::ModelT& m) { tensor(m, "w").type = ts::TensorType::UINT8; });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        {"filter whose input channels do not fit",
         [] {
             return graph(F, {1, 4, 4, 3}, std::nullopt, [](GraphBuilder& g, int in) {
                 const std::vector<float> w(4, 1.0f), b{0, 0};
                 const auto filter = g.weights("w", F, {2, 1, 1, 2}, w, 0);
                 const int out = g.tensor("out", F, {1, 4, 4, 2});
                 g.conv2d(in, filter.index, g.bias("b", F, b, 1, filter), out, {});
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Refuses},
        // A filter of half the input's channels convolves each half of them apart (a grouped
        // convolution), which the C library's kernel does not take and LiteRT.js does.
        {"grouped convolution",
         [] {
             return graph(F, {1, 4, 4, 4}, std::nullopt, [](GraphBuilder& g, int in) {
                 const std::vector<float> w(4, 1.0f), b{0, 0};
                 const auto filter = g.weights("w", F, {2, 1, 1, 2}, w, 0);
                 const int out = g.tensor("out", F, {1, 4, 4, 2});
                 g.conv2d(in, filter.index, g.bias("b", F, b, 1, filter), out, {});
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (CONV_2D) failed to prepare.", Runtime::Runs},
        // The library's kernels take a fused TANH and leave it out (their activation ranges
        // know only the RELUs).
        {"convolution with a fused TANH",
         [] {
             return edited(conv(F, false, 3), [](ts::ModelT& m) {
                 m.subgraphs[0]->operators[0]->builtin_options.AsConv2DOptions()->fused_activation_function =
                     ts::ActivationFunctionType::TANH;
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        {"depthwise filter of more than one leading row",
         [] { return edited(conv(F, true, 4), [](ts::ModelT& m) {
                  tensor(m, "w").shape = {2, 1, 1, 2};
              }); },
         Runtime::Refuses, "Node number 0 (DEPTHWISE_CONV_2D) failed to prepare.", Runtime::KernelRefuses},
        {"depthwise filter channels not a multiple of the input's",
         [] { return edited(conv(F, true, 4), [](ts::ModelT& m) {
                  tensor(m, "w").shape = {1, 1, 1, 3};
              }); },
         Runtime::Refuses, "Tensor 1 is invalidly specified in schema.", Runtime::Refuses},
        {"depthwise bias of two dimensions",
         [] { return edited(conv(F, true, 4), [](ts::ModelT& m) {
                  tensor(m, "b").shape = {1, 4};
              }); },
         Runtime::Refuses, "Node number 0 (DEPTHWISE_CONV_2D) failed to prepare.", Runtime::Refuses},
        // Pooling: four dimensions; quantised input and output alike (the library asserts that only
        // in its debug builds and otherwise averages without rescaling).
        {"quantised pooling that would rescale",
         [] {
             return graph(I8, {1, 4, 4, 1}, Quant{0.5f, 0}, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", I8, {1, 2, 2, 1}, Quant{0.25f, 0});
                 g.average_pool(in, out, {.filter_w = 2, .filter_h = 2, .stride = 2});
                 return out;
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        {"pooling over three dimensions",
         [] {
             return graph(F, {4, 4, 1}, std::nullopt, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", F, {4, 4, 1});
                 g.max_pool(in, out, {});
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (MAX_POOL_2D) failed to prepare.", Runtime::KernelRefuses},
        // Element-wise arithmetic: one element type; an output scale that the sum of two inputs'
        // rescaled steps can meet (the library stops the process on a finer one); quantised division.
        {"addition of two element types",
         [] {
             return graph(U8, {1, 2}, Quant{1, 0}, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2};
                 const int k = g.constant("f", F, {1, 2}, v);
                 const int out = g.tensor("out", U8, {1, 2}, Quant{1, 0});
                 g.add(in, k, out);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (ADD) failed to prepare.", Runtime::Refuses},
        {"addition into an output scale finer than 2^-20 of its inputs'",
         [] {
             return graph(U8, {1, 2}, Quant{1, 0}, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2};
                 const int k = g.constant("k", U8, {1, 2}, v, Quant{1, 0});
                 const int out = g.tensor("out", U8, {1, 2}, Quant{1e-9f, 0});
                 g.add(in, k, out);
                 return out;
             });
         },
         Runtime::Stops, "", Runtime::Stops},
        {"fused activation whose bounds do not fit 32 bits of the output's steps",
         [] {
             return graph(I8, {1, 2}, Quant{1, 0}, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2};
                 const int k = g.constant("k", I8, {1, 2}, v, Quant{1, 0});
                 const int out = g.tensor("out", I8, {1, 2}, Quant{1e-12f, 0});
                 g.mul(in, k, out, Activation::Relu6);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (MUL) failed to prepare.", Runtime::Refuses},
        {"quantised division",
         [] {
             return graph(U8, {1, 2}, Quant{1, 0}, [](GraphBuilder& g, int in) {
                 const std::vector<float> v{1, 2};
                 const int k = g.constant("d", U8, {1, 2}, v, Quant{1, 0});
                 const int out = g.tensor("out", U8, {1, 2}, Quant{1, 0});
                 g.div(in, k, out);
                 return out;
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        // LOGISTIC: the quantised output holds 1/256 steps, from any zero point.
        {"int8 logistic output with zero point 0",
         [] {
             return graph(I8, {4}, Quant{0.1f, 0}, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", I8, {4}, Quant{1.0f / 256, 0});
                 g.logistic(in, out);
                 return out;
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        // RESHAPE and TRANSPOSE move bytes: the same count and type (a reshape may name another
        // quantisation); a permutation that names each axis once (the C library counts from the
        // front only).
        {"reshape into another element count",
         [] {
             return graph(F, {6}, std::nullopt, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", F, {1, 4});
                 g.reshape(in, out);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (RESHAPE) failed to prepare.", Runtime::Refuses},
        {"reshape into another quantisation",
         [] {
             return graph(I8, {6}, Quant{0.5f, 0}, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", I8, {2, 3}, Quant{0.25f, 0});
                 g.reshape(in, out);
                 return out;
             });
         },
         Runtime::Runs, "", Runtime::Runs},
        {"reshape with two extents of -1",
         [] {
             return edited(graph(F, {6}, std::nullopt,
                                 [](GraphBuilder& g, int in) {
                                     const int out = g.tensor("out", F, {2, 3});
                                     g.reshape(in, out);
                                     return out;
                                 }),
                           [](ts::ModelT& m) {
                               tensor(m, "out").shape = {};
                               const std::int32_t stretch[] = {-1, -1};
                               auto& data = m.buffers[tensor(m, "out/shape").buffer]->data;
                               std::memcpy(data.data(), stretch, sizeof stretch);
                           });
         },
         Runtime::Refuses, "Node number 0 (RESHAPE) failed to prepare.", Runtime::Refuses},
        {"transpose by something that is not a permutation",
         [] {
             return graph(F, {2, 3}, std::nullopt, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", F, {2, 2});
                 g.transpose(in, out, {0, 0});
                 return out;
             });
         },
         Runtime::Runs, "", Runtime::Refuses},
        {"transpose by axes counted from the end",
         [] {
             return graph(F, {2, 3}, std::nullopt, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", F, {3, 2});
                 g.transpose(in, out, {-1, 0});
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (TRANSPOSE) failed to prepare.", Runtime::Runs},
        // DEQUANTIZE and QUANTIZE.
        {"dequantize of a float",
         [] {
             return graph(F, {3}, std::nullopt, [](GraphBuilder& g, int in) {
                 const int out = g.tensor("out", F, {3});
                 g.dequantize(in, out);
                 return out;
             });
         },
         Runtime::Refuses, "Node number 0 (DEQUANTIZE) failed to prepare.", Runtime::Refuses},
        {"dequantize into an output the file declares int8",
         [] {
             return edited(graph(U8, {3}, Quant{0.5f, 3},
                                 [](GraphBuilder& g, int in) {
                                     const int out = g.tensor("out", F, {3});
                                     g.dequantize(in, out);
                                     return out;
                                 }),
                           [](ts::ModelT& m) { tensor(m, "out").type = ts::TensorType::INT8; });
         },
         Runtime::Runs, "", Runtime::Refuses},
        {"quantize into two scales",
         [] {
             return edited(graph(I8, {2}, Quant{0.5f, 0},
                                 [](GraphBuilder& g, int in) {
                                     const int out = g.tensor("out", I8, {2}, Quant{0.25f, 0});
                                     g.quantize(in, out);
                                     return out;
                                 }),
                           [](ts::ModelT& m) {
                               quantization(m, "out").scale = {0.25f, 0.5f};
                               quantization(m, "out").zero_point = {0, 0};
                           });
         },
         Runtime::Runs, "", Runtime::Stops},
    };
    return cases;
}

}  // namespace tflite_runtime_test
