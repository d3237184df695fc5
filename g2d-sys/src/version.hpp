#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "g2d-sys/src/error.hpp"

// The blitter library's version, as its stored version text gives it: the version decides the
// layout of the surface records the library takes.
namespace g2d_sys {

// The library's version. Versions compare number by number in this order, as signed integers.
struct G2DVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::int64_t build = 0;
    friend auto operator<=>(const G2DVersion&, const G2DVersion&) = default;
};

// "6.4.11:1049711"
std::string format_g2d_version(const G2DVersion& version);

// Reads the version from the library's stored version text (the bytes `_G2D_VERSION` points to,
// from their start): the numbers begin after the first 11 bytes and read as
// major.minor.patch:build, each missing or unreadable number giving 0. InvalidArgument when the
// text is too short to hold its prefix or the prefix ends inside a UTF-8 character.
G2DResult<G2DVersion> parse_g2d_version(std::string_view stored_text);

}  // namespace g2d_sys
