#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The decoded box that output decoding, suppression and tracking pass along, and its debug forms.
namespace tavrolune_model::decode {

// One decoded box. Corners are in the units of the layout: normalised to the model input for the
// quarnetic grids, the model's own box units otherwise. `label` is the class index as the model
// reports it. No layout fills `mask_coeff`.
struct DetectBox {
    float xmin = 0;
    float ymin = 0;
    float xmax = 0;
    float ymax = 0;
    float score = 0;
    std::uint64_t label = 0;
    std::optional<std::vector<float>> mask_coeff;

    friend bool operator==(const DetectBox&, const DetectBox&) = default;
};

// DetectBox { xmin: 0.1, ymin: ..., label: 3, mask_coeff: None }
std::string debug_form(const DetectBox& box);
// The same record with one field per line, indented by four spaces.
std::string multiline_form(const DetectBox& box);

}  // namespace tavrolune_model::decode
