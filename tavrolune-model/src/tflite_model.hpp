#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/platform.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/model.hpp"
#include "tavrolune-model/src/model_error.hpp"
#include "tflitec-sys/src/lib.hpp"
#include "tflitec-sys/src/tensor.hpp"

// The loaded model, its record and its creation with the NPU delegate.
namespace tavrolune_model::tflite_model {

constexpr std::string_view kLogTarget = "tavrolune_model::tflite_model";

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

// A loaded model. One owner, moved and never shared, used by one task at a time. Released in
// field order: the interpreter (its delegates and the model's bytes with it), the input buffer's
// descriptor, the tensor lists, the metadata, the output indices, the labels. The TfLiteApi it
// was made through stays loaded while the model lives.
struct TfliteModel {
    explicit TfliteModel(tflitec_sys::InterpreterHandle handle) : interpreter(std::move(handle)) {}
    TfliteModel(TfliteModel&&) noexcept = default;
    TfliteModel& operator=(TfliteModel&&) noexcept = default;
    TfliteModel(const TfliteModel&) = delete;
    TfliteModel& operator=(const TfliteModel&) = delete;
    ~TfliteModel();

    tflitec_sys::InterpreterHandle interpreter;
    tavrolune::OwnedDmaImage input_image;
    std::vector<tflitec_sys::TensorHandle> inputs;
    std::vector<tflitec_sys::TensorHandle> outputs;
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

// ---- creation ----

// The delegate plug-in the detection service names when its engine is "npu".
inline constexpr const char* kVxDelegate = "libvx_delegate.so";

// Turns the model file's bytes (taken over) into a loaded model: the C model, interpreter options
// with the plug-in's delegate when one is named (opened by bare name), the interpreter and its
// tensors, then the package reader. On failure everything made so far is released and the error
// carries a TfLiteError, a LibraryError or what the package reader returns, or is an I/O error.
tavrolune::Result<TfliteModel> create_tflite_model(const std::shared_ptr<const tflitec_sys::TfLiteApi>& api,
                                                   tflitec_sys::ModelBytes bytes,
                                                   std::optional<std::string> delegate_plugin);

}  // namespace tavrolune_model::tflite_model
