// HTTP/2 against real peers over loopback: nghttp2's client and curl for what clients send, raw
// frames for what hostile peers send. The same routes answer as over HTTP/1.1; streams share a
// connection without holding each other back; bad frames and stalled peers meet their bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/src/server/files.hpp"
#include "tavrolune-websrv/src/server/http2.hpp"
#include "tavrolune-websrv/src/server/json.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"
#include "tavrolune-websrv/tests/h2_client.hpp"
#include "tavrolune-websrv/tests/harness.hpp"

namespace tavrolune_websrv::testing {
namespace {

using server::Request;
using server::Response;
using tavrolune_testing::wait_until;
using ::testing::HasSubstr;

// The byte at `offset` of every produced test body.
char pattern_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// Builds the whole expected body in memory, byte for byte what pattern_byte yields, so a reply can
// be compared with a single string equality.
std::string pattern(std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
    return out;
}

// A body of known length made as it is read, from the worker or from the blocking pool.
class Pattern final : public server::BodySource {
public:
    // Serves `size` bytes of the pattern; `blocking` decides whether the server reads it on the
    // blocking pool or on the worker, and `length` lets the reply carry a content-length.
    Pattern(std::uint64_t size, bool blocking) : size_(size), blocking_(blocking) {}
    std::optional<std::uint64_t> length() const override { return size_; }
    bool blocking() const override { return blocking_; }
    tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Takes the smaller of the buffer and what remains, so once at_ reaches size_ each read
        // returns 0; e.g. size 10 into a 4-byte buffer gives 4, 4, 2, then 0.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - at_));
        // Bytes come from the absolute offset at_ + i, so the pattern runs on across reads; the
        // pattern repeats every 251 bytes, e.g. offset 252 gives byte 1.
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(pattern_byte(at_ + i));
        at_ += n;
        return n;
    }

private:
    // Total length, reported unchanged by length().
    std::uint64_t size_;
    bool blocking_;
    // How many bytes earlier reads have already handed out.
    std::uint64_t at_ = 0;
};

// A 200 octet-stream reply whose body is produced lazily by Pattern rather than held as a string.
Response produced(std::uint64_t size, bool blocking) {
    Response out(200);
    out.headers.set("content-type", "application/octet-stream");
    out.source = std::make_unique<Pattern>(size, blocking);
    return out;
}

// A WebSocket session that takes whatever comes.
struct Silent final : server::WebSocketSession {
    // Ignores every incoming item; the route only needs the upgrade to succeed or be refused.
    void handle(server::WebSocketContext& /*context*/, const server::Incoming& /*item*/) override {}
};

// The handlers run on server threads and detached threads while the test thread reads and sets
// these flags, hence the atomics.
struct Routes {
    // Set by a test to let every waiting /slow answer go out.
    std::atomic<bool> release{false};
    // Counts /slow requests that reached the handler, so a test can wait until its stream is under
    // way.
    std::atomic<int> slow_started{0};

