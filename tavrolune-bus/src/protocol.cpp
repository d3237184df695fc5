/*
 * Decodes network-layer messages from a codec Reader into a NetworkMessage, and encodes the push,
 * declare, interest and response-final messages the session sends. decode_network reads the header
 * byte and dispatches on its low five bits. Each branch reads its fixed fields, then its
 * extensions through read_extensions, with a callback that answers whether it accepts each id.
 * Push and Declare are decoded into structures that are reused between calls, while requests,
 * responses and OAM messages are only read past, keeping their ids. The encoders write the same
 * layouts the decoders read; a key, for example, is a scope plus an optional suffix signalled by
 * kFlag5 and kFlag6.
 */
#include "tavrolune-bus/src/protocol.hpp"

#include "tavrolune-bus/src/protocol_fields.hpp"

// The network layer of the wire protocol; the transport layer and scouting have files of their
// own (protocol_transport.cpp, protocol_scouting.cpp).
namespace tavrolune_bus::wire {

using codec::Reader;
using codec::Writer;
using tavrolune::Result;

namespace {

// A zint time, then an id read with bytes(16). An empty id marks the reader failed, so callers
// learn of a bad timestamp through r.ok().
std::optional<Timestamp> read_timestamp(Reader& r) {
    Timestamp ts;
    ts.time = r.zint();
    const auto id = r.bytes(16);
    if (!r.ok() || id.empty()) {
        r.fail();
        return std::nullopt;
    }
    // The id's length is stored beside its bytes, so an id shorter than the array is kept exactly.
    std::copy(id.begin(), id.end(), ts.id.bytes.begin());
    ts.id.size = static_cast<std::uint8_t>(id.size());
    return ts;
}

void write_timestamp(Writer& w, const Timestamp& ts) {
    // Mirror of read_timestamp: the time as a zint, then the id through bytes().
    w.zint(ts.time);
    w.bytes(ts.id.view());
}

// Inlined: returned through memory, the key costs a stalled reload on every sample.
[[gnu::always_inline]] inline WireExpr read_wire_expr(Reader& r, std::uint8_t header) {
    // The scope comes first; a suffix follows only under kFlag5, and kFlag6 sets sender_mapping.
    // Example: a header with only kFlag5 gives scope plus suffix and sender_mapping false.
    WireExpr key;
    key.scope = r.zint16();
    if (header & kFlag5) key.suffix = r.text(UINT16_MAX);
    key.sender_mapping = (header & kFlag6) != 0;
    return key;
}

// A timestamp carried in a zbuf extension body.
std::optional<Timestamp> timestamp_from_ext(const Ext& ext) {
    // Uses its own Reader over the extension's zbuf, so a damaged timestamp gives nullopt without
    // failing the outer reader.
    Reader inner{ext.zbuf};
    auto ts = read_timestamp(inner);
    return inner.ok() ? ts : std::nullopt;
}

// The optional extensions every network message may carry: QoS, time stamp, node id (mandatory,
// understood and ignored).
bool common_network_ext(const Ext& ext, std::uint8_t* qos, std::optional<Timestamp>* ts) {
    // Returns whether the id is one of the three accepted here. QoS and timestamp are stored only
    // through non-null pointers, so callers that ignore them pass nullptr. The QoS is the low byte
    // of the extension's z64.
    switch (ext.full_id()) {
        case 0x21:
            if (qos) *qos = static_cast<std::uint8_t>(ext.z64 & 0xFF);
            return true;
        case 0x42:
            if (ts) *ts = timestamp_from_ext(ext);
            return true;
        case 0x33:
            return true;
        default:
            return false;
    }
}

Result<void> read_put_or_del(Reader& r, PutBody& body) {
    // Reads the data body's own header byte. Its low five bits choose put or del, and any other id
    // is malformed.
    const std::uint8_t header = r.u8();
    const std::uint8_t id = header & 0x1F;
    if (id != 0x01 && id != 0x02) return malformed("unknown data body " + std::to_string(id));
    // Field by field: this runs for every sample, and a whole new body costs more than the rest.
    body.del = id == 0x02;
    // Each field is cleared because the body is reused across samples. Without these resets, a
    // sample lacking a timestamp, schema or attachment would keep the previous sample's value.
    body.timestamp.reset();
    body.encoding_id = 0;
    body.schema.reset();
    body.payload = {};
    body.attachment = {};
    if (header & kFlag5) {
        body.timestamp = read_timestamp(r);
        if (!r.ok()) return malformed("truncated time stamp");
    }
    if (!body.del && (header & kFlag6)) {
        // v is the encoding id shifted left by one, with the low bit saying a schema follows. For
        // example, v = 7 gives id 3 with a schema. An id above UINT16_MAX is refused.
        const auto v = r.zint(UINT32_MAX);
        if ((v >> 1) > UINT16_MAX) return malformed("encoding id out of range");
        body.encoding_id = static_cast<std::uint16_t>(v >> 1);
        if (v & 1) body.schema = r.text(255);
    }
    if (!r.ok()) return malformed("truncated put");
    if (header & kZ) {
        // One attachment id is taken only for a del; for a put the callback returns false for it.
        // The other attachment id is taken for both kinds.
        const bool del = body.del;
        TAVROLUNE_TRY_VOID(read_extensions(r, "put", [&](const Ext& ext) {
            switch (ext.full_id()) {
                case 0x41:  // source info
                    return true;
                case 0x42:  // Rust's attachment of a Del; pico sends 0x43 for both
                    if (del) body.attachment = ext.zbuf;
                    return del;
                case 0x43:
                    body.attachment = ext.zbuf;
                    return true;
                default:
                    return false;
            }
        }));
    }
    // A del has no payload. A put's payload is read as the length-prefixed bytes that
    // encode_push_head announces.
    if (!body.del) body.payload = r.bytes();
    if (!r.ok()) return malformed("truncated payload");
    return tavrolune::ok();
}

// The caller has already consumed the query header and passes it in. Only the fields it flags are
// read, and all are discarded.
Result<void> skip_query(Reader& r, std::uint8_t header) {
    if (header & kFlag5) r.zint();  // consolidation
    if (header & kFlag6) r.text();  // parameters
    if (!r.ok()) return malformed("truncated query");
    if (header & kZ) TAVROLUNE_TRY_VOID(skip_extensions(r, "query"));
    return tavrolune::ok();
}

Result<void> decode_declaration(Reader& r, Declare& out) {
    const std::uint8_t header = r.u8();
    if (!r.ok()) return malformed("truncated declaration");
    const std::uint8_t id = header & 0x1F;
    // has_key and key are reset first, so a declaration without a key never carries the previous
    // message's key.
    out.has_key = false;
    out.key = WireExpr{};
    // Callback for the extension that carries an undeclared key: a flags byte, a scope, then the
    // remaining bytes as suffix when bit 0x01 is set, with bit 0x02 for sender mapping. The key is
    // stored only if its zbuf parsed. The callback accepts the id either way, so a damaged key is
    // dropped without failing the message.
    auto undeclared_key = [&out](const Ext& ext) {
        if (ext.full_id() != 0x5F) return false;
        Reader inner{ext.zbuf};
        const std::uint8_t flags = inner.u8();
        WireExpr key;
        key.scope = inner.zint16();
        if (flags & 0x01) {
            const auto rest = inner.rest();
            key.suffix = {reinterpret_cast<const char*>(rest.data()), rest.size()};
        }
        key.sender_mapping = (flags & 0x02) != 0;
        if (inner.ok()) {
            out.key = key;
            out.has_key = true;
        }
        return true;
    };
    switch (id) {
        case 0x00:
            out.kind = DeclKind::KeyExpr;
            out.id = r.zint16();
            out.key = read_wire_expr(r, header & kFlag5);  // no M flag: always the sender's table
            out.has_key = true;
            break;
        case 0x01:
            out.kind = DeclKind::UndeclareKeyExpr;
            out.id = r.zint16();
            break;
        case 0x02:
        case 0x04:
        case 0x06:
            // Subscriber, queryable and token declarations share one layout: a 32-bit id and a key
            // whose flags are the declaration header's own.
            out.kind = id == 0x02 ? DeclKind::Subscriber : id == 0x04 ? DeclKind::Queryable : DeclKind::Token;
            out.id = r.zint32();
            out.key = read_wire_expr(r, header);
            out.has_key = true;
            break;
        case 0x03:
        case 0x05:
        case 0x07:
            out.kind = id == 0x03   ? DeclKind::UndeclareSubscriber
                       : id == 0x05 ? DeclKind::UndeclareQueryable
                                    : DeclKind::UndeclareToken;
            out.id = r.zint32();
            // An undeclaration's extensions are read here and the function returns at once, so the
            // generic pass below never runs for it.
            if (r.ok() && (header & kZ)) return read_extensions(r, "undeclaration", undeclared_key);
            break;
        case 0x1A:
            // Final carries neither an id nor a key.
            out.kind = DeclKind::Final;
            break;
        default:
            return malformed("unknown declaration " + std::to_string(id));
    }
    if (!r.ok()) return malformed("truncated declaration");
    // For the remaining declarations, only a single extension id is accepted.
    if (header & kZ)
        TAVROLUNE_TRY_VOID(read_extensions(r, "declaration", [](const Ext& ext) {
            return ext.full_id() == 0x21;  // queryable info
        }));
    return tavrolune::ok();
}

}  // namespace

// The priority occupies the low bits, 0x08 marks blocking congestion control and 0x10 marks
// express. Example: a priority of value 5 with Block and express gives 0x05 | 0x08 | 0x10 = 0x1D.
std::uint8_t qos_byte(Priority priority, CongestionControl congestion, bool express) noexcept {
    auto q = static_cast<std::uint8_t>(priority);
    if (congestion == CongestionControl::Block) q |= 0x08;
    if (express) q |= 0x10;
    return q;
}

// ----- network -----

namespace {

Result<void> decode_interest(Reader& r, std::uint8_t header, Interest& m) {
    const bool z = (header & kZ) != 0;
    // The whole message is reset, so no field of an earlier interest survives. An options byte
    // follows only when current or future is set, and a key follows only when that byte is
    // restricted.
    m = Interest{};
    m.current = (header & kFlag5) != 0;
    m.future = (header & kFlag6) != 0;
    m.id = r.zint32();
    if (m.current || m.future) {
        m.options = r.u8();
        m.restricted = (m.options & interest_option::kRestricted) != 0;
        if (m.restricted) {
            m.key.scope = r.zint16();
            if (m.options & interest_option::kSuffix) m.key.suffix = r.text(UINT16_MAX);
            m.key.sender_mapping = (m.options & interest_option::kSenderMapping) != 0;
        }
    }
    if (!r.ok()) return malformed("truncated interest");
    if (z)
        TAVROLUNE_TRY_VOID(read_extensions(
            r, "interest", [](const Ext& ext) { return common_network_ext(ext, nullptr, nullptr); }));
    return tavrolune::ok();
}

// A request is read past; only its id is kept.
Result<void> skip_request(Reader& r, std::uint8_t header, std::uint32_t& request_id) {
    const bool z = (header & kZ) != 0;
    request_id = r.zint32();
    // The key is decoded only to advance the reader past it.
    read_wire_expr(r, header);
    if (!r.ok()) return malformed("truncated request");
    if (z)
        TAVROLUNE_TRY_VOID(read_extensions(r, "request", [](const Ext& ext) {
            const auto id = ext.full_id();
            return common_network_ext(ext, nullptr, nullptr) || id == 0x34 || id == 0x25 || id == 0x26;
        }));
    // The body header is peeked rather than consumed. A query's header must be consumed here and
    // handed to skip_query, while read_put_or_del reads the header byte itself.
    const std::uint8_t body = r.peek();
    if (!r.ok() || r.empty()) return malformed("request without body");
    if ((body & 0x1F) == 0x03) {
        r.u8();
        return skip_query(r, body);
    }
    PutBody ignored;
    return read_put_or_del(r, ignored);
}

// A response is read past; only its id is kept.
Result<void> skip_response(Reader& r, std::uint8_t header, std::uint32_t& request_id) {
    const bool z = (header & kZ) != 0;
    request_id = r.zint32();
    read_wire_expr(r, header);
    if (!r.ok()) return malformed("truncated response");
    if (z)
        TAVROLUNE_TRY_VOID(read_extensions(r, "response", [](const Ext& ext) {
            return common_network_ext(ext, nullptr, nullptr) || ext.full_id() == 0x43;
        }));
    // Unlike the request case, the body byte is consumed here, because both branches below take it
    // as an argument.
    const std::uint8_t body = r.u8();
    if (!r.ok()) return malformed("response without body");
    if ((body & 0x1F) == 0x04) {  // reply: consolidation, extensions, then a put or del
        if (body & kFlag5) r.zint();
        if (!r.ok()) return malformed("truncated reply");
        if (body & kZ) TAVROLUNE_TRY_VOID(skip_extensions(r, "reply"));
        PutBody ignored;
        return read_put_or_del(r, ignored);
    }
    if ((body & 0x1F) == 0x05) {  // err: encoding, extensions, payload
        if (body & kFlag6) {
            const auto v = r.zint(UINT32_MAX);
            if (v & 1) r.text(255);
        }
        if (!r.ok()) return malformed("truncated err");
        if (body & kZ) TAVROLUNE_TRY_VOID(skip_extensions(r, "err"));
        r.bytes();
        if (!r.ok()) return malformed("truncated err");
        return tavrolune::ok();
    }
    return malformed("unknown response body " + std::to_string(body & 0x1F));
}

// An OAM message is read past; its body's reserved encoding is refused.
Result<void> skip_network_oam(Reader& r, std::uint8_t header) {
    TAVROLUNE_TRY_VOID(
        skip_oam(r, header, [](const Ext& ext) { return common_network_ext(ext, nullptr, nullptr); }));
    // Bits 5 and 6 of the header hold the body's encoding, and the value 3 is refused. The check
    // comes after the message has already been read past.
    if (((header >> 5) & 0x03) == 3) return malformed("reserved oam encoding");
    return tavrolune::ok();
}

}  // namespace

Result<void> decode_network(Reader& r, NetworkMessage& out) {
    const std::uint8_t header = r.u8();
    if (!r.ok()) return malformed("empty network message");
    const bool z = (header & kZ) != 0;
    // Dispatches on the low five bits; kZ says that extensions follow the fixed fields.
    switch (header & 0x1F) {
        case mid::kPush: {
            out.kind = NetworkKind::Push;
            Push& m = out.push;
            m.key = read_wire_expr(r, header);
            // QoS and timestamp are reset before the extensions are read, because out is reused. A
            // push without those extensions therefore gets the default QoS and no timestamp.
            m.qos = kDefaultQos;
            m.timestamp.reset();
            if (!r.ok()) return malformed("truncated push");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(r, "push", [&m](const Ext& ext) {
                    return common_network_ext(ext, &m.qos, &m.timestamp);
                }));
            return read_put_or_del(r, m.body);
        }
        case mid::kDeclare: {
            out.kind = NetworkKind::Declare;
            Declare& m = out.declare;
            m.interest_id.reset();
            // The interest id is present only under kFlag5.
            if (header & kFlag5) m.interest_id = r.zint32();
            if (!r.ok()) return malformed("truncated declare");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(
                    r, "declare", [](const Ext& ext) { return common_network_ext(ext, nullptr, nullptr); }));
            return decode_declaration(r, m);
        }
        case mid::kInterest:
            out.kind = NetworkKind::Interest;
            return decode_interest(r, header, out.interest);
        case mid::kRequest:
            out.kind = NetworkKind::Request;
            return skip_request(r, header, out.request_id);
        case mid::kResponse:
            out.kind = NetworkKind::Response;
            return skip_response(r, header, out.request_id);
        case mid::kResponseFinal:
            out.kind = NetworkKind::ResponseFinal;
            out.request_id = r.zint32();
            if (!r.ok()) return malformed("truncated response final");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(r, "response final", [](const Ext& ext) {
                    return common_network_ext(ext, nullptr, nullptr);
                }));
            return tavrolune::ok();
        case mid::kNetworkOam:
            out.kind = NetworkKind::Oam;
            return skip_network_oam(r, header);
        default:
            return malformed("unknown network message " + std::to_string(header & 0x1F));
    }
}

