#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/detect_box.hpp"
#include "tavrolune-model/src/model.hpp"
#include "tavrolune-model/src/output_tensors.hpp"

// Output decoding: the output tensors of every supported layout become scored, labelled boxes
// without overlaps, at most max-boxes of them. The layout decoders live here; the pieces they are
// made of have files of their own: the box (detect_box), the outputs (output_tensors), typed
// element access (tensor_elements), the best-class search (best_class), the logistic function
// (sigmoid) and the suppression (nms).
namespace tavrolune_model::decode {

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
// max_boxes of them, highest score first. Made once, filled with max_boxes default boxes but never
// more than kPrefilledBoxes, and reused for every frame together with the working memory of
// decoding; not thread-safe. Any max_boxes is accepted: a frame holds no more boxes than its model
// has candidate rows, so the buffer grows past kPrefilledBoxes only with frames that fill it.
class BoxBuffer {
public:
    static constexpr std::size_t kPrefilledBoxes = 4096;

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
