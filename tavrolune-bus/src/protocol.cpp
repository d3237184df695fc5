#include "tavrolune-bus/src/protocol.hpp"

namespace tavrolune_bus::wire {

using codec::Reader;
using codec::Writer;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

constexpr std::uint8_t kZ = 0x80;  // another extension (or, in a header, an extension chain) follows
constexpr std::uint8_t kFlag5 = 0x20;
constexpr std::uint8_t kFlag6 = 0x40;

Error malformed(std::string what) { return Error{ErrorKind::Protocol, std::move(what)}; }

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
Result<void> read_extensions(Reader& r, const char* where, F&& understood) {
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
Result<void> skip_extensions(Reader& r, const char* where) {
    return read_extensions(r, where, [](const Ext&) { return false; });
}

ZenohId read_zid(Reader& r, std::size_t size) {
    ZenohId zid;
    const auto bytes = r.raw(size);
    if (r.ok()) {
        std::copy(bytes.begin(), bytes.end(), zid.bytes.begin());
        zid.size = static_cast<std::uint8_t>(size);
    }
    return zid;
}

Result<Mode> whatami_from_index(std::uint8_t bits, const char* where) {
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

std::optional<Timestamp> read_timestamp(Reader& r) {
    Timestamp ts;
    ts.time = r.zint();
    const auto id = r.bytes(16);
    if (!r.ok() || id.empty()) {
        r.fail();
        return std::nullopt;
    }
    std::copy(id.begin(), id.end(), ts.id.bytes.begin());
    ts.id.size = static_cast<std::uint8_t>(id.size());
    return ts;
}

void write_timestamp(Writer& w, const Timestamp& ts) {
    w.zint(ts.time);
    w.bytes(ts.id.view());
}

// Inlined: returned through memory, the key costs a stalled reload on every sample.
[[gnu::always_inline]] inline WireExpr read_wire_expr(Reader& r, std::uint8_t header) {
    WireExpr key;
    key.scope = r.zint16();
    if (header & kFlag5) key.suffix = r.text(UINT16_MAX);
    key.sender_mapping = (header & kFlag6) != 0;
    return key;
}

// A timestamp carried in a zbuf extension body.
std::optional<Timestamp> timestamp_from_ext(const Ext& ext) {
    Reader inner{ext.zbuf};
    auto ts = read_timestamp(inner);
    return inner.ok() ? ts : std::nullopt;
}

// The optional extensions every network message may carry: QoS, time stamp, node id (mandatory,
// understood and ignored).
bool common_network_ext(const Ext& ext, std::uint8_t* qos, std::optional<Timestamp>* ts) {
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
    const std::uint8_t header = r.u8();
    const std::uint8_t id = header & 0x1F;
    if (id != 0x01 && id != 0x02) return malformed("unknown data body " + std::to_string(id));
    // Field by field: this runs for every sample, and a whole new body costs more than the rest.
    body.del = id == 0x02;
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
        const auto v = r.zint(UINT32_MAX);
        if ((v >> 1) > UINT16_MAX) return malformed("encoding id out of range");
        body.encoding_id = static_cast<std::uint16_t>(v >> 1);
        if (v & 1) body.schema = r.text(255);
    }
    if (!r.ok()) return malformed("truncated put");
    if (header & kZ) {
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
    if (!body.del) body.payload = r.bytes();
    if (!r.ok()) return malformed("truncated payload");
    return tavrolune::ok();
}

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
    out.has_key = false;
    out.key = WireExpr{};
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
            if (r.ok() && (header & kZ)) return read_extensions(r, "undeclaration", undeclared_key);
            break;
        case 0x1A:
            out.kind = DeclKind::Final;
            break;
        default:
            return malformed("unknown declaration " + std::to_string(id));
    }
    if (!r.ok()) return malformed("truncated declaration");
    if (header & kZ)
        TAVROLUNE_TRY_VOID(read_extensions(r, "declaration", [](const Ext& ext) {
            return ext.full_id() == 0x21;  // queryable info
        }));
    return tavrolune::ok();
}

}  // namespace

std::uint8_t qos_byte(Priority priority, CongestionControl congestion, bool express) noexcept {
    auto q = static_cast<std::uint8_t>(priority);
    if (congestion == CongestionControl::Block) q |= 0x08;
    if (express) q |= 0x10;
    return q;
}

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

std::size_t fragment_head_size(std::uint64_t mask) noexcept { return 1 + codec::zint_size(mask) + 1; }

std::size_t min_batch_size(std::uint64_t mask) noexcept { return 2 + fragment_head_size(mask) + 1; }

// ----- transport -----

