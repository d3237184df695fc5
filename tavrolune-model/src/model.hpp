#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// The configuration packed with a model: what each output tensor is, which decoder reads it, its
// shape and its declared element type.
namespace tavrolune_model::model {

constexpr std::string_view kLogTarget = "tavrolune_model::model";

// Stored as the position; the YAML names are "quarnetic" and "yolov8".
enum class Decoder : std::uint8_t { Quarnetic = 0, Yolov8 = 1 };

// The declared element type. The positions equal the tensor type codes of the model information
// message (RAW 0 ... STRING 12).
enum class DType : std::uint8_t {
    Raw = 0,
    Int8 = 1,
    UInt8 = 2,
    Int16 = 3,
    UInt16 = 4,
    Float16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Float32 = 8,
    Int64 = 9,
    UInt64 = 10,
    Float64 = 11,
    String = 12,
};

// Tensor dimensions, outermost first.
using Shape = std::vector<std::uint64_t>;
using FloatPair = std::array<float, 2>;

// A detection tensor. The quarnetic decoder needs the anchors ([width, height] per anchor box of a
// grid cell); yolov8 ignores them.
struct Detection {
    std::optional<std::vector<FloatPair>> anchors;
    bool decode = false;
    Decoder decoder = Decoder::Quarnetic;
    DType dtype = DType::Raw;
    std::optional<FloatPair> quantization;
    Shape shape;
};

// The fields shared by mask and segmentation entries.
struct NamedOutput {
    bool decode = false;
    Decoder decoder = Decoder::Quarnetic;
    DType dtype = DType::Raw;
    std::string name;
    std::optional<FloatPair> quantization;
    Shape shape;
};

// A mask tensor: paired with its output at load, used by nothing else.
struct Mask : NamedOutput {};

// With decoder yolov8 one of the two outputs of a detection model with masks; with decoder
// quarnetic a plain segmentation map.
struct Segmentation : NamedOutput {};

// The class scores of a model that emits scores and boxes as separate tensors.
struct Scores {
    Decoder decoder = Decoder::Quarnetic;
    DType dtype = DType::Raw;
    std::optional<FloatPair> quantization;
    Shape shape;
};

// The box tensor of such a model.
struct Boxes {
    Decoder decoder = Decoder::Quarnetic;
    DType dtype = DType::Raw;
    std::string name;
    std::optional<FloatPair> quantization;
    Shape shape;
};

// One configured output; the variant index is the kind's tag (detection 0 ... boxes 4).
using ConfigOutput = std::variant<Detection, Mask, Segmentation, Scores, Boxes>;

// The whole configuration, entries in document order. Built once per model load and never changed.
struct ConfigOutputs {
    std::vector<ConfigOutput> outputs;
};

// A shape as a list: [1, 25200, 85].
std::string shape_text(const Shape& shape);

// The tensor shape an entry describes (every kind has one).
const Shape& entry_shape(const ConfigOutput& entry);

// Reads the configuration document (UTF-8 YAML text). Fails with InvalidArgument whose message is
// the reader's description: a syntax error, not exactly one document, "recursion limit exceeded",
// or a schema violation ("missing field `outputs`", "duplicate field `{}`", "unknown variant `{}`,
// expected ...", "invalid type: ..., expected ...", "invalid value: ..., expected ...",
// "invalid length ..., expected ..."), entry errors prefixed by their place ("outputs[1]: ").
// The caller logs the failure and goes on without a configuration. Thread-safe.
tavrolune::Result<ConfigOutputs> read_model_config(std::string_view text);

// Debug forms, for the log of the model's metadata:
// ConfigOutputs { outputs: [Boxes(Boxes { decoder: Yolov8, dtype: Float32, name: "boxes",
// quantization: None, shape: [1, 4, 8400] })] }
std::string debug_form(const ConfigOutputs& config);
std::string debug_form(const ConfigOutput& entry);
std::string_view debug_name(Decoder decoder) noexcept;
std::string_view debug_name(DType dtype) noexcept;

}  // namespace tavrolune_model::model
