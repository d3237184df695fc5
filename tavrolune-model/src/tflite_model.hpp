#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/shared_library.hpp"
#include "tavrolune-model/src/model.hpp"
#include "tflitec-sys/src/lib.hpp"
#include "tflitec-sys/src/tensor.hpp"

// The loaded model: its creation with the NPU delegate, the model package reader (metadata,
// configuration, labels, input buffer), tensor access and dequantisation, the interpreter run,
// and the error values of everything that works on a model.
namespace tavrolune_model::nms {
class BoxBuffer;
}

namespace tavrolune_model::tflite_model {

constexpr std::string_view kLogTarget = "tavrolune_model::tflite_model";

using tflitec_sys::InterpreterHandle;
using tflitec_sys::MetadataTexts;
using tflitec_sys::ModelBytes;
using tflitec_sys::Shape;
using tflitec_sys::tensor_data_f32;
using tflitec_sys::tensor_data_i8;
using tflitec_sys::tensor_data_u8;
using tflitec_sys::tensor_shape;
using tflitec_sys::TensorHandle;
using tflitec_sys::TfLiteApi;
using tflitec_sys::TfLiteError;

// ---- error values ----

// The area a model failure lies in. Stored as one byte, in this order.
enum class ModelErrorKind : std::uint8_t { Io = 0, TFLite = 1, Decoding = 2, Other = 3 };

// "Io", "TFLite", "Decoding", "Other".
std::string_view model_error_kind_name(ModelErrorKind kind) noexcept;

// The error of everything that works on a loaded model: a kind and the underlying error. Both
// text forms show the source in its detailed form (Error::detailed()).
class ModelError {
public:
    ModelError(ModelErrorKind k, tavrolune::Error s) : kind(k), source(std::move(s)) {}

    ModelErrorKind kind;
    tavrolune::Error source;

    // kind: TFLite, source: TfLiteError { msg: "TfLiteRuntimeError", code: 1 }
    std::string to_string() const;
    // ModelError { kind: TFLite, source: TfLiteError { msg: "TfLiteRuntimeError", code: 1 } }
    std::string detailed() const;
    // As an Error that carries this one, of the source's kind. Like the model error itself it
    // reports no underlying cause: the source stays a field of the model error.
    tavrolune::Error to_error() const { return tavrolune::carrying(source.kind, *this); }
};

ModelError model_error_from_tflite(const TfLiteError& error);
// Kind Decoding with the text as the source.
ModelError model_error_from_text(std::string text);
// Kind Io with the I/O error as the source: an error with an errno shows as Os { code, kind,
// message }, any other as Custom { kind, error }.
ModelError model_error_from_io(tavrolune::Error error);

template <typename T>
using ModelResult = tavrolune::Result<T, ModelError>;

// ---- the record ----

// The descriptive texts of the package and its configuration.
struct PackageMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::optional<model::ConfigOutputs> config;
};

using tavrolune::OwnedDmaImage;

// A loaded model. One owner, moved and never shared, used by one task at a time. Released in
// field order: the interpreter (its delegates and the model's bytes with it), the input buffer's
// descriptor, the tensor lists, the metadata, the output indices, the labels. The TfLiteApi it
// was made through stays loaded while the model lives.
struct TfliteModel {
    explicit TfliteModel(InterpreterHandle handle) : interpreter(std::move(handle)) {}
    TfliteModel(TfliteModel&&) noexcept = default;
    TfliteModel& operator=(TfliteModel&&) noexcept = default;
    TfliteModel(const TfliteModel&) = delete;
    TfliteModel& operator=(const TfliteModel&) = delete;
    ~TfliteModel();

    InterpreterHandle interpreter;
    OwnedDmaImage input_image;
    std::vector<TensorHandle> inputs;
    std::vector<TensorHandle> outputs;
    PackageMetadata metadata;
    std::vector<std::uint64_t> output_indices;  // the output paired with each configured entry
    std::vector<std::string> labels;
    float threshold = 0.5f;
    float iou = 0.5f;
};

// What the outputs of a loaded model are, as the detection service identifies them.
struct ModelType {
    std::optional<std::uint64_t> segment_output_ind;
    bool detection = false;
    bool detection_with_mask = false;

    // ModelType { segment_output_ind: Some(1), detection: true, detection_with_mask: false }
    std::string detailed() const;
};

// ---- creation and the package reader ----

// The delegate plug-in the detection service names when its engine is "npu".
inline constexpr const char* kVxDelegate = "libvx_delegate.so";

// Turns the model file's bytes (taken over) into a loaded model: the C model, interpreter options
// with the plug-in's delegate when one is named (opened by bare name), the interpreter and its
// tensors, then the package reader. On failure everything made so far is released and the error
// carries a TfLiteError, a LibraryError or what the package reader returns, or is an I/O error.
tavrolune::Result<TfliteModel> create_tflite_model(const std::shared_ptr<const TfLiteApi>& api,
                                                   ModelBytes bytes,
                                                   std::optional<std::string> delegate_plugin);

// Completes a model from its interpreter: metadata, configuration and labels from the package,
// the input buffer (width × height × 4 bytes, "RGBX", from the heap), the tensors, each configured
// output tied to an output tensor by shape, and one run.
tavrolune::Result<TfliteModel> load_model_from_package(InterpreterHandle interpreter);

// The TensorFlow Lite metadata of a model file ("TFLITE_METADATA" entries; the last one wins).
// The description joins the model table's own description and the metadata's with one blank.
// Never fails: what cannot be read is absent.
MetadataTexts read_package_metadata(std::span<const std::uint8_t> bytes);

// Lines of a labels text: a line ends at a line feed (a carriage return before it goes too); a
// last line without a line feed counts when it is not empty.
std::vector<std::string> split_labels(std::string_view text);

// The most the package reader reads of the configuration or the labels entry.
inline constexpr std::size_t kMaxPackageTextBytes = std::size_t{4} << 20;

// ---- tensors ----

// The shape of input tensor 0, after checking that every input tensor exists.
ModelResult<Shape> interpreter_inputs(const InterpreterHandle& interpreter);
ModelResult<Shape> output_shape(std::span<const TensorHandle> outputs, std::size_t index);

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

// Decodes the model's current outputs into `boxes` with its configuration, the output paired with
// each configured entry and its two thresholds, reading the tensors in place. A tensor that cannot
// be read gives its own model error; outputs that fit no layout give kind Decoding.
ModelResult<void> decode_outputs(const TfliteModel& model, nms::BoxBuffer& boxes);

// Runs the interpreter once (span run_model); the interpreter stays usable after a failure.
ModelResult<void> run_model(TfliteModel& model);

std::vector<std::string> clone_labels(const std::vector<std::string>& labels);

// Releases the model now, in its release order.
void drop_tflite_model(TfliteModel model);

}  // namespace tavrolune_model::tflite_model
