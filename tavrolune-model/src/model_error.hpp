#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tavrolune-core/src/result.hpp"
#include "tflitec-sys/src/lib.hpp"

// The error value of everything that works on a loaded model: the package reader, tensor access,
// the interpreter run, the frame intake, the output decoders and the detection service.
namespace tavrolune_model::tflite_model {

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

ModelError model_error_from_tflite(const tflitec_sys::TfLiteError& error);
// Kind Decoding with the text as the source.
ModelError model_error_from_text(std::string text);
// Kind Io with the I/O error as the source: an error with an errno shows as Os { code, kind,
// message }, any other as Custom { kind, error }.
ModelError model_error_from_io(tavrolune::Error error);

template <typename T>
using ModelResult = tavrolune::Result<T, ModelError>;

}  // namespace tavrolune_model::tflite_model
