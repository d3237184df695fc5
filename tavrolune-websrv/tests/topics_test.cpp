// The live topics: the feed and session rules on their own, then browsers' WebSockets on the real
// server, whose live bridge a bus publisher in another process feeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/live_bridge.hpp"
#include "tavrolune-websrv/src/topics.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "tavrolune-websrv/tests/payload.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

using server::Mailbox;
using tavrolune_testing::wait_until;
using ::testing::HasSubstr;
using topics::ControlChannel;
using topics::TopicBroadcaster;

server::Payload bytes(std::string_view text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

TEST(TopicBroadcaster, OffersFollowTheMailboxRuleAndEachRefusalIsReported) {
    int drops = 0;
    TopicBroadcaster feed(
        std::make_shared<ControlChannel>(), [&] { ++drops; }, false);
    feed.broadcast(bytes("nobody"));  // an empty list copies nothing and reports nothing
    EXPECT_EQ(drops, 0);
    auto slow = std::make_shared<Mailbox>(1);
    auto quick = std::make_shared<Mailbox>(1);
    feed.add_recipient(slow);
    feed.add_recipient(quick);
    feed.broadcast(bytes("1"));
    EXPECT_EQ(drops, 0);
    ASSERT_TRUE(quick->take());
    feed.broadcast(bytes("2"));  // slow still holds 1: refused once
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(*quick->take().value(), *bytes("2"));
    EXPECT_EQ(*slow->take().value(), *bytes("1"));
    feed.broadcast(bytes("3"));  // taken: accepted again
    EXPECT_EQ(drops, 1);
    // A closed session is refused once more, then left out.
    quick->close();
    feed.broadcast(bytes("4"));
    EXPECT_EQ(drops, 3);  // slow full again, quick closed
    EXPECT_EQ(feed.recipients(), 1u);
    feed.broadcast(bytes("5"));
    EXPECT_EQ(drops, 4);
}

TEST(TopicBroadcaster, ReliableDeliveryIsNeverRefused) {
    int drops = 0;
    TopicBroadcaster feed(
        std::make_shared<ControlChannel>(), [&] { ++drops; }, true);
    auto mailbox = std::make_shared<Mailbox>(16);
    feed.add_recipient(mailbox);
    for (int i = 0; i < 40; ++i) feed.broadcast(bytes(std::to_string(i)));
    EXPECT_EQ(drops, 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(*mailbox->take().value(), *bytes(std::to_string(i)));
    mailbox->close();
    feed.broadcast(bytes("gone"));
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(feed.recipients(), 0u);
}

TEST(ControlChannel, StopAlwaysGetsThroughAndWakes) {
    ControlChannel control;
    std::size_t wakes = 0;
    control.set_wake([&] { ++wakes; });
    for (std::size_t i = 0; i < ControlChannel::kPendingLimit; ++i)
        EXPECT_TRUE(control.send("rt/camera/h264"));
    EXPECT_FALSE(control.send("rt/camera/h264"));
    EXPECT_EQ(wakes, ControlChannel::kPendingLimit);
    TopicBroadcaster feed(std::shared_ptr<ControlChannel>(&control, [](ControlChannel*) {}), nullptr, false);
    feed.stop();
    EXPECT_EQ(wakes, ControlChannel::kPendingLimit + 1);
    std::size_t received = 0;
    std::optional<std::string> last;
    while (auto text = control.try_recv()) {
        ++received;
        last = text;
    }
    EXPECT_EQ(received, ControlChannel::kPendingLimit + 1);
    EXPECT_EQ(last, "STOP");
    control.close_receiver();
    EXPECT_FALSE(control.send("STOP"));
    EXPECT_EQ(wakes, ControlChannel::kPendingLimit + 1);
}

TEST(DroppedNotice, IsTheCdrStringOfItsText) {
    const auto notice = topics::dropped_notice(1, "rt/camera/h264");
    const std::string text = "{\"dropped frames\": 1, \"dropped_topic\": \"rt/camera/h264\"}";
    ASSERT_EQ(text.size(), 56u);
    ASSERT_EQ(notice->size(), 65u);
    EXPECT_EQ(std::string(notice->begin(), notice->end()),
              std::string("\x00\x01\x00\x00\x39\x00\x00\x00", 8) + text + std::string(1, '\0'));
    EXPECT_EQ(notice->capacity(), 65u);
    // The topic comes from a request path: it is escaped, so the notice stays one JSON object.
    const auto hostile = topics::dropped_notice(12345, "rt/a\"}, \"x\": \"\n");
    const std::string hostile_text =
        "{\"dropped frames\": 12345, \"dropped_topic\": \"rt/a\\\"}, \\\"x\\\": \\\"\\n\"}";
    EXPECT_EQ(std::string(hostile->begin() + 8, hostile->end() - 1), hostile_text);
    EXPECT_EQ(static_cast<std::uint8_t>((*hostile)[4]), hostile_text.size() + 1);
}

// The share of the live places is one a host: an IPv4 address, the same seen through an IPv6
// socket, or the /64 an IPv6 host picks its addresses from.
TEST(LivePlaces, OneClientIsAnIpv4AddressOrAnIpv6Slash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.168.1.7", "192.168.1.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"fe80::1", "fe80::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& [peer, client] : cases) EXPECT_EQ(topics::client_of(peer), client) << peer;
    auto places = std::make_shared<topics::LivePlaces>(3, 2);
    auto a = places->enter("2001:db8:1:2::1");
    auto b = places->enter("2001:db8:1:2::ffff");
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(places->enter("2001:db8:1:2:3::"));  // the same /64
    auto c = places->enter("2001:db8:1:3::1");
    EXPECT_TRUE(c);
    EXPECT_FALSE(places->enter("192.0.2.1"));  // three in all
    b = {};
    EXPECT_EQ(places->open(), 2u);
    EXPECT_TRUE(places->enter("2001:db8:1:2::2"));
}

TEST(LiveTopic, PathsGiveTopicsAndRequestsParse) {
    const std::pair<const char*, const char*> paths[] = {
        {"/rt/camera/h264", "rt/camera/h264"},
        {"/rt/camera/h264/", "rt/camera/h264"},
        {"/rt/detect/mask", "rt/detect/mask"},
        {"/rt/", "rt"},
        {"/rt/a%2Fb", "rt/a%2Fb"},
        {"/rt//", "rt/"},
    };
    for (const auto& [path, topic] : paths) EXPECT_EQ(topics::topic_of_path(path), topic) << path;
    struct Case {
        const char* text;
        bool parses;
        std::string action, topic;
    };
    const Case cases[] = {
        {R"({"action":"subscribe","topic":"rt/camera/h264"})", true, "subscribe", "rt/camera/h264"},
        {R"( {"topic":"t","other":[1,{}],"action":"a"} )", true, "a", "t"},
        {"\t[\"subscribe\", \"rt/x\"]\n", true, "subscribe", "rt/x"},
        {R"({"action":"Subscribe","topic":"t"})", true, "Subscribe", "t"},
        {R"({"action":"subscribe"})", false, "", ""},
        {R"({"action":"subscribe","topic":5})", false, "", ""},
        {R"({"action":"a","topic":"t","topic":"u"})", false, "", ""},
        {R"(["subscribe"])", false, "", ""},
        {R"(["a","b","c"])", false, "", ""},
        {R"({"action":"a","topic":"t"} extra)", false, "", ""},
        {"subscribe", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = topics::parse_websocket_message(c.text);
        ASSERT_EQ(message.has_value(), c.parses);
        if (!message) {
            EXPECT_THAT(message.error().message,
                        ::testing::AnyOf(HasSubstr("WebSocketMessage"), HasSubstr("syntax error"),
                                         HasSubstr("appears twice")));
            continue;
        }
        EXPECT_EQ(message->action, c.action);
        EXPECT_EQ(message->topic, c.topic);
    }
}

// The threads of this process named "zenoh": the live bridge's thread and the threads it starts
// (its bus session's), which take the name with them.
std::size_t zenoh_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zenoh") ++n;
    }
    return n;
}

std::size_t folder_entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A publisher process and the real application on one worker, whose live topics connect to it.
class LiveTopics : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint_ = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        start(topics::default_live_limit());
    }

    // (Re)starts the server with bounds of `live_limit` live-topic WebSockets, `per_client` of one
    // client.
    void start(std::size_t live_limit, std::size_t per_client = topics::kLivePerClient) {
        server_.reset();
        args::Args a;
        a.docroot = docroot_.path().string();
        a.bus.connect = {endpoint_};
        a.bus.no_multicast_scouting = true;
        state_ = std::make_shared<AppState>();
        state_->live = std::make_shared<topics::LiveBridge>(live_limit, per_client);
        server::ServerSettings settings = test_settings();
        settings.workers = 1;  // one instance per listener: dropped frames are counted together
        server_.emplace(
            [a, s = state_](const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
            settings);
    }

    topics::LiveBridge& bridge() { return *state_->live; }

    // A publisher of test payloads of `size` bytes on `key`, every `interval_ms`.
    std::unique_ptr<tavrolune_testing::ProgramProcess> publish(const std::string& key, std::size_t size,
                                                               int interval_ms = 10) {
        auto p = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_WEBSRV_PUBLISHER,
            std::vector<std::string>{"--listen", endpoint_, "--key", key, "--size", std::to_string(size),
                                     "--interval-ms", std::to_string(interval_ms)});
        EXPECT_TRUE(p->wait_for_output("ready"));
        return p;
    }

    // The status of a WebSocket handshake on `path` that is answered without the socket (0 when
    // there is no answer, or when the socket opens); an answer of 503 says why in its body.
    int refused_websocket(const std::string& path) {
        auto client = Client::connect(server_->tls_port(), http11_tls());
        if (!client) return 0;
        const auto answer = client->open_websocket(path);
        if (!answer || answer->status == 101) return 0;
        const auto body = client->read_exactly(std::stoul(answer->header("content-length").value_or("0")));
        if (answer->status == 503) {
            EXPECT_THAT(body.value_or(""), HasSubstr("Too many live-topic WebSockets"));
        }
        return answer->status;
    }

    // A WebSocket on the HTTPS listener, from `source` when one is given.
    std::optional<Client> websocket(const std::string& path, const std::string& source = "") {
        auto client = Client::connect(server_->tls_port(), http11_tls(), "127.0.0.1", nullptr, source);
        if (!client) return std::nullopt;
        auto opened = client->open_websocket(path);
        if (!opened || opened->status != 101) return std::nullopt;
        return client;
    }

    tavrolune_testing::TempDir docroot_;
    std::string endpoint_;
    std::shared_ptr<AppState> state_;
    std::optional<TestServer> server_;
};

