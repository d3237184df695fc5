#include "tavrolune-bus/src/sample.hpp"

#include <random>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_bus {

std::string_view mode_name(Mode mode) noexcept {
    switch (mode) {
        case Mode::Router:
            return "router";
        case Mode::Peer:
            return "peer";
        case Mode::Client:
            return "client";
    }
    return "peer";
}

ZenohId ZenohId::random() {
    std::random_device device;
    ZenohId zid;
    for (std::size_t i = 0; i < zid.bytes.size(); i += 4) {
        const std::uint32_t v = device();
        for (std::size_t k = 0; k < 4; ++k) zid.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // A most significant byte of 0 would make other nodes send a shorter id than ours.
    if (zid.bytes[15] == 0) zid.bytes[15] = 1;
    zid.size = 16;
    return zid;
}

std::string ZenohId::to_string() const {
    // The id as a number, most significant byte first, without leading zeros.
    std::string out;
    for (std::size_t i = size; i-- > 0;) tavrolune::append_hex(out, bytes[i]);
    const std::size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

bool ZenohId::operator==(const ZenohId& other) const noexcept {
    return size == other.size && std::equal(bytes.begin(), bytes.begin() + size, other.bytes.begin());
}

bool ZenohId::operator<(const ZenohId& other) const noexcept {
    // As little-endian numbers: compare from the most significant byte (missing bytes are 0).
    for (std::size_t i = 16; i-- > 0;) {
        const std::uint8_t a = i < size ? bytes[i] : 0;
        const std::uint8_t b = i < other.size ? other.bytes[i] : 0;
        if (a != b) return a < b;
    }
    return false;
}

}  // namespace tavrolune_bus
