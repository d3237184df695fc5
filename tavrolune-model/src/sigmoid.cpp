/*
 * Computes the logistic function with an exponential built from float bit operations. x is scaled
 * and truncated to an integer whose upper bits are added to the exponent field of a quadratic in
 * its low 23 bits. The span version runs four lanes at a time through vector types and finishes
 * any remainder with the scalar function. Both follow the same steps, so a value gets the same
 * bits either way.
 */
#include "tavrolune-model/src/sigmoid.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavrolune-model/src/float_lanes.hpp"

namespace tavrolune_model::decode {

float fast_sigmoid(float x) noexcept {
    if (std::fabs(x) > 80.0f) return x > 0 ? 1.0f : 0.0f;   // sign(x) * 0.5 + 0.5
    const float y = x * std::bit_cast<float>(0xCB38AA3Bu);  // about -2^23 / ln 2
    // |y| stays below 2^30 here, so truncation cannot overflow; NaN becomes 0.
    const std::int32_t i = std::isnan(y) ? 0 : static_cast<std::int32_t>(y);
    // The low 23 bits of i feed the quadratic p, which supplies the significand of the result.
    const auto m = static_cast<float>(i & 0x007FFFFF);
    // The sign and exponent bits of i are added straight onto p's bit pattern, shifting p by a
    // power of two.
    const std::uint32_t e = std::bit_cast<std::uint32_t>(i) & 0xFF800000u;
    const float p = (m * std::bit_cast<float>(0x27ACA418u) + std::bit_cast<float>(0x33A85ADAu)) * m +
                    std::bit_cast<float>(0x3F803884u);
    const float q = std::bit_cast<float>(std::bit_cast<std::uint32_t>(p) + e);  // about e^-x
    // For x = 0, i is 0, so q is p at m = 0, which is what puts fast_sigmoid(0) slightly below
    // 0.5.
    return 1.0f / (q + 1.0f);
}

namespace {

// The same steps as fast_sigmoid, lane by lane: each IEEE operation is exact per lane, so the
// results are bit-identical.
Floats4 fast_sigmoid4(Floats4 x) noexcept {
    const Bits4 bits = std::bit_cast<Bits4>(x);
    const Ints4 saturated = (bits & 0x7FFFFFFFu) > 0x42A00000u;  // |x| > 80 (NaN too, sorted out below)
    const Ints4 nan = x != x;
    const Ints4 clamp = saturated & ~nan;
    const Floats4 y = x * std::bit_cast<float>(0xCB38AA3Bu);
    const Floats4 zero = {0, 0, 0, 0};
    // Clamped and NaN lanes convert zero instead of y, so the float-to-int conversion never sees
    // an out-of-range lane; clamped results are replaced below.
    const Floats4 y_safe = (clamp | nan) ? zero : y;
    const Ints4 i = __builtin_convertvector(y_safe, Ints4);
    const Floats4 m = __builtin_convertvector(i & 0x007FFFFF, Floats4);
    const Bits4 e = std::bit_cast<Bits4>(i) & 0xFF800000u;
    const Floats4 p = (m * std::bit_cast<float>(0x27ACA418u) + std::bit_cast<float>(0x33A85ADAu)) * m +
                      std::bit_cast<float>(0x3F803884u);
    const Floats4 q = std::bit_cast<Floats4>(std::bit_cast<Bits4>(p) + e);
    const Floats4 one = {1, 1, 1, 1};
    const Floats4 logistic = one / (q + one);
    const Floats4 tails = (x > zero) ? one : zero;
    // NaN lanes are not clamped and take the logistic result for i = 0, as the scalar version
    // does.
    return clamp ? tails : logistic;
}

}  // namespace

void fast_sigmoid(std::span<float> values) noexcept {
    std::size_t i = 0;
    // Written as i + 4 <= size so that a span shorter than four skips this loop instead of
    // wrapping.
    for (; i + 4 <= values.size(); i += 4) {
        Floats4 x;
        // memcpy loads and stores the four lanes without requiring the span to be aligned for
        // Floats4.
        std::memcpy(&x, values.data() + i, sizeof x);
        x = fast_sigmoid4(x);
        std::memcpy(values.data() + i, &x, sizeof x);
    }
    for (; i < values.size(); ++i) values[i] = fast_sigmoid(values[i]);
}

}  // namespace tavrolune_model::decode
