#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tflitec-sys/schema/metadata_texts.hpp"

// Writes TensorFlow Lite model files: one subgraph of tensors and builtin operators, constant
// buffers, quantisation by the public rules, and TensorFlow Lite metadata. The files are real
// flatbuffers of the public format.
namespace tavrolune_tools {

enum class ElementType { Float32, UInt8, Int8, Int32 };

// Affine quantisation of a tensor: real = scale × (q − zero_point).
struct Quant {
    float scale = 1.0f;
    std::int32_t zero_point = 0;
};

enum class Padding { Same, Valid };
enum class Activation { None, Relu, ReluN1To1, Relu6 };

using tflitec_sys::MetadataTexts;

// One entry of the model's metadata list: a name and the buffer it names. A buffer index given
// explicitly may point anywhere (tests use one outside the buffer list).
struct MetadataEntry {
    std::string name = "TFLITE_METADATA";
    std::optional<MetadataTexts> texts;            // written as a metadata flatbuffer
    std::optional<std::vector<std::uint8_t>> raw;  // or these bytes as they are
    std::optional<std::uint32_t> buffer_index;     // or this index, with no buffer of its own
};

// A graph under construction. Tensor indices are returned by the adders and used by the ops.
class GraphBuilder {
public:
    // A tensor computed by an operator, or a graph input.
    int tensor(std::string name, ElementType type, std::vector<std::int32_t> shape,
               std::optional<Quant> quant = {});

    // A constant holding real values, quantised with `quant` for the integer types.
    int constant(std::string name, ElementType type, std::vector<std::int32_t> shape,
                 std::span<const float> values, std::optional<Quant> quant = {});
    int constant_i32(std::string name, std::vector<std::int32_t> shape, std::span<const std::int32_t> values);

    // Convolution weights from real values. Float32 as they are; Int8 symmetric per channel along
    // `channel_axis`; UInt8 one scale for the tensor around zero point 128. Each scale is the
    // largest magnitude over the largest integer up to 127 that represents every value exactly,
    // when there is one.
    struct Weights {
        int index = -1;
        std::vector<float> scales;  // one per channel (Int8) or one (UInt8); empty for Float32
    };
    Weights weights(std::string name, ElementType type, std::vector<std::int32_t> shape,
                    std::span<const float> values, int channel_axis);
    // A bias from real values: Float32 for a float convolution, else Int32 quantised with
    // input_scale × the weight scale of each channel, with one scale for a single-scale filter
    // (or, for tests of what runtimes refuse, one per channel all the same).
    enum class BiasScales { AsFilter, PerChannel };
    int bias(std::string name, ElementType conv_type, std::span<const float> values, float input_scale,
             const Weights& weights, BiasScales scales = BiasScales::AsFilter);

    struct Conv {
        int stride = 1;
        Padding padding = Padding::Same;
        Activation activation = Activation::None;
        int depth_multiplier = 1;
    };
    void conv2d(int input, int filter, int bias, int output, Conv options);
    void depthwise_conv2d(int input, int filter, int bias, int output, Conv options);

    struct Pool {
        int filter_w = 1;
        int filter_h = 1;
        int stride = 1;
        Padding padding = Padding::Same;
        Activation activation = Activation::None;
    };
    void average_pool(int input, int output, Pool options);
    void max_pool(int input, int output, Pool options);

    void logistic(int input, int output);
    void softmax(int input, int output);
    void add(int a, int b, int output, Activation activation = Activation::None);
    void mul(int a, int b, int output, Activation activation = Activation::None);
    void div(int a, int b, int output, Activation activation = Activation::None);
    // RESHAPE with the target shape as a constant second input.
    void reshape(int input, int output);
    void concatenation(std::vector<int> inputs, int output, int axis);
    void transpose(int input, int output, std::vector<std::int32_t> permutation);
    void dequantize(int input, int output);
    // QUANTIZE: float into a quantised type, or a quantised tensor into the output's scale and
    // zero point.
    void quantize(int input, int output);
    // An operator without options by its builtin code and version, or a custom operator by its
    // name: for the models of tests that meet operators a runtime does not have.
    void builtin(std::int32_t code, std::int32_t version, std::vector<int> inputs, std::vector<int> outputs);
    void custom(std::string name, std::vector<int> inputs, std::vector<int> outputs);

    void set_inputs(std::vector<int> inputs) { inputs_ = std::move(inputs); }
    void set_outputs(std::vector<int> outputs) { outputs_ = std::move(outputs); }

    // The finished model file: the model table's own description (absent when not given) and the
    // metadata entries in order.
    std::vector<std::uint8_t> finish(std::optional<std::string> description,
                                     const std::vector<MetadataEntry>& metadata) const;

    const std::vector<std::int32_t>& shape(int tensor) const {
        return tensors_.at(static_cast<std::size_t>(tensor)).shape;
    }
    std::optional<Quant> quant(int tensor) const;
    const std::string& name(int tensor) const { return tensors_.at(static_cast<std::size_t>(tensor)).name; }

private:
    struct TensorSpec {
        std::string name;
        ElementType type;
        std::vector<std::int32_t> shape;
        std::vector<float> scales;
        std::vector<std::int64_t> zero_points;
        int quantized_dimension = 0;
        std::uint32_t buffer = 0;
    };
    // Writes the operator's options into the flatbuffer under construction: (union type, offset).
    using OptionsWriter = std::function<std::pair<std::uint8_t, std::uint32_t>(void* builder)>;
    struct OpSpec {
        std::int32_t code;
        std::vector<int> inputs;
        std::vector<int> outputs;
        OptionsWriter options;
        std::int32_t version = 1;
        std::string custom_name;  // of a custom operator
    };

    std::uint32_t add_buffer(std::vector<std::uint8_t> bytes);
    void op(std::int32_t code, std::vector<int> inputs, std::vector<int> outputs, OptionsWriter options = {});
    void pool(std::int32_t code, int input, int output, Pool options);

    std::vector<TensorSpec> tensors_;
    std::vector<OpSpec> ops_;
    std::vector<std::vector<std::uint8_t>> buffers_{{}};  // buffer 0 is the empty one, by convention
    std::vector<int> inputs_;
    std::vector<int> outputs_;
};

// Quantises one real value by the public rule: round half away from zero, clamp to the type.
std::int32_t quantize(float value, Quant quant, ElementType type);

}  // namespace tavrolune_tools
