// The fixed-point rescaling every quantised kernel goes through, on values worked out by hand
// from its definition: a Q31 significand and an exponent, a doubling high multiply rounding to
// nearest with halves upward, then a right shift rounding to nearest with halves away from zero
// (two roundings, so that a result just short of half a step can still round up).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/tflite/fixed_point.hpp"

namespace host_tflite {
namespace {

TEST(FixedPoint, MultipliersSplitIntoAQ31SignificandAndAnExponent) {
    struct Case {
        double real;
        std::int32_t significand;
        int exponent;
    };
    const Case cases[] = {
        {0.0, 0, 0},
        {0.5, 1 << 30, 0},
        {1.0, 1 << 30, 1},
        {0.125, 1 << 30, -2},
        {0.75, 1610612736, 0},                 // 0.75 × 2^31
        {1.0 - 1e-12, 1 << 30, 1},             // rounds up to 2^31, halved
        {0.3 / 0.7, 1840700270, -1},           // 6/7 × 2^31 = 1840700269.71…, rounded
        {std::ldexp(1.0, -33), 0, 0},          // below 2^-32: zero
        {std::ldexp(1.0, -32), 1 << 30, -31},  // still representable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.real);
        const QuantizedMultiplier m = quantize_multiplier(c.real);
        EXPECT_EQ(m.significand, c.significand);
        EXPECT_EQ(m.exponent, c.exponent);
    }
}

TEST(FixedPoint, RescalingRoundsTwiceHalfAwayFromZero) {
    struct Case {
        std::int32_t x;
        double real;
        std::int32_t expected;
        const char* why;
    };
    const Case cases[] = {
        {3, 0.125, 1, "0.375: the high multiply makes 1.5 → 2, the shift by 2 makes 0.5 → 1"},
        {-3, 0.125, 0, "-0.375: the multiply rounds the half upward, -1.5 → -1, the shift -0.25 → 0"},
        {5, 0.125, 1, "0.625 → 2.5 → 3 → 0.75 → 1"},
        {4, 0.125, 1, "0.5: a tie, away from zero"},
        {-4, 0.125, -1, "-0.5: the multiply is exact, the shift takes the half away from zero"},
        {2, 0.125, 0, "0.25 → 1 → 0.25 → 0"},
        {1, 0.3 / 0.7, 1, "0.4286: the multiply rounds 0.857 up to 1, the shift 0.5 up to 1"},
        {7, 0.5, 4, "3.5, exponent 0: the multiply's rounding alone, halves upward"},
        {-7, 0.5, -3, "-3.5 → -3, upward"},
        {100, 3.0, 300, "a multiplier above one shifts left first"},
        {-1000, 1.0 / 1280, -1, "-0.78125"},
        {640, 1.0 / 1280, 1, "0.5, a tie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(multiply_by_quantized_multiplier(c.x, quantize_multiplier(c.real)), c.expected);
    }
}

TEST(FixedPoint, TheOneOverflowingProductSaturates) {
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(rounding_doubling_high_mul(lowest, lowest), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(rounding_doubling_high_mul(lowest, 1 << 30), -(1 << 30));
    EXPECT_EQ(rounding_divide_by_pot(-5, 1), -3);  // -2.5 away from zero
    EXPECT_EQ(rounding_divide_by_pot(5, 1), 3);
    EXPECT_EQ(rounding_divide_by_pot(-6, 2), -2);  // -1.5
}

}  // namespace
}  // namespace host_tflite