TEST_F(LiveTopics, EachSampleArrivesAsOneBinaryFrameOfItsPayload) {
    auto publisher = publish("rt/test/camera", 3000);
    auto a = websocket("/rt/test/camera");
    auto b = websocket("/rt/test/camera/?ignored=query");  // the same topic, a feed of its own
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(wait_until([&] { return bridge().feeds() == 2; }));
    for (Client* client : {&*a, &*b}) {
        std::optional<std::uint32_t> previous;
        for (int i = 0; i < 5; ++i) {
            auto frame = client->read_frame(std::chrono::milliseconds(5000));
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->opcode, 0x2);
            EXPECT_TRUE(frame->fin);
            const auto number = payload_number(frame->payload);
            ASSERT_TRUE(number);
            EXPECT_EQ(frame->payload, test_payload(*number, 3000));
            if (previous) {
                EXPECT_GT(*number, *previous);
            }
            previous = number;
        }
    }
}

TEST_F(LiveTopics, ASlowBrowserLosesFramesAndTheDroppedFeedSaysSo) {
    auto publisher = publish("rt/test/big", 100 * 1024, 5);
    auto dropped = websocket("/ws/dropped");
    auto slow = Client::connect(server_->tls_port(), http11_tls());
    ASSERT_TRUE(dropped && slow);
    slow->shrink_receive_buffer();
    ASSERT_EQ(slow->open_websocket("/rt/test/big")->status, 101);
    // The first refused offer of this instance is number 1; later ones count on.
    auto first = dropped->read_frame(std::chrono::milliseconds(10000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, 0x2);
    const std::string text = "{\"dropped frames\": 1, \"dropped_topic\": \"rt/test/big\"}";
    EXPECT_EQ(first->payload, std::string("\x00\x01\x00\x00", 4) + static_cast<char>(text.size() + 1) +
                                  std::string(3, '\0') + text + std::string(1, '\0'));
    auto second = dropped->read_frame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(second);
    EXPECT_THAT(second->payload, HasSubstr("\"dropped_topic\": \"rt/test/big\"}"));
    EXPECT_THAT(second->payload, ::testing::Not(HasSubstr("\"dropped frames\": 1,")));
    // The slow browser still gets whole frames of real samples when it reads again.
    auto frame = slow->read_frame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(payload_number(frame->payload));
    EXPECT_EQ(frame->payload, test_payload(*payload_number(frame->payload), 100 * 1024));
}

TEST_F(LiveTopics, ClosingTheWebSocketEndsItsSubscriptionEvenOnASilentTopic) {
    {
        auto quiet = websocket("/rt/test/silent");
        ASSERT_TRUE(quiet);
        ASSERT_TRUE(wait_until([&] { return bridge().feeds() == 1; }));
        EXPECT_EQ(bridge().open(), 1u);
    }
    EXPECT_TRUE(wait_until([&] { return bridge().feeds() == 0 && bridge().open() == 0; }));
}

// However many live-topic WebSockets are open, on one topic or several, they share one thread and
// one bus session, and those of one topic one subscriber: each costs its connection's descriptor
// and nothing else.
TEST_F(LiveTopics, EveryWebSocketSharesOneThreadAndOneBusSession) {
    constexpr std::size_t kMore = 40;
    start(topics::default_live_limit(), kMore + 1);
    auto publisher = publish("rt/test/camera", 100);
    auto first = websocket("/rt/test/camera");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->read_frame(5000ms));
    const std::size_t threads = folder_entries("/proc/self/task");
    const std::size_t descriptors = folder_entries("/proc/self/fd");
    std::vector<Client> more;
    for (std::size_t i = 0; i < kMore; ++i) {
        auto client = websocket(i % 2 == 0 ? "/rt/test/camera" : "/rt/test/silent/" + std::to_string(i));
        ASSERT_TRUE(client) << i;
        more.push_back(std::move(*client));
    }
    ASSERT_TRUE(wait_until([&] { return bridge().feeds() == kMore + 1; }));
    EXPECT_EQ(bridge().subscribers(), 1 + kMore / 2);  // the camera's and each silent topic's
    for (std::size_t i = 0; i < kMore; i += 2) EXPECT_TRUE(more[i].read_frame(5000ms)) << i;
    EXPECT_EQ(folder_entries("/proc/self/task"), threads);
    // This process holds both ends of each connection.
    const std::size_t added = folder_entries("/proc/self/fd") - descriptors;
    RecordProperty("server_descriptors_per_live_websocket_x100",
                   std::to_string((added - kMore) * 100 / kMore));
    EXPECT_LE(added, 2 * kMore);
}

