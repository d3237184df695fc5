/*
 * Reads a loaded TensorFlow Lite model's tensors through the C API table each handle carries: the
 * input shape, output shapes and element types, outputs copied out as floats, and in-place views
 * for the decoder. Each integer element type dispatches to its own template instantiation, with a
 * short type name handed to tflitec_sys::tensor_view for its checks. ModelOutputs wraps the model
 * for decode::decode_outputs and records the first ModelError any accessor hits. decode_outputs
 * returns that recorded error when decoding failed on a tensor, and otherwise a text error built
 * from the decoder's message.
 */
#include "tavrolune-model/src/tensors.hpp"

#include <string>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune_model::tflite_model {

using tflitec_sys::InterpreterHandle;
using tflitec_sys::Shape;
using tflitec_sys::TensorHandle;
using tflitec_sys::TfLiteApi;
using tflitec_sys::TfLiteError;

std::vector<std::string> clone_labels(const std::vector<std::string>& labels) { return labels; }

ModelError tensor_index_error(std::string_view side, std::size_t index, std::size_t count) {
    return model_error_from_io(tavrolune::Error{tavrolune::ErrorKind::Internal,
                                                "Tried to access " + std::string(side) + " tensor " +
                                                    std::to_string(index) + " of " + std::to_string(count)});
}

namespace {

template <typename T>
ModelResult<std::vector<float>> dequantize(TensorHandle tensor, std::string_view type_name, std::size_t count,
                                           TfLiteQuantizationParams params) {
    auto view = tflitec_sys::tensor_view<T>(tensor, type_name);
    if (!view) return model_error_from_tflite(std::move(view).error());
    // Single precision throughout, the offset computed once.
    const float offset = static_cast<float>(params.zero_point) * params.scale;
    std::vector<float> values(count);
    // With the offset taken once, a uint8 value 130 at scale 0.5 and zero point 128 gives 130 ×
    // 0.5 − 64 = 1.0.
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>((*view)[i]) * params.scale - offset;
    return values;
}

}  // namespace

// Every input tensor is fetched before any shape is read, so a null at any index fails the call
// even though only tensor 0's shape is returned.
ModelResult<Shape> interpreter_inputs(const InterpreterHandle& interpreter) {
    const TfLiteApi& api = interpreter.api();
    const std::int32_t count = api.TfLiteInterpreterGetInputTensorCount(interpreter.get());
    const TfLiteTensor* first = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        const TfLiteTensor* t = api.TfLiteInterpreterGetInputTensor(interpreter.get(), i);
        if (t == nullptr)
            return model_error_from_tflite(TfLiteError::null_result("TfLiteInterpreterGetInputTensor"));
        if (i == 0) first = t;
    }
    // Checked after the loop: with no inputs the loop does nothing and this reports input tensor 0
    // of 0.
    if (count < 1) return tensor_index_error("input", 0, 0);
    auto shape = tflitec_sys::tensor_shape(TensorHandle{first, &api});
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    return std::move(shape).value();
}

ModelResult<Shape> output_shape(std::span<const TensorHandle> outputs, std::size_t index) {
    if (index >= outputs.size()) return tensor_index_error("output", index, outputs.size());
    auto shape = tflitec_sys::tensor_shape(outputs[index]);
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    return std::move(shape).value();
}

// Maps the interpreter's element types onto the message's own codes; the two numberings differ
// (float32 is code 8 here), so a cast would not do.
std::uint8_t tensor_type_code(TfLiteType type) noexcept {
    switch (type) {
        case kTfLiteFloat32:
            return type_code::kFloat32;
        case kTfLiteInt32:
            return type_code::kInt32;
        case kTfLiteUInt8:
            return type_code::kUInt8;
        case kTfLiteInt64:
            return type_code::kInt64;
        case kTfLiteString:
            return type_code::kString;
        case kTfLiteInt16:
            return type_code::kInt16;
        case kTfLiteInt8:
            return type_code::kInt8;
        case kTfLiteFloat16:
            return type_code::kFloat16;
        case kTfLiteFloat64:
            return type_code::kFloat64;
        case kTfLiteUInt64:
            return type_code::kUInt64;
        case kTfLiteUInt32:
            return type_code::kUInt32;
        case kTfLiteUInt16:
            return type_code::kUInt16;
        default:
            return type_code::kRaw;  // Bool, complex, resource, variant, no type and later types
    }
}

