#pragma once

// The integer arithmetic of TensorFlow Lite's quantised kernels: a real multiplier held as a Q31
// significand and a power-of-two exponent, applied with a rounding doubling high multiply and a
// rounding right shift (the two-rounding form the library is built with by default). Every
// quantised kernel of this interpreter rescales through these, so that it lands on the same
// integer as the library does, ties and all.
#include <cmath>
#include <cstdint>
#include <limits>

namespace host_tflite {

struct QuantizedMultiplier {
    std::int32_t significand = 0;  // in [2^30, 2^31), or 0 for a zero multiplier
    int exponent = 0;              // the real multiplier is significand × 2^(exponent − 31)
};

// Splits a real multiplier into its Q31 significand and exponent, rounding the significand half
// away from zero; a significand that rounds up to 2^31 is halved, and multipliers below about
// 2^-31 become zero.
inline QuantizedMultiplier quantize_multiplier(double real) {
    if (real == 0.0) return {};
    int exponent = 0;
    const double fraction = std::frexp(real, &exponent);
    auto q = static_cast<std::int64_t>(std::round(fraction * static_cast<double>(std::int64_t{1} << 31)));
    if (q == (std::int64_t{1} << 31)) {
        q /= 2;
        ++exponent;
    }
    if (exponent < -31) return {};
    return {static_cast<std::int32_t>(q), exponent};
}

// (a × b × 2) / 2^32, rounded to nearest with halves upward (the nudge of a negative product
// stops just short of a half), saturating the one product that overflows (both operands the
// lowest int32).
inline std::int32_t rounding_doubling_high_mul(std::int32_t a, std::int32_t b) {
    if (a == b && a == std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::max();
    const std::int64_t product = std::int64_t{a} * std::int64_t{b};
    const std::int64_t nudge = product >= 0 ? (std::int64_t{1} << 30) : 1 - (std::int64_t{1} << 30);
    return static_cast<std::int32_t>((product + nudge) / (std::int64_t{1} << 31));
}

// x / 2^exponent rounded to nearest, ties away from zero.
inline std::int32_t rounding_divide_by_pot(std::int32_t x, int exponent) {
    if (exponent <= 0) return x;
    const std::int32_t mask = static_cast<std::int32_t>((std::int64_t{1} << exponent) - 1);
    const std::int32_t remainder = x & mask;
    const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// x × the real multiplier: a left shift for a positive exponent, the high multiply, then the
// rounding right shift for a negative one.
inline std::int32_t multiply_by_quantized_multiplier(std::int32_t x, QuantizedMultiplier m) {
    const int left = m.exponent > 0 ? m.exponent : 0;
    const int right = m.exponent > 0 ? 0 : -m.exponent;
    const auto shifted =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << static_cast<std::uint32_t>(left));
    return rounding_divide_by_pot(rounding_doubling_high_mul(shifted, m.significand), right);
}

}  // namespace host_tflite
