#pragma once

// The objects behind the C API of the host TensorFlow Lite library: a verified model file, the
// interpreter options, and an interpreter holding the tensors and nodes of the model's first
// subgraph. Every function of the C API that the library exports is declared (with default
// visibility) by the binding's own declarations, so that each definition here is checked against
// the signature the binding calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
#include "tflitec-sys/src/ffi.hpp"
#pragma GCC visibility pop

#include "host/tflite/fixed_point.hpp"
#include "tflitec-sys/schema/tflite_model_generated.h"

struct TfLiteModel {
    const std::uint8_t* data = nullptr;  // the caller's bytes, read in place
    std::size_t size = 0;
    const tflite_schema::Model* root = nullptr;
    std::vector<std::uint8_t> owned;  // the file's bytes, for a model read from a file
    std::uint64_t checksum = 0;       // of the bytes at creation, for the spying build
};

struct TfLiteInterpreterOptions {
    std::vector<TfLiteDelegate*> delegates;
    TfLiteErrorReporter reporter = nullptr;
    void* reporter_data = nullptr;
};

struct TfLiteTensor {
    TfLiteType type = kTfLiteNoType;
    std::string name;
    std::vector<std::int32_t> dims;
    // Affine quantisation; one entry per tensor, or one per slice along quantized_dimension.
    std::vector<float> scales;
    std::vector<std::int32_t> zero_points;
    std::int32_t quantized_dimension = 0;
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    bool constant = false;              // data lies in the model's bytes
    std::vector<std::uint8_t> storage;  // the memory of every other tensor, once allocated

    float scale() const { return scales.empty() ? 0.0f : scales[0]; }
    std::int32_t zero_point() const { return zero_points.empty() ? 0 : zero_points[0]; }
    bool quantized() const { return !scales.empty(); }
};

// What a delegate's Prepare receives: it may look at the interpreter but this library offers
// delegates no node-replacement calls, so every node stays with the reference kernels.
struct TfLiteContext {
    TfLiteInterpreter* interpreter = nullptr;
};

namespace host_tflite {

using tflite_schema::ActivationFunctionType;
using tflite_schema::BuiltinOperator;
using tflite_schema::Padding;

// The options of one node, copied out of the model (which may be deleted once the interpreter
// exists).
struct NodeOptions {
    Padding padding = Padding::SAME;
    int stride_w = 1;
    int stride_h = 1;
    int dilation_w = 1;
    int dilation_h = 1;
    int filter_w = 1;
    int filter_h = 1;
    int depth_multiplier = 1;
    int axis = 0;
    ActivationFunctionType activation = ActivationFunctionType::NONE;
    std::vector<std::int32_t> new_shape;  // RESHAPE's options: empty when absent
};

// One operator of the graph and what its kernel worked out when the tensors were allocated.
struct Node {
    std::int32_t code = 0;  // builtin operator code as the file gives it
    bool custom = false;
    std::vector<int> inputs;
    std::vector<int> outputs;
    NodeOptions options;

    // Prepared state.
    int pad_top = 0;
    int pad_left = 0;
    int depth_multiplier = 1;                      // depthwise: output channels per input channel
    std::vector<QuantizedMultiplier> multipliers;  // per output channel (convolutions)
    std::int32_t filter_offset = 0;                // uint8 convolutions: the filter's zero point
    // Quantised ADD: both inputs are brought to a common scale 2^left_shift finer, then summed.
    int left_shift = 0;
    QuantizedMultiplier input1_multiplier;
    QuantizedMultiplier input2_multiplier;
    QuantizedMultiplier output_multiplier;  // ADD, MUL and requantising QUANTIZE
    std::int32_t act_min = 0;               // fused activation range, in the output's quantised domain
    std::int32_t act_max = 0;
    float act_min_f = 0;
    float act_max_f = 0;
    std::vector<std::uint8_t> table;  // 256-entry lookup (quantised logistic)
    std::vector<std::int32_t> perm;   // transpose
};

// Reports a failure through the interpreter's error reporter, or on standard error.
void report(const TfLiteInterpreter& interpreter, const std::string& message);

// Prepares every node (output shapes, quantisation rules) and allocates every tensor that is not
// a constant. An operator this library does not run gives kTfLiteUnresolvedOps; a supported
// operator with shapes or types it cannot take gives kTfLiteError.
TfLiteStatus allocate(TfLiteInterpreter& interpreter);
// Runs every node in order.
TfLiteStatus invoke(TfLiteInterpreter& interpreter);

// Elements of a shape (0 for a negative extent), at most kTooManyElements: tensors of that many
// elements are refused, so that no byte count computed from a shape can wrap.
inline constexpr std::size_t kTooManyElements = std::size_t{1} << 32;
std::size_t element_count(const std::vector<std::int32_t>& dims);
std::size_t type_size(TfLiteType type);

}  // namespace host_tflite

struct TfLiteInterpreter {
    std::vector<TfLiteTensor> tensors;  // never resized after creation: the C API hands out pointers
    std::vector<int> inputs;
    std::vector<int> outputs;
    std::vector<host_tflite::Node> nodes;
    TfLiteContext context;
    TfLiteErrorReporter reporter = nullptr;
    void* reporter_data = nullptr;
    bool allocated = false;
    const std::uint8_t* model_data = nullptr;  // for the spying build's check of the bytes
    std::size_t model_size = 0;
    std::uint64_t model_checksum = 0;
};