ModelResult<std::uint8_t> output_type(const TfliteModel& model, std::size_t index) {
    if (index >= model.outputs.size()) return tensor_index_error("output", index, model.outputs.size());
    const TensorHandle& t = model.outputs[index];
    return tensor_type_code(t.api->TfLiteTensorType(t.tensor));
}

ModelResult<std::vector<float>> dequantized_output(const TfliteModel& model, std::size_t index) {
    if (index >= model.outputs.size()) return tensor_index_error("output", index, model.outputs.size());
    const TensorHandle& t = model.outputs[index];
    const TfLiteQuantizationParams params = t.api->TfLiteTensorQuantizationParams(t.tensor);
    auto shape = tflitec_sys::tensor_shape(t);
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    const std::optional<std::uint64_t> count = tflitec_sys::element_count(*shape);
    // A shape whose element count cannot be computed is reported as too small to map.
    if (!count) return model_error_from_tflite(TfLiteError{"Tensor too small to map as f32", 0});
    const auto n = static_cast<std::size_t>(*count);
    const TfLiteType type = t.api->TfLiteTensorType(t.tensor);
    switch (type) {
        case kTfLiteInt8:
            return dequantize<std::int8_t>(t, "i8", n, params);
        case kTfLiteUInt8:
            return dequantize<std::uint8_t>(t, "u8", n, params);
        case kTfLiteInt16:
            return dequantize<std::int16_t>(t, "i16", n, params);
        case kTfLiteUInt16:
            return dequantize<std::uint16_t>(t, "u16", n, params);
        case kTfLiteInt32:
            return dequantize<std::int32_t>(t, "i32", n, params);
        case kTfLiteUInt32:
            return dequantize<std::uint32_t>(t, "u32", n, params);
        case kTfLiteInt64:
            return dequantize<std::int64_t>(t, "i64", n, params);
        case kTfLiteUInt64:
            return dequantize<std::uint64_t>(t, "u64", n, params);
        case kTfLiteFloat32: {
            auto view = tflitec_sys::tensor_data_f32(t);
            if (!view) return model_error_from_tflite(std::move(view).error());
            // Float32 values are copied unchanged, with no scale or zero point applied.
            return std::vector<float>(view->begin(), view->end());
        }
        default:
            // Any other type, float16 and float64 among them, fails with its message type code in
            // the text.
            return model_error_from_text("Output " + std::to_string(index) + " of element type code " +
                                         std::to_string(tensor_type_code(type)) + " has no dequantised form");
    }
}

// Each accessor routes its failure through keep, which records it and gives the decoder a plain
// tavrolune::Error.
tavrolune::Result<model::Shape> ModelOutputs::output_shape(std::size_t index) {
    return keep(tflite_model::output_shape(model_.outputs, index));
}

tavrolune::Result<decode::TensorValues> ModelOutputs::output_values(std::size_t index) {
    if (index >= model_.outputs.size())
        return keep<decode::TensorValues>(tensor_index_error("output", index, model_.outputs.size()));
    const TensorHandle& t = model_.outputs[index];
    const TfLiteType type = t.api->TfLiteTensorType(t.tensor);
    switch (type) {
        case kTfLiteInt8:
            return values<std::int8_t>(t, decode::TensorType::Int8, "i8");
        case kTfLiteUInt8:
            return values<std::uint8_t>(t, decode::TensorType::UInt8, "u8");
        case kTfLiteInt16:
            return values<std::int16_t>(t, decode::TensorType::Int16, "i16");
        case kTfLiteUInt16:
            return values<std::uint16_t>(t, decode::TensorType::UInt16, "u16");
        case kTfLiteInt32:
            return values<std::int32_t>(t, decode::TensorType::Int32, "i32");
        case kTfLiteUInt32:
            return values<std::uint32_t>(t, decode::TensorType::UInt32, "u32");
        case kTfLiteInt64:
            return values<std::int64_t>(t, decode::TensorType::Int64, "i64");
        case kTfLiteUInt64:
            return values<std::uint64_t>(t, decode::TensorType::UInt64, "u64");
        case kTfLiteFloat32:
            return values<float>(t, decode::TensorType::Float32, "f32");
        default:
            return keep<decode::TensorValues>(
                model_error_from_text("Output " + std::to_string(index) + " of element type code " +
                                      std::to_string(tensor_type_code(type)) + " has no dequantised form"));
    }
}

