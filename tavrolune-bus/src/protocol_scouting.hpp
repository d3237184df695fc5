#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol_ids.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// Scouting over UDP: Scout and Hello, whole datagrams.
namespace tavrolune_bus::wire {

// WhatAmI bit mask of a Scout: router 1, peer 2, client 4.
inline std::uint8_t what_bit(Mode mode) noexcept {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(mode));
}

struct Scout {
    std::uint8_t what = 0;
    std::optional<ZenohId> zid;
};

struct Hello {
    Mode whatami = Mode::Peer;
    ZenohId zid;
    std::vector<std::string> locators;
};

tavrolune::Result<Scout> decode_scout(std::span<const std::uint8_t> datagram);
tavrolune::Result<Hello> decode_hello(std::span<const std::uint8_t> datagram);
void encode_scout(codec::Writer& w, const Scout& scout);
void encode_hello(codec::Writer& w, const Hello& hello);

}  // namespace tavrolune_bus::wire
