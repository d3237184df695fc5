#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol_ids.hpp"
#include "tavrolune-bus/src/protocol_scouting.hpp"
#include "tavrolune-bus/src/protocol_transport.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// The messages of the Zenoh 1.x wire protocol (version byte 0x09) that a publish/subscribe node
// sends or must understand: scouting (UDP), transport (Init, Open, Close, KeepAlive, Frame,
// Fragment), network (Push, Declare, Interest, Request, Response, OAM) and their bodies.
//
// Decoders read from a codec::Reader and fill a message struct whose views (key suffixes,
// payloads, cookies) point into the bytes being read; they fail with ErrorKind::Protocol on any
// malformed input, including an unknown mandatory extension. Encoders append to a codec::Writer.
// This header holds the network layer and brings the others with it: the protocol's numbers
// (protocol_ids.hpp), the transport layer (protocol_transport.hpp) and scouting
// (protocol_scouting.hpp).
namespace tavrolune_bus::wire {

// The network QoS byte: priority in bits 0-2, 0x08 congestion control Block, 0x10 express.
constexpr std::uint8_t kDefaultQos = 0x05;
std::uint8_t qos_byte(Priority priority, CongestionControl congestion, bool express) noexcept;
constexpr CongestionControl qos_congestion(std::uint8_t qos) noexcept {
    return (qos & 0x08) != 0 ? CongestionControl::Block : CongestionControl::Drop;
}
constexpr bool qos_express(std::uint8_t qos) noexcept { return (qos & 0x10) != 0; }

// ----- network -----

// A key as sent: an expression id (0 = none) and a suffix appended verbatim to its text.
// `sender_mapping`: the id was declared by the message's sender (M flag).
struct WireExpr {
    std::uint16_t scope = 0;
    std::string_view suffix;
    bool sender_mapping = false;
};

struct PutBody {
    bool del = false;  // a Del body: no encoding, no payload
    std::optional<Timestamp> timestamp;
    std::uint16_t encoding_id = 0;
    std::optional<std::string_view> schema;
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> attachment;
};

struct Push {
    WireExpr key;
    std::uint8_t qos = kDefaultQos;
    std::optional<Timestamp> timestamp;  // network-level time stamp extension
    PutBody body;
};

enum class DeclKind : std::uint8_t {
    KeyExpr,
    UndeclareKeyExpr,
    Subscriber,
    UndeclareSubscriber,
    Queryable,
    UndeclareQueryable,
    Token,
    UndeclareToken,
    Final,
};

struct Declare {
    std::optional<std::uint32_t> interest_id;
    DeclKind kind = DeclKind::Final;
    std::uint32_t id = 0;  // entity id, or the expression id of DeclareKeyExpr
    WireExpr key;          // the declared key (Declare*) or the optional undeclared key
    bool has_key = false;
};

// Interest options byte.
namespace interest_option {
constexpr std::uint8_t kKeyExprs = 0x01, kSubscribers = 0x02, kQueryables = 0x04, kTokens = 0x08,
                       kRestricted = 0x10, kSuffix = 0x20, kSenderMapping = 0x40, kAggregate = 0x80;
}

struct Interest {
    std::uint32_t id = 0;
    bool current = false;
    bool future = false;  // neither: the Final that cancels interest `id`
    std::uint8_t options = 0;
    bool restricted = false;
    WireExpr key;
};

enum class NetworkKind : std::uint8_t { Push, Declare, Interest, Request, Response, ResponseFinal, Oam };

struct NetworkMessage {
    NetworkKind kind = NetworkKind::Oam;
    Push push;
    Declare declare;
    Interest interest;
    std::uint32_t request_id = 0;  // Request, Response, ResponseFinal
};

tavrolune::Result<void> decode_network(codec::Reader& r, NetworkMessage& out);

// The Push of most streams, read where it is found: a key by id or text, no extension but the
// QoS one, a Put body with no time stamp or extension, every zint in its shortest form of at most
// three bytes (a length within a batch). It is decoded as decode_network() would decode it;
// anything else, malformed messages included, is left unread for decode_network(), which says
// what is wrong with it. True when it was read.
[[gnu::always_inline]] inline bool decode_plain_push(codec::Reader& r, Push& m) noexcept {
    constexpr std::uint8_t kExtensions = 0x80, kSuffix = 0x20, kMapping = 0x40, kEncoding = 0x40;
    // Read through a pointer of its own: the reader's position, kept in memory that the message's
    // fields may alias, would be reloaded after every store.
    const std::span<const std::uint8_t> in = r.ahead();
    const std::uint8_t* p = in.data();
    const std::uint8_t* const end = p + in.size();
    std::uint32_t v = 0;
    auto zint = [&p, end, &v](std::uint32_t max) {
        if (p == end) return false;
        v = *p++;
        if (v >= 0x80) {
            v &= 0x7F;
            for (unsigned shift = 7;; shift += 7) {
                if (p == end || shift > 14) return false;
                const std::uint8_t b = *p++;
                v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
                if (b < 0x80) break;
            }
        }
        return v <= max;
    };
    auto text = [&p, end, &v, &zint](std::uint32_t max, std::string_view& out) {
        if (!zint(max) || static_cast<std::size_t>(end - p) < v) return false;
        out = {reinterpret_cast<const char*>(p), v};
        p += v;
        return true;
    };
    if (p == end) return false;
    const std::uint8_t header = *p++;
    if ((header & 0x1F) != 0x1D || !zint(UINT16_MAX)) return false;  // a Push, its key's id
    m.key.scope = static_cast<std::uint16_t>(v);
    m.key.suffix = {};
    if ((header & kSuffix) && !text(UINT16_MAX, m.key.suffix)) return false;
    m.key.sender_mapping = (header & kMapping) != 0;
    m.qos = kDefaultQos;
    if (header & kExtensions) {
        // The QoS extension alone, its value in one byte.
        if (end - p < 2 || p[0] != 0x21 || p[1] >= 0x80) return false;
        m.qos = p[1];
        p += 2;
    }
    if (p == end) return false;
    const std::uint8_t put = *p++;
    if ((put & ~kEncoding) != 0x01) return false;
    PutBody& body = m.body;
    body.encoding_id = 0;
    body.schema.reset();
    if (put & kEncoding) {
        if (!zint(UINT32_MAX) || (v >> 1) > UINT16_MAX) return false;
        body.encoding_id = static_cast<std::uint16_t>(v >> 1);
        if (v & 1) {
            std::string_view schema;
            if (!text(255, schema)) return false;
            body.schema = schema;
        }
    }
    if (!zint(UINT32_MAX) || static_cast<std::size_t>(end - p) < v) return false;
    body.payload = {p, v};
    p += v;
    m.timestamp.reset();
    body.del = false;
    body.timestamp.reset();
    body.attachment = {};
    (void)r.raw(static_cast<std::size_t>(p - in.data()));
    return true;
}

// A Push with the full key as suffix (scope 0). The QoS extension is left out when it is the
// default; the encoding is left out when it is zenoh/bytes without schema.
void encode_push(codec::Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                 std::span<const std::uint8_t> payload,
                 const std::optional<Timestamp>& timestamp = std::nullopt, bool del = false);
// A Push up to its payload length, which follows it (a Put), or whole (a Del): what stays the same
// from one publication of a publisher to the next.
// `expression`, when not 0, is an id this node declared for `key` on the link (DeclareKeyExpr): the
// Push names it in the sender's mapping instead of carrying the key's text.
void encode_push_prefix(codec::Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                        const std::optional<Timestamp>& timestamp = std::nullopt, bool del = false,
                        std::uint16_t expression = 0);
// A Push up to and including its payload length: the payload bytes follow it on the wire.
void encode_push_head(codec::Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                      std::size_t payload_size, const std::optional<Timestamp>& timestamp = std::nullopt,
                      bool del = false, std::uint16_t expression = 0);
// An expression id for a key, in full text (scope 0), and its end.
void encode_declare_keyexpr(codec::Writer& w, std::uint16_t id, std::string_view key);
void encode_undeclare_keyexpr(codec::Writer& w, std::uint16_t id);
void encode_declare_subscriber(codec::Writer& w, std::optional<std::uint32_t> interest_id, std::uint32_t id,
                               std::string_view key);
void encode_undeclare_subscriber(codec::Writer& w, std::uint32_t id);
void encode_declare_final(codec::Writer& w, std::optional<std::uint32_t> interest_id);
// CurrentFuture interest in key expressions and subscribers, restricted to `key` when given.
void encode_interest(codec::Writer& w, std::uint32_t id, std::optional<std::string_view> key);
void encode_interest_final(codec::Writer& w, std::uint32_t id);
void encode_response_final(codec::Writer& w, std::uint32_t request_id);

}  // namespace tavrolune_bus::wire
