#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/model_error.hpp"
#include "tavrolune-model/src/model_record.hpp"
#include "tflitec-sys/src/tensor.hpp"

// Tensor access on a loaded model: shapes, element types, dequantised outputs, the decoder's view
// of the outputs, the interpreter run and the labels. Views and shapes are read anew by every
// call; nothing is cached.
namespace tavrolune_model::tflite_model {

// "Tried to access output tensor 3 of 3" (side "output" or "input"), kind Io: an index past the
// tensors.
ModelError tensor_index_error(std::string_view side, std::size_t index, std::size_t count);

// The shape of input tensor 0, after checking that every input tensor exists.
ModelResult<tflitec_sys::Shape> interpreter_inputs(const tflitec_sys::InterpreterHandle& interpreter);
ModelResult<tflitec_sys::Shape> output_shape(std::span<const tflitec_sys::TensorHandle> outputs,
                                             std::size_t index);

// Element type codes of the model information message.
namespace type_code {
inline constexpr std::uint8_t kRaw = 0, kInt8 = 1, kUInt8 = 2, kInt16 = 3, kUInt16 = 4, kFloat16 = 5,
                              kInt32 = 6, kUInt32 = 7, kFloat32 = 8, kInt64 = 9, kUInt64 = 10, kFloat64 = 11,
                              kString = 12;
}
std::uint8_t tensor_type_code(TfLiteType type) noexcept;
ModelResult<std::uint8_t> output_type(const TfliteModel& model, std::size_t index);

// The values of an output as floats: integer types dequantised with the tensor's own scale and
// zero point (value × scale − zero point × scale, in single precision), float32 copied.
ModelResult<std::vector<float>> dequantized_output(const TfliteModel& model, std::size_t index);

// The decoder's view of a loaded model's output tensors, read in place, for one decoding. The
// first accessor failure is kept as the model error it is, so that the caller can hand it back
// unchanged. Borrows the model.
class ModelOutputs final : public decode::OutputTensors {
public:
    explicit ModelOutputs(const TfliteModel& model) : model_(model) {}

    std::size_t output_count() const override { return model_.outputs.size(); }
    tavrolune::Result<model::Shape> output_shape(std::size_t index) override;
    tavrolune::Result<decode::TensorValues> output_values(std::size_t index) override;
    tavrolune::Result<std::span<const float>> output_f32(std::size_t index) override;

    std::optional<ModelError>& failure() noexcept { return failure_; }

private:
    template <typename T>
    tavrolune::Result<T> keep(ModelResult<T> result);
    template <typename T>
    tavrolune::Result<decode::TensorValues> values(const tflitec_sys::TensorHandle& t,
                                                   decode::TensorType type, std::string_view name);

    const TfliteModel& model_;
    std::optional<ModelError> failure_;
};

// What decoding reads of the model besides its tensors: its configuration with the output paired
// with each entry, and its two thresholds.
decode::DecodeParams decode_params(const TfliteModel& model);

// Decodes the model's current outputs into `boxes` with its configuration, the output paired with
// each configured entry and its two thresholds, reading the tensors in place. A tensor that cannot
// be read gives its own model error; outputs that fit no layout give kind Decoding.
ModelResult<void> decode_outputs(const TfliteModel& model, decode::BoxBuffer& boxes);

// Runs the interpreter once (span run_model); the interpreter stays usable after a failure.
ModelResult<void> run_model(TfliteModel& model);

std::vector<std::string> clone_labels(const std::vector<std::string>& labels);

}  // namespace tavrolune_model::tflite_model
