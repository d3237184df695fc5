/*
 * Renders a DetectBox as text in two forms, a one-line record and a multi-line record with one
 * field per line. Both are built from the same seven name-value pairs, so field order and number
 * formatting always match between them.
 */
#include "tavrolune-model/src/detect_box.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::decode {

namespace {

using NamedValue = std::pair<std::string_view, std::string>;

std::array<NamedValue, 7> fields_of(const DetectBox& box) {
    std::string coeff = "None";
    // An absent mask_coeff prints as None. A present one prints as Some([a, b]), with a and b
    // formatted like the corners; an empty vector gives Some([]).
    if (box.mask_coeff) {
        coeff = "Some([";
        for (std::size_t i = 0; i < box.mask_coeff->size(); ++i)
            coeff += (i > 0 ? ", " : "") + tavrolune::format_float_detailed((*box.mask_coeff)[i]);
        coeff += "])";
    }
    return {{{"xmin", tavrolune::format_float_detailed(box.xmin)},
             {"ymin", tavrolune::format_float_detailed(box.ymin)},
             {"xmax", tavrolune::format_float_detailed(box.xmax)},
             {"ymax", tavrolune::format_float_detailed(box.ymax)},
             {"score", tavrolune::format_float_detailed(box.score)},
             {"label", std::to_string(box.label)},
             {"mask_coeff", std::move(coeff)}}};
}

}  // namespace

std::string debug_form(const DetectBox& box) {
    tavrolune::RecordForm form("DetectBox");
    for (const auto& [name, value] : fields_of(box)) form.field(name, value);
    return form.str();
}

std::string multiline_form(const DetectBox& box) {
    std::string out = "DetectBox {\n";
    // Every field line, the last one included, ends in a comma.
    for (const auto& [name, value] : fields_of(box)) out += "    " + std::string(name) + ": " + value + ",\n";
    return out + "}";
}

}  // namespace tavrolune_model::decode