// No copy is made: the span points into the tensor's own data, unlike dequantized_output.
tavrolune::Result<std::span<const float>> ModelOutputs::output_f32(std::size_t index) {
    if (index >= model_.outputs.size())
        return keep<std::span<const float>>(tensor_index_error("output", index, model_.outputs.size()));
    auto view = tflitec_sys::tensor_data_f32(model_.outputs[index]);
    if (!view) return keep<std::span<const float>>(model_error_from_tflite(std::move(view).error()));
    return std::span<const float>(*view);
}

// Only the first failure is recorded; a later one still reaches the decoder but does not replace
// failure_, so decode_outputs reports the earliest tensor error.
template <typename T>
tavrolune::Result<T> ModelOutputs::keep(ModelResult<T> result) {
    if (result) return std::move(result).value();
    // Converted before the ModelError is moved into failure_, since the conversion reads from the
    // result.
    tavrolune::Error error = result.error().to_error();
    if (!failure_) failure_.emplace(std::move(result).error());
    return error;
}

// The element view holds exactly the tensor's elements, checked against its bytes; float32
// tensors stand for themselves, integer ones carry their quantisation.
template <typename T>
tavrolune::Result<decode::TensorValues> ModelOutputs::values(const TensorHandle& t, decode::TensorType type,
                                                             std::string_view name) {
    auto view = tflitec_sys::tensor_view<T>(t, name);
    if (!view) return keep<decode::TensorValues>(model_error_from_tflite(std::move(view).error()));
    decode::TensorValues out;
    out.type = type;
    out.data = view->data();
    out.count = view->size();
    // Float32 views keep TensorValues' default scale and zero point, which Elements<float> never
    // reads.
    if (type != decode::TensorType::Float32) {
        const TfLiteQuantizationParams q = t.api->TfLiteTensorQuantizationParams(t.tensor);
        out.scale = q.scale;
        out.zero_point = q.zero_point;
    }
    return out;
}

// The config pointer is null when the metadata has no configuration; it and the indices borrow
// from the model, so the parameters must not outlive it.
decode::DecodeParams decode_params(const TfliteModel& model) {
    return decode::DecodeParams{model.metadata.config ? &*model.metadata.config : nullptr,
                                model.output_indices, model.threshold, model.iou};
}

ModelResult<void> decode_outputs(const TfliteModel& model, decode::BoxBuffer& boxes) {
    ModelOutputs outputs(model);
    auto decoded = decode::decode_outputs(outputs, decode_params(model), boxes);
    if (decoded) return {};
    // Only a Tensor-kind decoding failure with a recorded accessor error hands back that
    // ModelError itself; any other failure becomes a text error from the decoder's message.
    if (decoded.error().kind == decode::DecodeError::Kind::Tensor && outputs.failure())
        return std::move(*outputs.failure());
    return model_error_from_text(std::move(decoded).error().message);
}

ModelResult<void> run_model(TfliteModel& model) {
    // The log span covers the invoke and closes when the function returns, on either path.
    const tavrolune::log::Span span(kLogTarget, "run_model");
    auto status = model.interpreter.invoke();
    if (!status) return model_error_from_tflite(std::move(status).error());
    return {};
}

}  // namespace tavrolune_model::tflite_model
