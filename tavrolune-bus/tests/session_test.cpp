#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-bus/src/send_time.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-bus/tests/sessions.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"
#include "tavrolune-core/src/log.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace tavrolune_bus;
using namespace tavrolune_bus::sessiontest;
using namespace std::chrono_literals;
using tavrolune_testing::wait_until;
using ::testing::HasSubstr;
using Bytes8 = std::vector<std::uint8_t>;

struct Pair {
    Session listener;
    Session dialer;
};

Pair peer_pair(Mode listener_mode = Mode::Peer, Mode dialer_mode = Mode::Peer) {
    const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
    Session a = open_or_die(config_for(listener_mode, {endpoint}));
    Session b = open_or_die(config_for(dialer_mode, {}, {endpoint}));
    return {std::move(a), std::move(b)};
}

TEST(Session, PeersExchangeSamplesWithKeyEncodingAndPayloadBothWays) {
    auto [a, b] = peer_pair();
    EXPECT_TRUE(wait_until([&] { return a.connected().size() == 1 && b.connected().size() == 1; }));
    EXPECT_EQ(a.connected().front(), b.zid());

    struct Direction {
        const Session* sub_side;
        const Session* pub_side;
    };
    for (const auto& d : {Direction{&a, &b}, Direction{&b, &a}}) {
        auto sub = d.sub_side->declare_subscriber("rt/model/boxes2d");
        auto pub = d.pub_side->declare_publisher("rt/model/boxes2d");
        ASSERT_TRUE(sub && pub);
        const Bytes8 payload{0x00, 0x01, 0x00, 0x00, 'h', 'i'};
        const auto got =
            publish_until_received(*pub, *sub, payload, Encoding::cdr("tavrolune_msgs/msg/Detect"));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->key, "rt/model/boxes2d");
        EXPECT_EQ(got->encoding.to_string(), "application/cdr;tavrolune_msgs/msg/Detect");
        EXPECT_EQ(got->payload.to_vector(), payload);
        EXPECT_EQ(got->kind, SampleKind::Put);
        EXPECT_FALSE(got->timestamp);
    }
}

TEST(Session, SubscriberOnDoubleStarSeesEveryKeyButOnlyMatchingOnesElsewhere) {
    auto [a, b] = peer_pair();
    auto all = a.declare_subscriber("**");
    auto camera = a.declare_subscriber("rt/camera/*");
    ASSERT_TRUE(all && camera);
    const std::vector<std::string> keys = {"rt/camera/dma", "rt/model/info", "rt/tf_static", "other/key"};
    // The first put goes out once the subscriptions have reached b.
    auto probe = b.declare_publisher("probe");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(publish_until_received(*probe, *all, text_bytes("probe"), Encoding{}));
    (void)all->take_all();
    (void)camera->take_all();
    for (const auto& key : keys)
        ASSERT_TRUE(b.put(key, text_bytes(key), Encoding::from_string("text/plain")));
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : all->take_all())
            if (s.key != "probe") seen.push_back(s.key);  // late probes may still arrive
        return seen.size() >= keys.size();
    }));
    EXPECT_EQ(seen, keys);  // in the order they were put
    const auto camera_samples = camera->take_all();
    ASSERT_EQ(camera_samples.size(), 1u);
    EXPECT_EQ(camera_samples[0].key, "rt/camera/dma");
}

TEST(Session, MultiMegabytePayloadsArriveWholeThroughFragments) {
    auto [a, b] = peer_pair();
    auto sub = a.declare_subscriber("rt/model/mask");
    PublisherOptions blocking;
    blocking.congestion_control = CongestionControl::Block;
    auto pub = b.declare_publisher("rt/model/mask", blocking);
    ASSERT_TRUE(sub && pub);
    const Bytes8 warm_up = text_bytes("small first");
    ASSERT_TRUE(publish_until_received(*pub, *sub, warm_up, Encoding{}));
    for (const std::size_t size : {std::size_t{65536 - 40}, std::size_t{200'000}, std::size_t{6u << 20}}) {
        SCOPED_TRACE(size);
        Bytes8 payload(size);
        std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(size));
        ASSERT_TRUE(pub->put(payload, Encoding::cdr("tavrolune_msgs/msg/Mask")));
        // The warm-up may have been put more than once before the first copy arrived; the copies
        // come before anything put after them.
        auto got = sub->recv_for(5s);
        while (got && got->payload.to_vector() == warm_up) got = sub->recv_for(5s);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->payload.size(), size);
        EXPECT_TRUE(got->payload.to_vector() == payload);
        EXPECT_EQ(got->encoding.schema(), "tavrolune_msgs/msg/Mask");
    }
}

TEST(Session, LocalSubscribersGetTheSessionsOwnPublications) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("rt/**");
    PublisherOptions background;
    background.priority = Priority::Background;
    auto pub = s.declare_publisher("rt/camera/info", background);
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(pub->put(text_bytes("x"), Encoding::cdr("sensor_msgs/msg/CameraInfo")));
    auto got = sub->recv_for(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, "rt/camera/info");
    EXPECT_EQ(got->encoding.to_string(), "application/cdr;sensor_msgs/msg/CameraInfo");
}

TEST(Session, SaysAtStartUpWhereItListens) {
    struct Case {
        std::string_view name;
        std::optional<std::vector<std::string>> listen;
        bool wildcard;  // bound to every interface, announced on loopback
    };
    const Case cases[] = {
        {"an explicit endpoint", std::vector<std::string>{"tcp/127.0.0.1:0"}, false},
        {"a peer's default: a random port of every interface", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune::log::Capture capture;
        Config config = config_for(Mode::Peer, {});
        config.listen_endpoints = c.listen;
        Session s = open_or_die(config);
        ASSERT_EQ(s.locators().size(), 1u);
        const std::string locator = s.locators().front();
        EXPECT_EQ(locator.rfind("tcp/127.0.0.1:", 0), 0u);
        bool said = false;
        for (const auto& line : capture.lines()) {
            if (line.level != tavrolune::log::Level::Info || line.target != "tavrolune_bus") continue;
            if (!c.wildcard) {
                said |= line.message == "listening on " + locator;
            } else {
                const std::string port = locator.substr(locator.rfind(':'));
                said |= line.message.starts_with("listening on tcp/") &&
                        line.message.find(port + ", announced as " + locator) != std::string::npos;
            }
        }
        EXPECT_TRUE(said);
    }
}

TEST(Subscriber, QueueKeepsItsCapacityDropsTheRestAndDrainsInOrder) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("q", 4);
    ASSERT_TRUE(sub);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.put("q", Bytes8{static_cast<std::uint8_t>(i)}, Encoding{}));
    const auto all = sub->take_all();
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].payload.to_vector(), Bytes8{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(sub->dropped(), 6u);
    EXPECT_TRUE(sub->take_all().empty());
}

TEST(Subscriber, ReceiveTimesOutThenReportsTheClosedSession) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("rt/camera/dma");
    ASSERT_TRUE(sub);
    const auto start = std::chrono::steady_clock::now();
    auto r = sub->recv_for(100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::Timeout);
    EXPECT_EQ(r.error().message, "deadline has elapsed");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    // A sample arriving while the receiver waits ends the wait.
    std::thread later([&] {
        std::this_thread::sleep_for(40ms);
        (void)s.put("rt/camera/dma", Bytes8{1}, Encoding{});
    });
    EXPECT_TRUE(sub->recv_for(2s));
    later.join();

    ASSERT_TRUE(s.close());
    r = sub->recv_for(1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "channel is empty and closed");
    auto pub = s.declare_publisher("rt/x");
    EXPECT_FALSE(pub);
}

TEST(Subscriber, AStopWakesAWaitingReceiverAndKeepsItsSamples) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("rt/camera/dma");
    ASSERT_TRUE(sub);
    std::stop_source stop;
    std::thread stopper([&] { stop.request_stop(); });
    auto r = sub->recv(stop.get_token());  // returns once the stop comes, whenever that is
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::Timeout);
    EXPECT_EQ(r.error().message, "the wait was stopped");
    // A sample already queued is taken even after the stop.
    ASSERT_TRUE(s.put("rt/camera/dma", Bytes8{7}, Encoding{}));
    auto got = sub->recv(stop.get_token());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.to_vector(), Bytes8{7});
}

