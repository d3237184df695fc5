// Declarations of many nodes at once: the memory they make a session hold stays within what they
// are charged for it, and goes back to the system once the nodes are gone. Measures the resident
// memory of this process, so it runs in a process of its own.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-bus/tests/sessions.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace tavrolune_bus;
using namespace tavrolune_bus::sessiontest;
using namespace std::chrono_literals;
using tavrolune_testing::wait_until;

// The `id`th key of node `node`, `bytes` long.
std::string key_of(int node, std::uint32_t id, std::size_t bytes) {
    std::string key = "storm/" + std::to_string(node) + "/" + std::to_string(id);
    if (key.size() < bytes) key.insert(6, bytes - key.size(), 'k');
    return key;
}

TEST(DeclarationMemory, WhatNodesDeclareHoldsNoMoreThanItIsChargedAndGoesBackOnceTheyGo) {
    if (!kResidentMemoryMeans) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    struct Case {
        std::string_view name;
        std::size_t key_bytes;
        std::uint32_t keys_per_node;
        bool past_total;  // together more than the total: the nodes holding the most are closed
    };
    const Case cases[] = {
        {"short keys", 14, 4000, false},  // a key held in its string
        {"long keys", 48, 4000, false},
        {"past the total", 20, 12000, true},
    };
    constexpr int kNodes = 12;
    constexpr std::size_t kTotal = std::size_t{24} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = tavrolune_testing::free_tcp_port();
        Config config = config_for(Mode::Peer, {loopback(port)});
        config.declaration_limit_bytes = kTotal;
        Session s = open_or_die(config);
        // A peer in another process, told of the nodes' subscriptions: what is kept of what it
        // was told is charged too.
        tavrolune_testing::ProgramProcess told{TAVROLUNE_TEST_PEER, {"--connect", loopback(port)}};
        ASSERT_TRUE(wait_until([&] { return s.connected().size() == 1; }, 10s));
        std::vector<wiretest::WirePeer> nodes;
        for (int n = 0; n < kNodes; ++n) {
            auto raw = wiretest::WirePeer::connect(port);
            ASSERT_TRUE(raw && raw->handshake(Mode::Client, test_zid(static_cast<std::uint8_t>(100 + n)), 0));
            nodes.push_back(std::move(*raw));
        }
        ASSERT_TRUE(wait_until([&] { return s.connected().size() == kNodes + 1; }, 10s));
        ::malloc_trim(0);
        const std::size_t before = resident_bytes();
        const std::size_t declared_before = s.held_for_peers().declarations;  // the peer's interests

        // All at once, each as fast as it can write; a Request after its declarations is
        // answered once they are handled.
        std::vector<std::thread> storm;
        std::atomic<int> closed{0};
        for (int n = 0; n < kNodes; ++n) {
            storm.emplace_back([&, n] {
                auto& raw = nodes[static_cast<std::size_t>(n)];
                std::uint64_t sn = 0;
                for (std::uint32_t id = 1; id <= c.keys_per_node;) {
                    const bool sent = raw.send_batch(wiretest::frame(sn++, [&](codec::Writer& w) {
                        for (int i = 0; i < 500 && id <= c.keys_per_node; ++i, ++id)
                            wire::encode_declare_subscriber(w, std::nullopt, id, key_of(n, id, c.key_bytes));
                    }));
                    if (!sent) break;
                }
                (void)raw.send_batch(wiretest::frame(sn, [](codec::Writer& w) {
                    w.raw(std::vector<std::uint8_t>{0x3c, 0x09, 0x00, 0x01, 'q', 0x03});  // Request 9 on "q"
                }));
                if (!raw.expect_network(
                        [](const wire::NetworkMessage& m) {
                            return m.kind == wire::NetworkKind::ResponseFinal;
                        },
                        60s))
                    ++closed;
            });
        }
        for (auto& t : storm) t.join();
        const HeldForPeers held = s.held_for_peers();
        const std::size_t grown = resident_growth(before);
        const std::size_t charged = held.declarations + held.send_queues + held.partial_messages;
        EXPECT_LE(held.declarations, kTotal);
        if (c.past_total) {
            EXPECT_GT(closed.load(), 0);
            // What the closed nodes held is freed while the others declare more: at most the
            // total is held at any time.
            EXPECT_LE(grown, kTotal * 5 / 4) << held.declarations << " charged";
        } else {
            EXPECT_EQ(closed.load(), 0);
            EXPECT_LE(grown, charged * 5 / 4) << charged << " charged";
        }

        // Gone: what their declarations held goes back to the system, all but an eighth of it at
        // most (or 4 MiB, as other tests run in the same process leave the allocator's pages in
        // pieces).
        nodes.clear();
        const std::size_t kept = std::max(grown / 8, std::size_t{4} << 20);
        const bool given_back = wait_until(
            [&] {
                return s.held_for_peers().declarations <= declared_before && resident_growth(before) <= kept;
            },
            10s);
        EXPECT_TRUE(given_back) << "resident " << resident_bytes() << " bytes, " << before << " before";
    }
}

}  // namespace