    void operator()(server::Router& r) {
        r.get("/hello", "hello", server::sync([](Request& q) {
                  return Response::with_type(
                      200, "text/plain",
                      "hello " + q.query + " on " + std::string(q.headers.get("host").value_or("?")));
              }));
        // Answers from a detached thread after the handler has returned; the responder is moved
        // into the thread, so the reply is sent off the server's own call path.
        r.get("/later", "later", [](Request& q, server::Responder respond) {
            std::thread([body = "later " + q.query, respond = std::move(respond)]() mutable {
                respond(Response(200, body));
            }).detach();
        });
        // ?N bytes of the pattern, read on the blocking pool or on the worker.
        r.get("/blocks", "blocks",
              server::sync([](Request& q) { return produced(std::stoull(q.query), true); }));
        // The same body as /blocks, read on the worker instead of the blocking pool; the query
        // must be a number, as std::stoull is applied to it.
        r.get("/made", "made",
              server::sync([](Request& q) { return produced(std::stoull(q.query), false); }));
        // Holds its answer until release is set, so a stream stays open while the test acts on the
        // connection.
        r.get("/slow", "slow", [this](Request&, server::Responder respond) {
            ++slow_started;
            std::thread([this, respond = std::move(respond)]() mutable {
                (void)wait_until([&] { return release.load(); }, std::chrono::milliseconds(5000));
                respond(Response(200, "slow"));
            }).detach();
        });
        server::Route& small =
            r.post("/small", "small", server::sync([](Request& q) { return Response(200, q.body); }));
        // A 10-byte body limit: "hello" (5 bytes) passes, anything over 10 bytes exceeds it.
        small.body.limit = 10;
        // The tests check only that the reply contains "took " and matches the HTTP/1.1 reply,
        // whatever q.body holds.
        r.post("/nobody", "nobody", server::sync([](Request& q) { return Response(200, "took " + q.body); }));
        server::Route& big =
            r.post("/big", "big",
                   server::sync([](Request& q) { return Response(200, std::to_string(q.body.size())); }));
        // 3u << 20 is 3145728 bytes, room for each of the two bodies in
        // BodiesArrivingTogetherShareOneBudget, which are half the connection budget plus 100000
        // each.
        big.body.limit = 3u << 20;
        // json_value_route supplies three parts (the handler, the body rule and the admit check),
        // and all three are moved onto the route so it parses and limits JSON as a unit.
        auto json = server::json_value_route(
            [](Request&, nlohmann::json value) { return Response(200, value.dump()); });
        server::Route& j = r.post("/json", "json", std::move(json.handler));
        j.body = std::move(json.body);
        j.admit = std::move(json.admit);
        r.get("/inject", "inject", server::sync([](Request&) {
                  Response out(200, "x");
                  // The value carries CR LF followed by what looks like a second field;
                  // AnswersArriveWholeWhateverMadeThem expects the break gone and no x-injected
                  // field on the wire.
                  out.headers.set("x-value", "a\r\nx-injected: 1");
                  return out;
              }));
        r.websocket("/ws", "ws", server::sync([](Request& q) {
                        // On refusal the error carries a ready response, which is returned as is;
                        // over HTTP/2 that is the 400 checked in WebSocketRoutesStayOnHttp11.
                        auto accepted = server::accept_websocket(q, std::make_shared<Silent>());
                        return accepted ? std::move(*accepted) : std::move(accepted.error().response);
                    }));
    }
};

server::AppFactory app_with(Routes& routes) {
    // Captures routes by reference, so the Routes object must outlive the server; each test
    // declares Routes before TestServer, and locals are destroyed in reverse order, so the server
    // goes first.
    return app_of([&routes](server::Router& r) { routes(r); });
}

// ---------------------------------------------------------------------------------------------
// What well-behaved clients see

// One request over HTTP/1.1 on the tests' client, as an H2Reply.
std::optional<H2Reply> http1(std::uint16_t port, const std::string& method, const std::string& path,
                             const Fields& fields, const std::optional<std::string>& body) {
    // A fresh connection for each call, so nothing from an earlier request can leak into this
    // reply.
    auto client = Client::connect(port, http11_tls());
    if (!client) return std::nullopt;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, v] : fields) request += n + ": " + v + "\r\n";
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    // A body far over a limit is answered on its head and never read: it is not sent.
    const bool send_body = body && body->size() <= server::kJsonLimit;
    (void)client->send(request + "\r\n" + (send_body ? *body : std::string()));
    // Copies just status, headers and body into the H2Reply shape so the two protocols' replies
    // can be compared field by field.
    auto reply = client->read_reply();
    if (!reply) return std::nullopt;
    H2Reply out;
    out.status = reply->status;
    out.headers = reply->headers;
    out.body = reply->body;
    return out;
}