// Past the bound a WebSocket that would open is refused with 503, and a place comes back when one
// closes; a request that is no WebSocket is refused as before.
TEST_F(LiveTopics, PastTheBoundAWebSocketIsRefusedUntilAPlaceFreesUp) {
    start(2);
    auto a = websocket("/rt/test/a");
    auto b = websocket("/rt/test/b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(refused_websocket("/rt/test/c"), 503);
    auto plain = get(server_->tls_port(), http11_tls(), "/rt/test/c");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    b.reset();
    ASSERT_TRUE(wait_until([&] { return bridge().open() == 1; }));
    EXPECT_TRUE(websocket("/rt/test/c"));
}

// One client may hold only its share of the places: past it its WebSocket is refused with 503
// while another client's opens, and a place of its own comes back when one of its sockets closes.
// The feeds of a topic that its last socket leaves take its subscriber with them.
TEST_F(LiveTopics, PastItsShareAClientIsRefusedWhileOthersOpen) {
    start(8, 2);
    auto publisher = publish("rt/test/camera", 100);
    auto a = websocket("/rt/test/camera");
    auto b = websocket("/rt/test/camera");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(refused_websocket("/rt/test/camera"), 503);
    auto other = websocket("/rt/test/camera", "127.0.0.2");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->read_frame(5000ms));
    EXPECT_EQ(bridge().open_for("127.0.0.1"), 2u);
    EXPECT_EQ(bridge().open_for("::ffff:127.0.0.2"), 1u);  // the same client through an IPv6 socket
    ASSERT_TRUE(wait_until([&] { return bridge().feeds() == 3; }));
    EXPECT_EQ(bridge().subscribers(), 1u);
    b.reset();
    ASSERT_TRUE(wait_until([&] { return bridge().open_for("127.0.0.1") == 1; }));
    auto again = websocket("/rt/test/camera");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->read_frame(5000ms));
    a.reset();
    again.reset();
    other.reset();
    EXPECT_TRUE(wait_until([&] { return bridge().subscribers() == 0 && bridge().open() == 0; }));
}

