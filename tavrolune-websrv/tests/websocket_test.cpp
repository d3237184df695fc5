// WebSockets of the server layer: the frame codec on bytes, the opening handshake, the mailbox
// rules, and sessions on a real connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "tavrolune-websrv/src/server/websocket.hpp"
#include "tavrolune-websrv/tests/harness.hpp"

namespace tavrolune_websrv::testing {
namespace {

using server::FrameReader;
using server::Incoming;
using server::Mailbox;
using server::Payload;
using tavrolune_testing::wait_until;
using Kind = Incoming::Kind;

// A client frame as a browser sends it, masked with a fixed key.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool mask = true) {
    // The opcode byte (FIN, RSV and opcode) goes out unchanged, so tests can build bad frames as
    // easily as good ones.
    std::string out(1, static_cast<char>(first_byte));
    const char bit = mask ? static_cast<char>(0x80) : 0;
    // Lengths up to 125 fit the 7-bit field, up to 65535 take marker 126 and two big-endian bytes,
    // and anything larger takes marker 127 and eight bytes.
    if (payload.size() < 126) {
        out += static_cast<char>(bit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    // A fixed key keeps every frame byte-for-byte reproducible; with mask false neither the key
    // nor the mask bit is written.
    const std::string key = "\x0f\xf0\x55\xaa";
    if (mask) out += key;
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// A new reader per call means no state carries between reads, so each call sees its bytes as the
// start of a stream.
FrameReader::Step read(const std::string& bytes, std::size_t limit = server::kMaxIncomingPayload) {
    return FrameReader(limit).next({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(FrameReader, ItemsAndProtocolErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        std::string data;
        std::optional<std::uint16_t> code = std::nullopt;
    };
    // 65536 bytes is exactly the default limit, so "largest binary" must pass and big plus one
    // byte must fail with 1009.
    const std::string big(65536, 'b');
    const Case cases[] = {
        {"text", client_frame(0x81, "{\"a\":1}"), Kind::Text, "{\"a\":1}"},
        {"empty binary", client_frame(0x82, ""), Kind::Binary, ""},
        {"largest binary", client_frame(0x82, big), Kind::Binary, big},
        {"ping", client_frame(0x89, "abc"), Kind::Ping, "abc"},
        {"pong", client_frame(0x8a, "x"), Kind::Pong, "x"},
        {"close with code and reason", client_frame(0x88, std::string("\x03\xe8") + "bye"), Kind::Close,
         "bye", 1000},
        {"close without body", client_frame(0x88, ""), Kind::Close, ""},
        {"first of a fragmented text", client_frame(0x01, "par"), Kind::Continuation, "par"},
        {"continuation", client_frame(0x80, "tial"), Kind::Continuation, "tial"},
        // Errors carry the status the connection closes with.
        {"unmasked", client_frame(0x81, "x", false), Kind::ProtocolError, "a client frame is not masked",
         1002},
        {"reserved bit", client_frame(0xc1, "x"), Kind::ProtocolError, "a reserved bit is set", 1002},
        {"unknown opcode", client_frame(0x83, "x"), Kind::ProtocolError, "unknown opcode 3", 1002},
        {"one over the limit", client_frame(0x82, big + "b"), Kind::ProtocolError,
         "a frame of 65537 bytes is over the limit of 65536 bytes", 1009},
        {"long ping", client_frame(0x89, std::string(126, 'p')), Kind::ProtocolError,
         "a control frame is fragmented or longer than 125 bytes", 1002},
        {"fragmented ping", client_frame(0x09, "p"), Kind::ProtocolError,
         "a control frame is fragmented or longer than 125 bytes", 1002},
        {"text not UTF-8", client_frame(0x81, "\xff"), Kind::ProtocolError, "a text frame is not valid UTF-8",
         1007},
        {"close of one byte", client_frame(0x88, "\x03"), Kind::ProtocolError, "a close frame holds one byte",
         1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = read(c.bytes);
        // Every case, good or bad, yields an item, because errors come back as ProtocolError items
        // carrying a close code rather than as a missing item.
        ASSERT_TRUE(step.item);
        EXPECT_EQ(step.item->kind, c.kind);
        EXPECT_EQ(step.item->data, c.data);
        EXPECT_EQ(step.item->close_code, c.code);
        // Consumed is checked only for good frames; for an error the connection closes, so how far
        // the reader got is left open.
        if (c.kind != Kind::ProtocolError) {
            EXPECT_EQ(step.consumed, c.bytes.size());
        }
        // Every proper prefix of a good frame asks for more bytes.
        if (c.kind == Kind::ProtocolError || c.bytes.size() > 300) continue;
        for (std::size_t n = 0; n < c.bytes.size(); ++n) EXPECT_FALSE(read(c.bytes.substr(0, n)).item) << n;
    }
    // An oversized frame is refused from its header alone, before its payload arrives.
    EXPECT_EQ(read(client_frame(0x82, big + "b").substr(0, 14)).item->kind, Kind::ProtocolError);
}

// Data frames through the reader and the message bound, in order: which frame (if any) breaks
// the rules of fragmented messages or their size, and with which status.
TEST(MessageBound, FragmentsComeInOrderAndAMessageHoldsAtMost64KiB) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        // Broken stays empty when every frame passes the bound.
        std::optional<std::size_t> broken = std::nullopt;  // the index of the frame that breaks them
        std::uint16_t code = 0;
    };
    const std::string half(32768, 'h');
    // One opening frame of 100 bytes and 1000 continuations of 100 each: frame i brings the
    // message to (i+1)*100 bytes. That is 65500 at i=654 and 65600 at i=655, the first over 65536,
    // hence 655.
    std::vector<std::string> endless = {client_frame(0x01, std::string(100, 'e'))};
    for (int i = 0; i < 1000; ++i) endless.push_back(client_frame(0x00, std::string(100, 'e')));
    // Two halves of 32768 make exactly 65536, which passes. The bound restarts after a frame with
    // FIN set, so a second full message is fine, and a ping between fragments does not break the
    // message.
    const Case cases[] = {
        {"a message in three frames, a ping among them",
         {client_frame(0x01, "a"), client_frame(0x89, "p"), client_frame(0x00, "b"),
          client_frame(0x80, "c")}},
        {"two messages of 64 KiB, one after the other",
         {client_frame(0x01, half), client_frame(0x80, half), client_frame(0x02, half),
          client_frame(0x80, half), client_frame(0x81, "whole")}},
        {"a byte past the bound over continuations",
         {client_frame(0x01, half), client_frame(0x00, half), client_frame(0x80, "x")},
         2,
         1009},
        {"continuations without end", endless, 655, 1009},
        {"a continuation with no message", {client_frame(0x80, "x")}, 0, 1002},
        {"a whole text inside a fragmented message",
         {client_frame(0x01, "a"), client_frame(0x81, "b")},
         1,
         1002},
        {"a fragmented message inside another", {client_frame(0x02, "a"), client_frame(0x01, "b")}, 1, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server::MessageBound bound;
        std::optional<std::size_t> broken;
        // The loop stops at the first frame the bound refuses, as a connection would close there.
        for (std::size_t i = 0; i < c.frames.size() && !broken; ++i) {
            const auto step = read(c.frames[i]);
            ASSERT_TRUE(step.item);
            // Every frame here is valid on its own, so any break found comes from MessageBound
            // alone.
            ASSERT_NE(step.item->kind, Kind::ProtocolError);
            if (auto error = bound.check(*step.item)) {
                broken = i;
                EXPECT_EQ(error->kind, Kind::ProtocolError);
                EXPECT_EQ(error->close_code, c.code);
            }
        }
        EXPECT_EQ(broken, c.broken);
    }
}

// Server frames are unmasked, so the second byte is the length marker alone. 65536 is 0x10000,
// which gives the eight big-endian bytes 0,0,0,0,0,1,0,0 after marker 127.
TEST(FrameReader, ServerFrameHeadersUseTheShortestLength) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint8_t> header;
    };
    const Case cases[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::frame_header(server::Opcode::Binary, c.size), c.header) << c.size;
}

TEST(Handshake, AcceptsOnlyAWellFormedUpgrade) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(server::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Builds a GET request, by default HTTP/1.1 unless the case changes its version, holding the
    // given headers in order.
    auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
        server::Request r;
        r.method = "GET";
        for (auto& [k, v] : headers) r.headers.add(k, v);
        return r;
    };
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Upgrade", "websocket"},
        {"Connection", "keep-alive, Upgrade"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Drops every header of that name and, when a value is given, appends it again with that
    // value, so each case differs from the good request in one header.
    auto without = [&](const std::string& name, std::optional<std::string> value = std::nullopt) {
        auto headers = good;
        std::erase_if(headers, [&](const auto& h) { return h.first == name; });
        if (value) headers.emplace_back(name, *value);
        return headers;
    };
    struct Case {
        const char* name;
        server::Request request;
        int status;
    };
    server::Request post = request(good);
    post.method = "POST";
    server::Request old = request(good);
    old.version = server::HttpVersion::Http10;
    const Case cases[] = {
        {"good", request(good), 101},
        {"upgrade to something else", request(without("Upgrade", "h2c")), 400},
        {"no upgrade in Connection", request(without("Connection", "keep-alive")), 400},
        {"no version", request(without("Sec-WebSocket-Version")), 400},
        {"old version", request(without("Sec-WebSocket-Version", "8")), 426},
        {"no key", request(without("Sec-WebSocket-Key")), 400},
        {"key of 15 bytes", request(without("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ")), 400},
        {"POST", post, 405},
        {"HTTP/1.0", old, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto accepted = server::accept_websocket(c.request, nullptr);
        // A refused upgrade still carries a full response, so the status is read from whichever
        // side the result holds.
        const server::Response& response = accepted ? *accepted : accepted.error().response;
        EXPECT_EQ(response.status, c.status);
        if (accepted) {
            // The accept value is the one of the RFC example checked above, since every accepted
            // case uses its key.
            EXPECT_EQ(response.headers.get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
        // A refused version gets 426 with the version the server speaks, so the client can retry
        // with 13.
        if (c.status == 426) {
            EXPECT_EQ(response.headers.get("sec-websocket-version"), "13");
        }
    }
}

// Payloads are shared pointers to const bytes, so one buffer can be queued on several mailboxes
// without copying.
Payload bytes(std::string_view text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

TEST(Mailbox, OffersAreRefusedWhileCapacityPayloadsWait) {
    // Capacity 1: an offer is refused while one payload waits. The wake callback counts once per
    // payload offered into an empty box, so the refused offer does not wake.
    Mailbox box(1);
    int wakes = 0;
    box.attach([&] { ++wakes; });
    EXPECT_TRUE(box.offer(bytes("1")));
    EXPECT_FALSE(box.offer(bytes("2")));
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(box.take());
    EXPECT_FALSE(box.take());  // empty: the next payload wakes the connection again
    EXPECT_TRUE(box.offer(bytes("3")));
    EXPECT_EQ(wakes, 2);
    // Deliveries ignore the capacity.
    EXPECT_TRUE(box.deliver(bytes("4")));
    EXPECT_TRUE(box.deliver(bytes("5")));
    EXPECT_EQ(*box.take().value(), *bytes("3"));
    EXPECT_EQ(*box.take().value(), *bytes("4"));
    box.close();
    EXPECT_FALSE(box.offer(bytes("6")));
    EXPECT_FALSE(box.deliver(bytes("7")));
    // After close every offer, delivery and take fails, and an explicit close is not counted as an
    // overflow.
    EXPECT_FALSE(box.take());
    EXPECT_FALSE(box.overflowed());
}

TEST(Mailbox, DeliveriesThatPassTheByteBoundStopTheSession) {
    Mailbox box(16);
    bool woken = false;
    box.attach([&] { woken = true; });
    // Four chunks of a quarter of the byte limit reach it exactly and are accepted; the next byte
    // passes it, so the box closes itself, marks the overflow and wakes the connection.
    const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(Mailbox::kDeliveredByteLimit / 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(box.deliver(chunk));
    EXPECT_FALSE(box.deliver(bytes("x")));
    EXPECT_TRUE(box.closed());
    EXPECT_TRUE(box.overflowed());
    EXPECT_TRUE(woken);
}

// A session that records what it was handed and does what the browser's text asks of it.
class ScriptedSession final : public server::WebSocketSession {
public:
    // Shared between the test thread and the connection's thread, so every field is read and
    // written only under mutex.
    struct Log {
        std::mutex mutex;
        std::vector<Incoming> items;
        std::shared_ptr<Mailbox> mailbox;
        bool destroyed = false;
    };
    explicit ScriptedSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~ScriptedSession() override {
        std::lock_guard lock(log_->mutex);
        log_->destroyed = true;
    }
    // Capacity 2 lets the test below offer two payloads at once, and publishing the mailbox tells
    // the test the session has started.
    void started(server::WebSocketContext& context) override {
        context.set_mailbox_capacity(2);
        std::lock_guard lock(log_->mutex);
        log_->mailbox = context.mailbox();
    }
    void handle(server::WebSocketContext& context, const Incoming& item) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->items.push_back(item);
        }
        // Answers are only what the text asks for; the ping reply checked in the test comes from
        // the connection, not from this session.
        if (item.kind == Kind::Text && item.data == "echo") context.send_text("echo");
        if (item.kind == Kind::Text && item.data == "pong") context.send_pong("p");
        if (item.kind == Kind::Text && item.data == "bye") {
            // The text and the close are queued before stop, so the test can see that queued
            // frames still go out before the connection ends.
            context.send_text("last");
            context.send_close(1000, "done");
            context.stop();
        }
        // The session ends itself on End or ProtocolError; without this stop the connection would
        // keep running after the client left or broke the protocol.
        if (item.kind == Kind::End || item.kind == Kind::ProtocolError) context.stop();
    }

private:
    std::shared_ptr<Log> log_;
};

// An application whose /ws opens a scripted session that writes into `log`.
server::AppFactory scripted_app(std::shared_ptr<ScriptedSession::Log> log) {
    return app_of([log](server::Router& r) {
        r.websocket("/ws", "ws", server::sync([log](server::Request& q) {
                        // Each accepted request gets a new session writing into the same log; a
                        // refused one returns the handshake's error response instead.
                        auto accepted = server::accept_websocket(q, std::make_shared<ScriptedSession>(log));
                        return accepted ? std::move(*accepted) : std::move(accepted.error().response);
                    }));
    });
}

TEST(WebSocketConnection, SessionsDecideEveryAnswerAndMailboxPayloadsLeaveAsBinaryFrames) {
    auto log = std::make_shared<ScriptedSession::Log>();
    TestServer server(scripted_app(log), test_settings());
    auto client = Client::connect(server.tls_port(), http11_tls());
    ASSERT_TRUE(client);
    // A frame sent with the handshake is read after it.
    auto opened = client->open_websocket("/ws");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 101);
    // The mailbox is set in started, so waiting for it ensures the session runs before frames are
    // sent or offers made.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(log->mutex);
        return log->mailbox != nullptr;
    }));
    // A ping is answered with its payload, whatever the session does; the session hears of it.
    ASSERT_TRUE(client->send_frame(0x9, "ping?"));
    auto pong = client->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xa);
    EXPECT_EQ(pong->payload, "ping?");
    ASSERT_TRUE(client->send_frame(0x1, "echo"));
    auto echo = client->read_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 0x1);
    EXPECT_EQ(echo->payload, "echo");
    // Server frames are never masked, unlike the client frames built above.
    EXPECT_FALSE(echo->masked);

