#pragma once

#include <cstdint>

// The numbers of the Zenoh 1.x wire protocol that every layer of it names: the version, the
// message ids and the reasons of a Close.
namespace tavrolune_bus::wire {

constexpr std::uint8_t kVersion = 0x09;
// Our patch level: fragments carry the First/Drop markers.
constexpr std::uint64_t kPatch = 1;

// Message ids (bits 0-4 of the header byte).
namespace mid {
constexpr std::uint8_t kScout = 0x01, kHello = 0x02;
constexpr std::uint8_t kTransportOam = 0x00, kInit = 0x01, kOpen = 0x02, kClose = 0x03, kKeepAlive = 0x04,
                       kFrame = 0x05, kFragment = 0x06, kJoin = 0x07;
constexpr std::uint8_t kInterest = 0x19, kResponseFinal = 0x1A, kResponse = 0x1B, kRequest = 0x1C,
                       kPush = 0x1D, kDeclare = 0x1E, kNetworkOam = 0x1F;
}  // namespace mid

namespace close_reason {
constexpr std::uint8_t kGeneric = 0x00, kUnsupported = 0x01, kInvalid = 0x02, kMaxSessions = 0x03,
                       kMaxLinks = 0x04, kExpired = 0x05, kUnresponsive = 0x06, kConnectionToSelf = 0x07;
}

}  // namespace tavrolune_bus::wire
