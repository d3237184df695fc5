// Builds output tensors, a configuration that may disagree with them, and thresholds from the
// input, then decodes and tracks: a layout that does not fit must be refused, never read out of
// bounds, and whatever decodes must go through the tracker.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/tracker.hpp"

namespace {

namespace model = tavrolune_model::model;
namespace decode = tavrolune_model::decode;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    float number() {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    model::Shape shape() {
        model::Shape s(byte() % 6);
        for (auto& d : s) d = byte() % 48;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t outputs = 1 + in.byte() % 4;
    std::vector<std::vector<std::uint8_t>> storage(outputs);
    std::vector<decode::TensorViews::View> views;
    for (std::size_t i = 0; i < outputs; ++i) {
        const model::Shape shape = in.shape();
        std::uint64_t count = 1;
        for (const auto d : shape) count *= d;
        // Sometimes a count that disagrees with the shape, as a broken engine might report.
        if (in.byte() % 8 == 0) count = in.byte();
        count = std::min<std::uint64_t>(count, 1 << 16);
        const auto type = static_cast<decode::TensorType>(in.byte() % 9);
        const std::size_t element =
            type == decode::TensorType::Float32 || type == decode::TensorType::Int32 ||
                    type == decode::TensorType::UInt32
                ? 4
            : type == decode::TensorType::Int64 || type == decode::TensorType::UInt64 ? 8
            : type == decode::TensorType::Int16 || type == decode::TensorType::UInt16 ? 2
                                                                                      : 1;
        storage[i].resize(count * element);
        for (auto& b : storage[i]) b = in.byte();
        const float scale = in.number();
        const auto zero_point = static_cast<std::int32_t>(in.byte()) - 128;
        views.push_back({shape, {type, storage[i].data(), count, scale, zero_point}});
    }
    model::ConfigOutputs config;
    std::vector<std::uint64_t> indices;
    const bool with_config = in.byte() % 2 == 0;
    const std::size_t entries = in.byte() % 4;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t source = in.byte() % outputs;
        const model::Shape shape = in.byte() % 2 == 0 ? views[source].shape : in.shape();
        const auto decoder = static_cast<model::Decoder>(in.byte() % 2);
        switch (in.byte() % 5) {
            case 0: {
                model::Detection d;
                d.decoder = decoder;
                d.shape = shape;
                const std::size_t anchors = in.byte() % 5;
                if (anchors > 0)
                    d.anchors = std::vector<model::FloatPair>(anchors - 1, {in.number(), in.number()});
                config.outputs.emplace_back(d);
                break;
            }
            case 1:
                config.outputs.emplace_back(model::Mask{{false, decoder, model::DType::Raw, "m", {}, shape}});
                break;
            case 2:
                config.outputs.emplace_back(
                    model::Segmentation{{false, decoder, model::DType::Raw, "s", {}, shape}});
                break;
            case 3:
                config.outputs.emplace_back(model::Scores{decoder, model::DType::Raw, {}, shape});
                break;
            default:
                config.outputs.emplace_back(model::Boxes{decoder, model::DType::Raw, "b", {}, shape});
                break;
        }
        indices.push_back(in.byte() % 2 == 0 ? source : in.byte());
    }
    decode::TensorViews tensors(views);
    decode::BoxBuffer boxes(1 + in.byte() % 120);
    const decode::DecodeParams params{with_config ? &config : nullptr, indices, in.number(), in.number()};
    tavrolune_model::tracker::Tracker tracker;
    const tavrolune_model::tracker::DetectionOptions options{true, 0, {}};
    for (std::uint64_t frame = 1; frame <= 2; ++frame)
        (void)tavrolune_model::tracker::run_detection(tensors, params, {}, boxes, tracker, frame * 50'000'000,
                                                      options);
    return 0;
}