// A subscriber with a handler: its own session's publications reach the handler before the put
// returns, a peer's arrive in the order sent, and none reaches it once it is undeclared.
TEST(Subscriber, AHandlerGetsEachSampleAsItIsDeliveredAndNoneOnceUndeclared) {
    auto [a, b] = peer_pair();
    std::mutex mutex;
    std::vector<std::uint8_t> got;
    std::atomic<bool> undeclared{false};
    std::atomic<int> late{0};
    auto sub = a.declare_subscriber("rt/handled", [&](Sample&& sample) {
        if (undeclared) ++late;
        std::lock_guard lock(mutex);
        const auto bytes = sample.payload.to_vector();
        got.push_back(bytes.empty() ? 0 : bytes.front());
    });
    ASSERT_TRUE(sub);
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return got.size();
    };
    std::chrono::steady_clock::time_point received{};
    auto stamped = a.declare_subscriber("rt/handled", [&](Sample&& sample) { received = sample.received; });
    ASSERT_TRUE(stamped);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.put("rt/handled", Bytes8{200}, Encoding{}));
    EXPECT_EQ(count(), 1u);
    // Stamped as it reached the subscriber.
    EXPECT_GE(received, before);
    EXPECT_LE(received, std::chrono::steady_clock::now());
    ASSERT_TRUE(stamped->undeclare());
    auto r = sub->recv_for(1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::InvalidArgument);

    // The peer's puts, once its session knows of the subscriber: 0, 1, ... in order.
    ASSERT_TRUE(wait_until([&] {
        (void)b.put("rt/handled", Bytes8{201}, Encoding{});
        return count() > 1;
    }));
    for (std::uint8_t i = 0; i < 100; ++i) ASSERT_TRUE(b.put("rt/handled", Bytes8{i}, Encoding{}));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return got.back() == 99;
    }));
    {
        std::lock_guard lock(mutex);
        const auto first = std::find(got.begin(), got.end(), std::uint8_t{0});
        ASSERT_EQ(got.end() - first, 100);
        for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(first[i], i);
    }

    // Undeclared while both sessions keep publishing: the handler is done with once that returns.
    std::atomic<bool> stop{false};
    std::thread remote([&] {
        while (!stop) (void)b.put("rt/handled", Bytes8{1}, Encoding{});
    });
    std::thread local([&] {
        while (!stop) (void)a.put("rt/handled", Bytes8{2}, Encoding{});
    });
    ASSERT_TRUE(wait_until([&] { return count() > 1000; }));
    ASSERT_TRUE(sub->undeclare());
    undeclared = true;
    const std::size_t at_undeclare = count();
    ASSERT_TRUE(wait_until([&] { return b.put("rt/handled", Bytes8{3}, Encoding{}).has_value(); }));
    stop = true;
    remote.join();
    local.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(count(), at_undeclare);
}

TEST(Session, InvalidKeysAreRefusedWithZenohsReason) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("rt//dma");
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind, tavrolune::ErrorKind::InvalidArgument);
    EXPECT_THAT(sub.error().message, HasSubstr("Invalid Key Expr `rt//dma`"));
    EXPECT_FALSE(s.declare_publisher("rt/camera/"));
    EXPECT_FALSE(s.put("a/**/**", Bytes8{}, Encoding{}));
}

TEST(Session, OpenFailsForUnusableEndpoints) {
    const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
    Session holder = open_or_die(config_for(Mode::Peer, {endpoint}));
    auto taken = Session::open(config_for(Mode::Peer, {endpoint}));
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().to_string(), HasSubstr("Address already in use"));

    Config client = config_for(Mode::Client, {}, {loopback(tavrolune_testing::free_tcp_port())});
    client.connect_timeout_ms = 1000;
    auto lonely = Session::open(client);
    ASSERT_FALSE(lonely);
    EXPECT_THAT(lonely.error().to_string(), HasSubstr("Unable to connect to any of"));

    // A peer that cannot reach its endpoint opens anyway and keeps trying.
    Config peer = config_for(Mode::Peer, {}, {loopback(tavrolune_testing::free_tcp_port())});
    peer.connect_timeout_ms = 1000;
    EXPECT_TRUE(Session::open(peer));
}

TEST(Session, ClientsMeetThroughAPeerAndThroughARouter) {
    for (const Mode hub_mode : {Mode::Peer, Mode::Router}) {
        SCOPED_TRACE(mode_name(hub_mode));
        const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
        Session hub = open_or_die(config_for(hub_mode, {endpoint}));
        Session sub_client = open_or_die(config_for(Mode::Client, {}, {endpoint}));
        Session pub_client = open_or_die(config_for(Mode::Client, {}, {endpoint}));
        auto sub = sub_client.declare_subscriber("rt/camera/*");
        auto hub_sub = hub.declare_subscriber("rt/camera/jpeg");
        auto pub = pub_client.declare_publisher("rt/camera/jpeg");
        ASSERT_TRUE(sub && hub_sub && pub);
        const auto got = publish_until_received(*pub, *sub, text_bytes("jpeg"),
                                                Encoding::cdr("sensor_msgs/msg/CompressedImage"));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->key, "rt/camera/jpeg");
        EXPECT_TRUE(hub_sub->recv_for(2s));
    }
}

TEST(Session, SurvivesAPeerThatGoesAwayAndTalksToTheNextOne) {
    const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
    Session a = open_or_die(config_for(Mode::Peer, {endpoint}));
    auto sub = a.declare_subscriber("rt/**");
    ASSERT_TRUE(sub);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Session b = open_or_die(config_for(Mode::Peer, {}, {endpoint}));
        auto pub = b.declare_publisher("rt/camera/dma");
        ASSERT_TRUE(pub);
        ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("x"), Encoding{}));
    }
    EXPECT_TRUE(wait_until([&] { return a.connected().empty(); }));
}

TEST(Session, TwoPeersDialingEachOtherKeepOneTransport) {
    const auto port_a = tavrolune_testing::free_tcp_port();
    const auto port_b = tavrolune_testing::free_tcp_port();
    Config config_a = config_for(Mode::Peer, {loopback(port_a)}, {loopback(port_b)});
    Config config_b = config_for(Mode::Peer, {loopback(port_b)}, {loopback(port_a)});
    config_a.connect_timeout_ms = config_b.connect_timeout_ms = 500;
    std::optional<Session> a;
    std::thread open_a([&] { a.emplace(open_or_die(config_a)); });
    Session b = open_or_die(config_b);
    open_a.join();
    ASSERT_TRUE(wait_until([&] { return a->connected().size() == 1 && b.connected().size() == 1; }));
    // Neither side keeps redialing a node it already has a transport with.
    EXPECT_FALSE(wait_until([&] { return a->connected().size() != 1 || b.connected().size() != 1; }, 2500ms));
    auto sub = a->declare_subscriber("both/ways");
    auto pub = b.declare_publisher("both/ways");
    ASSERT_TRUE(sub && pub);
    EXPECT_TRUE(publish_until_received(*pub, *sub, text_bytes("once"), Encoding{}));
}

// ----- the wire seen from outside -----

// ----- forwarding -----

constexpr std::uint64_t kWarmUp = ~0ull;

// Counts the numbered samples of a subscriber on a thread of its own, as a reader that keeps up.
class Tally {
public:
    explicit Tally(const Subscriber& sub)
        : thread_([this, &sub](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  auto first = sub.recv_for(20ms);
                  if (!first) continue;
                  std::vector<Sample> got = sub.take_all();
                  std::lock_guard lock{mutex_};
                  add(*first);
                  for (const Sample& s : got) add(s);
              }
          }) {}
    std::vector<std::uint64_t> seen() {
        std::lock_guard lock{mutex_};
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock{mutex_};
        return seen_.size();
    }

private:
    void add(const Sample& s) {
        if (const auto seq = number_of(s); seq != kWarmUp) seen_.push_back(seq);
    }
    std::mutex mutex_;
    std::vector<std::uint64_t> seen_;
    std::jthread thread_;
};

TEST(Forwarding, BlockMessagesThroughARouterArriveWholeAndInOrder) {
    struct Case {
        std::string_view name;
        std::size_t size;
        std::uint64_t count;
        bool express;
    };
    const Case cases[] = {
        {"8 B, batched", 8, 20'000, false},      {"8 B, each written at once", 8, 5'000, true},
        {"1 KiB, batched", 1024, 5'000, false},  {"1 KiB, each written at once", 1024, 2'000, true},
        {"64 KiB, batched", 65536, 300, false},  {"64 KiB, each written at once", 65536, 300, true},
        {"1 MiB, batched", 1u << 20, 40, false}, {"1 MiB, each written at once", 1u << 20, 40, true},
    };
    const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
    Config router_config = config_for(Mode::Router, {endpoint});
    // A short queue towards the subscriber: what the publisher sends faster than the router can
    // pass on must wait for room there, not be dropped.
    router_config.queue_limit_bytes = 64 * 1024;
    Session router = open_or_die(router_config);
    Session subscribing = open_or_die(config_for(Mode::Client, {}, {endpoint}));
    Session publishing = open_or_die(config_for(Mode::Client, {}, {endpoint}));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string key = "forwarded/" + std::to_string(n);
        auto sub = subscribing.declare_subscriber(key, c.count + 64);
        PublisherOptions options;
        options.congestion_control = CongestionControl::Block;
        options.express = c.express;
        auto pub = publishing.declare_publisher(key, options);
        ASSERT_TRUE(sub && pub);
        ASSERT_TRUE(publish_until_received(*pub, *sub, numbered(kWarmUp, c.size), Encoding{}));
        {
            Tally tally{*sub};
            for (std::uint64_t seq = 0; seq < c.count; ++seq) ASSERT_TRUE(pub->put(numbered(seq, c.size)));
            EXPECT_TRUE(wait_until([&] { return tally.count() >= c.count; }, 60s));
            const auto seen = tally.seen();
            std::vector<std::uint64_t> expected(c.count);
            std::iota(expected.begin(), expected.end(), 0u);
            EXPECT_TRUE(seen == expected) << seen.size() << " of " << c.count << " arrived";
        }
        EXPECT_EQ(sub->dropped(), 0u);
    }
    EXPECT_EQ(router.send_counters().dropped, 0u);
    EXPECT_EQ(router.send_counters().block_timeouts, 0u);
}