void encode_push_prefix(Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                        const std::optional<Timestamp>& timestamp, bool del, std::uint16_t expression) {
    // A nonzero expression is sent as the scope, with kFlag6 and no suffix. Otherwise the scope is
    // 0 and the full key text follows under kFlag5. The QoS extension, and the header's kZ flag,
    // are written only when qos differs from kDefaultQos.
    const bool with_qos = qos != kDefaultQos;
    if (expression != 0) {
        w.u8(static_cast<std::uint8_t>(mid::kPush | kFlag6 | (with_qos ? kZ : 0)));
        w.zint(expression);
    } else {
        w.u8(static_cast<std::uint8_t>(mid::kPush | kFlag5 | (with_qos ? kZ : 0)));
        w.zint(0);
        w.text(key);
    }
    if (with_qos) {
        w.u8(0x21);
        w.zint(qos);
    }
    if (del) {
        // A del carries only an optional timestamp: no encoding, and no payload length follows.
        w.u8(static_cast<std::uint8_t>(0x02 | (timestamp ? kFlag5 : 0)));
        if (timestamp) write_timestamp(w, *timestamp);
        return;
    }
    // The encoding is left out when it is the default and has no schema. For example, id 3 with a
    // schema is written as the zint 7. The schema is cut to 255 bytes, the limit read_put_or_del
    // applies when reading it.
    const bool with_encoding = encoding.id() != Encoding::kZenohBytes || encoding.schema().has_value();
    std::uint8_t put = 0x01;
    if (timestamp) put |= kFlag5;
    if (with_encoding) put |= kFlag6;
    w.u8(put);
    if (timestamp) write_timestamp(w, *timestamp);
    if (with_encoding) {
        const auto& schema = encoding.schema();
        w.zint((static_cast<std::uint64_t>(encoding.id()) << 1) | (schema ? 1u : 0u));
        if (schema) w.text(std::string_view(*schema).substr(0, 255));
    }
}