Result<void> decode_transport(Reader& r, TransportMessage& out) {
    const std::uint8_t header = r.u8();
    if (!r.ok()) return malformed("empty transport message");
    const bool z = (header & kZ) != 0;
    switch (header & 0x1F) {
        case mid::kInit: {
            out.kind = TransportKind::Init;
            Init& m = out.init;
            m = Init{};
            m.ack = (header & kFlag5) != 0;
            if (r.u8() != kVersion && r.ok()) return malformed("unsupported protocol version");
            const std::uint8_t flags = r.u8();
            if (!r.ok()) return malformed("truncated init");
            TAVROLUNE_TRY(m.whatami, whatami_from_index(flags, "init"));
            m.zid = read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
            if (header & kFlag6) {
                m.resolution = r.u8();
                m.batch_size = r.u16le();
            }
            if (m.ack) m.cookie = r.bytes(UINT16_MAX);
            if (!r.ok()) return malformed("truncated init");
            if (z) {
                TAVROLUNE_TRY_VOID(read_extensions(r, "init", [&m](const Ext& ext) {
                    switch (ext.full_id()) {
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
        case mid::kOpen: {
            out.kind = TransportKind::Open;
            Open& m = out.open;
            m = Open{};
            m.ack = (header & kFlag5) != 0;
            const std::uint64_t lease = r.zint();
            m.lease_ms = (header & kFlag6) ? (lease > UINT64_MAX / 1000 ? UINT64_MAX : lease * 1000) : lease;
            m.initial_sn = r.zint();
            if (!m.ack) m.cookie = r.bytes(UINT16_MAX);
            if (!r.ok()) return malformed("truncated open");
            if (z) TAVROLUNE_TRY_VOID(skip_extensions(r, "open"));
            return tavrolune::ok();
        }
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
            if (z)
                TAVROLUNE_TRY_VOID(
                    read_extensions(r, "frame", [](const Ext& ext) { return ext.full_id() == 0x31; }));
            return tavrolune::ok();
        case mid::kFragment: {
            out.kind = TransportKind::Fragment;
            FragmentHeader& m = out.fragment;
            m = FragmentHeader{};
            m.reliable = (header & kFlag5) != 0;
            m.more = (header & kFlag6) != 0;
            m.sn = r.zint();
            if (!r.ok()) return malformed("truncated fragment");
            if (z) {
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
            out.fragment_payload = r.rest();
            return tavrolune::ok();
        }
        case mid::kTransportOam: {
            out.kind = TransportKind::Oam;
            r.zint16();
            if (!r.ok()) return malformed("truncated oam");
            if (z) TAVROLUNE_TRY_VOID(skip_extensions(r, "oam"));
            const auto enc = (header >> 5) & 0x03;
            if (enc == 1) r.zint();
            if (enc == 2) r.bytes();
            if (!r.ok()) return malformed("truncated oam");
            return tavrolune::ok();
        }
        case mid::kJoin: {
            out.kind = TransportKind::Join;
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
                TAVROLUNE_TRY_VOID(
                    read_extensions(r, "join", [](const Ext& ext) { return ext.full_id() == 0x51; }));
            return tavrolune::ok();
        }
        default:
            return malformed("unknown transport message " + std::to_string(header & 0x1F));
    }
}

void encode_init(Writer& w, const Init& init) {
    const bool sizes = init.resolution != 0x0A || init.batch_size != 65535;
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
    w.u8(0x27);  // patch, last extension
    w.zint(init.patch.value_or(kPatch));
}

void encode_open(Writer& w, const Open& open) {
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

// ----- network -----

Result<void> decode_network(Reader& r, NetworkMessage& out) {
    const std::uint8_t header = r.u8();
    if (!r.ok()) return malformed("empty network message");
    const bool z = (header & kZ) != 0;
    switch (header & 0x1F) {
        case mid::kPush: {
            out.kind = NetworkKind::Push;
            Push& m = out.push;
            m.key = read_wire_expr(r, header);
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
            if (header & kFlag5) m.interest_id = r.zint32();
            if (!r.ok()) return malformed("truncated declare");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(
                    r, "declare", [](const Ext& ext) { return common_network_ext(ext, nullptr, nullptr); }));
            return decode_declaration(r, m);
        }
        case mid::kInterest: {
            out.kind = NetworkKind::Interest;
            Interest& m = out.interest;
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
        case mid::kRequest: {
            out.kind = NetworkKind::Request;
            out.request_id = r.zint32();
            read_wire_expr(r, header);
            if (!r.ok()) return malformed("truncated request");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(r, "request", [](const Ext& ext) {
                    const auto id = ext.full_id();
                    return common_network_ext(ext, nullptr, nullptr) || id == 0x34 || id == 0x25 ||
                           id == 0x26;
                }));
            const std::uint8_t body = r.peek();
            if (!r.ok() || r.empty()) return malformed("request without body");
            if ((body & 0x1F) == 0x03) {
                r.u8();
                return skip_query(r, body);
            }
            PutBody ignored;
            return read_put_or_del(r, ignored);
        }
        case mid::kResponse: {
            out.kind = NetworkKind::Response;
            out.request_id = r.zint32();
            read_wire_expr(r, header);
            if (!r.ok()) return malformed("truncated response");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(r, "response", [](const Ext& ext) {
                    return common_network_ext(ext, nullptr, nullptr) || ext.full_id() == 0x43;
                }));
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
        case mid::kResponseFinal:
            out.kind = NetworkKind::ResponseFinal;
            out.request_id = r.zint32();
            if (!r.ok()) return malformed("truncated response final");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(r, "response final", [](const Ext& ext) {
                    return common_network_ext(ext, nullptr, nullptr);
                }));
            return tavrolune::ok();
        case mid::kNetworkOam: {
            out.kind = NetworkKind::Oam;
            r.zint16();
            if (!r.ok()) return malformed("truncated oam");
            if (z)
                TAVROLUNE_TRY_VOID(read_extensions(
                    r, "oam", [](const Ext& ext) { return common_network_ext(ext, nullptr, nullptr); }));
            const auto enc = (header >> 5) & 0x03;
            if (enc == 1) r.zint();
            if (enc == 2) r.bytes();
            if (enc == 3) return malformed("reserved oam encoding");
            if (!r.ok()) return malformed("truncated oam");
            return tavrolune::ok();
        }
        default:
            return malformed("unknown network message " + std::to_string(header & 0x1F));
    }
}

void encode_push_prefix(Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                        const std::optional<Timestamp>& timestamp, bool del) {
    const bool with_qos = qos != kDefaultQos;
    w.u8(static_cast<std::uint8_t>(mid::kPush | kFlag5 | (with_qos ? kZ : 0)));
    w.zint(0);
    w.text(key);
    if (with_qos) {
        w.u8(0x21);
        w.zint(qos);
    }
    if (del) {
        w.u8(static_cast<std::uint8_t>(0x02 | (timestamp ? kFlag5 : 0)));
        if (timestamp) write_timestamp(w, *timestamp);
        return;
    }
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
                      std::size_t payload_size, const std::optional<Timestamp>& timestamp, bool del) {
    encode_push_prefix(w, key, qos, encoding, timestamp, del);
    if (!del) w.zint(payload_size);
}

void encode_push(Writer& w, std::string_view key, std::uint8_t qos, const Encoding& encoding,
                 std::span<const std::uint8_t> payload, const std::optional<Timestamp>& timestamp, bool del) {
    encode_push_head(w, key, qos, encoding, payload.size(), timestamp, del);
    if (!del) w.raw(payload);
}

void encode_declare_subscriber(Writer& w, std::optional<std::uint32_t> interest_id, std::uint32_t id,
                               std::string_view key) {
    w.u8(static_cast<std::uint8_t>(mid::kDeclare | (interest_id ? kFlag5 : 0)));
    if (interest_id) w.zint(*interest_id);
    w.u8(0x02 | kFlag5);
    w.zint(id);
    w.zint(0);
    w.text(key);
}

void encode_undeclare_subscriber(Writer& w, std::uint32_t id) {
    w.u8(mid::kDeclare);
    w.u8(0x03);
    w.zint(id);
}

void encode_declare_final(Writer& w, std::optional<std::uint32_t> interest_id) {
    w.u8(static_cast<std::uint8_t>(mid::kDeclare | (interest_id ? kFlag5 : 0)));
    if (interest_id) w.zint(*interest_id);
    w.u8(0x1A);
}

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
    w.u8(mid::kInterest);
    w.zint(id);
}

void encode_response_final(Writer& w, std::uint32_t request_id) {
    w.u8(mid::kResponseFinal);
    w.zint(request_id);
}

// ----- scouting -----

Result<Scout> decode_scout(std::span<const std::uint8_t> datagram) {
    Reader r{datagram};
    const std::uint8_t header = r.u8();
    if (!r.ok() || (header & 0x1F) != mid::kScout) return malformed("not a scout");
    if (r.u8() != kVersion) return malformed("unsupported scouting version");
    const std::uint8_t flags = r.u8();
    Scout scout;
    scout.what = flags & 0x07;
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
    TAVROLUNE_TRY(hello.whatami, whatami_from_index(flags, "hello"));
    hello.zid = read_zid(r, static_cast<std::size_t>(flags >> 4) + 1);
    if (header & kFlag5) {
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
    if (scout.zid) flags = static_cast<std::uint8_t>(flags | 0x08 | ((scout.zid->size - 1u) << 4));
    w.u8(flags);
    if (scout.zid) w.raw(scout.zid->view());
}

void encode_hello(Writer& w, const Hello& hello) {
    const bool locators = !hello.locators.empty();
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