TEST(Http2, BodyRulesAnswerAsOverHttp11) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    const std::string json_type = "application/json";
    struct Case {
        const char* name;
        std::string path;
        Fields fields;
        std::optional<std::string> body;
        int status;
        std::string words;  // in the body
    };
    // Each case names the status and a piece of the body expected over HTTP/2, and the same
    // request must then give an identical reply over HTTP/1.1.
    const Case cases[] = {
        {"a value that fits", "/json", {{"content-type", json_type}}, "[1,2]", 200, "[1,2]"},
        {"not JSON", "/json", {{"content-type", json_type}}, "[1,", 400, "Json deserialize error: "},
        {"no content type", "/json", {}, "[1]", 400, "Content type error"},
        {"declared over the limit",
         "/json",
         {{"content-type", json_type}},
         std::string(server::kJsonLimit + 1, ' '),
         413,
         "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."},
        {"a body within a small limit", "/small", {}, "hello", 200, "hello"},
        {"a body nobody takes", "/nobody", {}, "abc", 200, "took "},
        {"no route", "/none", {}, "abc", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h2 = H2Client::connect(server.tls_port());
        ASSERT_TRUE(h2);
        // A new HTTP/2 connection per case, so a failing case cannot spoil the next one's
        // connection.
        auto two = h2->request("POST", c.path, c.fields, c.body);
        auto one = http1(server.tls_port(), "POST", c.path, c.fields, c.body);
        ASSERT_TRUE(two && one);
        EXPECT_EQ(two->status, c.status);
        EXPECT_THAT(two->body, HasSubstr(c.words));
        EXPECT_EQ(two->status, one->status);
        EXPECT_EQ(two->body, one->body);
        // Compared through header(), so a field missing on both sides also counts as equal.
        EXPECT_EQ(two->header("content-type"), one->header("content-type"));
    }
    // A body that outgrows its limit without announcing its length (HTTP/1.1 would chunk it).
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    // kJsonLimit + 100 bytes with no declared size, so the limit is found only while the DATA
    // frames are read; that yields the running-count message rather than the declared-size one
    // above.
    const std::int32_t id = h2->submit("POST", "/json", {{"content-type", json_type}},
                                       std::string(server::kJsonLimit + 100, ' '), false);
    ASSERT_TRUE(h2->run_until([&] { return h2->reply(id).closed; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(h2->reply(id).status, 413);
    EXPECT_EQ(h2->reply(id).body, "JSON payload has exceeded limit (2097152 bytes).");
    // The connection goes on after each of them.
    auto after = h2->get("/hello?next");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello next on 127.0.0.1");
}

TEST(Http2, AnswersArriveWholeWhateverMadeThem) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    // Sizes include an empty body, a single byte, exactly 65536, one past it, and several
    // multiples plus a remainder, each tried on both read paths.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536},
                                     std::uint64_t{65537}, std::uint64_t{3 * 65536 + 7}}) {
        for (const char* path : {"/blocks?", "/made?"}) {
            SCOPED_TRACE(std::string(path) + std::to_string(size));
            auto reply = h2->get(path + std::to_string(size));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            // Holds even for size 0, because Pattern reports its length up front.
            EXPECT_EQ(reply->header("content-length"), std::to_string(size));
            // EXPECT_TRUE on a bare comparison prints only the byte count on failure, rather than
            // bodies up to about 200 KB.
            EXPECT_TRUE(reply->body == pattern(size)) << reply->body.size() << " bytes";
        }
    }
    // An answer made on another thread arrives on the stream it belongs to.
    auto later = h2->get("/later?x");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, "later x");
    // A handler's field value goes out without the line break that would make it two fields.
    auto injected = h2->get("/inject");
    ASSERT_TRUE(injected);
    EXPECT_FALSE(injected->header("x-injected"));
    // The CR LF is gone and the rest stays as one value.
    EXPECT_EQ(injected->header("x-value"), "ax-injected: 1");
}

TEST(Http2, ManyConcurrentStreamsShareOneConnection) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    struct Sent {
        std::int32_t id;
        std::string expected;
    };
    std::vector<Sent> sent;
    // Opens as many streams as the server announces it will allow, rotating through three routes
    // by i % 3: a reply from another thread, a body on the blocking pool of 70000 + i bytes, and a
    // direct answer.
    for (int i = 0; i < static_cast<int>(server::kHttp2MaxConcurrentStreams); ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                sent.push_back({h2->submit("GET", "/later?" + n), "later " + n});
                break;
            case 1:
                sent.push_back(
                    {h2->submit("GET", "/blocks?" + std::to_string(70000 + i)), pattern(70000 + i)});
                break;
            default:
                sent.push_back({h2->submit("GET", "/hello?" + n), "hello " + n + " on 127.0.0.1"});
                break;
        }
    }
    // All streams are submitted before any is driven, so they are open together rather than one
    // after another.
    ASSERT_TRUE(h2->run_until(
        [&] {
            return std::all_of(sent.begin(), sent.end(),
                               [&](const Sent& s) { return h2->reply(s.id).closed; });
        },
        std::chrono::milliseconds(10000)));
    for (const Sent& s : sent) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(h2->reply(s.id).status, 200);
        EXPECT_TRUE(h2->reply(s.id).body == s.expected);
    }
    // All streams were served over a single connection; the client opened no extra ones.
    EXPECT_EQ(server.server().open_connections(), 1u);
}

TEST(Http2, AStreamWhoseReaderIsSlowHoldsBackNoOther) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    H2Options options;
    // A 16384-byte stream window that is never reopened caps each stream at 16384 bytes, while the
    // 64 MiB connection window easily covers the 20 × 300000 = 6000000 bytes of the other streams.
    options.stream_window = 16384;
    options.connection_window = 64 << 20;
    options.reopen_windows = false;
    auto h2 = H2Client::connect(server.tls_port(), options);
    ASSERT_TRUE(h2);
    const std::uint64_t size = 1 << 20;
    const std::int32_t slow = h2->submit("GET", "/blocks?" + std::to_string(size));
    // From here until take_held, the client treats this 1 MiB stream as the slow reader.
    h2->hold(slow);
    std::vector<std::int32_t> others;
    for (int i = 0; i < 20; ++i)
        others.push_back(h2->submit("GET", i % 2 == 0 ? "/made?300000" : "/blocks?300000"));
    ASSERT_TRUE(h2->run_until([&] {
        return std::all_of(others.begin(), others.end(),
                           [&](std::int32_t id) { return h2->reply(id).closed; });
    }));
    for (const std::int32_t id : others) EXPECT_TRUE(h2->reply(id).body == pattern(300000));
    // The slow stream got what its window let out, and nothing was read ahead of it for nothing.
    EXPECT_EQ(h2->reply(slow).body.size(), 16384u);
    EXPECT_FALSE(h2->reply(slow).closed);
    // Releases the held stream so its window reopens and the remaining bytes of the 1 MiB can
    // flow.
    h2->take_held(slow);
    ASSERT_TRUE(h2->run_until([&] { return h2->reply(slow).closed; }));
    EXPECT_TRUE(h2->reply(slow).body == pattern(size));
}