void encode_push_head(Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                      std::size_t payload_size, const std::optional<Timestamp>& timestamp, bool del,
                      std::uint16_t expression) {
    encode_push_prefix(w, key, qos, encoding, timestamp, del, expression);
    // Only a put gets the payload length, so a caller can write the payload bytes separately after
    // this head.
    if (!del) w.zint(payload_size);
}

void encode_push(Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                 std::span<const std::uint8_t> payload, const std::optional<Timestamp>& timestamp, bool del) {
    // Omits the expression argument and appends the payload bytes right after the length written
    // by the head.
    encode_push_head(w, key, qos, encoding, payload.size(), timestamp, del);
    if (!del) w.raw(payload);
}

namespace {

// A Declare of one declaration `kind` with its id, and its key in full text (scope 0) when given.
void write_declaration(Writer& w, std::optional<std::uint32_t> interest_id, std::uint8_t kind,
                       std::uint32_t id, std::optional<std::string_view> key) {
    // The declaration byte gets kFlag5 when a key is given, matching the suffix flag
    // read_wire_expr looks for. The key is sent with scope 0, and without a key nothing follows
    // the id.
    w.u8(static_cast<std::uint8_t>(mid::kDeclare | (interest_id ? kFlag5 : 0)));
    if (interest_id) w.zint(*interest_id);
    w.u8(static_cast<std::uint8_t>(kind | (key ? kFlag5 : 0)));
    w.zint(id);
    if (!key) return;
    w.zint(0);
    w.text(*key);
}

}  // namespace