// When each sample of a subscription arrived, and the longest wait between two of them.
class Arrivals {
public:
    void add() {
        std::lock_guard lock{mutex_};
        at_.push_back(std::chrono::steady_clock::now());
    }
    std::size_t count() {
        std::lock_guard lock{mutex_};
        return at_.size();
    }
    std::chrono::steady_clock::duration longest_gap(std::size_t from) {
        std::lock_guard lock{mutex_};
        std::chrono::steady_clock::duration longest{0};
        for (std::size_t i = from + 1; i < at_.size(); ++i) longest = std::max(longest, at_[i] - at_[i - 1]);
        return longest;
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

TEST(Forwarding, ASubscriberThatDoesNotReadCostsItsOwnLinkOnly) {
    struct Case {
        std::string_view name;
        CongestionControl congestion;
        std::uint32_t block_wait_us;
    };
    const Case cases[] = {
        // Drop may drop, and the router counts what it dropped.
        {"Drop", CongestionControl::Drop, 200'000},
        // Block waits for room once, for the bound, then gives up on that link (counted) until
        // it reads again; the reading subscriber gets every sample, and the router's other links
        // wait no longer than the bound: a second wait would show as a gap of twice the bound.
        {"Block", CongestionControl::Block, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = tavrolune_testing::free_tcp_port();
        Config router_config = config_for(Mode::Router, {loopback(port)});
        router_config.queue_limit_bytes = 256 * 1024;
        router_config.block_wait_us = c.block_wait_us;
        Session router = open_or_die(router_config);
        Session reading = open_or_die(config_for(Mode::Client, {}, {loopback(port)}));
        Session publishing = open_or_die(config_for(Mode::Client, {}, {loopback(port)}));
        auto sub = reading.declare_subscriber("slow/key", 1024);
        PublisherOptions options;
        options.congestion_control = c.congestion;
        auto pub = publishing.declare_publisher("slow/key", options);
        ASSERT_TRUE(sub && pub);
        // Another client's beat through the router, on a key the stalled node does not hear.
        Session beating = open_or_die(config_for(Mode::Client, {}, {loopback(port)}));
        Arrivals beats;
        auto beat_sub = reading.declare_subscriber("other/beat", [&beats](Sample&&) { beats.add(); });
        auto beat_pub = beating.declare_publisher("other/beat");
        ASSERT_TRUE(beat_sub && beat_pub);
        ASSERT_TRUE(wait_until(
            [&] {
                (void)beat_pub->put(text_bytes("beat"));
                return beats.count() > 0;
            },
            3s));
        auto stalled = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(stalled);
        ASSERT_TRUE(stalled->handshake(Mode::Client, test_zid(140), 0));
        ASSERT_TRUE(stalled->send_batch(wiretest::frame(
            0, [](codec::Writer& w) { wire::encode_declare_subscriber(w, std::nullopt, 1, "slow/**"); })));
        ASSERT_TRUE(publish_until_received(*pub, *sub, numbered(kWarmUp, 64 * 1024), Encoding{}));
        // 32 MiB towards a node that reads none of it.
        constexpr std::uint64_t kCount = 512;
        Tally tally{*sub};
        const std::size_t beats_before = beats.count();
        std::jthread beat([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                (void)beat_pub->put(text_bytes("beat"));
                std::this_thread::sleep_for(5ms);
            }
        });
        for (std::uint64_t seq = 0; seq < kCount; ++seq) ASSERT_TRUE(pub->put(numbered(seq, 64 * 1024)));
        if (c.congestion == CongestionControl::Block) {
            EXPECT_TRUE(wait_until([&] { return tally.count() >= kCount; }, 60s));
            EXPECT_EQ(tally.count(), kCount);
            EXPECT_GE(router.send_counters().block_timeouts, 1u);
            beat.request_stop();
            beat.join();
            const auto bound = std::chrono::microseconds(c.block_wait_us);
            EXPECT_LT(beats.longest_gap(beats_before), bound + bound * 9 / 10)
                << "the router's other links waited longer than the Block bound";
        } else {
            // A publisher faster than the router drops on its own side first: it goes on until
            // the router has taken more than the stalled node's socket holds.
            std::uint64_t seq = kCount;
            EXPECT_TRUE(wait_until(
                [&] {
                    (void)pub->put(numbered(seq++, 64 * 1024));
                    return router.send_counters().dropped > 0;
                },
                60s))
                << "the publisher dropped " << publishing.send_counters().dropped << ", the reader got "
                << tally.count();
        }
        EXPECT_EQ(router.connected().size(), 4u);  // the three clients and the stalled node: none closed
    }
}

TEST(Wire, PeerPushesItsDeclarationsAndTheInitialFinal) {
    auto [port, s] = listening_peer();
    auto sub = s.declare_subscriber("demo/**");
    ASSERT_TRUE(sub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(1), 0));
    bool declared = false;
    EXPECT_TRUE(raw->expect_network([&](const wire::NetworkMessage& n) {
        if (n.kind != wire::NetworkKind::Declare) return false;
        if (n.declare.kind == wire::DeclKind::Subscriber && n.declare.key.suffix == "demo/**")
            declared = true;
        return n.declare.kind == wire::DeclKind::Final && n.declare.interest_id == 0u;
    }));
    EXPECT_TRUE(declared);
}

TEST(Wire, APublishersPushesNameTheExpressionIdItDeclaredOnTheLinkFirst) {
    auto [port, s] = listening_peer();
    auto early = s.declare_publisher("demo/early");  // declared before the node comes
    ASSERT_TRUE(early);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(8), 0));
    ASSERT_TRUE(raw->send_batch(wiretest::frame(
        0, [](codec::Writer& w) { wire::encode_declare_subscriber(w, std::nullopt, 1, "demo/**"); })));
    // Every expression the session declared, by id, as the node's table holds them.
    std::map<std::uint16_t, std::string> table;
    std::optional<std::string> pushed;  // the key of the last push, resolved in that table
    auto read = [&](const wire::NetworkMessage& n) {
        if (n.kind == wire::NetworkKind::Declare && n.declare.kind == wire::DeclKind::KeyExpr) {
            EXPECT_EQ(n.declare.key.scope, 0u);
            table[static_cast<std::uint16_t>(n.declare.id)] = std::string(n.declare.key.suffix);
        } else if (n.kind == wire::NetworkKind::Declare &&
                   n.declare.kind == wire::DeclKind::UndeclareKeyExpr) {
            table.erase(static_cast<std::uint16_t>(n.declare.id));
            return true;
        } else if (n.kind == wire::NetworkKind::Push) {
            // A push that names an id in the sender's mapping, without the key's text.
            EXPECT_TRUE(n.push.key.sender_mapping);
            EXPECT_TRUE(n.push.key.suffix.empty());
            const auto it = table.find(n.push.key.scope);
            pushed = it == table.end() ? "(not declared)" : it->second;
            return true;
        }
        return false;
    };
    // The subscription reaches the routing asynchronously: puts go out once it has.
    ASSERT_TRUE(wait_until([&] {
        (void)early->put(text_bytes("e"));
        return raw->expect_network(read, 50ms);
    }));
    EXPECT_EQ(pushed, "demo/early");
    // One declared while the node is connected: its declaration comes before its first push.
    auto late = s.declare_publisher("demo/late");
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->put(text_bytes("l")));
    ASSERT_TRUE(raw->expect_network(read));
    EXPECT_EQ(pushed, "demo/late");
    // The id ends with its publisher.
    ASSERT_TRUE(early->undeclare());
    ASSERT_TRUE(raw->expect_network(read));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second, "demo/late");
    // A node may name our id in our own mapping: that is our key, whatever id the node declared
    // with the same number.
    auto sub = s.declare_subscriber("demo/**");
    ASSERT_TRUE(sub);
    const std::uint16_t ours = table.begin()->first;
    ASSERT_TRUE(raw->send_batch(wiretest::frame(1, [&](codec::Writer& w) {
        wire::encode_declare_keyexpr(w, ours, "demo/theirs");
        w.u8(0x1d);  // Push, scope in the receiver's mapping
        w.zint(ours);
        w.u8(0x01);  // Put
        w.bytes(text_bytes("r"));
        w.u8(0x5d);  // the same id in the sender's mapping
        w.zint(ours);
        w.u8(0x01);
        w.bytes(text_bytes("s"));
    })));
    for (const char* expected : {"demo/late", "demo/theirs"}) {
        auto got = sub->recv_for(2s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->key, expected);
    }
}

