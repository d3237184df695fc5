/*
 * Turns the YAML configuration packed with a model into ConfigOutputs, and renders that
 * configuration back as debug text for the log. read_model_config parses the document; read_root
 * finds the one `outputs` key, read_outputs walks its sequence, and read_entry reads each entry's
 * `type` tag before handing the entry to read_record with that kind's field table. The name tables
 * are looked up by position: kKindNames and kRecordNames by the ConfigOutput variant index, the
 * decoder and dtype tables by enum value. Their order must therefore stay in step with model.hpp.
 * Every failure comes back as an error result, and entry errors are prefixed with their place in
 * the list.
 */
#include "tavrolune-model/src/model.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/typed_yaml.hpp"

namespace tavrolune_model::model {

namespace {

using tavrolune::Result;
using typed_yaml::assign;
using typed_yaml::DocNode;
using typed_yaml::Field;
using typed_yaml::invalid_type;
using typed_yaml::is_map;
using typed_yaml::is_null;
using typed_yaml::is_sequence;
using typed_yaml::key_text;
using typed_yaml::read_bool;
using typed_yaml::read_string;
using typed_yaml::schema_error;

// The position is the ConfigOutput variant index, and the switch in read_entry relies on this
// order.
constexpr std::string_view kKindNames[] = {"detection", "masks", "segmentation", "scores", "boxes"};
// Positions follow the Decoder values: quarnetic 0, yolov8 1.
constexpr std::string_view kDecoderNames[] = {"quarnetic", "yolov8"};
// Looked up by debug_name with the Decoder value as index.
constexpr std::string_view kDecoderDebug[] = {"Quarnetic", "Yolov8"};
// Positions follow the DType values, raw 0 through string 12.
constexpr std::string_view kDTypeNames[] = {"raw",     "int8",    "uint8",  "int16",   "uint16",
                                            "float16", "int32",   "uint32", "float32", "int64",
                                            "uint64",  "float64", "string"};
// Looked up by debug_name with the DType value as index.
constexpr std::string_view kDTypeDebug[] = {"Raw",     "Int8",    "UInt8",  "Int16",   "UInt16",
                                            "Float16", "Int32",   "UInt32", "Float32", "Int64",
                                            "UInt64",  "Float64", "String"};

Result<std::optional<FloatPair>> read_optional_pair(const DocNode& node) {
    return typed_yaml::read_optional(node, typed_yaml::read_f32_pair);
}

// The anchors are a sequence of float pairs, the whole sequence being optional.
Result<std::optional<std::vector<FloatPair>>> read_optional_anchors(const DocNode& node) {
    return typed_yaml::read_optional(node, [](const DocNode& anchors) {
        return typed_yaml::read_sequence_of(anchors, typed_yaml::read_f32_pair);
    });
}

Result<Decoder> read_decoder(const DocNode& node) {
    return typed_yaml::read_enum<Decoder>(node, kDecoderNames, "enum Decoder");
}
Result<DType> read_dtype(const DocNode& node) {
    return typed_yaml::read_enum<DType>(node, kDTypeNames, "enum DType");
}

// ---- records ----

constexpr Field<Detection> kDetectionFields[] = {
    {"anchors", true, assign<Detection, &Detection::anchors, read_optional_anchors>},
    {"decode", false, assign<Detection, &Detection::decode, read_bool>},
    {"decoder", false, assign<Detection, &Detection::decoder, read_decoder>},
    {"dtype", false, assign<Detection, &Detection::dtype, read_dtype>},
    {"quantization", true, assign<Detection, &Detection::quantization, read_optional_pair>},
    {"shape", false, assign<Detection, &Detection::shape, typed_yaml::read_usize_sequence>},
};
// Shared by mask and segmentation entries; read_record reads a NamedOutput and then wraps it as
// the entry's kind.
constexpr Field<NamedOutput> kNamedFields[] = {
    {"decode", false, assign<NamedOutput, &NamedOutput::decode, read_bool>},
    {"decoder", false, assign<NamedOutput, &NamedOutput::decoder, read_decoder>},
    {"dtype", false, assign<NamedOutput, &NamedOutput::dtype, read_dtype>},
    {"name", false, assign<NamedOutput, &NamedOutput::name, read_string>},
    {"quantization", true, assign<NamedOutput, &NamedOutput::quantization, read_optional_pair>},
    {"shape", false, assign<NamedOutput, &NamedOutput::shape, typed_yaml::read_usize_sequence>},
};
constexpr Field<Scores> kScoresFields[] = {
    {"decoder", false, assign<Scores, &Scores::decoder, read_decoder>},
    {"dtype", false, assign<Scores, &Scores::dtype, read_dtype>},
    {"quantization", true, assign<Scores, &Scores::quantization, read_optional_pair>},
    {"shape", false, assign<Scores, &Scores::shape, typed_yaml::read_usize_sequence>},
};
constexpr Field<Boxes> kBoxesFields[] = {
    {"decoder", false, assign<Boxes, &Boxes::decoder, read_decoder>},
    {"dtype", false, assign<Boxes, &Boxes::dtype, read_dtype>},
    {"name", false, assign<Boxes, &Boxes::name, read_string>},
    {"quantization", true, assign<Boxes, &Boxes::quantization, read_optional_pair>},
    {"shape", false, assign<Boxes, &Boxes::shape, typed_yaml::read_usize_sequence>},
};

// Out is the variant alternative and R is the record the field table fills; they differ only for
// Mask and Segmentation, which derive from NamedOutput.
template <typename Out, typename R, std::size_t N>
Result<ConfigOutput> read_record(const DocNode& node, const Field<R> (&fields)[N], std::string_view record) {
    // An entry's kind is its `type` key in mapping form, its first element in sequence form.
    Result<R> read = is_map(node) ? typed_yaml::read_record_mapping(node, fields, "type")
                                  : typed_yaml::read_record_sequence(node, fields, record, 1);
    if (!read) return std::move(read).error();
    if constexpr (std::is_same_v<Out, R>) {
        return ConfigOutput{std::in_place_type<Out>, std::move(read).value()};
    } else {
        // Aggregate initialisation of a derived type from its base: Out{NamedOutput} fills the
        // base subobject.
        return ConfigOutput{std::in_place_type<Out>, Out{std::move(read).value()}};
    }
}

Result<ConfigOutput> read_entry(const DocNode& node) {
    const DocNode* type = nullptr;
    if (is_map(node)) {
        // Every key is visited, so a second `type` is reported even when the first one was already
        // found; keys that are not text are passed over.
        for (std::size_t p = 0; p < node.length(); ++p) {
            const std::optional<std::string_view> key = key_text(node.key(p));
            if (!key || *key != "type") continue;
            if (type != nullptr) return schema_error("duplicate field `type`");
            type = &node.mapped(p);
        }
        if (type == nullptr) return schema_error("missing field `type`");
    } else if (is_sequence(node)) {
        // An empty sequence has no first element to serve as the tag.
        if (node.length() == 0) return schema_error("missing field `type`");
        type = &node.element(0);
    } else {
        return invalid_type(node, "internally tagged enum ConfigOutput");
    }
    // The result is the tag's position in kKindNames; "masks", for example, gives 1.
    Result<std::size_t> kind = typed_yaml::read_variant_index(*type, kKindNames);
    if (!kind) return std::move(kind).error();
    switch (*kind) {
        case 0:
            return read_record<Detection>(node, kDetectionFields, "Detection");
        case 1:
            return read_record<Mask>(node, kNamedFields, "Mask");
        case 2:
            return read_record<Segmentation>(node, kNamedFields, "Segmentation");
        case 3:
            return read_record<Scores>(node, kScoresFields, "Scores");
        // Index 4, boxes.
        default:
            return read_record<Boxes>(node, kBoxesFields, "Boxes");
    }
}

Result<std::vector<ConfigOutput>> read_outputs(const DocNode& node) {
    std::vector<ConfigOutput> outputs;
    // A null `outputs` value yields an empty list, whereas an absent key is an error in read_root.
    if (is_null(node)) return outputs;
    if (!is_sequence(node)) return invalid_type(node, "a sequence");
    outputs.reserve(node.length());
    for (std::size_t i = 0; i < node.length(); ++i) {
        Result<ConfigOutput> entry = read_entry(node.element(i));
        // Wraps the entry's error as a schema error with its place, e.g. "outputs[1]: missing
        // field `type`".
        if (!entry) return schema_error("outputs[" + std::to_string(i) + "]: " + entry.error().to_string());
        outputs.push_back(std::move(entry).value());
    }
    return outputs;
}

Result<ConfigOutputs> read_root(const DocNode& root) {
    // A null root, as an empty document gives, is reported as a missing `outputs` key.
    if (is_null(root)) return schema_error("missing field `outputs`");
    if (!is_map(root)) return invalid_type(root, "struct ConfigOutputs");
    std::optional<std::vector<ConfigOutput>> outputs;
    // Keys other than `outputs` are ignored. The scan does not stop at the first match, so a
    // duplicate is still caught.
    for (std::size_t p = 0; p < root.length(); ++p) {
        const std::optional<std::string_view> key = key_text(root.key(p));
        if (!key || *key != "outputs") continue;
        if (outputs) return schema_error("duplicate field `outputs`");
        Result<std::vector<ConfigOutput>> read = read_outputs(root.mapped(p));
        if (!read) return std::move(read).error();
        outputs = std::move(read).value();
    }
    if (!outputs) return schema_error("missing field `outputs`");
    return ConfigOutputs{std::move(*outputs)};
}

// ---- debug forms ----

std::string pair_form(const FloatPair& pair) {
    // Each pair is written as "[a, b]" using the detailed float form.
    return "[" + tavrolune::format_float_detailed(pair[0]) + ", " +
           tavrolune::format_float_detailed(pair[1]) + "]";
}

std::string optional_pair_form(const std::optional<FloatPair>& pair) {
    return pair ? "Some(" + pair_form(*pair) + ")" : "None";
}

std::string anchors_form(const std::optional<std::vector<FloatPair>>& anchors) {
    // Written as None or Some([[a, b], ...]).
    if (!anchors) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < anchors->size(); ++i) {
        if (i > 0) out += ", ";
        out += pair_form((*anchors)[i]);
    }
    return out + "])";
}

// The record_form overloads write fields in the same order as the field tables.
std::string record_form(std::string_view name, const Detection& d) {
    return tavrolune::RecordForm(name)
        .field("anchors", anchors_form(d.anchors))
        .field("decode", d.decode ? "true" : "false")
        .field("decoder", debug_name(d.decoder))
        .field("dtype", debug_name(d.dtype))
        .field("quantization", optional_pair_form(d.quantization))
        .field("shape", shape_text(d.shape))
        .str();
}

// The name goes through text(), which the header example shows quoted ("boxes").
std::string record_form(std::string_view name, const NamedOutput& m) {
    return tavrolune::RecordForm(name)
        .field("decode", m.decode ? "true" : "false")
        .field("decoder", debug_name(m.decoder))
        .field("dtype", debug_name(m.dtype))
        .text("name", m.name)
        .field("quantization", optional_pair_form(m.quantization))
        .field("shape", shape_text(m.shape))
        .str();
}

std::string record_form(std::string_view name, const Scores& s) {
    return tavrolune::RecordForm(name)
        .field("decoder", debug_name(s.decoder))
        .field("dtype", debug_name(s.dtype))
        .field("quantization", optional_pair_form(s.quantization))
        .field("shape", shape_text(s.shape))
        .str();
}

std::string record_form(std::string_view name, const Boxes& b) {
    return tavrolune::RecordForm(name)
        .field("decoder", debug_name(b.decoder))
        .field("dtype", debug_name(b.dtype))
        .text("name", b.name)
        .field("quantization", optional_pair_form(b.quantization))
        .field("shape", shape_text(b.shape))
        .str();
}

// Indexed by the variant index; Mask and Segmentation share one record_form overload and differ
// only in this name.
constexpr std::string_view kRecordNames[] = {"Detection", "Mask", "Segmentation", "Scores", "Boxes"};

}  // namespace

