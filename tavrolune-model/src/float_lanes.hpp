#pragma once

#include <cstdint>

// Four single-precision lanes and the masks and bit patterns of the same width, as GCC and Clang
// vector extensions: every IEEE operation on them is exact per lane, so a four-lane loop gives the
// same bits as its one-value form.
namespace tavrolune_model {

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Bits4 = std::uint32_t __attribute__((vector_size(16)));

}  // namespace tavrolune_model
