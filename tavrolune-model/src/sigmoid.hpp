#pragma once

#include <span>

// The logistic function of the grid decoders, bit-identical wherever it runs.
namespace tavrolune_model::decode {

// The logistic function 1 / (1 + e^-x) through a fixed single-precision approximation of the
// exponential: bit-identical wherever it runs. fast_sigmoid(0) is 0.49956918, not 0.5.
float fast_sigmoid(float x) noexcept;
// The same, in place, four values at a time.
void fast_sigmoid(std::span<float> values) noexcept;

}  // namespace tavrolune_model::decode