void encode_declare_keyexpr(Writer& w, std::uint16_t id, std::string_view key) {
    // The 16-bit id is widened to fit write_declaration's 32-bit parameter.
    write_declaration(w, std::nullopt, 0x00, id, key);
}

void encode_undeclare_keyexpr(Writer& w, std::uint16_t id) {
    write_declaration(w, std::nullopt, 0x01, id, {});
}

void encode_declare_subscriber(Writer& w, std::optional<std::uint32_t> interest_id, std::uint32_t id,
                               std::string_view key) {
    write_declaration(w, interest_id, 0x02, id, key);
}

void encode_undeclare_subscriber(Writer& w, std::uint32_t id) {
    write_declaration(w, std::nullopt, 0x03, id, {});
}

void encode_declare_final(Writer& w, std::optional<std::uint32_t> interest_id) {
    // Final is a single byte after the Declare header, with no id.
    w.u8(static_cast<std::uint8_t>(mid::kDeclare | (interest_id ? kFlag5 : 0)));
    if (interest_id) w.zint(*interest_id);
    w.u8(0x1A);
}

// Asks for both current and future key expressions and subscribers. With a key, the interest is
// restricted to that key, sent as scope 0 plus suffix.
void encode_interest(Writer& w, std::uint32_t id, std::optional<std::string_view> key) {
    w.u8(mid::kInterest | kFlag5 | kFlag6);
    w.zint(id);
    std::uint8_t options = interest_option::kKeyExprs | interest_option::kSubscribers;
    if (key) options |= interest_option::kRestricted | interest_option::kSuffix;
    w.u8(options);
    if (key) {
        w.zint(0);
        w.text(*key);
    }
}

void encode_interest_final(Writer& w, std::uint32_t id) {
    // With neither flag set, decode_interest reads only the id.
    w.u8(mid::kInterest);
    w.zint(id);
}

void encode_response_final(Writer& w, std::uint32_t request_id) {
    // Only the request id follows the header, which has no extension flag.
    w.u8(mid::kResponseFinal);
    w.zint(request_id);
}

}  // namespace tavrolune_bus::wire
