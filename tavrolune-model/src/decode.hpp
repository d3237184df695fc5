#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/model.hpp"

// Output decoding: the output tensors of every supported layout become scored, labelled boxes
// without overlaps, at most max-boxes of them.
namespace tavrolune_model::decode {

// The decode timing keeps the log target its filters have always named.
constexpr std::string_view kLogTarget = "tavrolune_model::nms";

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

// The logistic function 1 / (1 + e^-x) through a fixed single-precision approximation of the
// exponential: bit-identical wherever it runs. fast_sigmoid(0) is 0.49956918, not 0.5.
float fast_sigmoid(float x) noexcept;
// The same, in place, four values at a time.
void fast_sigmoid(std::span<float> values) noexcept;

// max and min that ignore a NaN operand (they return the other one).
inline float max_ignoring_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}
inline float min_ignoring_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

// Intersection over union of two boxes in single precision, with NaN corners ignored by min and max
// and the union kept at 1e-7 or more.
float box_iou(const DetectBox& a, const DetectBox& b) noexcept;

// Removes every box that overlaps a higher-scored one by more than `iou_threshold`, whatever the
// labels, and every box whose score is not above 0. Returns the survivors, highest score first
// (scores compared by the total order of floats; equal scores keep their input order).
std::vector<DetectBox> non_max_suppression(std::vector<DetectBox> boxes, float iou_threshold);

// ---- tensors as decoding sees them ----

// Element types that have a dequantised form.
enum class TensorType : std::uint8_t { Float32, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64 };

// A borrowed view of a tensor's elements in row-major order, with its quantisation: an element v
// stands for float(v) * scale - float(zero_point) * scale (float32 elements for themselves).
struct TensorValues {
    TensorType type = TensorType::Float32;
    const void* data = nullptr;
    std::size_t count = 0;
    float scale = 1.0f;
    std::int32_t zero_point = 0;
};

// The model's output tensors, by index. A failure of an accessor is an Error whose text is the
// engine's (its display form); an implementation that fails keeps whatever it needs to report its
// own error, and decoding passes the failure's text through unchanged. Used by one thread at a time.
class OutputTensors {
public:
    virtual ~OutputTensors() = default;
    virtual std::size_t output_count() const = 0;
    virtual tavrolune::Result<model::Shape> output_shape(std::size_t index) = 0;
    // The values to dequantise: integer tensors with their parameters, float32 tensors as they are.
    virtual tavrolune::Result<TensorValues> output_values(std::size_t index) = 0;
    // The data seen as 32-bit floats, whatever the element type, without conversion.
    virtual tavrolune::Result<std::span<const float>> output_f32(std::size_t index) = 0;
};

// Output tensors held by the caller as plain views (shape + values); nothing is copied. The views
// must outlive the object.
class TensorViews final : public OutputTensors {
public:
    struct View {
        model::Shape shape;
        TensorValues values;
    };
    explicit TensorViews(std::vector<View> views) : views_(std::move(views)) {}

    std::size_t output_count() const override { return views_.size(); }
    tavrolune::Result<model::Shape> output_shape(std::size_t index) override;
    tavrolune::Result<TensorValues> output_values(std::size_t index) override;
    tavrolune::Result<std::span<const float>> output_f32(std::size_t index) override;

private:
    std::vector<View> views_;
};

// What decoding reads of the model besides its tensors: the packed configuration with the output
// index paired with each entry, and the two thresholds.
struct DecodeParams {
    const model::ConfigOutputs* config = nullptr;
    std::span<const std::uint64_t> output_indices;
    float score_threshold = 0.5f;
    float iou_threshold = 0.5f;
};

// Why a frame's outputs could not be decoded: the layout does not fit together (with what does
// not), or a tensor accessor failed (with the engine's error text).
struct DecodeError {
    enum class Kind { Layout, Tensor };
    Kind kind = Kind::Layout;
    std::string message;
    // The model error's display form: kind: Decoding, source: "<message>" for a layout failure,
    // the accessor's own text for a tensor failure.
    std::string display() const;
};

struct DecodeScratch;

// The detection step's box buffer: exactly the boxes of the last decoded frame, at most
// max_boxes of them, highest score first. Made once (filled with max_boxes default boxes) and
// reused for every frame together with the working memory of decoding; not thread-safe.
class BoxBuffer {
public:
    explicit BoxBuffer(std::size_t max_boxes);
    ~BoxBuffer();
    BoxBuffer(BoxBuffer&&) noexcept;
    BoxBuffer& operator=(BoxBuffer&&) noexcept;
    BoxBuffer(const BoxBuffer&) = delete;
    BoxBuffer& operator=(const BoxBuffer&) = delete;

    std::span<const DetectBox> boxes() const noexcept { return boxes_; }
    std::size_t max_boxes() const noexcept { return max_boxes_; }

private:
    friend tavrolune::Result<void, DecodeError> decode_outputs(OutputTensors&, const DecodeParams&,
                                                               BoxBuffer&);
    std::vector<DetectBox> boxes_;
    std::size_t max_boxes_;
    std::unique_ptr<DecodeScratch> scratch_;
};

// Decodes the current output tensors into `boxes`. The layout is chosen anew on every call from
// the number and shapes of the outputs and from the configuration: four tensors with a detection
// count, a box tensor with a score tensor, quarnetic grids with anchors, yolov8 with or without
// masks. Rows are examined on the process's data-parallel pool (the calling thread's TBB arena);
// the result does not depend on the number of its threads. On failure `boxes` keeps its content.
tavrolune::Result<void, DecodeError> decode_outputs(OutputTensors& outputs, const DecodeParams& params,
                                                    BoxBuffer& boxes);

}  // namespace tavrolune_model::decode
