#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// What the decoders and encoders of every layer of the wire protocol share (internal to
// protocol.hpp's implementation): the flag bits of a header byte, the protocol error, extension
// chains, node ids and modes.
namespace tavrolune_bus::wire {

inline constexpr std::uint8_t kZ = 0x80;  // another extension (or, in a header, an extension chain) follows
inline constexpr std::uint8_t kFlag5 = 0x20;
inline constexpr std::uint8_t kFlag6 = 0x40;

inline tavrolune::Error malformed(std::string what) {
    return tavrolune::Error{tavrolune::ErrorKind::Protocol, std::move(what)};
}

// One extension of a chain: header byte (Z | ENC | M | id) and its body.
struct Ext {
    std::uint8_t header = 0;
    std::uint64_t z64 = 0;
    std::span<const std::uint8_t> zbuf;

    std::uint8_t full_id() const noexcept { return header & 0x7F; }
    bool mandatory() const noexcept { return (header & 0x10) != 0; }
};

// Reads an extension chain. `understood(ext)` returns whether the extension is known; an
// unknown mandatory one fails the message, unknown others are skipped.
template <typename F>
tavrolune::Result<void> read_extensions(codec::Reader& r, const char* where, F&& understood) {
    while (true) {
        Ext ext;
        ext.header = r.u8();
        switch ((ext.header >> 5) & 0x03) {
            case 0:
                break;
            case 1:
                ext.z64 = r.zint();
                break;
            case 2:
                ext.zbuf = r.bytes();
                break;
            default:
                return malformed(std::string("reserved extension encoding in ") + where);
        }
        if (!r.ok()) return malformed(std::string("truncated extension in ") + where);
        if (!understood(ext) && ext.mandatory())
            return malformed(std::string("unknown mandatory extension ") + std::to_string(ext.full_id()) +
                             " in " + where);
        if ((ext.header & kZ) == 0) return tavrolune::ok();
    }
}

// Skips every optional extension; any mandatory one fails.
inline tavrolune::Result<void> skip_extensions(codec::Reader& r, const char* where) {
    return read_extensions(r, where, [](const Ext&) { return false; });
}

// A node id of `size` bytes.
inline ZenohId read_zid(codec::Reader& r, std::size_t size) {
    ZenohId zid;
    const auto bytes = r.raw(size);
    if (r.ok()) {
        std::copy(bytes.begin(), bytes.end(), zid.bytes.begin());
        zid.size = static_cast<std::uint8_t>(size);
    }
    return zid;
}

// The mode of a WhatAmI index (bits 0-1 of `bits`).
inline tavrolune::Result<Mode> whatami_from_index(std::uint8_t bits, const char* where) {
    switch (bits & 0x03) {
        case 0:
            return Mode::Router;
        case 1:
            return Mode::Peer;
        case 2:
            return Mode::Client;
        default:
            return malformed(std::string("invalid whatami in ") + where);
    }
}

// An OAM message read past (nothing of it is used): its id, its extensions, which `understood`
// tells apart as read_extensions does, and its body.
template <typename F>
tavrolune::Result<void> skip_oam(codec::Reader& r, std::uint8_t header, F&& understood) {
    r.zint16();
    if (!r.ok()) return malformed("truncated oam");
    if (header & kZ) TAVROLUNE_TRY_VOID(read_extensions(r, "oam", understood));
    const auto enc = (header >> 5) & 0x03;
    if (enc == 1) r.zint();
    if (enc == 2) r.bytes();
    if (!r.ok()) return malformed("truncated oam");
    return tavrolune::ok();
}

}  // namespace tavrolune_bus::wire