// A stream to several nodes goes out in batches on each of their links, as it does to one: a put
// queues its message on every link rather than writing to each at once (each write waking its
// reader, the puts would come further apart on each link than its own batching waits for).
TEST(Wire, AStreamToSeveralNodesGoesOutInFewBatchesOnEachLink) {
    auto [port, s] = listening_peer();
    auto pub = s.declare_publisher("fan/stream");
    ASSERT_TRUE(pub);
    constexpr std::uint8_t kNodes = 8;
    std::vector<wiretest::WirePeer> nodes;
    for (std::uint8_t n = 0; n < kNodes; ++n) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw && raw->handshake(Mode::Peer, test_zid(static_cast<std::uint8_t>(90 + n)), 0));
        ASSERT_TRUE(raw->send_batch(wiretest::frame(
            0, [](codec::Writer& w) { wire::encode_declare_subscriber(w, std::nullopt, 1, "fan/**"); })));
        nodes.push_back(std::move(*raw));
    }
    // A node's subscription has reached the routing once a probe arrives there.
    const auto pushed = [](const wire::NetworkMessage& n) { return n.kind == wire::NetworkKind::Push; };
    for (auto& node : nodes) {
        ASSERT_TRUE(wait_until([&] {
            (void)pub->put(text_bytes("probe"));
            return node.expect_network(pushed, 50ms);
        }));
    }
    constexpr std::size_t kMessages = 3000;
    const std::vector<std::uint8_t> payload(8, 0x01);
    struct Count {
        std::size_t arrived = 0;
        std::size_t batches = 0;  // that carried some of them
    };
    std::vector<Count> counts(kNodes);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kNodes; ++i) {
        readers.emplace_back([&, i] {
            Count& count = counts[i];
            while (count.arrived < kMessages) {
                auto batch = nodes[i].read_batch(10s);
                if (!batch) return;
                codec::Reader r{*batch};
                wire::TransportMessage t;
                std::size_t here = 0;
                while (!r.empty() && wire::decode_transport(r, t)) {
                    if (t.kind != wire::TransportKind::Frame) continue;
                    wire::NetworkMessage n;
                    while (!r.empty() && !wire::is_transport_header(r.peek()) && wire::decode_network(r, n))
                        here += n.kind == wire::NetworkKind::Push && n.push.body.payload.size() == 8 ? 1 : 0;
                }
                count.arrived += here;
                count.batches += here > 0 ? 1 : 0;
            }
        });
    }
    for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(pub->put(payload));
    for (auto& reader : readers) reader.join();
    for (const Count& count : counts) {
        EXPECT_EQ(count.arrived, kMessages);
        // A put the machine's load kept waiting may go out alone; the stream as a whole does not.
        EXPECT_LT(count.batches, kMessages / 10);
    }
}

TEST(Wire, AggregateInterestOfAClientIsAnsweredWithTheInterestsOwnKey) {
    auto [port, s] = listening_peer();
    auto sub = s.declare_subscriber("demo/**");
    ASSERT_TRUE(sub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Client, test_zid(2), 0));
    // What a pico client publisher sends: DeclareKeyExpr(1) of its key, then an aggregate
    // CurrentFuture interest restricted to scope 1 in its own mapping.
    ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [](codec::Writer& w) {
        w.raw(std::vector<std::uint8_t>{0x1e, 0x20, 0x01, 0x00, 0x1b});
        w.raw(std::string_view("demo/example/zenoh-pico-pub"));
        w.raw(std::vector<std::uint8_t>{0x79, 0x02, 0xd3, 0x01});
    })));
    std::optional<std::string> answered;
    EXPECT_TRUE(raw->expect_network([&](const wire::NetworkMessage& n) {
        if (n.kind != wire::NetworkKind::Declare || n.declare.interest_id != 2u) return false;
        if (n.declare.kind == wire::DeclKind::Subscriber) answered = std::string(n.declare.key.suffix);
        return n.declare.kind == wire::DeclKind::Final;
    }));
    EXPECT_EQ(answered, "demo/example/zenoh-pico-pub");

    // Its publications, by expression id, reach the subscriber.
    ASSERT_TRUE(raw->send_batch(wiretest::frame(1, [](codec::Writer& w) {
        w.raw(std::vector<std::uint8_t>{0x5d, 0x01, 0x01, 0x03, 'p', 'i', 'c'});
    })));
    auto got = sub->recv_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, "demo/example/zenoh-pico-pub");
    EXPECT_EQ(got->payload.to_vector(), text_bytes("pic"));
}

TEST(Wire, SequenceNumbersWrapAtTwentyEightBitsAndDuplicatesAreDropped) {
    auto [port, s] = listening_peer();
    auto sub = s.declare_subscriber("sn");
    ASSERT_TRUE(sub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(3), 0x0FFFFFFE));
    const std::uint64_t sns[] = {0x0FFFFFFE, 0x0FFFFFFF, 0x0FFFFFFF, 0, 1, 0};
    for (std::size_t i = 0; i < std::size(sns); ++i) {
        ASSERT_TRUE(raw->send_batch(wiretest::frame(sns[i], [i](codec::Writer& w) {
            wire::encode_push(w, "sn", wire::kDefaultQos, Encoding{},
                              std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        })));
    }
    std::vector<std::uint8_t> seen;
    wait_until([&] {
        for (auto& sample : sub->take_all()) seen.push_back(sample.payload.to_vector().at(0));
        return seen.size() >= 4;
    });
    EXPECT_FALSE(wait_until([&] { return !sub->take_all().empty(); }, 200ms));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 3, 4}));
}

TEST(Wire, TimeStampsOfPublicationsReachTheSample) {
    auto [port, s] = listening_peer();
    auto sub = s.declare_subscriber("ts");
    ASSERT_TRUE(sub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Router, test_zid(7), 0));
    Timestamp stamp;
    stamp.time = (1'700'000'000ull << 32) | 0x8000'0000u;  // half a second past that second
    stamp.id = test_zid(7);
    ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [&](codec::Writer& w) {
        wire::encode_push(w, "ts", wire::kDefaultQos, Encoding::cdr("std_msgs/msg/String"), text_bytes("t"),
                          stamp);
    })));
    auto got = sub->recv_for(2s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->timestamp);
    EXPECT_EQ(got->timestamp->time, stamp.time);
    EXPECT_EQ(got->timestamp->id, stamp.id);
    EXPECT_EQ(got->encoding.to_string(), "application/cdr;std_msgs/msg/String");
}

// A reader on the same machine places a put on its own monotonic clock by the time stamp the
// publisher gave it: after the moment before the put, never after the sample came.
TEST(SendTime, APutsTimeStampPlacesItOnTheReadersClock) {
    auto [a, b] = peer_pair();
    auto sub = b.declare_subscriber("stamped");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(wait_until([&] { return a.connected().size() == 1; }));
    // Put until the subscription has reached the publisher's side; each put's payload is its
    // place in `before`, the moment before it.
    std::optional<Sample> got;
    std::vector<std::chrono::steady_clock::time_point> before;
    ASSERT_TRUE(wait_until(
        [&] {
            before.push_back(std::chrono::steady_clock::now());
            PutOptions options;
            options.timestamp = timestamp_now(a.zid());
            const Bytes8 payload{static_cast<std::uint8_t>(before.size() - 1)};
            EXPECT_TRUE(a.put("stamped", payload, Encoding::cdr("std_msgs/msg/String"), options));
            auto sample = sub->recv_for(100ms);
            if (sample) got = std::move(*sample);
            return got.has_value() || before.size() == 255;
        },
        30s));
    ASSERT_TRUE(got && got->timestamp);
    EXPECT_EQ(got->timestamp->id, a.zid());
    const auto sent = sent_time(*got);
    ASSERT_TRUE(sent);
    // A reader held off between its reads of the two clocks places the put that much earlier,
    // never later; a stamp misread would be off by years.
    EXPECT_GE(*sent, before.at(got->payload.to_vector().at(0)) - 1s);
    EXPECT_LE(*sent, got->received);

    // A stamp from a system clock set back since (it names a moment still to come) is placed no
    // later than the sample's arrival; a sample without one has no send time.
    Sample later = *got;
    later.timestamp->time += std::uint64_t{3600} << 32;
    EXPECT_EQ(sent_time(later), later.received);
    later.timestamp.reset();
    EXPECT_FALSE(sent_time(later));
}

