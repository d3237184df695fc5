#pragma once

#include <string_view>

// What the sections of the detection service share.
namespace tavrolune_model {

constexpr std::string_view kLogTarget = "tavrolune_model";

// The camera stream's size in pixels; 1 × 1 when it was not learned, so that annotations are
// drawn in normalised coordinates.
struct StreamResolution {
    double width = 1.0;
    double height = 1.0;
};

}  // namespace tavrolune_model
