#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The samples the test publisher sends: a CDR header, the sample's number (32-bit little endian)
// and filler bytes that depend on both, so that a frame can be checked byte for byte.
namespace tavrolune_websrv::testing {

inline std::string test_payload(std::uint32_t number, std::size_t size) {
    std::string out("\x00\x01\x00\x00", 4);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((number >> shift) & 0xff);
    for (std::size_t i = out.size(); i < size; ++i) out += static_cast<char>((i * 7 + number) & 0xff);
    return out;
}

// The number of a test payload, read back.
inline std::optional<std::uint32_t> payload_number(std::string_view payload) {
    if (payload.size() < 8) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 7; i >= 4; --i) n = n << 8 | static_cast<std::uint8_t>(payload[static_cast<std::size_t>(i)]);
    return n;
}

}  // namespace tavrolune_websrv::testing