// NTP64 time stamps: seconds since 1970 above, their fraction below, both ways rounded down.
TEST(SendTime, TimeStampsAreNtp64OfTheSystemClock) {
    struct Case {
        std::uint64_t time;
        std::int64_t ns;  // since 1970
    };
    const Case cases[] = {
        {0, 0},
        {(1'700'000'000ull << 32) | 0x8000'0000u, 1'700'000'000'500'000'000},
        {(1ull << 32) | 0xFFFF'FFFFu, 1'999'999'999},
        {5, 1},  // 5 / 2^32 s is 1.16 ns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(system_time_of(Timestamp{c.time, {}}).time_since_epoch(), std::chrono::nanoseconds(c.ns));
    }
    const auto before = std::chrono::system_clock::now();
    const Timestamp now = timestamp_now(test_zid(3));
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(now.id, test_zid(3));
    EXPECT_GE(system_time_of(now), before - std::chrono::nanoseconds(1));
    EXPECT_LE(system_time_of(now), after);
}

TEST(Wire, AHandlersSamplesFromOneBatchEachCarryTheirOwnEncodingAndTimeStamp) {
    auto [port, s] = listening_peer();
    std::mutex mutex;
    std::vector<std::string> seen;
    auto sub = s.declare_subscriber("enc", [&](const Sample& sample) {
        std::lock_guard lock{mutex};
        seen.push_back(sample.encoding.to_string() + (sample.timestamp ? " stamped" : ""));
    });
    ASSERT_TRUE(sub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Router, test_zid(7), 0));
    Timestamp stamp;
    stamp.time = 1;
    stamp.id = test_zid(7);
    struct Put {
        Encoding encoding;
        bool stamped;
    };
    const Put puts[] = {
        {Encoding::cdr("std_msgs/msg/String"), true},
        {Encoding::cdr("std_msgs/msg/String"), false},
        {Encoding::cdr("std_msgs/msg/Strong"), false},  // as long as the one before
        {Encoding{}, false},
        {Encoding{Encoding::kApplicationCdr, std::nullopt}, true},
        {Encoding::cdr("std_msgs/msg/String"), false},
    };
    ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [&](codec::Writer& w) {
        for (const Put& put : puts)
            wire::encode_push(w, "enc", wire::kDefaultQos, put.encoding, text_bytes("p"),
                              put.stamped ? std::optional<Timestamp>(stamp) : std::nullopt);
    })));
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        std::lock_guard lock{mutex};
        return seen.size() == std::size(puts);
    }));
    std::lock_guard lock{mutex};
    EXPECT_THAT(seen, ::testing::ElementsAre(
                          "application/cdr;std_msgs/msg/String stamped",
                          "application/cdr;std_msgs/msg/String", "application/cdr;std_msgs/msg/Strong",
                          "zenoh/bytes", "application/cdr stamped", "application/cdr;std_msgs/msg/String"));
}

TEST(Wire, RequestsAreAnsweredWithResponseFinal) {
    auto [port, s] = listening_peer();
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Client, test_zid(4), 0));
    ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [](codec::Writer& w) {
        w.raw(std::vector<std::uint8_t>{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});  // Request 9 on "q", plain Query
    })));
    EXPECT_TRUE(raw->expect_network([](const wire::NetworkMessage& n) {
        return n.kind == wire::NetworkKind::ResponseFinal && n.request_id == 9;
    }));
}

// The session still serves: a put of the good peer reaches its subscriber.
void expect_still_serving(const Publisher& pub, const Subscriber& sub) {
    (void)sub.take_all();
    ASSERT_TRUE(pub.put(text_bytes("after"), Encoding{}));
    auto got = sub.recv_for(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.to_vector(), text_bytes("after"));
}

TEST(Wire, HostileStreamsCloseOnlyTheirOwnLink) {
    auto [port, s] = listening_peer();
    const auto peer_endpoint = loopback(port);
    Session good = open_or_die(config_for(Mode::Peer, {}, {peer_endpoint}));
    auto sub = s.declare_subscriber("rt/**");
    auto pub = good.declare_publisher("rt/ok");
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("before"), Encoding{}));

    struct Attack {
        std::string_view name;
        bool handshake_first;
        Bytes8 bytes;  // sent raw
    };
    const Attack attacks[] = {
        {"garbage instead of a handshake", false, Bytes8{0x05, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"wrong protocol version", false, Bytes8{0x15, 0x00, 0x81, 0x08, 0x01, 0,  1,  2,  3,  4,    5,   6,
                                                 7,    8,    9,    10,   11,   12, 13, 14, 15, 0x27, 0x01}},
        {"unknown mandatory extension in a frame", true,
         Bytes8{0x09, 0x00, 0x25, 0x00, 0xbd, 0x00, 0x01, 'a', 0x15, 0x01, 0x00}},
        {"truncated push", true, Bytes8{0x06, 0x00, 0x25, 0x00, 0x3d, 0x00, 0x09, 'a'}},
        {"sequence number beyond the resolution", true,
         Bytes8{0x07, 0x00, 0x25, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x1a}},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw);
        if (attack.handshake_first) {
            ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(5), 0));
        }
        ASSERT_TRUE(raw->send_raw(attack.bytes));
        EXPECT_TRUE(raw->closed_by_peer(2s));
    }
    // A half-sent batch and a silent connection wait without holding up anyone else.
    auto stalled = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(stalled && stalled->send_raw(Bytes8{0xff, 0xff, 0x01}));
    expect_still_serving(*pub, *sub);
}

TEST(Wire, HandshakeParametersAreRefusedWithAReasonOrBounded) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.lease_ms = 500;  // the longest silence any peer is allowed here
    Session s = open_or_die(config);
    using Offer = wiretest::WirePeer::Offer;
    constexpr std::uint8_t k8Bit = 0x00, k32Bit = 0x0A;
    struct Case {
        std::string_view name;
        Offer offer;
        std::optional<std::uint8_t> refused;  // the Close reason; nothing: the link opens
    };
    const Case cases[] = {
        {"batch of 8 bytes has no room after a fragment head",
         {.resolution = k32Bit, .batch_size = 8},
         wire::close_reason::kInvalid},
        {"batch of 5 bytes with 8-bit sequence numbers",
         {.resolution = k8Bit, .batch_size = 5},
         wire::close_reason::kInvalid},
        {"batch of 1 byte", {.batch_size = 1}, wire::close_reason::kInvalid},
        {"batch of 9 bytes carries one byte per fragment", {.resolution = k32Bit, .batch_size = 9}, {}},
        {"batch of 6 bytes with 8-bit sequence numbers", {.resolution = k8Bit, .batch_size = 6}, {}},
        // Both would keep a silent link open for ever (or overflow the clock); ours bounds them.
        {"lease of 10^13 seconds", {.lease_ms = 10'000'000'000'000'000ull}, {}},
        {"lease of 10^12 milliseconds", {.lease_ms = 1'000'000'000'001ull}, {}},
    };
    std::uint8_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw);
        Offer offer = c.offer;
        offer.zid = test_zid(seed++);
        const auto answer = raw->open(offer);
        if (c.refused) {
            EXPECT_FALSE(answer.zid);
            EXPECT_EQ(answer.close_reason, c.refused);
        } else {
            ASSERT_TRUE(answer.zid);
            EXPECT_TRUE(wait_until([&] {
                const auto ids = s.connected();
                return std::find(ids.begin(), ids.end(), offer.zid) != ids.end();
            }));
            EXPECT_TRUE(raw->closed_by_peer(3s));  // silent for longer than our lease
        }
    }
    // Still serving.
    auto sub = s.declare_subscriber("after");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(s.put("after", text_bytes("x"), Encoding{}));
    EXPECT_TRUE(sub->recv_for(1s));
}

TEST(WirePeer, ReadsThroughWaitsThatSignalsInterrupt) {
    // A handler without SA_RESTART, as libFuzzer's timer has: every poll the signal lands in
    // returns EINTR.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
    auto [port, s] = listening_peer();
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(9), 0));
    std::atomic<bool> done{false};
    const pthread_t reader = ::pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
        (void)s.put("late", text_bytes("after the signals"), Encoding{});
    });
    // Pushes go to peers that subscribed.
    ASSERT_TRUE(raw->send_batch(wiretest::frame(
        0, [](codec::Writer& w) { wire::encode_declare_subscriber(w, std::nullopt, 1, "late"); })));
    const bool got = raw->expect_network(
        [](const wire::NetworkMessage& n) { return n.kind == wire::NetworkKind::Push; }, 3s);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(got);
}

TEST(Wire, LinksThatHaveSpokenHoldNoReadBufferOfTheirOwn) {
    auto [port, s] = listening_peer();
    constexpr int kLinks = 200;
    std::vector<wiretest::WirePeer> links;
    links.reserve(kLinks);
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kLinks; ++i) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw);
        ZenohId zid = test_zid(1);
        zid.bytes[15] = static_cast<std::uint8_t>(i);
        zid.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(raw->handshake(Mode::Peer, zid, 0));
        ASSERT_TRUE(raw->send_batch({0x04}));  // a keep-alive: the session reads once more
        links.push_back(std::move(*raw));
    }
    ASSERT_TRUE(wait_until([&] { return s.connected().size() == kLinks; }, 5000ms));
    // Each link costs its socket and a few hundred bytes of state, not a read buffer (a quarter
    // of a megabyte each would be 50 MB here).
    if (!kResidentMemoryMeans) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    EXPECT_LT(resident_growth(before), 16u << 20);
}

// A DeclareKeyExpr of expression `id`: the text of `scope` (0: none) followed by `suffix`.
void declare_expression(codec::Writer& w, std::uint16_t id, std::uint16_t scope, std::string_view suffix) {
    w.u8(0x1e);  // Declare
    w.u8(0x20);  // DeclareKeyExpr with a suffix
    w.zint(id);
    w.zint(scope);
    w.text(suffix);
}

