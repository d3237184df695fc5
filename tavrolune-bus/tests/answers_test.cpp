// What nodes declare and ask for in bulk, from outside: interests that ask for tens of thousands
// of subscriptions, clients that declare tens of thousands of keys and go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/routing.hpp"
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

// Keeps a raw node's transport alive while the test does other things: a KeepAlive a second.
class KeptAlive {
public:
    explicit KeptAlive(wiretest::WirePeer& raw)
        : thread_([&raw](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock{mutex};
              while (!stop.stop_requested()) {
                  (void)raw.send_batch({0x04});
                  wake.wait_for(lock, stop, 1s, [] { return false; });
              }
          }) {}

private:
    std::jthread thread_;
};

// The subscriptions a raw node was declared, by id, as it reads them.
struct Held {
    std::map<std::uint32_t, std::string> keys;
    std::size_t finals = 0;

    // Takes one network message in; true when it was a declaration of subscribers.
    bool take(const wire::NetworkMessage& m) {
        if (m.kind != wire::NetworkKind::Declare) return false;
        const wire::Declare& d = m.declare;
        if (d.kind == wire::DeclKind::Subscriber) keys[d.id] = std::string(d.key.suffix);
        if (d.kind == wire::DeclKind::UndeclareSubscriber) keys.erase(d.id);
        if (d.kind == wire::DeclKind::Final) ++finals;
        return true;
    }
    std::size_t charged() const {
        std::size_t bytes = 0;
        for (const auto& [id, key] : keys) bytes += detail::Routing::subscription_bytes(key);
        return bytes;
    }
    std::size_t count_prefixed(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& [id, key] : keys) n += key.starts_with(prefix) ? 1 : 0;
        return n;
    }
    bool holds(std::string_view key) const {
        for (const auto& [id, k] : keys)
            if (k == key) return true;
        return false;
    }
};

// Reads until `done()` holds of what the node was declared (at most 30 s).
template <typename Done>
bool read_until(wiretest::WirePeer& raw, Held& held, Done&& done) {
    if (done()) return true;
    return raw.expect_network([&](const wire::NetworkMessage& m) { return held.take(m) && done(); }, 30s);
}

TEST(Wire, InterestsOfANodeThatDoesNotReadCostItsOwnQueueOnly) {
    struct Case {
        std::string_view name;
        std::uint8_t header;  // Interest with its mode flags
        std::uint32_t count;  // sent at once
        bool reads;           // what it is sent, after all
        // Closed: each answer would be up to half its bound again, and it reads none, or more
        // interests wait than may, whether it reads or not. Otherwise the answers together stay
        // within half its bound.
        bool closed;
    };
    const Case cases[] = {
        {"current subscribers, any key", 0x39, 200, false, true},
        {"current and future subscribers, any key", 0x79, 200, true, false},
        {"more interests than may wait for their answers", 0x39, 1100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = tavrolune_testing::free_tcp_port();
        Config config = config_for(Mode::Peer, {loopback(port)});
        config.queue_limit_bytes = 256 * 1024;
        Session s = open_or_die(config);
        Session good = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
        auto sub = good.declare_subscriber("steady");
        auto pub = s.declare_publisher("steady");
        ASSERT_TRUE(sub && pub);
        // One node holds 30,000 subscriptions.
        auto holder = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(holder && holder->handshake(Mode::Peer, test_zid(150), 0));
        KeptAlive holder_alive{*holder};
        for (std::uint32_t batch = 0, id = 1; batch < 30; ++batch) {
            ASSERT_TRUE(holder->send_batch(wiretest::frame(batch, [&](codec::Writer& w) {
                for (int i = 0; i < 1000; ++i, ++id)
                    wire::encode_declare_subscriber(w, std::nullopt, id, "held/" + std::to_string(id));
            })));
        }
        ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("before"), Encoding{}));
        tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
        const std::size_t before = resident_bytes();
        // A client that does not read asks for them, in a few bytes each.
        auto asker = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(asker && asker->handshake(Mode::Client, test_zid(151), 0));
        ASSERT_TRUE(wait_until([&] { return s.connected().size() == 3; }));
        ASSERT_TRUE(asker->send_batch(wiretest::frame(0, [&](codec::Writer& w) {
            for (std::uint32_t id = 1; id <= c.count; ++id) {
                w.u8(c.header);
                w.zint(id);
                w.u8(wire::interest_option::kSubscribers);
            }
        })));
        if (c.closed) {
            if (c.reads) {
                EXPECT_TRUE(asker->closed_by_peer(30s));
            }
            EXPECT_TRUE(wait_until([&] { return s.connected().size() == 2; }, 30s));
            EXPECT_TRUE(capture.contains(tavrolune::log::Level::Warn, "closing link"));
        } else {
            Held held;
            EXPECT_TRUE(read_until(*asker, held, [&] { return held.finals == c.count; }));
            // The first answer up to half the bound, then one subscription on every key for each.
            EXPECT_LE(held.charged(), config.face_declaration_bytes / 2 +
                                          c.count * detail::Routing::subscription_bytes("**"));
            EXPECT_EQ(s.connected().size(), 3u);
        }
        if (kResidentMemoryMeans) {
            EXPECT_LT(resident_growth(before), 48u << 20);
        }
        // The others carry on; a newcomer gets in.
        ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("after"), Encoding{}));
        EXPECT_FALSE(holder->closed_by_peer(50ms));
        auto fresh = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->handshake(Mode::Peer, test_zid(152), 0));
    }
    if (!kResidentMemoryMeans) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
}

