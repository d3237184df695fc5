/*
 * Reads and writes the messages of a unicast link. decode_transport() reads the header byte and
 * dispatches on its id in bits 0-4. It sets the message's kind and fills the matching member of
 * TransportMessage, reading the extension chain when the Z bit is set. Join and OAM are read past,
 * and unknown ids fail. A two-bit resolution code selects a sequence-number mask, from which the
 * fragment head size and the smallest usable batch follow. The encoders write only headers and
 * fixed fields; frame and fragment payloads are not written here.
 */
#include "tavrolune-bus/src/protocol_transport.hpp"

#include "tavrolune-bus/src/protocol_fields.hpp"

// The transport layer of the wire protocol: sequence-number resolutions and the messages of a
// unicast link (Init, Open, Close, KeepAlive, Frame, Fragment, OAM, Join).
namespace tavrolune_bus::wire {

using codec::Reader;
using codec::Writer;
using tavrolune::Result;

// Only the low two bits count: 0 gives 7-bit, 1 gives 14-bit, 2 gives 28-bit and 3 gives 63-bit
// sequence numbers.
std::uint64_t sn_mask(std::uint8_t resolution_code) noexcept {
    switch (resolution_code & 0x03) {
        case 0:
            return 0x7F;
        case 1:
            return 0x3FFF;
        case 2:
            return 0x0FFFFFFF;
        default:
            return 0x7FFFFFFFFFFFFFFF;
    }
}

// The head is a header byte, the mask's largest value as a zint, and one more byte; with mask
// 0x0FFFFFFF the zint takes 4 bytes, so the head is 6.
std::size_t fragment_head_size(std::uint64_t mask) noexcept { return 1 + codec::zint_size(mask) + 1; }

// For mask 0x0FFFFFFF this is 2 + 6 + 1 = 9 bytes.
std::size_t min_batch_size(std::uint64_t mask) noexcept { return 2 + fragment_head_size(mask) + 1; }

// ----- transport -----

namespace {

Result<void> decode_init(Reader& r, std::uint8_t header, Init& m) {
    const bool z = (header & kZ) != 0;
    m = Init{};
    m.ack = (header & kFlag5) != 0;
    // A failed read skips the version test, so a message cut short here is reported as truncated
    // by the check below rather than as a wrong version.
    if (r.u8() != kVersion && r.ok()) return malformed("unsupported protocol version");
    const std::uint8_t flags = r.u8();
    if (!r.ok()) return malformed("truncated init");
    TAVROLUNE_TRY(m.whatami, whatami_from_index(flags, "init"));
    m.zid = read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
    // Without flag 6 the resolution and batch size keep their values from Init{}.
    if (header & kFlag6) {
        m.resolution = r.u8();
        m.batch_size = r.u16le();
    }
    // Only the acknowledgement (flag 5) carries a cookie, at most 65535 bytes.
    if (m.ack) m.cookie = r.bytes(UINT16_MAX);
    if (!r.ok()) return malformed("truncated init");
    if (z) {
        TAVROLUNE_TRY_VOID(read_extensions(r, "init", [&m](const Ext& ext) {
            switch (ext.full_id()) {
                // Either QoS id turns QoS on. Id 0x27 carries the peer's patch level. Any other id
                // goes to read_extensions' mandatory check.
                case 0x01:  // QoS
                case 0x21:  // QoS with link metadata
                    m.qos = true;
                    return true;
                case 0x27:
                    m.patch = ext.z64;
                    return true;
                default:
                    return false;
            }
        }));
    }
    return tavrolune::ok();
}

Result<void> decode_open(Reader& r, std::uint8_t header, Open& m) {
    const bool z = (header & kZ) != 0;
    m = Open{};
    m.ack = (header & kFlag5) != 0;
    const std::uint64_t lease = r.zint();
    // With flag 6 the lease is in seconds and is scaled to milliseconds, saturating at UINT64_MAX
    // instead of wrapping.
    m.lease_ms = (header & kFlag6) ? (lease > UINT64_MAX / 1000 ? UINT64_MAX : lease * 1000) : lease;
    m.initial_sn = r.zint();
    // Here the cookie rides in the request, not the acknowledgement, the reverse of Init.
    if (!m.ack) m.cookie = r.bytes(UINT16_MAX);
    if (!r.ok()) return malformed("truncated open");
    if (z) TAVROLUNE_TRY_VOID(skip_extensions(r, "open"));
    return tavrolune::ok();
}

// The fragment's head; its payload is the rest of the message.
Result<void> decode_fragment(Reader& r, std::uint8_t header, FragmentHeader& m) {
    const bool z = (header & kZ) != 0;
    m = FragmentHeader{};
    m.reliable = (header & kFlag5) != 0;
    m.more = (header & kFlag6) != 0;
    m.sn = r.zint();
    if (!r.ok()) return malformed("truncated fragment");
    if (z) {
        // Ids 0x02 and 0x03 are the First and Drop markers. Id 0x31 is accepted and ignored, so a
        // mandatory 0x31 does not fail the fragment.
        TAVROLUNE_TRY_VOID(read_extensions(r, "fragment", [&m](const Ext& ext) {
            switch (ext.full_id()) {
                case 0x02:
                    m.first = true;
                    return true;
                case 0x03:
                    m.drop = true;
                    return true;
                case 0x31:
                    return true;
                default:
                    return false;
            }
        }));
    }
    return tavrolune::ok();
}

// A Join (multicast transports, which this node does not run) is read past.
Result<void> skip_join(Reader& r, std::uint8_t header) {
    const bool z = (header & kZ) != 0;
    // Every field is read and dropped; a failed read leaves the reader failed, which is checked
    // once after the fixed part.
    r.u8();
    const std::uint8_t flags = r.u8();
    read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
    if (header & kFlag6) {
        r.u8();
        r.u16le();
    }
    r.zint();
    r.zint();
    r.zint();
    if (!r.ok()) return malformed("truncated join");
    if (z)
        TAVROLUNE_TRY_VOID(read_extensions(r, "join", [](const Ext& ext) { return ext.full_id() == 0x51; }));
    return tavrolune::ok();
}

}  // namespace

Result<void> decode_transport(Reader& r, TransportMessage& out) {
    const std::uint8_t header = r.u8();
    if (!r.ok()) return malformed("empty transport message");
    const bool z = (header & kZ) != 0;
    switch (header & 0x1F) {
        case mid::kInit:
            out.kind = TransportKind::Init;
            return decode_init(r, header, out.init);
        case mid::kOpen:
            out.kind = TransportKind::Open;
            return decode_open(r, header, out.open);
        case mid::kClose:
            out.kind = TransportKind::Close;
            out.close.session = (header & kFlag5) != 0;
            out.close.reason = r.u8();
            if (!r.ok()) return malformed("truncated close");
            if (z) TAVROLUNE_TRY_VOID(skip_extensions(r, "close"));
            return tavrolune::ok();
        case mid::kKeepAlive:
            out.kind = TransportKind::KeepAlive;
            if (z) TAVROLUNE_TRY_VOID(skip_extensions(r, "keep-alive"));
            return tavrolune::ok();
        case mid::kFrame:
            out.kind = TransportKind::Frame;
            out.frame.reliable = (header & kFlag5) != 0;
            out.frame.sn = r.zint();
            if (!r.ok()) return malformed("truncated frame");
            // Extension 0x31 is accepted and ignored. The frame's network messages stay in the
            // reader for the caller.
            if (z)
                TAVROLUNE_TRY_VOID(
                    read_extensions(r, "frame", [](const Ext& ext) { return ext.full_id() == 0x31; }));
            return tavrolune::ok();
        case mid::kFragment:
            out.kind = TransportKind::Fragment;
            TAVROLUNE_TRY_VOID(decode_fragment(r, header, out.fragment));
            // The payload view points into the reader's bytes, so it is valid only while those
            // bytes live.
            out.fragment_payload = r.rest();
            return tavrolune::ok();
        case mid::kTransportOam:
            out.kind = TransportKind::Oam;
            return skip_oam(r, header, [](const Ext&) { return false; });
        case mid::kJoin:
            out.kind = TransportKind::Join;
            return skip_join(r, header);
        default:
            return malformed("unknown transport message " + std::to_string(header & 0x1F));
    }
}

void encode_init(Writer& w, const Init& init) {
    // Resolution 0x0A with batch size 65535 is left out; any other pair sets flag 6 and is
    // written.
    const bool sizes = init.resolution != 0x0A || init.batch_size != 65535;
    // The Z bit is always set because the patch extension is always written.
    std::uint8_t header = mid::kInit | kZ;
    if (init.ack) header |= kFlag5;
    if (sizes) header |= kFlag6;
    w.u8(header);
    w.u8(kVersion);
    w.u8(static_cast<std::uint8_t>(static_cast<unsigned>(init.whatami) | ((init.zid.size - 1u) << 4)));
    w.raw(init.zid.view());
    if (sizes) {
        w.u8(init.resolution);
        w.u16le(init.batch_size);
    }
    if (init.ack) w.bytes(init.cookie);
    // Header 0x27 has no Z bit and so ends the chain. The value sent is the caller's patch level
    // or, when unset, kPatch.
    w.u8(0x27);  // patch, last extension
    w.zint(init.patch.value_or(kPatch));
}

void encode_open(Writer& w, const Open& open) {
    // A lease in whole seconds goes in seconds under flag 6, so 10000 ms is sent as 10. A lease of
    // 1500 ms is sent as 1500 in milliseconds.
    const bool seconds = open.lease_ms % 1000 == 0;
    std::uint8_t header = mid::kOpen;
    if (open.ack) header |= kFlag5;
    if (seconds) header |= kFlag6;
    w.u8(header);
    w.zint(seconds ? open.lease_ms / 1000 : open.lease_ms);
    w.zint(open.initial_sn);
    if (!open.ack) w.bytes(open.cookie);
}

void encode_close(Writer& w, const Close& close) {
    w.u8(static_cast<std::uint8_t>(mid::kClose | (close.session ? kFlag5 : 0)));
    w.u8(close.reason);
}

void encode_keep_alive(Writer& w) { w.u8(mid::kKeepAlive); }

void encode_frame_header(Writer& w, const FrameHeader& frame) {
    w.u8(static_cast<std::uint8_t>(mid::kFrame | (frame.reliable ? kFlag5 : 0)));
    w.zint(frame.sn);
}

void encode_fragment_header(Writer& w, const FragmentHeader& fragment) {
    std::uint8_t header = mid::kFragment;
    if (fragment.reliable) header |= kFlag5;
    if (fragment.more) header |= kFlag6;
    // With both markers, First carries the Z bit so that Drop ends the chain.
    if (fragment.first || fragment.drop) header |= kZ;
    w.u8(header);
    w.zint(fragment.sn);
    if (fragment.first && fragment.drop) {
        w.u8(0x02 | kZ);
        w.u8(0x03);
    } else if (fragment.first) {
        w.u8(0x02);
    } else if (fragment.drop) {
        w.u8(0x03);
    }
}

}  // namespace tavrolune_bus::wire
