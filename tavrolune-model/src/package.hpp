#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/model_record.hpp"
#include "tflitec-sys/src/lib.hpp"

// The model package reader: a TensorFlow Lite model with its metadata, optionally followed by a
// zip archive holding the configuration and the labels.
namespace tavrolune_model::tflite_model {

// Completes a model from its interpreter: metadata, configuration and labels from the package,
// the input buffer (width × height × 4 bytes, "RGBX", from the heap), the tensors, each configured
// output tied to an output tensor by shape, and one run.
tavrolune::Result<TfliteModel> load_model_from_package(tflitec_sys::InterpreterHandle interpreter);

// The TensorFlow Lite metadata of a model file ("TFLITE_METADATA" entries; the last one wins).
// The description joins the model table's own description and the metadata's with one blank.
// Never fails: what cannot be read is absent.
tflitec_sys::MetadataTexts read_package_metadata(std::span<const std::uint8_t> bytes);

// Lines of a labels text: a line ends at a line feed (a carriage return before it goes too); a
// last line without a line feed counts when it is not empty.
std::vector<std::string> split_labels(std::string_view text);

// The most the package reader reads of the configuration or the labels entry.
inline constexpr std::size_t kMaxPackageTextBytes = std::size_t{4} << 20;

}  // namespace tavrolune_model::tflite_model
