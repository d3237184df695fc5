/*
 * Turns model results into bus messages. Tracker boxes become a CDR-encoded detection message and
 * annotation overlays, one output tensor becomes a byte mask, and the model's shapes, types,
 * labels and name become an info message. The path helpers `file_name` and `extension` feed
 * `model_format` and the fallback model name. Failures to read a shape, type or tensor are only
 * logged, and defaults or placeholders are used instead. Only encoding errors propagate through
 * `Result`. A null model gives a placeholder mask or info message rather than an error.
 */
#include "tavrolune-model/src/buildmsgs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::buildmsgs {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using tavrolune::Result;
using tflite_model::ModelType;
using tflite_model::TfliteModel;

// ---- paths ----

std::optional<std::string> file_name(const std::filesystem::path& path) {
    // Splits the native path on '/' and keeps the last piece that is neither empty nor ".". For
    // example, "/m/net.tflite/." gives "net.tflite", and "" gives no name.
    const std::string& text = path.native();
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The `<=` also visits the piece after the final slash, even when it is empty. `start` ends at
    // size + 1, which stops the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + start, end - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = end + 1;
    }
    // A path whose last meaningful piece is ".." names no file, so none is returned.
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

std::optional<std::string> extension(const std::filesystem::path& path) {
    const std::optional<std::string> name = file_name(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    // A leading dot is not an extension: ".hidden" has none, while "a.tar.gz" gives "gz" and
    // "model." gives the empty string.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

// ---- Detect ----

Result<Encoded> build_detect_msg_and_encode(std::span<const tracker::OutputBox> boxes, msgs::Header header,
                                            msgs::Time input_time, msgs::Time model_time,
                                            msgs::Time output_time) {
    const log::Span span(kLogTarget, "build_detect_msg_and_encode");
    msgs::Detect detect;
    detect.header = std::move(header);
    detect.input_timestamp = input_time;
    detect.model_time = model_time;
    detect.output_time = output_time;
    detect.boxes.reserve(boxes.size());
    for (const tracker::OutputBox& b : boxes) {
        msgs::Box& box = detect.boxes.emplace_back();
        // Box corners become centre and size, computed in double and then narrowed. For example,
        // xmin 0.2 and xmax 0.6 give centre 0.4 and width 0.4.
        box.center_x = static_cast<float>((b.xmin + b.xmax) * 0.5);
        box.center_y = static_cast<float>((b.ymin + b.ymax) * 0.5);
        box.width = static_cast<float>(b.xmax - b.xmin);
        box.height = static_cast<float>(b.ymax - b.ymin);
        box.label = b.label;
        box.score = static_cast<float>(b.score);
        // An untracked box keeps the default id, with lifetime 1 and a creation time equal to its
        // own frame time.
        if (b.track) {
            box.track.id = b.track->id.to_string();
            box.track.lifetime = static_cast<std::int32_t>(b.track->lifetime);
            box.track.created = msgs::Time::from_nanoseconds(b.track->created);
        } else {
            box.track.lifetime = 1;
            box.track.created = msgs::Time::from_nanoseconds(b.frame_time);
        }
    }
    // An encoding failure is returned as the error; otherwise the payload is paired with a CDR
    // encoding named by the message type.
    TAVROLUNE_TRY(auto payload, msgs::encode(detect));
    return Encoded{std::move(payload), tavrolune_bus::Encoding::cdr(msgs::Detect::kTypeName)};
}

// ---- Mask ----

namespace {

using tflite_model::ModelError;
using tflite_model::ModelResult;

// Copies output `index` into `bytes`, which must have exactly as many bytes as it has elements.
template <typename T>
ModelResult<void> copy_output(
    const TfliteModel& model, std::uint64_t index, std::span<std::uint8_t> bytes,
    tavrolune::Result<std::span<T>, tflitec_sys::TfLiteError> (*view)(tflitec_sys::TensorHandle)) {
    const log::Span span(tflite_model::kLogTarget, "output_data");
    // The index is checked against the output count before it is narrowed and used.
    if (index >= model.outputs.size())
        return tflite_model::tensor_index_error("output", index, model.outputs.size());
    auto data = view(model.outputs[static_cast<std::size_t>(index)]);
    if (!data) return tflite_model::model_error_from_tflite(std::move(data).error());
    // The caller sizes `bytes` to the element count; a mismatch is reported as an internal error
    // and nothing is copied.
    if (data->size() != bytes.size())
        return tflite_model::model_error_from_io(tavrolune::Error{
            tavrolune::ErrorKind::Internal, "buffer has length " + std::to_string(bytes.size()) +
                                                " but needs to be length " + std::to_string(data->size())});
    // Elements are written through a `T*` view of the byte buffer; the callers use only one-byte
    // `T`.
    std::copy(data->begin(), data->end(), reinterpret_cast<T*>(bytes.data()));
    return {};
}

msgs::Mask empty_mask() {
    msgs::Mask mask;
    // Every mask this file returns, placeholders included, starts from this value: length 1, other
    // fields defaulted.
    mask.length = 1;
    return mask;
}

}  // namespace

msgs::Mask build_segmentation_msg(const TfliteModel* model, std::uint64_t index) {
    const log::Span span(kLogTarget, "build_segmentation_msg");
    if (model == nullptr) return empty_mask();
    const auto i = static_cast<std::size_t>(index);
    tflitec_sys::Shape shape{0, 0, 0, 0};
    // If the shape cannot be read, it stays all zeros with four entries. The element type check
    // below then decides whether a mask is built.
    if (auto read = tflite_model::output_shape(model->outputs, i); read)
        shape = std::move(read).value();
    else
        log::error(kLogTarget, "Could not get output shape: {}", read.error().detailed());
    // If the type cannot be read, uint8 is assumed, so a readable shape still yields a mask.
    std::uint8_t type = tflite_model::type_code::kUInt8;
    if (auto read = tflite_model::output_type(*model, i); read)
        type = *read;
    else
        log::error(kLogTarget, "Could not get output type: {}", read.error().detailed());
    // A map needs rows and columns, and only byte-sized elements have a mask form.
    if (shape.size() < 3 ||
        (type != tflite_model::type_code::kUInt8 && type != tflite_model::type_code::kInt8)) {
        const ModelError why = tflite_model::model_error_from_text(
            shape.size() < 3 ? "Output " + std::to_string(index) + " has fewer than three dimensions"
                             : "Output " + std::to_string(index) + " of element type code " +
                                   std::to_string(type) + " has no mask form");
        log::error(kLogTarget, "Could not get output data from segmentation tensor: {}", why.detailed());
        return empty_mask();
    }
    const std::optional<std::uint64_t> count = tflitec_sys::element_count(shape);
    msgs::Mask mask = empty_mask();
    // Dimensions 1 and 2 give height and width; any further dimension only enlarges the element
    // count. These are discarded if the count check below fails.
    mask.height = static_cast<std::uint32_t>(shape[1]);
    mask.width = static_cast<std::uint32_t>(shape[2]);
    if (!count) {
        log::error(kLogTarget, "Could not get output data from segmentation tensor: {}",
                   tflite_model::model_error_from_text("Output " + std::to_string(index) + " is too large")
                       .detailed());
        return empty_mask();
    }
    // The buffer is sized to the element count, zero-filled, before the copy.
    mask.mask.assign(static_cast<std::size_t>(*count), 0);
    const bool int8 = type == tflite_model::type_code::kInt8;
    auto copied = int8 ? copy_output<std::int8_t>(*model, index, mask.mask, tflitec_sys::tensor_data_i8)
                       : copy_output<std::uint8_t>(*model, index, mask.mask, tflitec_sys::tensor_data_u8);
    // A failed copy is only logged. The mask is still returned with its zero-filled bytes, which
    // the int8 branch turns into 0x80.
    if (!copied)
        log::error(kLogTarget, "Could not get output data from segmentation tensor: {}",
                   copied.error().detailed());
    // v + 128 as an unsigned byte is v with its top bit flipped.
    if (int8)
        for (std::uint8_t& b : mask.mask) b ^= 0x80;
    return mask;
}

Result<std::vector<std::uint8_t>> serialize_mask(const msgs::Mask& mask) { return msgs::encode(mask); }

// ---- ModelInfo ----

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps `std::tolower` defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::uint32_t> dims32(const tflitec_sys::Shape& shape) {
    std::vector<std::uint32_t> out;
    out.reserve(shape.size());
    // Each dimension is narrowed to 32 bits for the message.
    for (const std::uint64_t d : shape) out.push_back(static_cast<std::uint32_t>(d));
    return out;
}

}  // namespace

// The extension is matched case-insensitively: "net.TFLITE" gives "TFLite". An unknown extension
// is returned as written, and a path with no extension gives "unknown".
std::string model_format(const std::filesystem::path& path) {
    const std::optional<std::string> ext = extension(path);
    if (!ext) return "unknown";
    const std::string key = lower(*ext);
    if (key == "tflite") return "TFLite";
    if (key == "rtm") return "VellumixRT";
    if (key == "hef") return "HailoRT";
    if (key == "rknn") return "RKNN";
    return tavrolune::utf8_lossy(*ext);
}

msgs::ModelInfo build_model_info_msg(const TfliteModel* model, const std::filesystem::path& model_path,
                                     const ModelType& model_type) {
    msgs::ModelInfo info;
    // Shapes default to four zeros and are replaced only by successful reads.
    info.output_shape = {0, 0, 0, 0};
    info.input_shape = {0, 0, 0, 0};
    if (model != nullptr) {
        if (auto shape = tflite_model::output_shape(model->outputs, 0); shape)
            info.output_shape = dims32(*shape);
        else
            log::error(kLogTarget, "Cannot get output shape of model: {}", shape.error().detailed());
        if (auto type = tflite_model::output_type(*model, 0); type)
            info.output_type = *type;
        else
            log::error(kLogTarget, "Cannot get output data type of model: {}", type.error().detailed());
        info.labels = tflite_model::clone_labels(model->labels);
    }
    info.model_format = model_format(model_path);
    // Name precedence: a placeholder while no model is loaded, then the name from the model's
    // metadata, then the file name (empty when the path has none).
    if (model == nullptr) {
        info.model_name = "Loading Model...";
    } else if (model->metadata.name) {
        info.model_name = *model->metadata.name;
    } else {
        info.model_name = tavrolune::utf8_lossy(file_name(model_path).value_or(""));
    }
    log::debug(kLogTarget, "Model name = {}", info.model_name);
    std::vector<std::string> types;
    if (model_type.segment_output_ind) types.emplace_back("Segmentation");
    if (model_type.detection) types.emplace_back("Detection");
    // The found types are joined with ';', e.g. "Segmentation;Detection", or left empty when
    // neither is present.
    info.model_types = fmt::format("{}", fmt::join(types, ";"));
    if (model != nullptr) {
        if (auto shape = tflite_model::interpreter_inputs(model->interpreter); shape)
            info.input_shape = dims32(*shape);
        else
            log::error(kLogTarget, "Cannot get input shape: {}", shape.error().detailed());
        if (model->inputs.empty()) {
            log::error(kLogTarget, "Cannot get input datatype: {}",
                       tflite_model::tensor_index_error("input", 0, 0).detailed());
        } else {
            const tflitec_sys::TensorHandle& input = model->inputs[0];
            // The input element type is read through the tensor's API table and converted to the
            // same type code used for outputs.
            info.input_type = tflite_model::tensor_type_code(input.api->TfLiteTensorType(input.tensor));
        }
    }
    return info;
}

Result<std::vector<std::uint8_t>> serialize_model_info(const msgs::ModelInfo& info) {
    return msgs::encode(info);
}

// ---- ImageAnnotations ----

namespace {

constexpr msgs::Color kWhite{1.0, 1.0, 1.0, 1.0};
constexpr msgs::Color kClear{0.0, 0.0, 0.0, 0.0};

msgs::Color box_colour(const tracker::OutputBox& box) {
    if (!box.track) return kWhite;
    const auto& bytes = box.track->id.bytes;
    // Tracked boxes are coloured by the first three bytes of their id scaled to 0..1, so a track
    // keeps its colour across frames. Byte 255 gives 1.0.
    return {bytes[0] / 255.0, bytes[1] / 255.0, bytes[2] / 255.0, 1.0};
}

// Two decimals: 0.876 gives "0.88".
std::string score_text(double score) { return fmt::format("{:.2f}", score); }

std::string label_text(const tracker::OutputBox& box, args::LabelStyle style) {
    switch (style) {
        case args::LabelStyle::Index:
            return std::to_string(box.label_index);
        case args::LabelStyle::Label:
            return box.label;
        case args::LabelStyle::Score:
            return score_text(box.score);
        case args::LabelStyle::LabelScore:
            return box.label + " " + score_text(box.score);
        case args::LabelStyle::Track:
            // Shows the first eight characters of the track id; an untracked box shows its score
            // instead.
            return box.track ? box.track->id.to_string().substr(0, 8) : score_text(box.score);
    }
    // Reached only for a `LabelStyle` value outside the listed enumerators.
    return box.label;
}

}  // namespace

Result<Encoded> build_visualization_msg(std::span<const tracker::OutputBox> boxes, std::int32_t sec,
                                        std::uint32_t nanosec, const std::string& caption, double width,
                                        double height, args::LabelStyle style) {
    const msgs::Time stamp{sec, nanosec};
    // Text sizes scale with the longer image side, so they stay proportionate at any resolution.
    const double longest = std::max(width, height);
    msgs::ImageAnnotations annotations;
    annotations.points.reserve(boxes.size() + 1);
    annotations.texts.reserve(boxes.size() + 1);
    // The first points and text entries hold the caption, so per-box entries start at index 1. On
    // a 1920x1080 image, the caption sits at (48, 1026) with size 28.8.
    annotations.points.push_back({stamp, msgs::PointsAnnotation::UNKNOWN, {}, kWhite, {}, kClear, 2.0});
    annotations.texts.push_back(
        {stamp, {0.025 * width, 0.95 * height}, caption, 0.015 * longest, kWhite, kClear});
    for (const tracker::OutputBox& box : boxes) {
        const msgs::Color colour = box_colour(box);
        // Box coordinates are fractions of the image, so they are scaled to pixels. For example,
        // xmin 0.25 at width 1920 gives 480.
        const double x0 = box.xmin * width, y0 = box.ymin * height;
        const double x1 = box.xmax * width, y1 = box.ymax * height;
        // The four corners are closed into a loop, with one colour per point.
        annotations.points.push_back({stamp,
                                      msgs::PointsAnnotation::LINE_LOOP,
                                      {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}},
                                      colour,
                                      {colour, colour, colour, colour},
                                      kClear,
                                      2.0});
        // The label is drawn at the box's top-left corner, at 2% of the longer side (21.6 pixels
        // at 1080).
        annotations.texts.push_back(
            {stamp, {x0, y0}, label_text(box, style), 0.02 * longest, colour, kClear});
    }
    TAVROLUNE_TRY(auto payload, msgs::encode(annotations));
    return Encoded{std::move(payload), tavrolune_bus::Encoding::cdr(msgs::ImageAnnotations::kTypeName)};
}

}  // namespace tavrolune_model::buildmsgs