TEST(Http2, BodiesArrivingTogetherShareOneBudget) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    // Each fits its route's limit; the two together pass what one connection may hold.
    const std::size_t size = server::kHttp2BodyBudget / 2 + 100000;
    // Both are submitted before the connection is driven, so their DATA frames arrive interleaved.
    const std::int32_t a = h2->submit("POST", "/big", {}, std::string(size, 'a'));
    const std::int32_t b = h2->submit("POST", "/big", {}, std::string(size, 'b'));
    ASSERT_TRUE(h2->run_until([&] { return h2->reply(a).closed && h2->reply(b).closed; },
                              std::chrono::milliseconds(10000)));
    const H2Reply& first = h2->reply(a);
    const H2Reply& second = h2->reply(b);
    // Which stream wins is not fixed, so the checks sort the pair by outcome rather than by
    // submission order.
    const bool a_served = first.status == 200;
    const H2Reply& served = a_served ? first : second;
    const H2Reply& refused = a_served ? second : first;
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, std::to_string(size));
    // Status 0 means no HEADERS ever arrived; the stream was refused with RST_STREAM, so a client
    // may retry it.
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    // Sent again alone, the refused one is served.
    auto again = h2->request("POST", "/big", {}, std::string(size, 'c'));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, std::to_string(size));
}

TEST(Http2, WebSocketRoutesStayOnHttp11) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    auto refused =
        h2->get("/ws", {{"sec-websocket-version", "13"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "a WebSocket is opened over HTTP/1.1");
    // No extended CONNECT: the settings the server announced do not offer it.
    auto raw = Client::connect(server.tls_port(), TlsOptions{{"h2"}, 0, 0});
    // A bare h2 connection without the test client, so the server's first SETTINGS frame can be
    // read byte by byte.
    ASSERT_TRUE(raw && raw->send(client_preface()));
    auto settings = await_frame(*raw, [](const RawFrame& f) { return f.type == NGHTTP2_SETTINGS; });
    ASSERT_TRUE(settings);
    std::set<int> announced;
    // Each SETTINGS entry is 6 bytes (a 2-byte id, then a 4-byte value); at + 6 <= size skips any
    // partial entry at the end.
    for (std::size_t at = 0; at + 6 <= settings->payload.size(); at += 6)
        announced.insert(static_cast<std::uint8_t>(settings->payload[at]) << 8 |
                         static_cast<std::uint8_t>(settings->payload[at + 1]));
    // Exactly these two ids, so no other setting, including the extended CONNECT one, was
    // announced.
    EXPECT_EQ(announced, (std::set<int>{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                        NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE}));
    // The same route opens over HTTP/1.1 on the same port.
    auto h1 = Client::connect(server.tls_port(), http11_tls());
    ASSERT_TRUE(h1);
    auto opened = h1->open_websocket("/ws");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 101);
}

TEST(Http2, GracefulStopLetsStreamsUnderWayFinish) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    const std::int32_t slow = h2->submit("GET", "/slow");
    ASSERT_TRUE(h2->run_until([&] { return routes.slow_started == 1; }));
    // stop(true) runs on its own thread so this thread can keep driving the client and watch the
    // shutdown from its side.
    std::thread stopper([&] { server.stop(true); });
    ASSERT_TRUE(h2->run_until([&] { return h2->goaway().has_value(); }));
    // NO_ERROR marks a graceful GOAWAY: no new streams, but the open one may finish.
    EXPECT_EQ(*h2->goaway(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    // The server has not finished stopping while the slow stream is still open.
    EXPECT_FALSE(server.stopped());
    // Only now does the /slow handler answer; its reply must still reach the client after the
    // GOAWAY.
    routes.release = true;
    ASSERT_TRUE(h2->run_until([&] { return h2->reply(slow).closed; }));
    EXPECT_EQ(h2->reply(slow).body, "slow");
    // The connection ends once the last stream is done, which lets the stopper thread finish
    // before join.
    EXPECT_TRUE(h2->run_until([&] { return h2->ended(); }));
    stopper.join();
}

// ---------------------------------------------------------------------------------------------
// What hostile or stalled peers meet

std::string headers_frame(std::uint32_t stream, const Fields& fields, bool end_stream = true) {
    // END_HEADERS makes the one frame a complete header block; end_stream = false leaves the
    // request open, as if a body were to follow.
    return raw_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0),
                     stream, header_block(fields));
}

