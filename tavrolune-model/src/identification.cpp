/*
 * Works out whether a model's outputs hold detections, a segmentation map or both, and records the
 * answer in a ModelType. identify_model_outputs reads every output shape, keeping each read
 * failure as its result, and passes them to identify_outputs. That function uses the packed
 * configuration when there is one and falls back to output shapes only without it. A model with
 * other than one input is logged as an error but is still identified.
 */
#include "tavrolune-model/src/identification.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/service.hpp"
#include "tavrolune-model/src/tensors.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
using tflite_model::ModelResult;
using tflite_model::ModelType;
using tflite_model::PackageMetadata;
using tflite_model::TfliteModel;
using tflitec_sys::Shape;

namespace {

std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + tavrolune::quote_text(*text) + ")" : "None";
}

}  // namespace

std::string debug_form(const PackageMetadata& m) {
    return tavrolune::RecordForm("Metadata")
        .field("name", optional_text(m.name))
        .field("version", optional_text(m.version))
        .field("description", optional_text(m.description))
        .field("author", optional_text(m.author))
        .field("license", optional_text(m.license))
        .field("config", m.config ? "Some(" + model::debug_form(*m.config) + ")" : "None")
        .str();
}

ModelResult<ModelType> identify_outputs(std::size_t input_count,
                                        std::vector<ModelResult<Shape>> output_shapes,
                                        const PackageMetadata& metadata) {
    if (input_count != 1) log::error(kLogTarget, "Model has {} inputs but expected only 1", input_count);
    ModelType type;
    if (metadata.config) {
        log::debug(kLogTarget, "Metadata: {}", debug_form(metadata));
        // A Detection, Scores or Boxes entry marks detection. A yolov8 segmentation entry marks
        // detection with mask. Any other segmentation entry names its output by shape, and a later
        // such entry overwrites the earlier index.
        for (const model::ConfigOutput& entry : metadata.config->outputs) {
            if (std::holds_alternative<model::Detection>(entry) ||
                std::holds_alternative<model::Scores>(entry) || std::holds_alternative<model::Boxes>(entry)) {
                type.detection = true;
                continue;
            }
            const auto* segmentation = std::get_if<model::Segmentation>(&entry);
            if (segmentation == nullptr) continue;  // a mask entry says nothing about the outputs' kinds
            if (segmentation->decoder == model::Decoder::Yolov8) {
                type.detection = true;
                type.detection_with_mask = true;
                continue;
            }
            const auto found =
                std::find_if(output_shapes.begin(), output_shapes.end(), [&](const auto& shape) {
                    return shape && *shape == segmentation->shape;  // an unreadable shape is passed over
                });
            if (found == output_shapes.end())
                return tflite_model::model_error_from_text("Cannot find output with shape " +
                                                           model::shape_text(segmentation->shape) +
                                                           " as specified in metadata");
            // This is the position of the first output whose shape equals the entry's. For
            // example, shapes [A, B, B] with an entry for B give 1.
            type.segment_output_ind = static_cast<std::uint64_t>(found - output_shapes.begin());
        }
        // With a configuration, an unreadable shape never fails identification; it only fails to
        // match.
        return type;
    }

    log::info(kLogTarget, "output_count {}", output_shapes.size());
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < output_shapes.size(); ++i) {
        // Without a configuration, the first unreadable shape ends identification with its error,
        // before any later shape is logged.
        if (!output_shapes[i]) return std::move(output_shapes[i]).error();
        const Shape& shape = *output_shapes[i];
        log::info(kLogTarget, "output_shape[{}] {}", i, model::shape_text(shape));
        // For example, [1, 160, 160, 32] is a candidate, while [1, 8400, 84] (three dimensions)
        // and [1, 4, 160, 160] (second dimension below 8) are not.
        if (shape.size() == 4 && shape[1] >= 8 && shape[2] >= 8) {
            log::info(kLogTarget, "segmentation output shape: {}", model::shape_text(shape));
            candidates.push_back(i);
        }
    }
    if (candidates.size() > 1) log::error(kLogTarget, "Found more than 1 valid segmentation output tensors");
    if (!candidates.empty()) {
        log::info(kLogTarget, "Model has segmentation output");
        // When several outputs qualify, the first one wins and the others are only reported by the
        // error above.
        type.segment_output_ind = candidates.front();
    }
    // Detection is marked whenever some output is not a candidate. Three outputs with one
    // candidate mark both kinds, and zero outputs mark neither.
    if (candidates.size() < output_shapes.size()) {
        log::info(kLogTarget, "Model has detection output");
        type.detection = true;
    }
    return type;
}

ModelResult<ModelType> identify_model_outputs(const TfliteModel& model) {
    std::vector<ModelResult<Shape>> shapes;
    shapes.reserve(model.outputs.size());
    for (std::size_t i = 0; i < model.outputs.size(); ++i)
        shapes.push_back(tflite_model::output_shape(model.outputs, i));
    return identify_outputs(model.inputs.size(), std::move(shapes), model.metadata);
}

}  // namespace tavrolune_model
