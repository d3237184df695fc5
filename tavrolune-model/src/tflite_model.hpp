#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/model_record.hpp"
#include "tflitec-sys/src/lib.hpp"

// The creation of a loaded model (model_record), with the NPU delegate.
namespace tavrolune_model::tflite_model {

// The delegate plug-in the detection service names when its engine is "npu".
inline constexpr const char* kVxDelegate = "libvx_delegate.so";

// Turns the model file's bytes (taken over) into a loaded model: the C model, interpreter options
// with the plug-in's delegate when one is named (opened by bare name) and the number of threads
// of the library's own kernels when one is given (else the library's default), the interpreter
// and its tensors, then the package reader. On failure everything made so far is released and the
// error carries a TfLiteError (with the library's own reason when it gave one), a LibraryError or
// what the package reader returns, or is an I/O error.
tavrolune::Result<TfliteModel> create_tflite_model(const std::shared_ptr<const tflitec_sys::TfLiteApi>& api,
                                                   tflitec_sys::ModelBytes bytes,
                                                   std::optional<std::string> delegate_plugin,
                                                   std::optional<std::int32_t> threads = std::nullopt);

}  // namespace tavrolune_model::tflite_model