// The four pseudo-fields a request needs, all in one place so a case can drop or add one.
Fields request_fields(const std::string& method, const std::string& path) {
    return {{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
}

// One SETTINGS entry: a 2-byte id, then a 4-byte value, both big-endian; e.g. id 4 with value 0
// gives 00 04 00 00 00 00.
std::string settings_payload(std::uint16_t id, std::uint32_t value) {
    std::string out;
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    // The increment as 4 big-endian bytes; stream 0 addresses the connection window rather than a
    // stream's.
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((increment >> shift) & 0xff);
    return raw_frame(NGHTTP2_WINDOW_UPDATE, 0, stream, payload);
}

// Whether the connection still serves: a new stream gets its HEADERS.
bool still_serves(Client& client, std::uint32_t stream) {
    // The stream id must be odd and higher than any this connection has used, or the request is
    // itself a protocol error.
    if (!client.send(headers_frame(stream, request_fields("GET", "/hello")))) return false;
    return await_frame(client,
                       [&](const RawFrame& f) { return f.type == NGHTTP2_HEADERS && f.stream == stream; })
        .has_value();
}

// The process's peak resident memory so far.
long peak_resident_kib() {
    // Linux only: the VmHWM line holds the highest resident set the process has reached.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    // 0 when the line is absent, so a later difference then measures from zero.
    return 0;
}

// What one raw peer should meet: the frame to wait for, the codes allowed in it, and what becomes
// of the connection afterwards.
struct Expect {
    std::uint8_t type;                 // GOAWAY or RST_STREAM; 0: the connection just closes
    std::vector<std::uint32_t> codes;  // any of these; empty: any code
    // Ends: the server closes the connection. Serves: a new stream is still answered. Full: the
    // connection stays open but has no room for a new stream, so nothing further is checked.
    enum Then : std::uint8_t { Ends, Serves, Full } then;  // Full: stays, every stream it may have taken
};

void check_peer(TestServer& server, const char* name, const std::string& bytes, const Expect& expect) {
    SCOPED_TRACE(name);
    // A raw h2 connection, so the case's bytes go out exactly as written.
    auto client = Client::connect(server.tls_port(), TlsOptions{{"h2"}, 0, 0});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(bytes));
    // For type 0, no frame is awaited and only the closing is checked.
    if (expect.type != 0) {
        auto frame = await_frame(*client, [&](const RawFrame& f) { return f.type == expect.type; });
        ASSERT_TRUE(frame) << "no frame of type " << int(expect.type);
        if (!expect.codes.empty()) {
            // error_code_of reads the code from either a GOAWAY or a RST_STREAM frame.
            EXPECT_NE(std::find(expect.codes.begin(), expect.codes.end(), error_code_of(*frame)),
                      expect.codes.end())
                << "code " << error_code_of(*frame);
        }
    }
    if (expect.then == Expect::Ends) {
        EXPECT_TRUE(client->closed_by_peer());
    } else if (expect.then == Expect::Serves) {
        // 1001 is odd and above the ids used by every Serves case, so it is a valid new stream.
        EXPECT_TRUE(still_serves(*client, 1001));
    }
    // Closes this side, then waits until the server has dropped the connection too, so the next
    // case starts with no connections open.
    client.reset();
    EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
}

TEST(Http2, FramesThatBreakTheProtocolGetNghttp2sErrors) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    const std::string preface = client_preface();
    std::string too_many_streams = preface;
    // Odd ids 1 to 2M + 1 open M + 1 streams, where M is the announced maximum, and none is ever
    // ended, so the last one is over the limit.
    for (std::uint32_t id = 1; id <= 2 * server::kHttp2MaxConcurrentStreams + 1; id += 2)
        too_many_streams += headers_frame(id, request_fields("POST", "/small"), false);
    std::string reset_without_end = preface;
    // Ids 1, 3, …, 2999: 1500 streams, each opened and reset straight away by the client.
    for (std::uint32_t id = 1; id < 2 * 1500; id += 2)
        reset_without_end += headers_frame(id, request_fields("GET", "/hello")) +
                             raw_frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
    // A HEADERS frame without END_HEADERS, followed by 20 CONTINUATION frames that never set it
    // either, so the header block never completes.
    std::string endless_block =
        preface + raw_frame(NGHTTP2_HEADERS, 0, 1, header_block(request_fields("GET", "/hello")));
    for (int i = 0; i < 20; ++i)
        endless_block += raw_frame(NGHTTP2_CONTINUATION, 0, 1, header_block({{"x-a", "b"}}));
    const struct {
        const char* name;
        std::string bytes;
        Expect expect;
    } cases[] = {
        {"not the client preface", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {0, {}, Expect::Ends}},
        {"DATA on stream 0",
         preface + raw_frame(NGHTTP2_DATA, 0, 0, "x"),
         {NGHTTP2_GOAWAY, {NGHTTP2_PROTOCOL_ERROR}, Expect::Ends}},
        {"a frame over the frame size",
         preface + raw_frame(NGHTTP2_DATA, 0, 1, std::string(16385, 'x')),
         {NGHTTP2_GOAWAY, {NGHTTP2_FRAME_SIZE_ERROR}, Expect::Ends}},
        {"a header block that does not decode",
         preface + raw_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, "\x80"),
         {NGHTTP2_GOAWAY, {NGHTTP2_COMPRESSION_ERROR}, Expect::Ends}},
        {"a window past its largest size",
         preface + window_update(0, 0x7fffffff),
         {NGHTTP2_GOAWAY, {NGHTTP2_FLOW_CONTROL_ERROR}, Expect::Ends}},
        {"a request without :path",
         preface + headers_frame(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}),
         {NGHTTP2_RST_STREAM, {NGHTTP2_PROTOCOL_ERROR}, Expect::Serves}},
        {"a field that belongs to a connection",
         preface + headers_frame(1,
                                 [] {
                                     // The test adds a keep-alive field, which HTTP/2 forbids in a
                                     // request, so only that stream is reset.
                                     auto f = request_fields("GET", "/hello");
                                     f.emplace_back("connection", "keep-alive");
                                     return f;
                                 }()),
         {NGHTTP2_RST_STREAM, {NGHTTP2_PROTOCOL_ERROR}, Expect::Serves}},
        {"more streams open than announced",
         too_many_streams,
         {NGHTTP2_RST_STREAM, {NGHTTP2_REFUSED_STREAM, NGHTTP2_PROTOCOL_ERROR}, Expect::Full}},
        {"streams opened and reset without end", reset_without_end, {NGHTTP2_GOAWAY, {}, Expect::Ends}},
        {"a header block continued without end", endless_block, {0, {}, Expect::Ends}},
    };
    // All cases share one server, one after another; check_peer waits for each connection to close
    // before the next case starts.
    for (const auto& c : cases) check_peer(server, c.name, c.bytes, c.expect);
}

