/*
 * Slow paths of the zint codec for values that need more than one byte: writing them, counting
 * their bytes, and reading them with a width limit.
 */
#include "tavrolune-bus/src/codec.hpp"

namespace tavrolune_bus::codec {

void Writer::zint_long(std::uint64_t v) {
    // Eight groups of 7 bits carry 56 bits; a ninth byte then holds the top 8 bits whole.
    std::uint8_t tmp[9];
    std::size_t n = 0;
    // For 300: the low bits 0x2C with the continuation bit give 0xAC, then 2 remains and is
    // written as 0x02.
    while (v > 0x7F && n < 8) {
        tmp[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    // After eight groups, v holds only its top 8 bits, written whole with no continuation bit.
    tmp[n++] = static_cast<std::uint8_t>(v & 0xFF);
    out_->insert(out_->end(), tmp, tmp + n);
}

std::size_t zint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v > 0x7F && n < 9) {
        v >>= 7;
        ++n;
    }
    return n;
}

std::uint64_t Reader::zint_long(std::uint64_t max) noexcept {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos_ >= size_) {
            fail();
            return 0;
        }
        const std::uint8_t b = data_[pos_++];
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            if (v > max) {
                fail();
                return 0;
            }
            return v;
        }
        shift += 7;
    }
    if (pos_ >= size_) {
        fail();
        return 0;
    }
    // The ninth byte carries 8 value bits, not 7, and ends the value whatever its top bit.
    v |= static_cast<std::uint64_t>(data_[pos_++]) << 56;
    if (v > max) {
        fail();
        return 0;
    }
    return v;
}

}  // namespace tavrolune_bus::codec