// A DeclareSubscriber on `scope` (an expression the sender declared) and `suffix`.
void declare_subscriber_on(codec::Writer& w, std::uint32_t id, std::uint16_t scope, std::string_view suffix) {
    w.u8(0x1e);
    w.u8(0x62);  // DeclareSubscriber, suffix, sender's mapping
    w.zint(id);
    w.zint(scope);
    w.text(suffix);
}

// `n` chunks of `chunk` joined by '/'.
std::string chunks(std::size_t n, std::string_view chunk) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += chunk;
    }
    return out;
}

TEST(Wire, KeysAndDeclarationsBeyondTheBoundsCloseOnlyTheirOwnLink) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.face_declaration_bytes = 256 * 1024;
    Session s = open_or_die(config);
    Session good = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    auto sub = s.declare_subscriber("rt/**");
    auto pub = good.declare_publisher("rt/ok");
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("before"), Encoding{}));

    const std::string long_suffix = "/" + chunks(20'000, "a");  // 40 KB: one suffix may be 64 KiB
    using Frames = std::vector<Bytes8>;
    struct Attack {
        std::string_view name;
        Frames frames;  // one batch each, sequence numbers from 0
    };
    auto frames = [](const std::vector<std::function<void(codec::Writer&)>>& parts) {
        Frames out;
        for (std::size_t i = 0; i < parts.size(); ++i) out.push_back(wiretest::frame(i, parts[i]));
        return out;
    };
    const Attack attacks[] = {
        {"an expression chained past 65535 bytes",
         frames({[&](codec::Writer& w) { declare_expression(w, 1, 0, long_suffix.substr(1)); },
                 [&](codec::Writer& w) { declare_expression(w, 2, 1, long_suffix); }})},
        {"a subscription on an expression chained past 65535 bytes",
         frames({[&](codec::Writer& w) { declare_expression(w, 1, 0, long_suffix.substr(1)); },
                 [&](codec::Writer& w) { declare_subscriber_on(w, 1, 1, long_suffix); }})},
        {"a subscription of 300 chunks", frames({[&](codec::Writer& w) {
             wire::encode_declare_subscriber(w, std::nullopt, 1, chunks(300, "x"));
         }})},
        {"a subscription of wildcards in 300 chunks", frames({[&](codec::Writer& w) {
             wire::encode_declare_subscriber(w, std::nullopt, 1, chunks(150, "x/**"));
         }})},
        {"a publication on 300 chunks", frames({[&](codec::Writer& w) {
             wire::encode_push(w, chunks(300, "rt"), wire::kDefaultQos, Encoding{}, text_bytes("x"));
         }})},
    };
    std::uint8_t seed = 60;
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(seed++), 0));
        for (const auto& batch : attack.frames) ASSERT_TRUE(raw->send_batch(batch));
        EXPECT_EQ(raw->close_reason(), wire::close_reason::kInvalid);
    }
    expect_still_serving(*pub, *sub);
}

TEST(Wire, DeclarationsPastANodesBoundAreRefusedWhileItsLinkStays) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.face_declaration_bytes = 256 * 1024;
    Session s = open_or_die(config);
    auto early = s.declare_publisher("flood/1");
    auto late = s.declare_publisher("flood/3000");
    ASSERT_TRUE(early && late);
    tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(66), 0));
    // 3,000 subscriptions of one node, more than its 256 KiB: those past the bound are refused.
    for (std::uint32_t batch = 0, id = 1; batch < 3; ++batch) {
        ASSERT_TRUE(raw->send_batch(wiretest::frame(batch, [&](codec::Writer& w) {
            for (int i = 0; i < 1000; ++i, ++id)
                wire::encode_declare_subscriber(w, std::nullopt, id, "flood/" + std::to_string(id));
        })));
    }
    ASSERT_TRUE(raw->send_batch(wiretest::frame(3, [](codec::Writer& w) {
        w.raw(Bytes8{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});  // Request 9 on "q": answered after them
    })));
    EXPECT_TRUE(raw->expect_network(
        [](const wire::NetworkMessage& n) { return n.kind == wire::NetworkKind::ResponseFinal; }));
    // The link carries on: what it subscribed to within its bound reaches it, the rest does not.
    ASSERT_TRUE(early->put(text_bytes("within"), Encoding{}));
    ASSERT_TRUE(late->put(text_bytes("past"), Encoding{}));
    ASSERT_TRUE(early->put(text_bytes("end"), Encoding{}));
    std::vector<std::string> payloads;
    EXPECT_TRUE(raw->expect_network([&](const wire::NetworkMessage& n) {
        if (n.kind != wire::NetworkKind::Push) return false;
        payloads.emplace_back(n.push.body.payload.begin(), n.push.body.payload.end());
        return payloads.back() == "end";
    }));
    EXPECT_THAT(payloads, ::testing::ElementsAre("within", "end"));
    EXPECT_EQ(s.connected().size(), 1u);
    std::size_t warnings = 0;
    for (const auto& line : capture.lines())
        if (line.message.find("refusing a declaration") != std::string::npos) ++warnings;
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 2u);  // once a second, the rest counted
}

TEST(Wire, WhenAllNodesTogetherDeclareTooMuchTheOneHoldingTheMostGoes) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.face_declaration_bytes = 200 * 1024;
    config.declaration_limit_bytes = 300 * 1024;
    Session s = open_or_die(config);
    // Subscriptions of a node up to about `bytes` as charged (each its key and its entries).
    auto declare = [](wiretest::WirePeer& raw, std::size_t bytes, std::string_view prefix) {
        const auto count = static_cast<std::uint32_t>(
            bytes / detail::Routing::subscription_bytes(std::string(prefix) + "1000"));
        for (std::uint32_t sent = 0, batch = 0; sent < count; ++batch) {
            ASSERT_TRUE(raw.send_batch(wiretest::frame(batch, [&](codec::Writer& w) {
                for (int i = 0; i < 500 && sent < count; ++i, ++sent)
                    wire::encode_declare_subscriber(w, std::nullopt, sent + 1,
                                                    std::string(prefix) + std::to_string(sent));
            })));
        }
    };
    auto connect = [&](std::uint8_t seed) {
        auto raw = wiretest::WirePeer::connect(port);
        EXPECT_TRUE(raw && raw->handshake(Mode::Peer, test_zid(seed), 0));
        return raw;
    };
    auto large = connect(70);
    auto small = connect(71);
    auto last = connect(72);
    ASSERT_TRUE(large && small && last);
    declare(*large, 160'000, "large/");
    declare(*small, 95'000, "small/");
    ASSERT_TRUE(wait_until([&] { return s.connected().size() == 3; }));
    tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
    declare(*last, 85'000, "last/");  // past 300 KiB in all: not this one goes, but the largest
    EXPECT_EQ(large->close_reason(), wire::close_reason::kInvalid);
    EXPECT_TRUE(
        capture.contains(tavrolune::log::Level::Warn,
                         "it holds the largest share of 307200 bytes of declarations held by all peers"));
    EXPECT_FALSE(small->closed_by_peer(300ms));
    EXPECT_FALSE(last->closed_by_peer(300ms));
    EXPECT_EQ(s.connected().size(), 2u);
}

// A log sink that holds the thread writing a chosen message until it is released: it stops the
// network thread at a known point of its work.
class LogGate : public tavrolune::log::Sink {
public:
    static LogGate& installed() {
        static const std::shared_ptr<LogGate> gate = [] {
            auto g = std::make_shared<LogGate>();
            EXPECT_TRUE(tavrolune::log::install({g}));
            return g;
        }();
        return *gate;
    }
    void arm(std::string trigger) {
        std::lock_guard lock{mutex_};
        trigger_ = std::move(trigger);
        armed_ = true;
        holding_ = false;
    }
    bool holding() {
        std::lock_guard lock{mutex_};
        return holding_;
    }
    void release() {
        {
            std::lock_guard lock{mutex_};
            armed_ = false;
        }
        released_.notify_all();
    }
    bool enabled(tavrolune::log::Level, std::string_view) const override {
        std::lock_guard lock{mutex_};
        return armed_;
    }
    void write(const tavrolune::log::Record& record) override {
        std::unique_lock lock{mutex_};
        if (!armed_ || record.message.find(trigger_) == std::string_view::npos) return;
        holding_ = true;
        released_.wait(lock, [this] { return !armed_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::string trigger_;
    bool armed_ = false;
    bool holding_ = false;
};

TEST(Wire, APutNeverWaitsForTheNetworkThread) {
    auto [port, s] = listening_peer();
    auto sub = s.declare_subscriber("local/x");
    auto pub = s.declare_publisher("local/x");
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(pub->put(text_bytes("warm"), Encoding{}));
    ASSERT_TRUE(sub->recv_for(1s));
    LogGate& gate = LogGate::installed();
    gate.arm("dropping a publication");
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Client, test_zid(80), 0));
    // A subscription (the routing changes) and, in the same batch, a publication on an
    // expression id never declared, whose log line holds the network thread.
    ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [](codec::Writer& w) {
        wire::encode_declare_subscriber(w, std::nullopt, 1, "probe/x");
        w.raw(Bytes8{0x5d, 77, 0x01, 0x01, 'x'});  // Push on expression 77 of the sender's
    })));
    ASSERT_TRUE(wait_until([&] { return gate.holding(); }));
    std::atomic<bool> done{false};
    std::thread putter([&] {
        (void)pub->put(text_bytes("while the network thread is held"), Encoding{});
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); }, 1000ms);
    gate.release();
    putter.join();
    EXPECT_TRUE(returned);
    auto got = sub->recv_for(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.to_vector(), text_bytes("while the network thread is held"));
}

