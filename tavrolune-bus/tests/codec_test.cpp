/*
 * Checks the wire codec byte for byte: zint numbers, ids, transport messages (handshake, frame,
 * fragment, close, keep-alive), network messages (push, declarations, interests, requests),
 * scouting messages and the text forms of encodings. Expected bytes are written with the bytes
 * helper as hex pairs and quoted text. Most tests decode a byte string and check its fields, then,
 * where an encoder exists, encode the same fields and compare the bytes. Cut-input tests feed
 * every strict prefix of a valid message and require the decoder to fail rather than read past the
 * end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/sample.hpp"

namespace {

using namespace tavrolune_bus;
using Bytes8 = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Builds byte strings from hex pairs and quoted text: bytes("25 05 3d", "a/b", "01").
Bytes8 bytes(std::initializer_list<std::string_view> parts) {
    // A part whose first character is a single quote is copied as text without the quote; any
    // other part is read two characters at a time as hex, skipping spaces, so "80 01" gives 0x80
    // then 0x01.
    Bytes8 out;
    for (const auto part : parts) {
        if (!part.empty() && part.front() == '\'') {
            out.insert(out.end(), part.begin() + 1, part.end());
            continue;
        }
        for (std::size_t i = 0; i < part.size();) {
            if (part[i] == ' ') {
                ++i;
                continue;
            }
            out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(part.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// A 16-byte id 00 01 .. 0f, as the wire carries it.
ZenohId zid16() {
    // Bytes 0 to 15 in order with size 16, the same bytes kZid spells out for the expected wire
    // strings.
    ZenohId zid;
    for (std::uint8_t i = 0; i < 16; ++i) zid.bytes[i] = i;
    zid.size = 16;
    return zid;
}
constexpr std::string_view kZid = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";

TEST(ZenohIdText, IsTheLittleEndianNumberInHexWithoutLeadingZeros) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // Example: {0xab, 0x0c} has 0x0c as its most significant byte, printed as "c" with its leading
    // zero gone, then "ab", giving "cab"; an empty id prints "0".
    const Case cases[] = {
        {{0x01}, "1"},
        {{0xab, 0x0c}, "cab"},         // the last byte is the most significant; its leading zero goes
        {{0x00, 0x10, 0x00}, "1000"},  // zero bytes above the number go, those inside stay
        {{0x00, 0x00}, "0"},
        {{}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tavrolune_bus::ZenohId id;
        // Only the first size bytes are part of the id; the rest of the array is left as
        // default-constructed.
        std::copy(c.bytes.begin(), c.bytes.end(), id.bytes.begin());
        id.size = static_cast<std::uint8_t>(c.bytes.size());
        EXPECT_EQ(id.to_string(), c.text);
    }
}

TEST(Zint, EncodesAndDecodesTheDigestExamples) {
    struct Case {
        std::uint64_t value;
        std::string_view wire;
    };
    // Seven bits per byte, low bits first, with the high bit set while more bytes follow: 300 is 2
    // × 128 + 44, so 44 | 0x80 = 0xac, then 0x02. UINT64_MAX shows that a ninth byte ends the
    // number even with its high bit set.
    constexpr Case kCases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "80 01"},
        {300, "ac 02"},
        {16383, "ff 7f"},
        {16384, "80 80 01"},
        {0x0FFFFFFF, "ff ff ff 7f"},
        {UINT64_MAX, "ff ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        Bytes8 out;
        codec::Writer w{out};
        w.zint(c.value);
        EXPECT_THAT(out, ElementsAreArray(bytes({c.wire})));
        // zint_size has to agree with what the writer emits, so a length can be worked out before
        // writing.
        EXPECT_EQ(codec::zint_size(c.value), out.size());
        codec::Reader r{out};
        EXPECT_EQ(r.zint(), c.value);
        // The reader must consume exactly the encoding and still be ok.
        EXPECT_TRUE(r.ok() && r.empty());
    }
}

TEST(Zint, RefusesValuesWiderThanTheFieldAndCutInput) {
    // 0 + 0 × 128 + 4 × 16384 = 65536, one past the largest 16-bit value, so zint16 fails where
    // zint32 accepts the same bytes.
    const Bytes8 wide = bytes({"80 80 04"});  // 65536
    codec::Reader r16{wide};
    r16.zint16();
    EXPECT_FALSE(r16.ok());
    codec::Reader r32{wide};
    EXPECT_EQ(r32.zint32(), 65536u);
    EXPECT_TRUE(r32.ok());
    // Both bytes carry the continuation bit and the input ends there, so the read fails instead of
    // yielding a number.
    const Bytes8 cut = bytes({"80 80"});
    codec::Reader rc{cut};
    rc.zint();
    EXPECT_FALSE(rc.ok());
}

TEST(TransportCodec, DecodesPicoHandshakeMessages) {
    wire::TransportMessage m;
    {
        // Each block decodes one handshake message from a fresh reader into the same m; r.empty()
        // checks that the whole Init was consumed, up to its patch field.
        const auto syn = bytes({"c1 09 f1", kZid, "0a 00 08 27 01"});
        codec::Reader r{syn};
        ASSERT_TRUE(wire::decode_transport(r, m));
        EXPECT_EQ(m.kind, wire::TransportKind::Init);
        EXPECT_FALSE(m.init.ack);
        EXPECT_EQ(m.init.whatami, Mode::Peer);
        EXPECT_EQ(m.init.zid, zid16());
        EXPECT_EQ(m.init.resolution, 0x0A);
        EXPECT_EQ(m.init.batch_size, 2048);
        EXPECT_EQ(m.init.patch, 1u);
        EXPECT_TRUE(r.empty());
    }
    {
        const auto ack = bytes({"a1 09 f1", kZid, "00 27 01"});
        codec::Reader r{ack};
        ASSERT_TRUE(wire::decode_transport(r, m));
        EXPECT_TRUE(m.init.ack);
        EXPECT_EQ(m.init.batch_size, 65535);
        EXPECT_TRUE(m.init.cookie.empty());
    }
    {
        // An Open carrying an eight-byte cookie; lease_ms reads back as 10000.
        const auto open = bytes({"42 0a 00 08 01 02 03 04 05 06 07 08"});
        codec::Reader r{open};
        ASSERT_TRUE(wire::decode_transport(r, m));
        EXPECT_EQ(m.kind, wire::TransportKind::Open);
        EXPECT_EQ(m.open.lease_ms, 10000u);
        EXPECT_EQ(m.open.initial_sn, 0u);
        EXPECT_EQ(m.open.cookie.size(), 8u);
    }
    {
        // An Open ack without a cookie; the ack flag and lease come through.
        const auto open_ack = bytes({"62 0a 00"});
        codec::Reader r{open_ack};
        ASSERT_TRUE(wire::decode_transport(r, m));
        EXPECT_TRUE(m.open.ack);
        EXPECT_EQ(m.open.lease_ms, 10000u);
    }
}

TEST(TransportCodec, EncodesHandshakeCloseAndKeepAliveAsTheWireHasThem) {
    // The writer appends to out, so out.clear() between cases leaves only the next message's bytes
    // to compare.
    Bytes8 out;
    codec::Writer w{out};
    wire::Init init;
    init.ack = true;
    init.whatami = Mode::Peer;
    init.zid = zid16();
    wire::encode_init(w, init);
    EXPECT_THAT(out, ElementsAreArray(bytes({"a1 09 f1", kZid, "00 27 01"})));

    out.clear();
    // init is reused, so the two expected strings differ only by what ack and batch_size change.
    init.ack = false;
    init.batch_size = 2048;
    wire::encode_init(w, init);
    EXPECT_THAT(out, ElementsAreArray(bytes({"c1 09 f1", kZid, "0a 00 08 27 01"})));

    out.clear();
    const Bytes8 cookie = bytes({"01 02 03 04 05 06 07 08"});
    wire::encode_open(w, {.ack = false, .lease_ms = 10000, .initial_sn = 0, .cookie = cookie});
    EXPECT_THAT(out, ElementsAreArray(bytes({"42 0a 00 08 01 02 03 04 05 06 07 08"})));

    out.clear();
    // An Open ack, a Close and a KeepAlive go into one buffer and are compared as one string, so
    // each encoder must write exactly its own bytes and nothing more.
    wire::encode_open(w, {.ack = true, .lease_ms = 10000, .initial_sn = 0, .cookie = {}});
    wire::encode_close(w, {.reason = wire::close_reason::kGeneric, .session = true});
    wire::encode_keep_alive(w);
    EXPECT_THAT(out, ElementsAreArray(bytes({"62 0a 00 23 00 04"})));
}

TEST(NetworkCodec, FrameWithPushDecodesAndReencodes) {
    // A Frame header followed by one Push: decode_transport leaves the reader just past the
    // header, and decode_network reads the push from there.
    const auto batch = bytes({"25 05 3d 00 03", "'a/b", "01 01", "'x"});
    codec::Reader r{batch};
    wire::TransportMessage t;
    ASSERT_TRUE(wire::decode_transport(r, t));
    EXPECT_EQ(t.kind, wire::TransportKind::Frame);
    EXPECT_TRUE(t.frame.reliable);
    EXPECT_EQ(t.frame.sn, 5u);
    wire::NetworkMessage n;
    ASSERT_TRUE(wire::decode_network(r, n));
    ASSERT_EQ(n.kind, wire::NetworkKind::Push);
    EXPECT_EQ(n.push.key.scope, 0);
    EXPECT_EQ(n.push.key.suffix, "a/b");
    EXPECT_EQ(std::string(n.push.body.payload.begin(), n.push.body.payload.end()), "x");
    EXPECT_TRUE(r.empty());

    Bytes8 out;
    codec::Writer w{out};
    wire::encode_frame_header(w, {.reliable = true, .sn = 5});
    // Encoding the same header and push with the default QoS and encoding must reproduce the batch
    // exactly, so decoder and encoder agree on every default.
    wire::encode_push(w, "a/b", wire::kDefaultQos, Encoding{}, bytes({"'x"}));
    EXPECT_EQ(out, batch);
}

TEST(NetworkCodec, PushCarriesPriorityAndCdrEncodingWithSchema) {
    // Background priority with Drop reads back as QoS 0x07, and the CDR encoding id comes back
    // together with its schema.
    const auto expected = bytes({"bd 00 0e", "'rt/camera/info", "21 07 41 0f 1a",
                                 "'sensor_msgs/msg/CameraInfo", "06 00 01 00 00 68 69"});
    Bytes8 out;
    codec::Writer w{out};
    wire::encode_push(w, "rt/camera/info",
                      wire::qos_byte(Priority::Background, CongestionControl::Drop, false),
                      Encoding::cdr("sensor_msgs/msg/CameraInfo"), bytes({"00 01 00 00 68 69"}));
    EXPECT_EQ(out, expected);

    codec::Reader r{out};
    wire::NetworkMessage n;
    ASSERT_TRUE(wire::decode_network(r, n));
    EXPECT_EQ(n.push.qos, 0x07);
    EXPECT_EQ(n.push.body.encoding_id, Encoding::kApplicationCdr);
    EXPECT_EQ(n.push.body.schema, "sensor_msgs/msg/CameraInfo");
    EXPECT_EQ(Encoding(n.push.body.encoding_id, std::string(*n.push.body.schema)).to_string(),
              "application/cdr;sensor_msgs/msg/CameraInfo");
}

TEST(NetworkCodec, DecodesPicoPushesInBothMappings) {
    struct Case {
        std::string_view name;
        Bytes8 wire;
        std::uint16_t scope;
        std::string_view suffix;
        bool sender_mapping;
        std::size_t payload;
    };
    // Pushes as a pico node sends them: a key id with an empty suffix, an id with a suffix, and
    // one in the receiver's mapping; sender_mapping is checked for each.
    const Case cases[] = {
        {"scope only", bytes({"5d 01 01 15", "'[   0] Pub from Pico!"}), 1, "", true, 21},
        {"scope and suffix",
         bytes({"7d 01 04", "'/cdr", "41 0f 13", "'std_msgs/msg/String", "06 00 01 00 00 68 69"}), 1, "/cdr",
         true, 6},
        {"receiver mapping", bytes({"3d 01 04", "'/via", "01 00"}), 1, "/via", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::Reader r{c.wire};
        wire::NetworkMessage n;
        ASSERT_TRUE(wire::decode_network(r, n));
        EXPECT_EQ(n.push.key.scope, c.scope);
        EXPECT_EQ(n.push.key.suffix, c.suffix);
        EXPECT_EQ(n.push.key.sender_mapping, c.sender_mapping);
        EXPECT_EQ(n.push.body.payload.size(), c.payload);
        EXPECT_TRUE(r.empty());
    }
}

TEST(NetworkCodec, PlainPushesReadInPlaceDecodeAsTheFullDecoderDoesAndOthersAreLeftToIt) {
    // c8 01 is 200 as a zint (0xc8 & 0x7f = 72, plus 1 × 128), matching the 200 payload bytes
    // appended by resize.
    Bytes8 long_payload = bytes({"5d 01 01 c8 01"});
    long_payload.resize(long_payload.size() + 200, 0x5A);
    Bytes8 stamped;
    {
        // A time-stamped push built by the encoder; the in-place decoder has to decline it.
        codec::Writer w{stamped};
        Timestamp ts;
        ts.time = 42;
        ts.id = zid16();
        wire::encode_push(w, "a/b", wire::kDefaultQos, Encoding{}, bytes({"'x"}), ts);
    }
    struct Case {
        std::string_view name;
        Bytes8 wire;
        bool in_place;
    };
    // in_place marks the pushes decode_plain_push must take; for every other case it must hand the
    // message to decode_network untouched.
    const Case cases[] = {
        {"by id, sender's mapping", bytes({"5d 01 01 15", "'[   0] Pub from Pico!"}), true},
        {"id, suffix and schema",
         bytes({"7d 01 04", "'/cdr", "41 0f 13", "'std_msgs/msg/String", "06 00 01 00 00 68 69"}), true},
        {"receiver's mapping, empty payload", bytes({"3d 01 04", "'/via", "01 00"}), true},
        {"QoS and encoding",
         bytes({"bd 00 0e", "'rt/camera/info", "21 07 41 0f 1a", "'sensor_msgs/msg/CameraInfo",
                "06 00 01 00 00 68 69"}),
         true},
        {"a publisher's id with Block", bytes({"dd 03 21 0d 01 08 00 01 02 03 04 05 06 07"}), true},
        {"length in two bytes", long_payload, true},
        {"id in a longer form than needed", bytes({"5d 81 00 01 01", "'x"}), true},
        {"time stamp", stamped, false},
        {"Del", bytes({"5d 01 02"}), false},
        {"optional unknown extension", bytes({"bd 00 03", "'a/b", "05 01 01", "'x"}), false},
        {"mandatory unknown extension", bytes({"bd 00 03", "'a/b", "15 01 01", "'x"}), false},
        {"QoS then another extension", bytes({"bd 00 03", "'a/b", "a1 07 33 02 01 01", "'x"}), false},
        {"attachment", bytes({"5d 01 81 43 01", "'a", "01", "'x"}), false},
        {"id in four bytes", bytes({"5d 81 80 80 00 01 01", "'x"}), false},
        {"unknown body", bytes({"5d 01 03 01", "'x"}), false},
        {"a declaration", bytes({"1e 00 62 01 01 03", "'/**"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::NetworkMessage full;
        codec::Reader rf{c.wire};
        // The full decode runs on its own reader as the reference; its result is required only
        // when the in-place path accepts the message.
        const bool decodes = static_cast<bool>(wire::decode_network(rf, full));
        wire::Push plain;
        codec::Reader rp{c.wire};
        ASSERT_EQ(wire::decode_plain_push(rp, plain), c.in_place);
        if (!c.in_place) {
            // Declining must leave the position at 0 and the reader ok, so the same reader can be
            // handed to the full decoder without rewinding.
            EXPECT_EQ(rp.position(), 0u);  // left for the full decoder
            EXPECT_TRUE(rp.ok());
            continue;
        }
        ASSERT_TRUE(decodes);
        EXPECT_EQ(rp.position(), rf.position());
        const wire::Push& f = full.push;
        EXPECT_EQ(plain.key.scope, f.key.scope);
        EXPECT_EQ(plain.key.suffix, f.key.suffix);
        EXPECT_EQ(plain.key.sender_mapping, f.key.sender_mapping);
        EXPECT_EQ(plain.qos, f.qos);
        EXPECT_FALSE(plain.timestamp || plain.body.timestamp || plain.body.del);
        EXPECT_EQ(plain.body.encoding_id, f.body.encoding_id);
        EXPECT_EQ(plain.body.schema, f.body.schema);
        // Equal data() pointers mean the in-place payload points into the input at the same place
        // as the full decoder's payload, with no copy between.
        EXPECT_EQ(plain.body.payload.data(), f.body.payload.data());
        EXPECT_EQ(plain.body.payload.size(), f.body.payload.size());
        EXPECT_TRUE(plain.body.attachment.empty());
        // Cut anywhere, it is left for the full decoder, which refuses it.
        for (std::size_t n = 0; n < c.wire.size(); ++n) {
            const Bytes8 cut(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(n));
            codec::Reader r{cut};
            EXPECT_FALSE(wire::decode_plain_push(r, plain)) << n;
            EXPECT_EQ(r.position(), 0u);
        }
    }
}

TEST(NetworkCodec, DecodesDeclarationsAndInterests) {
    struct Case {
        std::string_view name;
        Bytes8 wire;
        wire::DeclKind kind;
        std::optional<std::uint32_t> interest;
        std::uint32_t id;
        std::uint16_t scope;
        std::string_view suffix;
    };
    // interest is 0 for declarations carrying interest id 0 and nullopt for those with none; id,
    // scope and suffix stay 0 or empty where the message carries none of them.
    const Case cases[] = {
        {"key expr", bytes({"3e 00 20 01 00 0c", "'demo/example"}), wire::DeclKind::KeyExpr, 0, 1, 0,
         "demo/example"},
        {"subscriber on scope", bytes({"3e 00 62 01 01 03", "'/**"}), wire::DeclKind::Subscriber, 0, 1, 1,
         "/**"},
        {"final", bytes({"3e 00 1a"}), wire::DeclKind::Final, 0, 0, 0, ""},
        {"client subscriber", bytes({"1e 62 01 00 0f", "'demo/example/**"}), wire::DeclKind::Subscriber,
         std::nullopt, 1, 0, "demo/example/**"},
        {"undeclare subscriber", bytes({"1e 03 01"}), wire::DeclKind::UndeclareSubscriber, std::nullopt, 1, 0,
         ""},
        {"undeclare key expr", bytes({"1e 01 01"}), wire::DeclKind::UndeclareKeyExpr, std::nullopt, 1, 0, ""},
        {"with declare qos", bytes({"be 00 21 08 1a"}), wire::DeclKind::Final, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::Reader r{c.wire};
        wire::NetworkMessage n;
        ASSERT_TRUE(wire::decode_network(r, n));
        ASSERT_EQ(n.kind, wire::NetworkKind::Declare);
        EXPECT_EQ(n.declare.kind, c.kind);
        EXPECT_EQ(n.declare.interest_id, c.interest);
        EXPECT_EQ(n.declare.id, c.id);
        EXPECT_EQ(n.declare.key.scope, c.scope);
        EXPECT_EQ(n.declare.key.suffix, c.suffix);
        EXPECT_TRUE(r.empty());
    }

    // An interest with id 2 asking for current and future declarations, restricted to a key in the
    // sender's mapping, with the aggregate option set.
    const auto interest = bytes({"79 02 d3 01"});
    codec::Reader r{interest};
    wire::NetworkMessage n;
    ASSERT_TRUE(wire::decode_network(r, n));
    ASSERT_EQ(n.kind, wire::NetworkKind::Interest);
    EXPECT_TRUE(n.interest.current && n.interest.future);
    EXPECT_EQ(n.interest.id, 2u);
    EXPECT_TRUE(n.interest.restricted);
    EXPECT_TRUE(n.interest.options & wire::interest_option::kAggregate);
    EXPECT_EQ(n.interest.key.scope, 1);
    EXPECT_TRUE(n.interest.key.sender_mapping);

    // An interest final carries only its id, so current and future both decode as false.
    const auto final_interest = bytes({"19 02"});
    codec::Reader rf{final_interest};
    ASSERT_TRUE(wire::decode_network(rf, n));
    EXPECT_FALSE(n.interest.current || n.interest.future);
}

TEST(NetworkCodec, EncodesDeclarationsAsPeersSendThem) {
    Bytes8 out;
    codec::Writer w{out};
    wire::encode_declare_final(w, 0u);
    EXPECT_THAT(out, ElementsAreArray(bytes({"3e 00 1a"})));
    out.clear();
    wire::encode_declare_subscriber(w, std::nullopt, 1, "demo/example/**");
    EXPECT_THAT(out, ElementsAreArray(bytes({"1e 22 01 00 0f", "'demo/example/**"})));
    out.clear();
    // Three messages written into one buffer and checked as one string, so each encoder must stop
    // exactly at its own end.
    wire::encode_undeclare_subscriber(w, 1);
    wire::encode_interest_final(w, 2);
    wire::encode_response_final(w, 7);
    EXPECT_THAT(out, ElementsAreArray(bytes({"1e 03 01 19 02 1a 07"})));
    out.clear();
    // A publisher's key as an expression id, always in full text; a push that names it in the
    // sender's mapping, as a pico publisher sends it; the id's end.
    wire::encode_declare_keyexpr(w, 1, "demo/example");
    EXPECT_THAT(out, ElementsAreArray(bytes({"1e 20 01 00 0c", "'demo/example"})));
    out.clear();
    // encode_push_head writes everything before the payload, so the test appends the three bytes
    // "pic" itself with raw before the key expression id is undeclared.
    wire::encode_push_head(w, "demo/example", wire::kDefaultQos, Encoding{}, 3, std::nullopt, false, 1);
    w.raw(std::string_view("pic"));
    wire::encode_undeclare_keyexpr(w, 1);
    EXPECT_THAT(out, ElementsAreArray(bytes({"5d 01 01 03", "'pic", "1e 01 01"})));
}

TEST(NetworkCodec, SkipsUnknownOptionalExtensionsAndRefusesUnknownMandatoryOnes) {
    // Push with a unit extension of id 5: optional (0x05) is skipped, mandatory (0x15) refused.
    const auto optional = bytes({"bd 00 03", "'a/b", "05 01 01", "'x"});
    const auto mandatory = bytes({"bd 00 03", "'a/b", "15 01 01", "'x"});
    wire::NetworkMessage n;
    codec::Reader r1{optional};
    EXPECT_TRUE(wire::decode_network(r1, n));
    codec::Reader r2{mandatory};
    // The refusal is an error result of kind Protocol whose message mentions the mandatory
    // extension.
    const auto refused = wire::decode_network(r2, n);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, tavrolune::ErrorKind::Protocol);
    EXPECT_THAT(refused.error().message, HasSubstr("mandatory"));
    // The node id extension is mandatory but understood.
    const auto node_id = bytes({"bd 00 03", "'a/b", "33 02 01 01", "'x"});
    codec::Reader r3{node_id};
    EXPECT_TRUE(wire::decode_network(r3, n));
}

TEST(NetworkCodec, EveryCutOfValidMessagesFailsCleanly) {
    // A push, a declaration and an interest; each must fail on every strict prefix, from the empty
    // input up to one byte short of the full message.
    const Bytes8 messages[] = {
        bytes({"bd 00 0e", "'rt/camera/info", "21 07 41 0f 1a", "'sensor_msgs/msg/CameraInfo",
               "06 00 01 00 00 68 69"}),
        bytes({"3e 00 62 01 01 03", "'/**"}),
        bytes({"79 02 d3 01"}),
    };
    for (const auto& m : messages) {
        for (std::size_t n = 0; n < m.size(); ++n) {
            SCOPED_TRACE(n);
            const Bytes8 cut(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
            codec::Reader r{cut};
            wire::NetworkMessage out;
            EXPECT_FALSE(wire::decode_network(r, out));
        }
    }
}

TEST(NetworkCodec, RequestsAreParsedToTheirEnd) {
    // Request 3 on "a/b" with a Target extension, a Query body with parameters, then a Push.
    const auto batch = bytes({"bc 03 00 03", "'a/b", "34 01 43 02", "'x=", "3d 00 01", "'c", "01 00"});
    codec::Reader r{batch};
    wire::NetworkMessage n;
    ASSERT_TRUE(wire::decode_network(r, n));
    EXPECT_EQ(n.kind, wire::NetworkKind::Request);
    EXPECT_EQ(n.request_id, 3u);
    ASSERT_TRUE(wire::decode_network(r, n));
    EXPECT_EQ(n.kind, wire::NetworkKind::Push);
    EXPECT_TRUE(r.empty());
}

TEST(FragmentCodec, FirstMarkerRoundTrips) {
    Bytes8 out;
    codec::Writer w{out};
    // One payload byte follows the header; the decoder returns the bytes after the header as
    // fragment_payload.
    wire::encode_fragment_header(w, {.reliable = true, .more = true, .first = true, .drop = false, .sn = 9});
    out.push_back(0xAA);
    EXPECT_THAT(out, ElementsAreArray(bytes({"e6 09 02 aa"})));
    codec::Reader r{out};
    wire::TransportMessage t;
    ASSERT_TRUE(wire::decode_transport(r, t));
    EXPECT_EQ(t.kind, wire::TransportKind::Fragment);
    EXPECT_TRUE(t.fragment.more && t.fragment.first && t.fragment.reliable);
    EXPECT_EQ(t.fragment.sn, 9u);
    ASSERT_EQ(t.fragment_payload.size(), 1u);
}

TEST(ScoutingCodec, ScoutAndHelloMatchTheWire) {
    // A scout without an id leaves zid empty; the second one carries kZid.
    auto scout = wire::decode_scout(bytes({"01 09 03"}));
    ASSERT_TRUE(scout);
    EXPECT_EQ(scout->what, 0x03);
    EXPECT_FALSE(scout->zid);
    scout = wire::decode_scout(bytes({"01 09 fb", kZid}));
    ASSERT_TRUE(scout);
    EXPECT_EQ(scout->zid, zid16());

    Bytes8 out;
    codec::Writer w{out};
    wire::encode_hello(w, {.whatami = Mode::Peer, .zid = zid16(), .locators = {"tcp/127.0.0.1:7447"}});
    const auto expected = bytes({"22 09 f1", kZid, "01 12", "'tcp/127.0.0.1:7447"});
    EXPECT_EQ(out, expected);
    const auto hello = wire::decode_hello(out);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->locators, std::vector<std::string>{"tcp/127.0.0.1:7447"});
    // A hello that differs in its second byte and carries no locators is refused.
    EXPECT_FALSE(wire::decode_hello(bytes({"22 08 f1", kZid})));
}

TEST(Encoding, RendersAndParsesTextForms) {
    struct Case {
        std::string_view text;
        std::uint16_t id;
        std::optional<std::string> schema;
        std::string_view rendered;
    };
    // A known name with a trailing ';' and nothing after it keeps no schema; an unknown name
    // becomes kCustom with the whole text as its schema; empty text gives id 0, rendered as
    // zenoh/bytes.
    const Case cases[] = {
        {"application/cdr;tavrolune_msgs/msg/Detect", 7, "tavrolune_msgs/msg/Detect",
         "application/cdr;tavrolune_msgs/msg/Detect"},
        {"application/cdr", 7, std::nullopt, "application/cdr"},
        {"application/cdr;", 7, std::nullopt, "application/cdr"},
        {"video/vp9", 52, std::nullopt, "video/vp9"},
        {"my/format;v1", Encoding::kCustom, "my/format;v1", "my/format;v1"},
        {"", 0, std::nullopt, "zenoh/bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = Encoding::from_string(c.text);
        EXPECT_EQ(e.id(), c.id);
        EXPECT_EQ(e.schema(), c.schema);
        EXPECT_EQ(e.to_string(), c.rendered);
    }
    // An unknown id renders as unknown(n); an empty schema set directly keeps its ';', unlike the
    // parsed "application/cdr;"; a schema that is not UTF-8 renders as a placeholder.
    EXPECT_EQ(Encoding(99, std::nullopt).to_string(), "unknown(99)");
    EXPECT_EQ(Encoding(7, "").to_string(), "application/cdr;");
    EXPECT_EQ(Encoding(7, std::string("\xff")).to_string(), "application/cdr;unknown(non-utf8)");
}

}  // namespace