std::string shape_text(const Shape& shape) {
    std::vector<std::string> items;
    items.reserve(shape.size());
    for (const std::uint64_t d : shape) items.push_back(std::to_string(d));
    return tavrolune::list_form(items);
}

// Every alternative has a `shape` member, so one generic lambda serves all five.
const Shape& entry_shape(const ConfigOutput& entry) {
    return std::visit([](const auto& record) -> const Shape& { return record.shape; }, entry);
}

// The document lives only for this call; read_root copies what it keeps into ConfigOutputs.
tavrolune::Result<ConfigOutputs> read_model_config(std::string_view text) {
    TAVROLUNE_TRY(const typed_yaml::Document document, typed_yaml::Document::parse(text));
    return read_root(document.root());
}

std::string debug_form(const ConfigOutput& entry) {
    const std::string_view name = kRecordNames[entry.index()];
    // The visit selects the overload by record type; NamedOutput's overload receives both Mask and
    // Segmentation through their base.
    const std::string record = std::visit([&](const auto& r) { return record_form(name, r); }, entry);
    return std::string(name) + "(" + record + ")";
}

std::string debug_form(const ConfigOutputs& config) {
    std::string out = "ConfigOutputs { outputs: [";
    for (std::size_t i = 0; i < config.outputs.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_form(config.outputs[i]);
    }
    return out + "] }";
}

std::string_view debug_name(Decoder decoder) noexcept {
    const auto i = static_cast<std::size_t>(decoder);
    // A value outside the enum, such as one cast from 2, gives "?" instead of reading past the
    // table.
    return i < std::size(kDecoderDebug) ? kDecoderDebug[i] : "?";
}

std::string_view debug_name(DType dtype) noexcept {
    const auto i = static_cast<std::size_t>(dtype);
    return i < std::size(kDTypeDebug) ? kDTypeDebug[i] : "?";
}

}  // namespace tavrolune_model::model
