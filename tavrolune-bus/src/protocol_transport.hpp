#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol_ids.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// The transport layer of the wire protocol: sequence-number resolutions and the messages of a
// unicast link (Init, Open, Close, KeepAlive, Frame, Fragment, OAM, Join). Decoders and encoders
// as protocol.hpp describes them.
namespace tavrolune_bus::wire {

// Sequence-number mask of a resolution code (0 = 8 bit ... 3 = 64 bit): the largest value whose
// zint fits that many bytes, so "32 bit" means 28 significant bits.
std::uint64_t sn_mask(std::uint8_t resolution_code) noexcept;

// Bytes of a Fragment's head: header byte, sequence number (as wide as the mask allows) and the
// one-byte First marker.
std::size_t fragment_head_size(std::uint64_t sn_mask) noexcept;
// The smallest batch a link can work with: its length prefix and a Fragment head with one byte
// of message. A smaller batch size, offered or answered, fails the handshake.
std::size_t min_batch_size(std::uint64_t sn_mask) noexcept;

struct Init {
    bool ack = false;
    Mode whatami = Mode::Peer;
    ZenohId zid;
    std::uint8_t resolution = 0x0A;  // frame SN (bits 0-1) and request id (bits 2-3): 32 bit each
    std::uint16_t batch_size = 65535;
    std::span<const std::uint8_t> cookie{};  // InitAck only
    std::optional<std::uint64_t> patch{};
    bool qos = false;  // the sender offered QoS (we never do, so it stays off)
};

struct Open {
    bool ack = false;
    std::uint64_t lease_ms = 10000;
    std::uint64_t initial_sn = 0;
    std::span<const std::uint8_t> cookie;  // OpenSyn only
};

struct Close {
    std::uint8_t reason = close_reason::kGeneric;
    bool session = true;  // the whole session, not only this link
};

struct FrameHeader {
    bool reliable = true;
    std::uint64_t sn = 0;
};

struct FragmentHeader {
    bool reliable = true;
    bool more = false;
    bool first = false;
    bool drop = false;
    std::uint64_t sn = 0;
};

enum class TransportKind : std::uint8_t { Init, Open, Close, KeepAlive, Frame, Fragment, Oam, Join };

// One decoded transport message. For a Frame the reader is left at its first network message;
// for a Fragment `fragment_payload` is the rest of the batch.
struct TransportMessage {
    TransportKind kind = TransportKind::KeepAlive;
    Init init;
    Open open;
    Close close;
    FrameHeader frame;
    FragmentHeader fragment;
    std::span<const std::uint8_t> fragment_payload;
};

tavrolune::Result<void> decode_transport(codec::Reader& r, TransportMessage& out);

void encode_init(codec::Writer& w, const Init& init);
void encode_open(codec::Writer& w, const Open& open);
void encode_close(codec::Writer& w, const Close& close);
void encode_keep_alive(codec::Writer& w);
void encode_frame_header(codec::Writer& w, const FrameHeader& frame);
void encode_fragment_header(codec::Writer& w, const FragmentHeader& fragment);

// Whether the byte starts a transport message (as opposed to a network message inside a Frame).
inline bool is_transport_header(std::uint8_t header) noexcept { return (header & 0x1F) < 0x08; }

}  // namespace tavrolune_bus::wire