    std::shared_ptr<Mailbox> mailbox;
    {
        std::lock_guard lock(log->mutex);
        mailbox = log->mailbox;
    }
    // Both offers fit the capacity of 2 the session set. The empty payload must still leave as a
    // binary frame of length zero with FIN set.
    EXPECT_TRUE(mailbox->offer(bytes("")));
    EXPECT_TRUE(mailbox->offer(bytes("payload")));
    for (const std::string expected : {"", "payload"}) {
        auto frame = client->read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 0x2);
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->payload, expected);
    }
    // Queued frames are written before the connection closes.
    ASSERT_TRUE(client->send_frame(0x1, "bye"));
    auto last = client->read_frame();
    auto close = client->read_frame();
    ASSERT_TRUE(last && close);
    EXPECT_EQ(last->payload, "last");
    EXPECT_EQ(close->opcode, 0x8);
    // Close code 1000 is 0x03e8, written big-endian before the reason text.
    EXPECT_EQ(close->payload, std::string("\x03\xe8") + "done");
    EXPECT_TRUE(client->closed_by_peer());
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(log->mutex);
        return log->destroyed;
    }));
    // Destroying the session closes its mailbox, so producers holding it get refusals from then
    // on.
    EXPECT_TRUE(mailbox->closed());
    std::lock_guard lock(log->mutex);
    ASSERT_GE(log->items.size(), 3u);
    // The session heard the ping first, even though the connection answered it.
    EXPECT_EQ(log->items[0].kind, Kind::Ping);
    EXPECT_EQ(log->items[0].data, "ping?");
}

