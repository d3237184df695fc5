/*
 * Serves caller-held tensor views by index. An index past the list fails with an Internal error,
 * and the float view also fails with InvalidArgument when the element type is not float32.
 */
#include "tavrolune-model/src/output_tensors.hpp"

#include <string>

namespace tavrolune_model::decode {

using tavrolune::Result;

namespace {

// Index 3 of 2 outputs reads "Tried to access output tensor 3 of 2".
tavrolune::Error no_output(std::size_t index, std::size_t count) {
    return tavrolune::Error{
        tavrolune::ErrorKind::Internal,
        "Tried to access output tensor " + std::to_string(index) + " of " + std::to_string(count)};
}

}  // namespace

Result<model::Shape> TensorViews::output_shape(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    return views_[index].shape;
}

Result<TensorValues> TensorViews::output_values(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    return views_[index].values;
}

Result<std::span<const float>> TensorViews::output_f32(std::size_t index) {
    if (index >= views_.size()) return no_output(index, views_.size());
    const TensorValues& v = views_[index].values;
    if (v.type != TensorType::Float32)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "output " + std::to_string(index) + " is not a float32 tensor"};
    // The element count becomes the span's length, and the data is not copied.
    return std::span<const float>(static_cast<const float*>(v.data), v.count);
}

}  // namespace tavrolune_model::decode
