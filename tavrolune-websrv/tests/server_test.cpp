// The server layer against real clients over loopback: TLS as the listeners configure it, the
// HTTP/1.1 exchange and its bounds, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "tavrolune-websrv/src/server/server.hpp"
#include "tavrolune-websrv/src/server/tls.hpp"
#include "tavrolune-websrv/tests/h2_client.hpp"
#include "tavrolune-websrv/tests/harness.hpp"

namespace tavrolune_websrv::testing {
namespace {

using server::Request;
using server::Response;
using tavrolune_testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

// Bytes that differ from one position to the next, so that a piece sent twice, lost or out of place
// shows.
std::string numbered_bytes(std::size_t n) {
    std::string out(n, '\0');
    // 131 is odd, so i * 131 alone runs through all 256 byte values before it repeats. Adding i /
    // 251 moves that cycle on by one every 251 positions, so a piece shifted by 256 still differs:
    // byte 0 is 0, while byte 256 is (33536 + 1) & 0xff = 1.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// A small application: echoes, a body route with a 10-byte limit, and handlers that answer later.
void echo_routes(server::Router& r) {
    // The reply names the query and the number of the listener that took the request. The tests
    // expect 0 from the plain listener and 1 from the TLS one, so each reply also tells which port
    // served it.
    r.get("/hello", "hello", server::sync([](Request& q) {
              return Response::with_type(
                  200, "text/plain", "hello " + q.query + " from " + std::to_string(q.connection->listener));
          }));
    // The tests expect this route to see an empty body, so its reply is "took " whatever the
    // client sent, even a declared 2 MiB that never arrives whole.
    r.post("/nobody", "nobody", server::sync([](Request& q) { return Response(200, "took " + q.body); }));
    server::Route& small =
        r.post("/small", "small", server::sync([](Request& q) { return Response(200, q.body); }));
    // Only this route has a limit: 5 bytes pass, while a declared 11, or chunks of 6 + 6 = 12, go
    // past it.
    small.body.limit = 10;
    // The declared length is passed when the request gave a Content-Length, as in "declared 11".
    // It is empty when chunks grew past the limit while being read, which gives "outgrown" and, in
    // the tests, a closed connection.
    small.body.too_large = [](const Request&, std::optional<std::uint64_t> declared) {
        return Response(413, declared ? "declared " + std::to_string(*declared) : std::string("outgrown"));
    };
    // Runs on the request head. A returned Response refuses the request before its body is taken,
    // and the tests expect the connection to stay usable after that 400. std::nullopt lets the
    // request through to the handler.
    small.admit = [](const Request& q) -> std::optional<Response> {
        if (q.headers.get("x-refuse")) return Response(400, "refused");
        return std::nullopt;
    };
    // The responder is moved into a detached thread, so the answer comes from a thread the server
    // did not start, after the handler has already returned.
    r.get("/later", "later", [](Request&, server::Responder respond) {
        std::thread([respond = std::move(respond)]() mutable { respond(Response(200, "later")); }).detach();
    });
    // The responder is dropped without being called; the tests expect the server to answer 500
    // with an empty body in its place.
    r.get("/dropped", "dropped", [](Request&, server::Responder) {});
    r.get("/inject", "inject", server::sync([](Request&) {
              Response out(200, "x");
              // The value holds CR LF followed by what looks like a second header. The tests
              // expect CR and LF to be dropped, which leaves one header, x-value: ax-injected: 1.
              out.headers.set("x-value", "a\r\nx-injected: 1");
              return out;
          }));
    // A body of unknown length, read on the blocking pool: chunked coding.
    struct Counting final : server::BodySource {
        // Three reads of "ab" and then a read of 0 that ends the body, so the client gets
        // "ababab".
        int left = 3;
        // No length is known in advance; over plain HTTP/1.1 the tests expect transfer-encoding:
        // chunked for this body.
        std::optional<std::uint64_t> length() const override { return std::nullopt; }
        bool blocking() const override { return true; }
        tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            // The value is tested before it is decremented: left 3, 2 and 1 give data, and left 0
            // gives the end.
            if (left-- == 0) return std::size_t{0};
            buffer[0] = 'a';
            buffer[1] = 'b';
            return std::size_t{2};
        }
    };
    r.get("/stream", "stream", server::sync([](Request&) {
              Response out(200);
              out.source = std::make_unique<Counting>();
              return out;
          }));
    // "?<n>" bytes of numbered_bytes(), made piece by piece without waiting, or in memory.
    struct NumberedBody final : server::BodySource {
        std::string bytes;
        std::size_t at = 0;
        bool memory = false;
        // A known length, which the tests expect to see as the content-length header of the reply.
        std::optional<std::uint64_t> length() const override { return bytes.size(); }
        // Copies at most what remains, so once at reaches the end every further read returns 0.
        tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            const std::size_t n = std::min(buffer.size(), bytes.size() - at);
            std::memcpy(buffer.data(), bytes.data() + at, n);
            at += n;
            return n;
        }
        // With memory set, the whole text is offered at once as a span over bytes, which is never
        // changed after the handler fills it. Otherwise std::nullopt leaves read() as the only way
        // to the body.
        std::optional<std::span<const std::uint8_t>> in_memory() const override {
            if (!memory) return std::nullopt;
            return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
    };
    // Registers the same handler twice, at /pattern without the in-memory view and at
    // /pattern-memory with it, so both ways of giving a body meet the same checks.
    for (const bool memory : {false, true}) {
        r.get(memory ? "/pattern-memory" : "/pattern", "pattern", server::sync([memory](Request& q) {
                  auto body = std::make_unique<NumberedBody>();
                  // The query is the byte count alone; for example, /pattern?16385 gives the first
                  // 16385 numbered bytes.
                  body->bytes = numbered_bytes(std::stoul(q.query));
                  body->memory = memory;
                  Response out(200);
                  out.source = std::move(body);
                  return out;
              }));
    }
}

TEST(Tls, HandshakeOffersTls12WithTheServersCiphersAndAlpnPrefersH2) {
    TestServer server(app_of(echo_routes), test_settings());
    struct Case {
        const char* name;
        std::vector<std::string> alpn;
        int min_version, max_version;
        bool handshakes;
        std::string chosen;  // ALPN
    };
    // Every client that connects settles on TLSv1.2, because the acceptor turns TLS 1.3 off, so a
    // client that insists on 1.3 fails its handshake. An ALPN list with no served protocol, or no
    // list at all, still connects, with nothing chosen.
    const Case cases[] = {
        {"browser offering h2 and http/1.1", {"http/1.1", "h2"}, 0, 0, true, "h2"},
        {"TLS 1.2 exactly, offering h2", {"h2"}, TLS1_2_VERSION, TLS1_2_VERSION, true, "h2"},
        {"only HTTP/1.1", {"http/1.1"}, 0, 0, true, "http/1.1"},
        {"no ALPN at all", {}, 0, 0, true, ""},
        {"only a protocol not served", {"spdy/3"}, 0, 0, true, ""},
        {"TLS 1.3 only", {"http/1.1"}, TLS1_3_VERSION, TLS1_3_VERSION, false, ""},
        {"TLS 1.2 exactly", {"http/1.1"}, TLS1_2_VERSION, TLS1_2_VERSION, true, "http/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto client = Client::connect(server.tls_port(), TlsOptions{c.alpn, c.min_version, c.max_version},
                                      "127.0.0.1", &error);
        // Checked before anything else, because a failed handshake leaves no client to talk to;
        // error carries the client's reason into the failure message.
        ASSERT_EQ(client.has_value(), c.handshakes) << error;
        if (!client) continue;
        EXPECT_EQ(client->tls_version(), "TLSv1.2");
        EXPECT_EQ(client->alpn(), c.chosen);
        // Once h2 is chosen, the connection must be spoken to in HTTP/2 frames, so it is handed to
        // H2Client. The same /hello reply then shows the route answers over both protocols on
        // listener 1.
        if (c.chosen == "h2") {
            auto h2 = H2Client::over(std::move(*client));
            ASSERT_TRUE(h2);
            auto reply = h2->get("/hello?x");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->body, "hello x from 1");
            continue;
        }
        ASSERT_TRUE(client->send("GET /hello?x HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "hello x from 1");
    }
}

TEST(Tls, AcceptorSettingsAreTheConfiguredOnes) {
    auto tls = server::TlsAcceptor::create();
    ASSERT_TRUE(tls);
    SSL_CTX* ctx = tls->native();
    // The options are compared whole, so any option added or removed shows up. SSL_OP_ALL is taken
    // without SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, and TLS 1.3 is off, which is why every handshake
    // in the test above ends at TLSv1.2.
    const std::uint64_t options = ::SSL_CTX_get_options(ctx);
    EXPECT_EQ(options, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                           SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1_3);
    const long modes = ::SSL_CTX_get_mode(ctx);
    // Only these four mode bits are compared, through the mask, so other modes the library sets by
    // itself do not matter.
    EXPECT_EQ(modes & (SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                       SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS),
              SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                  SSL_MODE_RELEASE_BUFFERS);
    // The cipher list is pinned by its length, 668 characters, so any change to it shows up here.
    EXPECT_EQ(std::string_view(server::kCipherList).size(), 668u);
}

TEST(Tls, IdentityErrorsSayWhichStepFailedAndNothingOfTheFiles) {
    tavrolune_testing::TempDir dir;
    const Identity id = make_identity(dir.path());
    // A file with no bytes at all, used for the empty certificate case.
    const auto empty = dir.write("empty.pem", "");
    struct Case {
        const char* name;
        std::filesystem::path cert, key;
        std::vector<std::string> words;  // empty: loads
    };
    // The combined file serves as both certificate and key. Each failure names its step (parse
    // certificate, load private key, set certificate), and for missing files it also gives the OS
    // error text.
    const Case cases[] = {
        {"separate files", id.cert, id.key, {}},
        {"one file with both", id.combined, id.combined, {}},
        {"missing certificate",
         dir / "none.pem",
         id.key,
         {"Failed to parse certificate: No such file or directory (os error 2)"}},
        {"no certificate in the file", id.key, id.key, {"Failed to parse certificate: ", "no start line"}},
        {"empty certificate file", empty, id.key, {"Failed to parse certificate"}},
        {"missing key", id.cert, dir / "none.pem", {"Failed to load private key: No such file or directory"}},
        {"no key in the file", id.cert, id.cert, {"Failed to load private key: "}},
        {"encrypted key", id.cert, id.encrypted_key, {"Failed to load private key: "}},
        {"key of another certificate", id.cert, id.other_key, {"Failed to set certificate"}},
    };
    // The file texts are read only so the checks below can make sure no piece of them appears in
    // an error message.
    const std::string cert_text = tavrolune_testing::read_file(id.cert);
    const std::string key_text = tavrolune_testing::read_file(id.key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tls = server::TlsAcceptor::create();
        ASSERT_TRUE(tls);
        auto loaded = tls->load_identity(c.cert, c.key);
        if (c.words.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().to_string();
            continue;
        }
        ASSERT_FALSE(loaded);
        const std::string message = loaded.error().to_string();
        for (const auto& w : c.words) EXPECT_THAT(message, HasSubstr(w));
        // No PEM header may appear either, so nothing of a file's first line is echoed.
        EXPECT_THAT(message, Not(HasSubstr("BEGIN")));
        // A 40-character piece taken from offset 30, past the start of the file, which would show
        // if the message quoted the file's body.
        EXPECT_THAT(message, Not(HasSubstr(cert_text.substr(30, 40))));
        EXPECT_THAT(message, Not(HasSubstr(key_text.substr(30, 40))));
    }
}

TEST(Http1, KeepAlivePipeliningAndConnectionEnds) {
    TestServer server(app_of(echo_routes), test_settings());
    auto client = Client::connect(server.plain_port());
    ASSERT_TRUE(client);
    // Two requests in one write: two answers, in order, on the same connection.
    ASSERT_TRUE(
        client->send("GET /hello?1 HTTP/1.1\r\nHost: a\r\n\r\nGET /hello?2 HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Both replies are read from what the server sent for the single write, in the order of the
    // requests.
    auto first = client->read_reply();
    auto second = client->read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "hello 1 from 0");
    EXPECT_EQ(second->body, "hello 2 from 0");
    // A kept-alive reply carries a date header and no connection header.
    EXPECT_TRUE(first->header("date"));
    EXPECT_FALSE(first->header("connection"));
    // HEAD has the headers of GET and no body; a route answers only its own method, so 404.
    ASSERT_TRUE(client->send("HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The flag is set where no body follows the head. The route table has /hello only for GET, so
    // HEAD finds no route.
    auto head = client->read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // "Connection: close" is honoured, and an HTTP/1.0 request closes by default.
    ASSERT_TRUE(client->send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    auto last = client->read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("connection"), "close");
    // After a Connection: close request, the server ends the connection itself.
    EXPECT_TRUE(client->closed_by_peer());

    auto old = Client::connect(server.plain_port());
    // An HTTP/1.0 request with no Host header at all is still answered.
    ASSERT_TRUE(old && old->send("GET /hello HTTP/1.0\r\n\r\n"));
    auto reply = old->read_reply();
    ASSERT_TRUE(reply);
    // The two spaces come from the empty query.
    EXPECT_EQ(reply->body, "hello  from 0");
    EXPECT_TRUE(old->closed_by_peer());
}

TEST(Http1, RequestBodiesWithinTheirRouteLimits) {
    TestServer server(app_of(echo_routes), test_settings());
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
        bool stays_open;
    };
    // 2 MiB, of which only the first 1000 bytes are sent, to make a declared length that is never
    // delivered.
    const std::string big(2 * 1024 * 1024, 'x');
    // Each case runs on a new connection. Cases that stay open are followed by a second request,
    // so any body bytes the server left unread would be taken as the next request head.
    const Case cases[] = {
        {"fits", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
        {"chunked fits",
         "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
         "abc", true},
        {"declared too long", "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", 413,
         "declared 11", true},
        {"chunks outgrow the limit",
         "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
         "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
         413, "outgrown", false},
        {"refused on its head",
         "POST /small HTTP/1.1\r\nHost: a\r\nX-Refuse: 1\r\nContent-Length: 5\r\n\r\nhello", 400, "refused",
         true},
        {"body nobody takes is dropped", "POST /nobody HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         200, "took ", true},
        {"body too large to drop",
         "POST /nobody HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n" + big.substr(0, 1000), 200,
         "took ", false},
        {"no route: body dropped", "POST /none HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 404, "",
         true},
        {"both lengths",
         "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400,
         "", false},
        {"header too large",
         "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'y') + "\r\n\r\n", 431, "", false},
        {"not HTTP", "HELLO\r\n\r\n", 400, "", false},
        {"chunked in capitals",
         "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
         "abc", true},
    };
    // Codings this server does not decode, alone or stacked: 501, and what follows the head is
    // never read as a request of its own (the connection closes after the answer).
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
    // Each coding is spliced into the head as it stands, so the last two entries add a second
    // Transfer-Encoding header line.
    for (const std::string coding :
         {"xchunked", "chunked, identity", "identity", "gzip, chunked", "chunked, chunked", "gzip", ",",
          "chunked\r\nTransfer-Encoding: chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
        SCOPED_TRACE(coding);
        // Each coding is tried on a limited route, an unlimited one and a GET route, so the 501 is
        // checked whatever the route does with bodies.
        for (const std::string target : {"/small", "/nobody", "/hello"}) {
            auto client = Client::connect(server.plain_port());
            ASSERT_TRUE(client);
            const std::string method = target == "/hello" ? "GET " : "POST ";
            (void)client->send(method + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding +
                               "\r\n\r\n" + smuggled);
            // Only one reply is read. The closed connection then shows that the GET placed after
            // the head was never answered as a request.
            auto reply = client->read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 501);
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client->closed_by_peer());
        }
    }
    // A second table, run by the same loop as cases.
    const Case more[] = {
        {"unknown target form", "GET hello HTTP/1.1\r\nHost: a\r\n\r\n", 400, "", false},
    };
    // Both tables are walked as spans of one type, so one loop body serves both.
    for (const auto& table : {std::span<const Case>(cases), std::span<const Case>(more)}) {
        for (const Case& c : table) {
            SCOPED_TRACE(c.name);
            auto client = Client::connect(server.plain_port());
            ASSERT_TRUE(client);
            (void)client->send(c.request);
            auto reply = client->read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            EXPECT_EQ(reply->body, c.body);
            // A second request on the same connection shows the server is still in step. For
            // example, after the 413 for a declared 11, the next GET answered 200 shows the 11
            // body bytes were not taken as a request.
            if (c.stays_open) {
                ASSERT_TRUE(client->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
                auto next = client->read_reply();
                ASSERT_TRUE(next);
                EXPECT_EQ(next->status, 200);
            } else {
                // Cases that end the connection must say so in the reply before closing.
                EXPECT_EQ(reply->header("connection"), "close");
                EXPECT_TRUE(client->closed_by_peer());
            }
        }
    }
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBody) {
    TestServer server(app_of(echo_routes), test_settings());
    auto client = Client::connect(server.plain_port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        client->send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The 100 interim reply has no body, and it must arrive before the client sends any of the 4
    // body bytes.
    auto interim = client->read_reply(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client->send("data"));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    // The body sent after the interim reply reaches the handler whole: 4 bytes, within the route's
    // limit of 10.
    EXPECT_EQ(reply->body, "data");
}

TEST(Http1, AnswersComeFromAnyThreadAndBodiesMaybeProduced) {
    TestServer server(app_of(echo_routes), test_settings());
    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/later", 200, "later"},
        {"/dropped", 500, ""},  // a handler that dropped its responder
        {"/stream", 200, "ababab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Over TLS with HTTP/1.1 chosen, so answers from other threads and pulled bodies also
        // cross the encrypted path.
        auto reply = get(server.tls_port(), http11_tls(), c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
    // The plain listener is asked for /stream again, to see how a body of unknown length is
    // framed.
    auto streamed = get(server.plain_port(), std::nullopt, "/stream");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->header("transfer-encoding"), "chunked");
    // A handler's header value cannot end the header early.
    auto injected = get(server.plain_port(), std::nullopt, "/inject");
    ASSERT_TRUE(injected);
    // Once CR and LF are gone, the injected text stays inside the one value, so no header named
    // x-injected exists.
    EXPECT_FALSE(injected->header("x-injected"));
    EXPECT_EQ(injected->header("x-value"), "ax-injected: 1");
}

// Bodies around a TLS record's size, and one larger than both sockets' buffers can hold that the
// client starts reading only once its own buffer is full (so the server's writes meet a full socket
// between records): every byte arrives once and in order, and the next answer after them too.
TEST(Http1, LargeBodiesOverTlsArriveWholeThroughAFullSocket) {
    TestServer server(app_of(echo_routes), test_settings());
    // 16 KiB is the largest plaintext a TLS record holds. The sizes sit just below it, on it, just
    // above it and on its multiples, plus one body of 8 MiB + 5.
    const std::size_t record = 16 * 1024;
    const std::size_t sizes[] = {1,          record - 1,     record,        record + 1,
                                 4 * record, 4 * record + 7, 64 * 1024 + 1, 8 * 1024 * 1024 + 5};
    for (const char* path : {"/pattern", "/pattern-memory"}) {
        auto client = Client::connect(server.tls_port(), http11_tls());
        ASSERT_TRUE(client);
        const int small = 64 * 1024;
        // A 64 KiB receive buffer on the client, so the largest body cannot fit in it and the
        // server's side fills in turn.
        ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(path) + " of " + std::to_string(size) + " bytes");
            ASSERT_TRUE(client->send("GET " + std::string(path) + "?" + std::to_string(size) +
                                     " HTTP/1.1\r\nHost: a\r\n\r\n"));
            // Only the 8 MiB + 5 body is over 1 MiB; the smaller ones are read at once.
            if (size > 1024 * 1024) {
                // Read nothing until the client's buffer is full: the server's socket fills next.
                ASSERT_TRUE(wait_until(
                    [&] {
                        int queued = 0;
                        // Waits, for up to 5 seconds, until at least small / 2 = 32768 bytes sit
                        // unread in the client's socket, and fails the test if that never happens.
                        return ::ioctl(client->fd(), FIONREAD, &queued) == 0 && queued >= small / 2;
                    },
                    std::chrono::seconds(5)));
            }
            // A 20 second limit, because the large body crosses a buffer that the client starts to
            // empty only now.
            auto reply = client->read_reply(false, std::chrono::seconds(20));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->header("content-length"), std::to_string(size));
            ASSERT_EQ(reply->body.size(), size);
            const std::string expected = numbered_bytes(size);
            // The first byte that differs, the size when none does.
            const auto differs =
                std::mismatch(reply->body.begin(), reply->body.end(), expected.begin()).first;
            // Comparing the offset rather than two 8 MiB strings keeps a failure message short and
            // names the position.
            EXPECT_EQ(static_cast<std::size_t>(differs - reply->body.begin()), size);
        }
        // A last request on the same connection, after all the bodies, shows that no byte of them
        // was left over or lost.
        ASSERT_TRUE(client->send("GET /hello?after HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto after = client->read_reply();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, "hello after from 1");
    }
}

TEST(Http1, IdlePartialAndAbandonedConnectionsAreClosedInTime) {
    server::ServerSettings settings = test_settings();
    // All three timeouts are 300 ms, so each kind of stale connection closes within the test's
    // waits.
    settings.request_timeout = std::chrono::milliseconds(300);
    settings.keep_alive = std::chrono::milliseconds(300);
    settings.tls_handshake_timeout = std::chrono::milliseconds(300);
    TestServer server(app_of(echo_routes), settings);

    auto idle = Client::connect(server.plain_port());
    auto partial = Client::connect(server.plain_port());
    ASSERT_TRUE(idle && partial);
    // idle completes one exchange and then sends nothing, which falls under keep_alive.
    ASSERT_TRUE(idle->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n") && idle->read_reply());
    // partial stops in the middle of a header line, which falls under request_timeout.
    ASSERT_TRUE(partial->send("GET /hello HTTP/1.1\r\nHost:"));
    // Connections opened towards TLS and never spoken on: abandoned handshakes.
    std::vector<Client> abandoned;
    // Twenty TLS connections that never send a handshake, which fall under tls_handshake_timeout.
    for (int i = 0; i < 20; ++i) {
        auto c = Client::connect(server.tls_port());
        ASSERT_TRUE(c);
        abandoned.push_back(std::move(*c));
    }
    EXPECT_TRUE(idle->closed_by_peer());
    EXPECT_TRUE(partial->closed_by_peer());
    for (auto& c : abandoned) EXPECT_TRUE(c.closed_by_peer());
    // Closed clients are not enough; the server's own count must also drop to zero.
    EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
    // A new TLS exchange afterwards shows the timeouts left the listener working.
    auto reply = get(server.tls_port(), http11_tls(), "/hello");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(Http1, ConnectionsBeyondTheLimitWaitForAPlace) {
    server::ServerSettings settings = test_settings();
    // One connection at a time, so the second client waits unserved.
    settings.max_connections = 1;
    TestServer server(app_of(echo_routes), settings);
    auto first = Client::connect(server.plain_port());
    ASSERT_TRUE(first && first->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n") && first->read_reply());
    auto second = Client::connect(server.plain_port());  // taken by the kernel's backlog
    ASSERT_TRUE(second && second->send("GET /hello?2 HTTP/1.1\r\nHost: a\r\n\r\n"));
    // No reply within 300 ms, because the request stays queued and unread while first holds the
    // only place.
    EXPECT_FALSE(second->read_reply(false, std::chrono::milliseconds(300)));
    // Destroying first frees the place; the waiting connection is then taken and its queued
    // request answered.
    first.reset();
    auto reply = second->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "hello 2 from 0");
}

TEST(Server, GracefulStopClosesIdleConnectionsAndFinishesExchanges) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    auto routes = [&](server::Router& r) {
        echo_routes(r);
        // The handler marks that it ran. It answers from a thread once release is set, waiting at
        // most 5000 ms for that.
        r.get("/slow", "slow", [&](Request&, server::Responder respond) {
            started = true;
            std::thread([&release, respond = std::move(respond)]() mutable {
                (void)wait_until([&] { return release.load(); }, std::chrono::milliseconds(5000));
                respond(Response(200, "slow"));
            }).detach();
        });
    };
    // One worker: the stop reaches both connections in one step, so the idle one's close below
    // tells that the busy exchange has heard of the stop too. With several, a worker may still
    // answer before its share of the stop arrives; its connection then closes as an idle one.
    server::ServerSettings settings = test_settings();
    settings.workers = 1;
    TestServer server(app_of(routes), settings);
    auto idle = Client::connect(server.plain_port());
    auto busy = Client::connect(server.tls_port(), http11_tls());
    ASSERT_TRUE(idle && busy);
    ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The exchange is under way once its handler runs; before that the server may not even have
    // read the request, and a stop then rightly closes the connection as idle.
    ASSERT_TRUE(wait_until([&] { return started.load() && server.server().open_connections() == 2; }));
    // stop(true) runs on its own thread, because the test expects it not to return while the slow
    // exchange is still unanswered.
    std::jthread stopper([&] { server.stop(true); });
    EXPECT_TRUE(idle->closed_by_peer());
    // The server is not yet stopped while the busy exchange waits for release.
    EXPECT_FALSE(server.stopped());
    release = true;
    auto reply = busy->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");
    // The exchange that finishes during the stop tells its client that the connection closes.
    EXPECT_EQ(reply->header("connection"), "close");
    stopper.join();
    // Once the stop has returned, the listener takes no new connections.
    EXPECT_FALSE(Client::connect(server.plain_port()));
}

TEST(Server, ListenAddressesParseAndPairsNeedOneBound) {
    struct Case {
        const char* text;
        bool valid;
        std::string host;
        std::uint16_t port;
    };
    // Hosts must be numeric, with IPv6 in brackets. An unbracketed ::1:80, a port past 65535, a
    // host name and a missing port are all refused, while port 0 is accepted.
    const Case cases[] = {
        {"[::]:80", true, "::", 80},
        {"0.0.0.0:443", true, "0.0.0.0", 443},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"[::1]:65535", true, "::1", 65535},
        {"::1:80", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"localhost:80", false, "", 0},
        {"127.0.0.1:", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = server::parse_listen_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
    TestServer taken(app_of(echo_routes), test_settings());
    // A second server, created but not bound, used to try addresses against the port the first one
    // holds.
    auto other = server::Server::create(test_settings(), app_of(echo_routes));
    ASSERT_TRUE(other);
    const std::string busy = "127.0.0.1:" + std::to_string(taken.plain_port());
    // One address of the pair bound is enough; none bound is the last attempt's error.
    EXPECT_TRUE(other->bind({busy, "127.0.0.1:0"}));
    auto failed = other->bind({busy, busy});
    ASSERT_FALSE(failed);
    // When both attempts fail, the error carries the OS code of the last one, EADDRINUSE.
    EXPECT_EQ(failed.error().os_error, EADDRINUSE);
}

}  // namespace
}  // namespace tavrolune_websrv::testing