TEST(Http2, AHeaderListOverTheBoundIsAnswered431) {
    Routes routes;
    TestServer server(app_with(routes), test_settings());
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    // The value alone is kHeadLimit bytes, so with its name the list is over the bound; half of
    // that fits in the request below.
    auto refused = h2->get("/hello", Fields{{"x-big", std::string(server::kHeadLimit, 'y')}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    auto fits = h2->get("/hello?ok", Fields{{"x-big", std::string(server::kHeadLimit / 2, 'y')}});
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
}

TEST(Http2, StalledPeersMeetTheirDeadlines) {
    Routes routes;
    server::ServerSettings settings = test_settings();
    // 300 ms bounds, so each stalled case ends quickly; the reader below is given 3000 ms.
    settings.request_timeout = std::chrono::milliseconds(300);
    settings.keep_alive = std::chrono::milliseconds(300);
    settings.io_timeout = std::chrono::milliseconds(300);
    TestServer server(app_with(routes), settings);
    const std::string preface = client_preface();
    // The preface is built by hand so that its SETTINGS sets every stream's initial window to 0,
    // which means no response DATA can go out until a WINDOW_UPDATE arrives.
    const std::string shut_window =
        std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
        raw_frame(NGHTTP2_SETTINGS, 0, 0, settings_payload(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0));
    const struct {
        const char* name;
        std::string bytes;
        Expect expect;
    } cases[] = {
        {"nothing after the preface", preface, {NGHTTP2_GOAWAY, {NGHTTP2_NO_ERROR}, Expect::Ends}},
        {"nothing after a request",
         preface + headers_frame(1, request_fields("GET", "/hello")),
         {NGHTTP2_GOAWAY, {NGHTTP2_NO_ERROR}, Expect::Ends}},
        {"a header block never finished",
         preface + raw_frame(NGHTTP2_HEADERS, 0, 1, header_block(request_fields("GET", "/hello"))),
         {0, {}, Expect::Ends}},
        {"a body that never comes",
         preface + headers_frame(1, request_fields("POST", "/small"), false),
         {NGHTTP2_RST_STREAM, {NGHTTP2_CANCEL}, Expect::Serves}},
        {"a window never opened",
         shut_window + headers_frame(1, request_fields("GET", "/made?100000")),
         {NGHTTP2_RST_STREAM, {NGHTTP2_CANCEL}, Expect::Serves}},
    };
    for (const auto& c : cases) check_peer(server, c.name, c.bytes, c.expect);

    // A reader that stops reading while its windows are wide open: the write stalls, and the
    // connection is closed under it. Meanwhile the server holds no more of the body than it
    // writes at once, whatever the windows allow.
    const long peak_before = peak_resident_kib();
    auto reader = Client::connect(server.tls_port(), TlsOptions{{"h2"}, 0, 0});
    ASSERT_TRUE(reader);
    // A small receive buffer makes the server's writes stall soon after the client stops reading.
    reader->shrink_receive_buffer();
    // Sets every stream window to 0x7fffffff, the HTTP/2 maximum, and raises the connection window
    // from its initial 65535 by exactly 0x7fffffff − 65535 to reach the same maximum; one more, as
    // in the "a window past its largest size" case, overflows it.
    ASSERT_TRUE(reader->send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                             raw_frame(NGHTTP2_SETTINGS, 0, 0,
                                       settings_payload(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) +
                             window_update(0, 0x7fffffff - 65535) +
                             headers_frame(1, request_fields("GET", "/made?1000000000"))));
    // The connection is seen open before its closing is awaited, so a connection that never opened
    // cannot pass the next check.
    EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 1; }));
    EXPECT_TRUE(
        wait_until([&] { return server.server().open_connections() == 0; }, std::chrono::milliseconds(3000)));
    // 64 × 1024 KiB is 64 MiB of growth at most, though the body asked for is 1000000000 bytes and
    // the windows would let all of it out.
    EXPECT_LT(peak_resident_kib() - peak_before, 64 * 1024);
}

