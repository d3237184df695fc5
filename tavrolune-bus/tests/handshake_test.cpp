/*
 * Drives the detail::Handshake state machine through both of its roles with hand-built Init and
 * Open transport messages, and checks the step each message produces. An acceptor answers start()
 * with nothing. It then answers an InitSyn with an InitAck that carries a cookie, and an OpenSyn
 * that returns that cookie with an OpenAck and Established. An opener sends its InitSyn from
 * start(), echoes the InitAck's cookie in its OpenSyn, and is Established on the OpenAck. Each
 * step's reply is encoded bytes, which reply_of decodes back, and negotiated() is read only after
 * a step reports Established.
 */
#include "tavrolune-bus/src/handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-bus/src/codec.hpp"

namespace {

using namespace tavrolune_bus;
using detail::Handshake;
using Status = Handshake::Status;
namespace reason = wire::close_reason;

// The bytes run seed, seed+1, … over all 16. Seed 1 is our own id and seed 9 the remote's, so the
// two ids differ in every byte.
ZenohId id_of(std::uint8_t seed) {
    ZenohId zid;
    for (std::uint8_t i = 0; i < 16; ++i) zid.bytes[i] = static_cast<std::uint8_t>(seed + i);
    zid.size = 16;
    return zid;
}

// Our side in most tests: peer mode, a 65535-byte batch and a 10000 ms lease, which the acceptor
// quotes back in its OpenAck.
const Handshake::Ours kOurs{id_of(1), Mode::Peer, 65535, 10000};

// The ack flag is set after `fields` is copied, so any ack already in the given Init is
// overridden: false makes an InitSyn, true an InitAck.
wire::TransportMessage init(bool ack, const wire::Init& fields) {
    wire::TransportMessage m;
    m.kind = wire::TransportKind::Init;
    m.init = fields;
    m.init.ack = ack;
    return m;
}

// Ack false makes an OpenSyn and true an OpenAck. The cookie defaults to empty because no OpenAck
// in these tests needs one.
wire::TransportMessage open(bool ack, std::uint64_t lease_ms, std::uint64_t initial_sn,
                            std::span<const std::uint8_t> cookie = {}) {
    wire::TransportMessage m;
    m.kind = wire::TransportKind::Open;
    m.open = {.ack = ack, .lease_ms = lease_ms, .initial_sn = initial_sn, .cookie = cookie};
    return m;
}

// The transport message a step answers with, decoded; its cookie points into `storage`.
wire::TransportMessage reply_of(const Handshake::Step& step, std::vector<std::uint8_t>& storage) {
    // The copy into the caller's `storage` keeps the decoded cookie readable after `step` is gone.
    // A decode that fails is recorded as a test failure.
    storage = step.reply;
    codec::Reader r{storage};
    wire::TransportMessage m;
    EXPECT_TRUE(wire::decode_transport(r, m));
    return m;
}

// Each case sends one InitSyn to a fresh acceptor, whose InitAck takes the smaller of the offer
// and our own value. An offered 2048-byte batch beats our 65535, an unknown patch 7 comes back as
// 1, and 0x0F's 64-bit numbers fall to 0x0A while 0x08 is kept. A missing patch reads as 0. The
// smallest usable batch depends on the sequence number width: 9 passes and 8 fails on a 32-bit
// link, 6 passes and 5 fails at 0x00, because a Fragment needs its header plus one byte.
TEST(Handshake, AcceptorTakesTheSmallerOfEachParameterOrRefusesTheOffer) {
    struct Case {
        std::string_view name;
        wire::Init syn;
        // Set only for a case the acceptor must refuse, to the close reason it has to give.
        std::optional<std::uint8_t> refused;
        std::uint8_t resolution;  // of the InitAck, when it comes
        std::uint16_t batch_size;
        std::uint64_t patch;
    };
    const Case cases[] = {
        {"Zenoh's defaults", {.zid = id_of(9), .patch = 1}, {}, 0x0A, 65535, 1},
        {"zenoh-pico's batch", {.zid = id_of(9), .batch_size = 2048, .patch = 1}, {}, 0x0A, 2048, 1},
        {"64-bit sequence numbers and request ids",
         {.zid = id_of(9), .resolution = 0x0F},
         {},
         0x0A,
         65535,
         0},
        {"8-bit sequence numbers", {.zid = id_of(9), .resolution = 0x08}, {}, 0x08, 65535, 0},
        {"a patch level we do not know", {.zid = id_of(9), .patch = 7}, {}, 0x0A, 65535, 1},
        {"the smallest batch a 32-bit link can use", {.zid = id_of(9), .batch_size = 9}, {}, 0x0A, 9, 0},
        {"the smallest batch an 8-bit link can use",
         {.zid = id_of(9), .resolution = 0x00, .batch_size = 6},
         {},
         0x00,
         6,
         0},
        {"no room for a fragment's byte", {.zid = id_of(9), .batch_size = 8}, reason::kInvalid, 0, 0, 0},
        {"no room with 8-bit sequence numbers",
         {.zid = id_of(9), .resolution = 0x00, .batch_size = 5},
         reason::kInvalid,
         0,
         0,
         0},
        {"an empty batch", {.zid = id_of(9), .batch_size = 0}, reason::kInvalid, 0, 0, 0},
        {"our own id", {.zid = id_of(1)}, reason::kConnectionToSelf, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handshake = Handshake::acceptor(kOurs);
        EXPECT_TRUE(handshake.start().reply.empty());  // the acceptor speaks second
        EXPECT_FALSE(handshake.heard_from_remote());
        const auto step = handshake.on_message(init(false, c.syn));
        // A refusal is Failed with its reason and no reply bytes.
        if (c.refused) {
            EXPECT_EQ(step.status, Status::Failed);
            EXPECT_EQ(step.close_reason, c.refused);
            EXPECT_TRUE(step.reply.empty());
            continue;
        }
        ASSERT_EQ(step.status, Status::Pending);
        // heard_from_remote() was false after start() and must now be true, because an InitSyn was
        // accepted.
        EXPECT_TRUE(handshake.heard_from_remote());
        std::vector<std::uint8_t> storage;
        const auto ack = reply_of(step, storage);
        ASSERT_EQ(ack.kind, wire::TransportKind::Init);
        EXPECT_TRUE(ack.init.ack);
        EXPECT_EQ(ack.init.zid, kOurs.zid);
        EXPECT_EQ(ack.init.resolution, c.resolution);
        EXPECT_EQ(ack.init.batch_size, c.batch_size);
        EXPECT_EQ(ack.init.patch.value_or(0), c.patch);
        // The cookie must be present, since the opener has to return it in its OpenSyn.
        EXPECT_FALSE(ack.init.cookie.empty());
    }
}

// The OpenSyn must return exactly the cookie this acceptor issued. Flipping the low bit of its
// last byte is refused as kInvalid. The remote's lease is bounded on both sides: 1 ms rises to 100
// and 2500 is kept. Both 10^16 ms (10^13 seconds) and one past 10^12 ms are cut to 10000, which in
// these cases is also kOurs.lease_ms.
TEST(Handshake, AcceptorOpensOnItsOwnCookieAndBoundsTheLease) {
    struct Case {
        std::string_view name;
        std::uint64_t lease_ms;
        bool right_cookie;
        std::optional<std::uint8_t> refused;
        std::uint64_t held_to_ms;
    };
    const Case cases[] = {
        {"Zenoh's lease", 10000, true, {}, 10000},
        {"a shorter lease", 2500, true, {}, 2500},
        {"a lease of 10^13 seconds", 10'000'000'000'000'000ull, true, {}, 10000},
        {"a lease of 10^12 milliseconds", 1'000'000'000'001ull, true, {}, 10000},
        {"a lease too short to keep up with", 1, true, {}, 100},
        {"someone else's cookie", 10000, false, reason::kInvalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handshake = Handshake::acceptor(kOurs);
        std::vector<std::uint8_t> storage;
        const auto ack = reply_of(handshake.on_message(init(false, {.zid = id_of(9)})), storage);
        // Copied so that one byte can be altered, because the decoded cookie only views `storage`.
        std::vector<std::uint8_t> cookie{ack.init.cookie.begin(), ack.init.cookie.end()};
        if (!c.right_cookie) cookie.back() ^= 1;
        const auto step = handshake.on_message(open(false, c.lease_ms, 0x0FFFFFFF, cookie));
        if (c.refused) {
            EXPECT_EQ(step.status, Status::Failed);
            EXPECT_EQ(step.close_reason, c.refused);
            continue;
        }
        ASSERT_EQ(step.status, Status::Established);
        std::vector<std::uint8_t> open_storage;
        const auto open_ack = reply_of(step, open_storage);
        ASSERT_EQ(open_ack.kind, wire::TransportKind::Open);
        EXPECT_TRUE(open_ack.open.ack);
        EXPECT_EQ(open_ack.open.lease_ms, kOurs.lease_ms);
        // The remote's initial SN 0x0FFFFFFF is kept as sent. Our own initial SN is the
        // handshake's choice, but it must fit the negotiated mask and match what the OpenAck
        // announced.
        const auto& n = handshake.negotiated();
        EXPECT_EQ(n.remote_zid, id_of(9));
        EXPECT_EQ(n.remote_lease_ms, c.held_to_ms);
        EXPECT_EQ(n.remote_initial_sn, 0x0FFFFFFFu);
        EXPECT_EQ(open_ack.open.initial_sn, n.our_initial_sn);
        EXPECT_LE(n.our_initial_sn, n.sn_mask);
    }
}

// The opener offered a 2048-byte batch, so an InitAck may lower it (1024) but not raise it (4096).
// A wider resolution (0x0B) or a newer patch (2) is refused as well, while an InitAck with no
// patch is accepted. Once accepted, the OpenSyn echoes the cookie byte for byte.
TEST(Handshake, OpenerRefusesAnAnswerWithParametersItDidNotOffer) {
    const Handshake::Ours ours{id_of(1), Mode::Client, 2048, 10000};
    const std::vector<std::uint8_t> cookie{1, 2, 3};
    struct Case {
        std::string_view name;
        wire::Init ack;
        std::optional<std::uint8_t> refused;
    };
    const Case cases[] = {
        {"what it offered", {.zid = id_of(9), .batch_size = 2048, .cookie = cookie, .patch = 1}, {}},
        {"a smaller batch", {.zid = id_of(9), .batch_size = 1024, .cookie = cookie}, {}},
        {"a larger batch", {.zid = id_of(9), .batch_size = 4096, .cookie = cookie}, reason::kInvalid},
        {"64-bit sequence numbers",
         {.zid = id_of(9), .resolution = 0x0B, .batch_size = 2048},
         reason::kInvalid},
        {"a newer patch level", {.zid = id_of(9), .batch_size = 2048, .patch = 2}, reason::kInvalid},
        {"no room for a fragment's byte", {.zid = id_of(9), .batch_size = 8}, reason::kInvalid},
        {"our own id", {.zid = id_of(1), .batch_size = 2048}, reason::kConnectionToSelf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handshake = Handshake::opener(ours);
        std::vector<std::uint8_t> storage;
        const auto syn = reply_of(handshake.start(), storage);
        ASSERT_EQ(syn.kind, wire::TransportKind::Init);
        EXPECT_FALSE(syn.init.ack);
        EXPECT_EQ(syn.init.batch_size, 2048);
        EXPECT_EQ(syn.init.whatami, Mode::Client);
        // Refused cases carry no cookie, so their refusal comes from the parameters or the id
        // alone.
        const auto step = handshake.on_message(init(true, c.ack));
        if (c.refused) {
            EXPECT_EQ(step.status, Status::Failed);
            EXPECT_EQ(step.close_reason, c.refused);
            continue;
        }
        ASSERT_EQ(step.status, Status::Pending);
        std::vector<std::uint8_t> open_storage;
        const auto open_syn = reply_of(step, open_storage);
        ASSERT_EQ(open_syn.kind, wire::TransportKind::Open);
        EXPECT_FALSE(open_syn.open.ack);
        EXPECT_TRUE(std::equal(open_syn.open.cookie.begin(), open_syn.open.cookie.end(), cookie.begin(),
                               cookie.end()));
        // The acceptor's lease of 10^16 ms is held to ours.lease_ms, and its initial SN 5 is kept
        // as given.
        const auto done = handshake.on_message(open(true, 10'000'000'000'000'000ull, 5));
        ASSERT_EQ(done.status, Status::Established);
        EXPECT_EQ(handshake.negotiated().batch_size, c.ack.batch_size);
        EXPECT_EQ(handshake.negotiated().remote_lease_ms, ours.lease_ms);
        EXPECT_EQ(handshake.negotiated().remote_initial_sn, 5u);
    }
}

// A message the current state does not expect fails the handshake, gives a non-empty `why`, and
// leaves status() at Failed. Our own Close reason for such a message is kInvalid. A Close from the
// other side yields no reason at all, whatever reason it carried (kMaxSessions here).
TEST(Handshake, MessagesOutOfTurnOrACloseEndIt) {
    wire::TransportMessage close;
    close.kind = wire::TransportKind::Close;
    close.close.reason = reason::kMaxSessions;
    wire::TransportMessage frame;
    frame.kind = wire::TransportKind::Frame;
    struct Case {
        std::string_view name;
        bool opener;
        wire::TransportMessage message;
        std::optional<std::uint8_t> sent_reason;  // of our Close; none when the peer hung up
    };
    const Case cases[] = {
        {"an OpenSyn before the InitSyn", false, open(false, 10000, 0), reason::kInvalid},
        {"an InitAck to an acceptor", false, init(true, {.zid = id_of(9)}), reason::kInvalid},
        {"data before the handshake", false, frame, reason::kInvalid},
        {"an OpenAck before the InitAck", true, open(true, 10000, 0), reason::kInvalid},
        {"a Close from the acceptor", true, close, std::nullopt},
        {"a Close from the opener", false, close, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handshake = c.opener ? Handshake::opener(kOurs) : Handshake::acceptor(kOurs);
        (void)handshake.start();
        const auto step = handshake.on_message(c.message);
        EXPECT_EQ(step.status, Status::Failed);
        EXPECT_EQ(step.close_reason, c.sent_reason);
        EXPECT_FALSE(step.why.empty());
        EXPECT_EQ(handshake.status(), Status::Failed);
    }
}

}  // namespace
