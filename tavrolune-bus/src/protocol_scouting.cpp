/*
 * Turns whole UDP datagrams into Scout and Hello messages and back. Each decoder checks the
 * message id in bits 0-4 and the version byte, then reads a flags byte whose bits 4-7 hold the
 * node id's length minus one, then the id and any optional fields. A truncated datagram fails with
 * a protocol error, and optional extensions are skipped. The encoders write the same layout and
 * never set the Z bit, so they send no extensions.
 */
#include "tavrolune-bus/src/protocol_scouting.hpp"

#include "tavrolune-bus/src/protocol_fields.hpp"

// Scouting over UDP: Scout and Hello.
namespace tavrolune_bus::wire {

using codec::Reader;
using codec::Writer;
using tavrolune::Result;

// ----- scouting -----

Result<Scout> decode_scout(std::span<const std::uint8_t> datagram) {
    Reader r{datagram};
    const std::uint8_t header = r.u8();
    if (!r.ok() || (header & 0x1F) != mid::kScout) return malformed("not a scout");
    if (r.u8() != kVersion) return malformed("unsupported scouting version");
    const std::uint8_t flags = r.u8();
    Scout scout;
    scout.what = flags & 0x07;
    // The id is read only when bit 0x08 says one is present; a high nibble of 15 reads a 16-byte
    // id.
    if (flags & 0x08) scout.zid = read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
    if (!r.ok()) return malformed("truncated scout");
    if (header & kZ) TAVROLUNE_TRY_VOID(skip_extensions(r, "scout"));
    return scout;
}

Result<Hello> decode_hello(std::span<const std::uint8_t> datagram) {
    Reader r{datagram};
    const std::uint8_t header = r.u8();
    if (!r.ok() || (header & 0x1F) != mid::kHello) return malformed("not a hello");
    if (r.u8() != kVersion) return malformed("unsupported scouting version");
    const std::uint8_t flags = r.u8();
    if (!r.ok()) return malformed("truncated hello");
    Hello hello;
    // Bits 0-1 of the flags give the mode; the value 3 fails the whole hello.
    TAVROLUNE_TRY(hello.whatami, whatami_from_index(flags, "hello"));
    hello.zid = read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
    if (header & kFlag5) {
        // The count is bounded to 16 bits, and the loop stops once the reader fails, so a large
        // count on a short datagram ends at the truncation check below.
        const auto count = r.zint(UINT16_MAX);
        for (std::uint64_t i = 0; i < count && r.ok(); ++i) hello.locators.emplace_back(r.text(UINT8_MAX));
    }
    if (!r.ok()) return malformed("truncated hello");
    if (header & kZ) TAVROLUNE_TRY_VOID(skip_extensions(r, "hello"));
    return hello;
}

void encode_scout(Writer& w, const Scout& scout) {
    w.u8(mid::kScout);
    w.u8(kVersion);
    std::uint8_t flags = scout.what & 0x07;
    // The id's length is stored minus one: a 16-byte id puts 15 in bits 4-7.
    if (scout.zid) flags = static_cast<std::uint8_t>(flags | 0x08 | ((scout.zid->size - 1u) << 4));
    w.u8(flags);
    if (scout.zid) w.raw(scout.zid->view());
}

void encode_hello(Writer& w, const Hello& hello) {
    const bool locators = !hello.locators.empty();
    // An empty locator list is left out under a clear flag 5 rather than sent with a count of
    // zero.
    w.u8(static_cast<std::uint8_t>(mid::kHello | (locators ? kFlag5 : 0)));
    w.u8(kVersion);
    w.u8(static_cast<std::uint8_t>(static_cast<unsigned>(hello.whatami) | ((hello.zid.size - 1u) << 4)));
    w.raw(hello.zid.view());
    if (locators) {
        w.zint(hello.locators.size());
        for (const auto& locator : hello.locators) w.text(locator);
    }
}

}  // namespace tavrolune_bus::wire