TEST_F(LiveTopics, SubscribeRequestsAreLoggedAndAStopTopicEndsTheThread) {
    tavrolune::log::Capture capture;
    auto publisher = publish("rt/test/camera", 100);
    auto client = websocket("/rt/test/camera");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->read_frame(std::chrono::milliseconds(5000)));
    ASSERT_TRUE(client->send_frame(0x1, R"({"action":"subscribe","topic":"rt/camera/h264\n[forged"})"));
    ASSERT_TRUE(client->send_frame(0x1, R"({"action":"Subscribe","topic":"rt/other"})"));
    EXPECT_TRUE(wait_until([&] {
        return capture.contains(tavrolune::log::Level::Info, "Subscribed to topic: rt/camera/h264\\n[forged");
    }));
    EXPECT_FALSE(capture.contains("rt/other"));
    ASSERT_TRUE(client->read_frame(std::chrono::milliseconds(5000)));  // frames go on as before
    ASSERT_TRUE(client->send_frame(0x1, R"(["subscribe","STOP"])"));
    EXPECT_TRUE(wait_until([&] { return bridge().feeds() == 0; }));
    EXPECT_EQ(bridge().open(), 1u);  // the WebSocket keeps its place
    // The WebSocket stays open and silent.
    (void)client->read_frame(std::chrono::milliseconds(200));  // a frame that was already on its way
    EXPECT_FALSE(client->read_frame(std::chrono::milliseconds(300)));
    ASSERT_TRUE(client->send_frame(0x9, "still there?"));
    EXPECT_FALSE(client->closed_by_peer(std::chrono::milliseconds(200)));
}