// A flood of pings sent without reading is answered in order up to its newest ping, on a
// connection that stays open: a pong still waiting answers only the ping after it.
TEST(WebSocketConnection, APingFloodIsAnsweredInOrderUpToItsNewestPing) {
    // Each ping carries its index as payload, so pongs can be matched to the pings they answer.
    constexpr int kPings = 20000;
    auto log = std::make_shared<ScriptedSession::Log>();
    TestServer server(scripted_app(log), test_settings());
    auto client = Client::connect(server.plain_port());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->open_websocket("/ws")->status, 101);
    std::string flood;
    for (int i = 0; i < kPings; ++i) flood += client_frame(0x89, std::to_string(i));
    // The whole flood goes out in one write, followed by an echo text whose reply marks the point
    // after every ping has been read.
    ASSERT_TRUE(client->send(flood + client_frame(0x81, "echo")));
    int newest = -1;
    int pongs = 0;
    while (true) {
        auto frame = client->read_frame();
        ASSERT_TRUE(frame) << "after " << pongs << " pongs";
        if (frame->opcode == 0x1) {
            EXPECT_EQ(frame->payload, "echo");
            break;
        }
        ASSERT_EQ(frame->opcode, 0xa);
        const int answered = std::stoi(frame->payload);
        // Pongs must come in strictly rising order. Some pings may go unanswered, but the newest
        // one must be answered before the echo.
        EXPECT_GT(answered, newest);
        newest = answered;
        ++pongs;
    }
    EXPECT_EQ(newest, kPings - 1);
    // The connection must stay open, so a flood is not treated as a protocol error.
    EXPECT_FALSE(client->closed_by_peer(std::chrono::milliseconds(100)));
}

