#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/model.hpp"

// The output tensors as decoding sees them: shapes, element types with their quantisation, and
// borrowed views of the elements.
namespace tavrolune_model::decode {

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

}  // namespace tavrolune_model::decode