// A browser that floods subscribe requests costs a log line a second: each line counts the
// requests left out before it, the last count comes when the socket closes, and none is lost.
TEST_F(LiveTopics, ASubscribeFloodIsLoggedOnceASecondWithACount) {
    constexpr std::size_t kRequests = 3000;
    tavrolune::log::Capture capture;
    auto client = websocket("/rt/test/flood");
    ASSERT_TRUE(client);
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(client->send_frame(0x1, R"({"action":"subscribe","topic":"rt/test/other"})"));
    const auto not_logged = [&] {
        for (const auto& line : capture.lines())
            if (line.message.ends_with("more subscribe requests on this socket were not logged")) return true;
        return false;
    };
    // The requests are read (the session's pong for a ping behind them shows so), then it closes.
    ASSERT_TRUE(client->send_frame(0x9, "after"));
    auto pong = client->read_frame(10000ms);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, "after");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    client.reset();
    ASSERT_TRUE(wait_until(not_logged, 10000ms));
    std::size_t lines = 0;
    std::size_t counted = 0;
    for (const auto& line : capture.lines()) {
        const std::string& m = line.message;
        if (m.starts_with("Subscribed to topic: rt/test/other")) {
            ++lines;
            ++counted;
        }
        if (const auto open = m.find(" (");
            m.starts_with("Subscribed to topic:") && open != std::string::npos)
            counted += std::stoul(m.substr(open + 2));
        if (m.ends_with("were not logged")) counted += std::stoul(m);
    }
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2);
    EXPECT_EQ(counted, kRequests);
}

TEST_F(LiveTopics, RefusedHandshakesAndUnusableTopics) {
    tavrolune::log::Capture capture;
    auto plain = get(server_->tls_port(), http11_tls(), "/rt/camera/h264");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, "WebSocket connection failed: "));
    EXPECT_EQ(zenoh_threads(), 0u);  // nothing started the bridge
    EXPECT_EQ(bridge().open(), 0u);
    // A topic that is no key expression: the WebSocket opens, its thread ends at once.
    auto bad = websocket("/rt/a//b");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(wait_until(
        [&] { return capture.contains(tavrolune::log::Level::Error, "Failed to declare Zenoh subscriber"); },
        std::chrono::milliseconds(5000)));
    EXPECT_EQ(bridge().feeds(), 0u);
    EXPECT_FALSE(bad->closed_by_peer(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace tavrolune_websrv::testing
