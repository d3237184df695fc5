/*
 * Gives each model error kind its name, builds both text forms of a ModelError from that name and
 * the source's detailed form, and tags TFLite, text and I/O failures with their kind.
 */
#include "tavrolune-model/src/model_error.hpp"

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::tflite_model {

std::string_view model_error_kind_name(ModelErrorKind kind) noexcept {
    switch (kind) {
        case ModelErrorKind::Io:
            return "Io";
        case ModelErrorKind::TFLite:
            return "TFLite";
        case ModelErrorKind::Decoding:
            return "Decoding";
        case ModelErrorKind::Other:
            return "Other";
    }
    // A value outside the four enumerators, such as one cast from byte 7, falls out of the switch
    // and reads as Other.
    return "Other";
}

std::string ModelError::to_string() const {
    return "kind: " + std::string(model_error_kind_name(kind)) + ", source: " + source.detailed();
}

std::string ModelError::detailed() const {
    return tavrolune::RecordForm("ModelError")
        .field("kind", model_error_kind_name(kind))
        .field("source", source.detailed())
        .str();
}

ModelError model_error_from_tflite(const tflitec_sys::TfLiteError& error) {
    return ModelError{ModelErrorKind::TFLite, error.to_error()};
}
ModelError model_error_from_text(std::string text) {
    // The text becomes a Protocol error, so to_error() of the result is of kind Protocol.
    return ModelError{ModelErrorKind::Decoding,
                      tavrolune::message_error(tavrolune::ErrorKind::Protocol, std::move(text))};
}
ModelError model_error_from_io(tavrolune::Error error) {
    return ModelError{ModelErrorKind::Io, std::move(error)};
}

}  // namespace tavrolune_model::tflite_model
