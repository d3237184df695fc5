#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/encoding.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-model/src/tracker.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The messages the detection service publishes, built from a frame's detections or from the
// loaded model, and their bus payloads.
namespace tavrolune_model::buildmsgs {

constexpr std::string_view kLogTarget = "tavrolune_model::buildmsgs";

// A payload with the encoding it is put with.
struct Encoded {
    std::vector<std::uint8_t> payload;
    tavrolune_bus::Encoding encoding;
};

// ---- paths ----

// The final component of a path, as the model's name: trailing slashes and "." components do not
// count; none for the root, ".", or a path that ends in "..".
std::optional<std::string> file_name(const std::filesystem::path& path);
// The text after the last '.' of the final component; none without a '.', or when the only '.'
// is the first character. A name ending in '.' has the empty extension.
std::optional<std::string> extension(const std::filesystem::path& path);

// ---- Detect ----

// One Box per detection, in order: centre and size from the corners (computed in double, stored
// as float), the label text, the score; with a track its UUID text, lifetime and creation time,
// else an empty id, lifetime 1 and the frame time. InvalidArgument only past the CDR length
// limits, which no frame reaches.
tavrolune::Result<Encoded> build_detect_msg_and_encode(std::span<const tracker::OutputBox> boxes,
                                                       tavrolune_msgs::Header header,
                                                       tavrolune_msgs::Time input_time,
                                                       tavrolune_msgs::Time model_time,
                                                       tavrolune_msgs::Time output_time);

// ---- Mask ----

// The segmentation output `index` of the model as a Mask: height and width from dimensions 1 and
// 2, and every element as one byte (uint8 as it is, int8 with its top bit flipped, so −128 → 0).
// Without a model, the empty mask. Nothing fails: an unreadable shape, type or data is logged
// (target tavrolune_model::buildmsgs) and gives zeros, or the empty mask for an output of fewer
// than three dimensions or of another element type.
tavrolune_msgs::Mask build_segmentation_msg(const tflite_model::TfliteModel* model, std::uint64_t index);

// CDR of the mask; fails only past the 32-bit length limits.
tavrolune::Result<std::vector<std::uint8_t>> serialize_mask(const tavrolune_msgs::Mask& mask);

// ---- ModelInfo ----

// "TFLite", "VellumixRT", "HailoRT", "RKNN" for the known extensions (any letter case), the
// extension as written for another, "unknown" without one.
std::string model_format(const std::filesystem::path& path);

// Built once from the loaded model (or, without one, as the placeholder that reads "Loading
// Model..."): shapes and element types of input 0 and output 0, labels, the tasks the model type
// names, the format and the name. Failures to read the model are logged and give zeros.
tavrolune_msgs::ModelInfo build_model_info_msg(const tflite_model::TfliteModel* model,
                                               const std::filesystem::path& model_path,
                                               const tflite_model::ModelType& model_type);

tavrolune::Result<std::vector<std::uint8_t>> serialize_model_info(const tavrolune_msgs::ModelInfo& info);

// ---- ImageAnnotations ----

// A rectangle and a label per detection and a caption, drawn in the stream's pixels (W × H; 1 × 1
// draws in normalised coordinates). Boxes with a track take the colour of its UUID's first three
// bytes, the others are white.
tavrolune::Result<Encoded> build_visualization_msg(std::span<const tracker::OutputBox> boxes,
                                                   std::int32_t sec, std::uint32_t nanosec,
                                                   const std::string& caption, double width, double height,
                                                   args::LabelStyle style);

}  // namespace tavrolune_model::buildmsgs
