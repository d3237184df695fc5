/*
 * Tears a loaded model down in declared field order and gives ModelType its record text.
 */
#include "tavrolune-model/src/model_record.hpp"

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::tflite_model {

TfliteModel::~TfliteModel() {
    // Field order, not the reverse order C++ would use.
    interpreter.reset();
    // The interpreter goes first, in the line above, and the DMA input descriptor follows it.
    input_image.fd.reset();
    inputs.clear();
    outputs.clear();
    metadata = PackageMetadata{};
    output_indices.clear();
    labels.clear();
}

std::string ModelType::detailed() const {
    // An engaged index prints as Some(n), for example Some(1), and an empty one prints as None.
    const std::string index =
        segment_output_ind ? "Some(" + std::to_string(*segment_output_ind) + ")" : "None";
    return tavrolune::RecordForm("ModelType")
        .field("segment_output_ind", index)
        .field("detection", detection ? "true" : "false")
        .field("detection_with_mask", detection_with_mask ? "true" : "false")
        .str();
}

}  // namespace tavrolune_model::tflite_model