// A frame, or a message over its frames, larger than the bound is closed with 1009 (Message Too
// Big) and ends the session; a continuation that continues nothing is closed with 1002.
TEST(WebSocketConnection, AnOversizedFrameOrMessageIsClosedWithItsStatusAndEndsTheSession) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::uint16_t code;
    };
    // 65537 bytes pass the limit in one frame. 60000 plus 6000 is 66000, which passes it only
    // across frames. A FIN continuation with no message open breaks fragment order.
    const Case cases[] = {
        {"one frame", {client_frame(0x82, std::string(65537, 'x'))}, 1009},
        {"continuations",
         {client_frame(0x01, std::string(60000, 'x')), client_frame(0x00, std::string(6000, 'x'))},
         1009},
        {"a continuation of nothing", {client_frame(0x80, "x")}, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ScriptedSession::Log>();
        TestServer server(scripted_app(log), test_settings());
        auto client = Client::connect(server.plain_port());
        ASSERT_TRUE(client);
        ASSERT_EQ(client->open_websocket("/ws")->status, 101);
        for (const std::string& frame : c.frames) ASSERT_TRUE(client->send(frame));
        auto close = client->read_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        ASSERT_GE(close->payload.size(), 2u);
        // The close code is the first two payload bytes read big-endian.
        EXPECT_EQ(
            static_cast<std::uint8_t>(close->payload[0]) << 8 | static_cast<std::uint8_t>(close->payload[1]),
            c.code);
        EXPECT_TRUE(client->closed_by_peer());
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(log->mutex);
            return log->destroyed;
        }));
        std::lock_guard lock(log->mutex);
        ASSERT_FALSE(log->items.empty());
        // The session's last item must be the ProtocolError, which is what makes it stop and be
        // destroyed.
        EXPECT_EQ(log->items.back().kind, Kind::ProtocolError);
    }
}

}  // namespace
}  // namespace tavrolune_websrv::testing