// Clients declare 30,000 keys within their bounds and go, again: the peer passes on what stays
// within half the bound of the node it tells, takes all of it back once they are gone, and
// carries the steady stream and newcomers throughout.
TEST(Wire, AStormOfClientDeclarationsIsPassedOnWithinBoundsAndTakenBackWhenTheClientsGo) {
    auto [port, s] = listening_peer();
    Session good = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    auto sub = good.declare_subscriber("steady");
    auto pub = s.declare_publisher("steady");
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("before"), Encoding{}));
    auto told = wiretest::WirePeer::connect(port);
    ASSERT_TRUE(told && told->handshake(Mode::Peer, test_zid(180), 0));
    KeptAlive told_alive{*told};
    Held held;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<wiretest::WirePeer> clients;
        for (std::uint8_t n = 0; n < 3; ++n) {
            auto raw = wiretest::WirePeer::connect(port);
            ASSERT_TRUE(raw && raw->handshake(Mode::Client, test_zid(static_cast<std::uint8_t>(181 + n)), 0));
            for (std::uint32_t batch = 0, id = 1; batch < 10; ++batch) {
                ASSERT_TRUE(raw->send_batch(wiretest::frame(batch, [&](codec::Writer& w) {
                    for (int i = 0; i < 1000; ++i, ++id)
                        wire::encode_declare_subscriber(
                            w, std::nullopt, id, "storm/" + std::to_string(n) + "/" + std::to_string(id));
                })));
            }
            clients.push_back(std::move(*raw));
        }
        // 30,000 keys of ~13 bytes, ~8.6 MB as charged: past half the bound of the node told, one
        // subscription on every key stands for the rest, and what came before it nearly fills it.
        EXPECT_TRUE(read_until(*told, held, [&] { return held.holds("**"); }));
        const std::size_t half = Config{}.face_declaration_bytes / 2;
        EXPECT_LE(held.charged(), half);
        EXPECT_GT(held.count_prefixed("storm/"),
                  half / detail::Routing::subscription_bytes("storm/0/12345") * 9 / 10);
        ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("during"), Encoding{}));
        auto fresh = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->handshake(Mode::Peer, test_zid(190), 0));
        clients.clear();
        EXPECT_TRUE(read_until(*told, held, [&] { return held.keys.empty(); }));
    }
    ASSERT_TRUE(publish_until_received(*pub, *sub, text_bytes("after"), Encoding{}));
}

}  // namespace