// ---------------------------------------------------------------------------------------------
// The application over both protocols, as curl sees it

struct CurlReply {
    // Whatever curl's %{http_version} wrote to stdout.
    std::string version;  // "1.1", "2"
    int status = 0;
    Fields headers;
    std::string body;
};

std::optional<CurlReply> curl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    const auto head = dir / "head";
    // The same two file names are reused on each call, so every call overwrites the previous
    // reply's files.
    const auto body = dir / "body";
    std::vector<std::string> all = {"--silent",      "--insecure",     "--max-time", "10",
                                    "--dump-header", head.string(),    "--output",   body.string(),
                                    "--write-out",   "%{http_version}"};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = tavrolune::process::output({"curl", all});
    if (!ran) return std::nullopt;
    // A run that starts but fails (e.g. the --max-time of 10 s) is recorded as a test failure,
    // besides returning nullopt.
    if (!tavrolune::process::succeeded(ran->status)) {
        ADD_FAILURE() << "curl failed: " << tavrolune::process::output_form(*ran);
        return std::nullopt;
    }
    CurlReply out;
    out.version = ran->standard_output;
    out.body = tavrolune_testing::read_file(body);
    const std::string text = tavrolune_testing::read_file(head);
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        // Walks the head line by line; when no CR LF remains, at jumps to the end, so the last
        // line is still taken.
        const auto end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 2;
        if (line.empty()) continue;
        if (first) {
            // The number after the first space, e.g. "HTTP/2 200" gives 200.
            out.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Lower-cases names because HTTP/1.1 may send them in any case while HTTP/2 sends them
        // lower-case, so both protocols compare equal.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The date can change between the two runs of one case.
        if (name == "date") continue;  // the one field that may differ
        // Drops the spaces after the colon, so the value compares equal across protocols.
        out.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    return out;
}