// Holds the first routing operation that reaches it after arm(), under the routing's lock,
// until release().
class RoutingHold {
public:
    static RoutingHold& instance() {
        static RoutingHold hold;
        return hold;
    }
    void arm() {
        {
            std::lock_guard lock{mutex_};
            armed_ = true;
            holding_ = false;
        }
        detail::Routing::hold_for_testing = &RoutingHold::hook;
    }
    bool holding() {
        std::lock_guard lock{mutex_};
        return holding_;
    }
    void release() {
        {
            std::lock_guard lock{mutex_};
            armed_ = false;
        }
        released_.notify_all();
        detail::Routing::hold_for_testing = nullptr;
    }

private:
    static void hook() {
        RoutingHold& h = instance();
        std::unique_lock lock{h.mutex_};
        if (!h.armed_ || h.holding_) return;
        h.holding_ = true;
        h.released_.wait(lock, [&h] { return !h.armed_; });
    }
    std::mutex mutex_;
    std::condition_variable released_;
    bool armed_ = false;
    bool holding_ = false;
};

TEST(Wire, PutsKeepGoingWhileARoutingOperationIsHeld) {
    auto [port, s] = listening_peer();
    Session remote = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    constexpr std::size_t kPuts = 2000;
    auto local = s.declare_subscriber("rate/**", 4 * kPuts);
    auto far = remote.declare_subscriber("rate/**", 4 * kPuts);
    auto pub = s.declare_publisher("rate/publisher");
    ASSERT_TRUE(local && far && pub);
    ASSERT_TRUE(publish_until_received(*pub, *far, text_bytes("warm"), Encoding{}));
    ASSERT_TRUE(s.put("rate/put", text_bytes("warm"), Encoding{}));  // the key gets its slot
    ASSERT_TRUE(far->recv_for(2s));
    (void)far->take_all();
    (void)local->take_all();

    // A node connects and subscribes: the network thread is held inside that routing operation,
    // with the routing's lock, for as long as the test likes.
    RoutingHold& hold = RoutingHold::instance();
    hold.arm();
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(81), 0));  // held as its face is added
    const bool held = wait_until([&] { return hold.holding(); });
    std::atomic<bool> done{false};
    std::thread putter([&] {
        for (std::size_t i = 0; i < kPuts; ++i) {
            (void)pub->put(text_bytes("p" + std::to_string(i)), Encoding{});
            (void)s.put("rate/put", text_bytes("k" + std::to_string(i)), Encoding{});
        }
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); }, 20s);
    const std::size_t delivered_while_held = local->take_all().size();
    // The other node gets them too while the network thread is still held: what the puts left it
    // to write in larger batches is taken back by the next put once it has waited a moment.
    std::size_t far_got = 0;
    const bool far_while_held = wait_until(
        [&] {
            (void)pub->put(text_bytes("tail"), Encoding{});
            for (const Sample& sample : far->take_all())
                if (sample.payload.size() > 0 && sample.payload.data()[0] != 't') ++far_got;
            return far_got == 2 * kPuts;
        },
        10s);
    hold.release();
    putter.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(returned);
    EXPECT_EQ(delivered_while_held, 2 * kPuts);
    EXPECT_TRUE(far_while_held) << far_got << " of " << 2 * kPuts << " reached the other node";
}

TEST(Wire, PartialMessagesOfAllLinksShareOneBudget) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.reassembly_limit_bytes = 4u << 20;  // one message may still be of a gibibyte
    Session s = open_or_die(config);
    auto sub = s.declare_subscriber("rt/mask");
    ASSERT_TRUE(sub);
    tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
    const std::size_t before = resident_bytes();
    // One node streams 24 MiB of a message that never ends; two more leave 3 MiB each of theirs
    // unfinished, together more than the budget: the largest partial message goes first.
    std::vector<wiretest::WirePeer> streams;
    const Bytes8 chunk(60'000, 0x5A);
    for (const std::uint64_t fragments : {420u, 50u, 50u}) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(static_cast<std::uint8_t>(90 + streams.size())), 0));
        for (std::uint64_t sn = 0; sn < fragments; ++sn) {
            Bytes8 batch;
            codec::Writer w{batch};
            wire::encode_fragment_header(
                w, {.reliable = true, .more = true, .first = sn == 0, .drop = false, .sn = sn});
            w.raw(chunk);
            ASSERT_TRUE(raw->send_batch(batch));
        }
        // Answered once every fragment before it was handled.
        ASSERT_TRUE(raw->send_batch(wiretest::frame(fragments, [](codec::Writer& w) {
            w.raw(Bytes8{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});  // Request 9 on "q"
        })));
        EXPECT_TRUE(raw->expect_network(
            [](const wire::NetworkMessage& n) { return n.kind == wire::NetworkKind::ResponseFinal; }));
        streams.push_back(std::move(*raw));
    }
    // 30 MiB were sent; what stays resident is the 4 MiB budget and what the allocator keeps.
    if (kResidentMemoryMeans) {
        EXPECT_LT(resident_growth(before), 20u << 20);
    }
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Warn, "dropping a message of"));
    // Meanwhile a real message of 2 MiB still gets through.
    Session other = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    PublisherOptions blocking;
    blocking.congestion_control = CongestionControl::Block;
    auto pub = other.declare_publisher("rt/mask", blocking);
    ASSERT_TRUE(pub);
    const Bytes8 mask(2u << 20, 0x33);
    std::optional<Sample> got;
    ASSERT_TRUE(wait_until(
        [&] {
            (void)pub->put(mask, Encoding{});
            auto sample = sub->recv_for(200ms);
            if (sample && sample->payload.size() == mask.size()) got = std::move(*sample);
            return got.has_value();
        },
        5000ms));
    EXPECT_TRUE(got->payload.to_vector() == mask);
    if (!kResidentMemoryMeans) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
}

TEST(Wire, AFullTableOfHandshakesAlwaysMakesRoomAndSaysSoOncePerSecond) {
    struct Case {
        std::string_view name;
        bool stalled_after_init;  // the stalled handshakes sent a valid InitSyn first
    };
    const Case cases[] = {
        {"stalled before saying anything", false},
        // Those that said something go only when none is silent, still the oldest first.
        {"stalled after a valid InitSyn", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = tavrolune_testing::free_tcp_port();
        Config config = config_for(Mode::Peer, {loopback(port)});
        config.accept_pending = 4;
        Session s = open_or_die(config);
        std::vector<wiretest::WirePeer> stalled;
        // A stall renewed as it is dropped: before each newcomer the table is full again.
        auto stall = [&](std::uint8_t n) {
            auto raw = wiretest::WirePeer::connect(port);
            ASSERT_TRUE(raw);
            if (c.stalled_after_init) {
                Bytes8 syn;
                codec::Writer w{syn};
                wire::Init init;
                init.zid = test_zid(static_cast<std::uint8_t>(110 + n));
                wire::encode_init(w, init);
                ASSERT_TRUE(raw->send_batch(syn));
                ASSERT_TRUE(raw->read_batch());  // the InitAck
            }
            stalled.push_back(std::move(*raw));
        };
        for (std::uint8_t i = 0; i < 4; ++i) stall(i);
        tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
        // Three newcomers, each finding the table full: each gets a slot, the stalled ones go
        // oldest first, and the log says so once for the three.
        for (std::uint8_t i = 0; i < 3; ++i) {
            if (i > 0) stall(static_cast<std::uint8_t>(4 + i));
            auto prompt = wiretest::WirePeer::connect(port);
            ASSERT_TRUE(prompt);
            EXPECT_TRUE(prompt->handshake(Mode::Peer, test_zid(static_cast<std::uint8_t>(100 + i)), 0));
            EXPECT_TRUE(stalled[i].closed_by_peer(2s));
        }
        EXPECT_FALSE(stalled.back().closed_by_peer(100ms));
        std::size_t warnings = 0;
        for (const auto& line : capture.lines()) {
            if (line.message.find("closing the handshake of") == std::string::npos) continue;
            ++warnings;
            EXPECT_EQ(line.level, tavrolune::log::Level::Warn);
            EXPECT_THAT(line.message, HasSubstr("to make room for tcp/127.0.0.1:"));
        }
        EXPECT_EQ(warnings, 1u);  // the next two within the same second are counted, not written
    }
}

TEST(Wire, PastItsSessionLimitTheListenerRefusesWithAWarningOncePerSecond) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.max_sessions = 2;
    Session s = open_or_die(config);
    std::vector<wiretest::WirePeer> open;
    for (std::uint8_t i = 0; i < 2; ++i) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw && raw->handshake(Mode::Peer, test_zid(static_cast<std::uint8_t>(115 + i)), 0));
        open.push_back(std::move(*raw));
    }
    tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
    std::vector<std::uint16_t> refused_ports;
    for (int i = 0; i < 3; ++i) {
        auto late = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(late);
        refused_ports.push_back(late->local_port());
        EXPECT_TRUE(late->closed_by_peer(2s));
    }
    std::size_t warnings = 0;
    for (const auto& line : capture.lines()) {
        if (line.message.find("refusing a connection") == std::string::npos) continue;
        ++warnings;
        EXPECT_EQ(line.level, tavrolune::log::Level::Warn);
        EXPECT_THAT(line.message, HasSubstr("tcp/127.0.0.1:" + std::to_string(refused_ports.front())));
    }
    EXPECT_EQ(warnings, 1u);
    for (auto& raw : open) EXPECT_FALSE(raw.closed_by_peer(50ms));
}

// Descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Processor time this process has used.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) + us(usage.ru_stime));
}

TEST(Wire, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
    auto [port, s] = listening_peer();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
    // Room for two more descriptors in this process; a child of its own connects twenty times.
    rlimit tight = saved;
    tight.rlim_cur = open_descriptors() + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        std::vector<wiretest::WirePeer> links;
        for (int i = 0; i < 20; ++i)
            if (auto raw = wiretest::WirePeer::connect(port)) links.push_back(std::move(*raw));
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_TRUE(wait_until([&] { return capture.contains("cannot accept connections"); }));
    // A listener that stayed watched would make the network thread spin on it meanwhile.
    const auto spent_before = cpu_time();
    EXPECT_FALSE(wait_until([] { return false; }, 500ms, 50ms));
    const auto spent = cpu_time() - spent_before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(spent, 200ms);
    EXPECT_TRUE(capture.contains("Too many open files"));
    // With descriptors again, the connections that waited are taken and new ones open.
    auto fresh = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->handshake(Mode::Peer, test_zid(120), 0));
    (void)!::write(done[1], "d", 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(Wire, AFloodOfDeclarationsDoesNotHoldUpOtherLinks) {
    auto [port, s] = listening_peer();
    Session good = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    auto sub = good.declare_subscriber("rt/ok");
    auto pub = s.declare_publisher("rt/ok");
    ASSERT_TRUE(sub && pub);
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Client, test_zid(8), 0));
    // 40 batches of 1000 subscriber declarations each, as a client whose subscriptions the peer
    // must pass on to its other peers.
    std::uint32_t id = 1;
    for (int batch = 0; batch < 40; ++batch) {
        ASSERT_TRUE(raw->send_batch(wiretest::frame(static_cast<std::uint64_t>(batch), [&](codec::Writer& w) {
            for (int i = 0; i < 1000; ++i, ++id)
                wire::encode_declare_subscriber(w, std::nullopt, id, "flood/" + std::to_string(id));
        })));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("still here"), Encoding{}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Wire, PeersThatNeverReadShareOneSendBudget) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.send_limit_bytes = 4u << 20;  // each queue may still hold 4 MiB
    Session s = open_or_die(config);
    Session good = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    auto sub = good.declare_subscriber("bulk", 1024);
    auto pub = s.declare_publisher("bulk");
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(publish_until_received(*pub, *sub, numbered(kWarmUp, 8), Encoding{}));
    // Eight nodes subscribe to everything and read nothing.
    std::vector<wiretest::WirePeer> silent;
    for (std::uint8_t i = 0; i < 8; ++i) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw && raw->handshake(Mode::Peer, test_zid(static_cast<std::uint8_t>(160 + i)), 0));
        ASSERT_TRUE(raw->send_batch(wiretest::frame(
            0, [](codec::Writer& w) { wire::encode_declare_subscriber(w, std::nullopt, 1, "**"); })));
        silent.push_back(std::move(*raw));
    }
    ASSERT_TRUE(wait_until([&] { return s.connected().size() == 9; }));
    ASSERT_TRUE(publish_until_received(*pub, *sub, numbered(kWarmUp, 8), Encoding{}));
    const std::size_t before = resident_bytes();
    {
        // 32 MiB to each: past what the kernel holds for a socket, a queue of 4 MiB each would hold
        // 32 MiB here; together they hold the budget and a fair share each.
        Tally tally{*sub};
        constexpr std::uint64_t kCount = 128;
        for (std::uint64_t seq = 0; seq < kCount; ++seq) ASSERT_TRUE(pub->put(numbered(seq, 256 * 1024)));
        if (kResidentMemoryMeans) {
            EXPECT_LT(resident_growth(before), 20u << 20);
        }
        EXPECT_GT(s.send_counters().dropped, 0u);
        // The node that reads keeps receiving.
        EXPECT_TRUE(wait_until([&] { return tally.count() > 0; }));
    }
    // With the tally's reader gone (it would take the probe and pass over it), a message put now
    // still arrives.
    ASSERT_TRUE(publish_until_received(*pub, *sub, numbered(kWarmUp, 8), Encoding{}));
    if (!kResidentMemoryMeans) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
}

TEST(Wire, WhatAPeerPassesOnForItsClientsStaysWithinHalfTheBoundOfTheNodesItTells) {
    const auto port = tavrolune_testing::free_tcp_port();
    Config config = config_for(Mode::Peer, {loopback(port)});
    config.face_declaration_bytes = 64 * 1024;  // what it allows each node, and so assumes of others
    Session s = open_or_die(config);
    auto told = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(told && told->handshake(Mode::Peer, test_zid(170), 0));
    // Three clients, each within its own bound (200 subscriptions, ~21 KB), 63 KB together.
    std::vector<wiretest::WirePeer> clients;
    for (std::uint8_t n = 0; n < 3; ++n) {
        auto raw = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(raw && raw->handshake(Mode::Client, test_zid(static_cast<std::uint8_t>(171 + n)), 0));
        ASSERT_TRUE(raw->send_batch(wiretest::frame(0, [&](codec::Writer& w) {
            for (std::uint32_t id = 1; id <= 200; ++id)
                wire::encode_declare_subscriber(w, std::nullopt, id,
                                                "c" + std::to_string(n) + "/" + std::to_string(id));
            w.raw(Bytes8{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});  // a Request: answered once they are in
        })));
        ASSERT_TRUE(raw->expect_network(
            [](const wire::NetworkMessage& m) { return m.kind == wire::NetworkKind::ResponseFinal; }));
        clients.push_back(std::move(*raw));
    }
    // What the peer was told, up to the answer of a Request of its own.
    ASSERT_TRUE(told->send_batch(wiretest::frame(0, [](codec::Writer& w) {
        w.raw(Bytes8{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});
    })));
    std::map<std::uint32_t, std::size_t> declared;  // id -> bytes, as the peer charges them
    bool every_key = false;
    EXPECT_TRUE(told->expect_network([&](const wire::NetworkMessage& m) {
        if (m.kind == wire::NetworkKind::Declare && m.declare.kind == wire::DeclKind::Subscriber) {
            declared[m.declare.id] = m.declare.key.suffix.size() + 96;
            every_key = every_key || m.declare.key.suffix == "**";
        }
        return m.kind == wire::NetworkKind::ResponseFinal;
    }));
    std::size_t bytes = 0;
    for (const auto& [id, cost] : declared) bytes += cost;
    EXPECT_LE(bytes, 32u * 1024);
    EXPECT_TRUE(every_key);
    // What the peer publishes still reaches the client whose subscription it never heard of.
    ASSERT_TRUE(told->send_batch(wiretest::frame(1, [](codec::Writer& w) {
        wire::encode_push(w, "c2/200", wire::kDefaultQos, Encoding{}, text_bytes("through"));
    })));
    EXPECT_TRUE(clients[2].expect_network([](const wire::NetworkMessage& m) {
        return m.kind == wire::NetworkKind::Push &&
               std::string(m.push.body.payload.begin(), m.push.body.payload.end()) == "through";
    }));
}

TEST(Wire, APeerThatFallsSilentIsDroppedAfterItsLease) {
    auto [port, s] = listening_peer();
    auto raw = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->handshake(Mode::Peer, test_zid(6), 0, 500));
    EXPECT_TRUE(wait_until([&] { return s.connected().size() == 1; }));
    EXPECT_TRUE(raw->closed_by_peer(3s));
    EXPECT_TRUE(s.connected().empty());
}

TEST(Wire, KeepAlivesKeepAQuietSessionOpen) {
    Config fast = config_for(Mode::Peer, {loopback(tavrolune_testing::free_tcp_port())});
    fast.lease_ms = 1000;
    const auto endpoint = fast.listen_endpoints->front();
    Session a = open_or_die(fast);
    Config other = config_for(Mode::Peer, {}, {endpoint});
    other.lease_ms = 1000;
    Session b = open_or_die(other);
    ASSERT_TRUE(wait_until([&] { return a.connected().size() == 1; }));
    // Several leases with no data: only keep-alives flow, and neither side gives up.
    EXPECT_FALSE(wait_until([&] { return a.connected().empty() || b.connected().empty(); }, 2500ms));
    EXPECT_EQ(a.connected().size(), 1u);
    EXPECT_EQ(b.connected().size(), 1u);
}

}  // namespace
