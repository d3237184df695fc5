#pragma once

#include <optional>
#include <string>

// A plain value of the metadata schema, shared by what reads model files (the model package
// reader) and what writes them (the package generator); it needs nothing of the binding.
namespace tflitec_sys {

// The descriptive texts of the TensorFlow Lite metadata a model file may carry (the
// "TFLITE_METADATA" entry), each absent when not given.
struct MetadataTexts {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::optional<std::string> min_parser_version;
};

}  // namespace tflitec_sys
