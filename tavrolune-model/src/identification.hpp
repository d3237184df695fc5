#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tavrolune-model/src/model_error.hpp"
#include "tavrolune-model/src/model_record.hpp"
#include "tflitec-sys/src/tensor.hpp"

// What a model's outputs are: detections, a segmentation map, or both.
namespace tavrolune_model {

// What the outputs are, from the packed configuration when the model has one, else from the
// output shapes (a 4-dimensional output whose second and third dimensions are 8 or more is a
// segmentation map; any other output is a detection output). `output_shapes` holds each output's
// shape as it was read. Kind Decoding when a quarnetic segmentation entry matches no output;
// without a configuration, the first shape that could not be read.
tflite_model::ModelResult<tflite_model::ModelType> identify_outputs(
    std::size_t input_count, std::vector<tflite_model::ModelResult<tflitec_sys::Shape>> output_shapes,
    const tflite_model::PackageMetadata& metadata);
// The same on a loaded model.
tflite_model::ModelResult<tflite_model::ModelType> identify_model_outputs(
    const tflite_model::TfliteModel& model);

// Metadata { name: Some("..."), version: None, ..., config: Some(ConfigOutputs { ... }) }
std::string debug_form(const tflite_model::PackageMetadata& metadata);

}  // namespace tavrolune_model