TEST(Http2, TheApplicationAnswersAsOverHttp11) {
    // Without curl on the machine the test is skipped rather than failed.
    if (!tavrolune::process::output({"curl", {"--version"}}))
        GTEST_SKIP() << "no curl (scripts/install-deps)";
    tavrolune_testing::TempDir docroot;
    tavrolune_testing::TempDir scratch;
    docroot.write("index.html", "<h1>device</h1>");
    docroot.write("about.html", "about");
    docroot.write("app.js", "export {};");
    std::filesystem::create_directory(docroot / "js");
    // 5 << 20 bytes is 5 MiB; the recording below is 3 MiB plus 12345, so neither is a whole
    // number of any round unit.
    const std::string large = pattern(5 << 20);
    docroot.write("large.bin", large);
    tavrolune_testing::TempDir storage;
    const std::string recording = pattern((3 << 20) + 12345);
    storage.write("drive.mcap", recording);
    args::Args a;
    a.docroot = docroot.path().string();
    a.tls_cert = test_identity().cert;
    a.tls_key = test_identity().key;
    a.storage_path = storage.path().string();
    // Port 0 on both addresses lets the OS pick free ports, so tests can run side by side.
    auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, test_settings());
    ASSERT_TRUE(started) << started.error().to_string();
    TestServer server(std::move(*started));
    const std::string base = "https://127.0.0.1:" + std::to_string(server.tls_port());

    // Fetched first to learn the ETag that the 304 case sends back.
    auto first = curl({"--http1.1", base + "/index.html"}, scratch.path());
    ASSERT_TRUE(first);
    std::string etag;
    for (const auto& [n, v] : first->headers)
        if (n == "etag") etag = v;
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the protocol's flag, before the address
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"start page", {}, "/", 200},
        {"a file by name", {}, "/app.js", 200},
        {"a page without its extension", {}, "/about", 200},
        {"a directory", {}, "/js", 404},
        {"a missing file", {}, "/missing.png", 404},
        {"no settings page", {}, "/settings", 404},
        {"a path out of the root", {"--path-as-is"}, "/../etc/passwd", 404},
        {"the copy the client has", {"-H", "If-None-Match: " + etag}, "/index.html", 304},
        {"a range", {"-H", "Range: bytes=2-5"}, "/index.html", 206},
        {"a range past the end", {"-H", "Range: bytes=1000-"}, "/index.html", 416},
        {"a large file", {}, "/large.bin", 200},
        {"a recording downloaded", {}, "/download/" + (storage / "drive.mcap").string(), 200},
        {"a download that is not a recording", {}, "/download/notes.txt", 403},
        {"a missing recording", {}, "/download/" + (storage / "x.mcap").string(), 404},
        {"HEAD", {"-X", "HEAD"}, "/index.html", 404},
        {"a method no route takes", {"-X", "DELETE"}, "/", 404},
        {"POST where only GET is routed", {"-X", "POST"}, "/settings", 404},
        {"a WebSocket route asked with PUT", {"-X", "PUT"}, "/ws/dropped", 405},
        {"JSON that is a number", {"-H", "Content-Type: application/json", "--data", "5"}, "/replay", 400},
        {"JSON without its type", {"-H", "Content-Type:", "--data", "{}"}, "/replay", 400},
        // The host and port an origin must name are those of Host, or of :authority over HTTP/2.
        {"a body from the device's own page",
         {"-H", "Content-Type: application/json", "-H", "Origin: " + base, "--data", "5"},
         "/replay",
         400},
        {"a body from another site's page",
         {"-H", "Content-Type: application/json", "-H",
          "Origin: https://127.0.0.2:" + std::to_string(server.tls_port()), "--data", "5"},
         "/replay",
         403},
        {"a request that says it is cross-site",
         {"-H", "Content-Type: application/json", "-H", "Sec-Fetch-Site: cross-site", "--data", "5"},
         "/replay",
         403},
        {"a proxy on this machine that says http",
         {"-H", "X-Forwarded-Proto: http", "-H", "Host: device.local:8443"},
         "/settings?x=1",
         307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arguments go in a fixed order: the protocol flag, then the case's own arguments, then
        // the URL last.
        std::vector<std::string> one = {"--http1.1"};
        std::vector<std::string> two = {"--http2"};
        for (const auto& arg : c.args) {
            one.push_back(arg);
            two.push_back(arg);
        }
        one.push_back(base + c.path);
        two.push_back(base + c.path);
        // curl() reads both files into memory before returning, so the second run can overwrite
        // them safely.
        auto over1 = curl(one, scratch.path());
        ASSERT_TRUE(over1);
        auto over2 = curl(two, scratch.path());
        ASSERT_TRUE(over2);
        EXPECT_EQ(over1->version, "1.1");
        EXPECT_EQ(over2->version, "2");
        EXPECT_EQ(over2->status, c.status);
        EXPECT_EQ(over2->status, over1->status);
        // Every field except date must be identical in name, value and order.
        EXPECT_EQ(over2->headers, over1->headers);
        EXPECT_TRUE(over2->body == over1->body);
    }
    // The cases only check that the two protocols agree; these check the large bodies byte for
    // byte against what was written to disk.
    auto file = curl({"--http2", base + "/large.bin"}, scratch.path());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->body == large);
    auto download =
        curl({"--http2", base + "/download/" + (storage / "drive.mcap").string()}, scratch.path());
    ASSERT_TRUE(download);
    EXPECT_TRUE(download->body == recording);
    auto redirect = curl(
        {"--http2", "-H", "X-Forwarded-Proto: http", "-H", "Host: device.local:8443", base + "/settings?x=1"},
        scratch.path());
    ASSERT_TRUE(redirect);
    EXPECT_THAT(redirect->headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "location", "https://device.local/settings")));
}

}  // namespace
}  // namespace tavrolune_websrv::testing
