#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-model/src/model.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tflitec-sys/src/lib.hpp"
#include "tflitec-sys/src/tensor.hpp"

// The record of a loaded model, which model creation, the package reader, the tensor accessors and
// the frame intake share.
namespace tavrolune_model::tflite_model {

// The inference engine's modules log under one target.
constexpr std::string_view kLogTarget = "tavrolune_model::tflite_model";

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

}  // namespace tavrolune_model::tflite_model
