// The network thread's turns: while one link floods the routing with declarations or interests,
// every other link keeps its turn, also when each operation is slow (a busy machine, large
// tables). Measured in routing operations, not in time: the test stops the network thread inside
// the routing once the flood has had a few turns' worth of operations, so a link whose bytes
// waited longer than that never gets its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tavrolune-bus/src/inbound.hpp"
#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-bus/tests/sessions.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"

namespace {

using namespace tavrolune_bus;
using namespace tavrolune_bus::sessiontest;
using namespace std::chrono_literals;

// Counts the routing's operations and stops the network thread inside the one that reaches the
// gate, until the test moves the gate on.
class RoutingGate {
public:
    static RoutingGate& instance() {
        static RoutingGate gate;
        return gate;
    }
    // Each operation takes at least `step` (spent on this thread's processor, as work would).
    void slow(std::chrono::microseconds step) {
        std::lock_guard lock{mutex_};
        step_ = step;
    }
    // From now on, `more` operations pass.
    void pass(std::uint64_t more) {
        {
            std::lock_guard lock{mutex_};
            gate_ = seen_ + more;
        }
        moved_.notify_all();
        detail::Routing::hold_for_testing = &RoutingGate::hook;
    }
    bool stopped() {
        std::lock_guard lock{mutex_};
        return stopped_;
    }
    std::uint64_t seen() {
        std::lock_guard lock{mutex_};
        return seen_;
    }
    void remove() {
        {
            std::lock_guard lock{mutex_};
            gate_ = UINT64_MAX;
            step_ = std::chrono::microseconds{0};
        }
        moved_.notify_all();
        detail::Routing::hold_for_testing = nullptr;
    }

private:
    static void hook() {
        RoutingGate& g = instance();
        std::unique_lock lock{g.mutex_};
        ++g.seen_;
        g.stopped_ = g.seen_ > g.gate_;
        g.moved_.wait(lock, [&g] { return g.seen_ <= g.gate_; });
        g.stopped_ = false;
        const auto until = std::chrono::steady_clock::now() + g.step_;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t seen_ = 0;
    std::uint64_t gate_ = UINT64_MAX;
    bool stopped_ = false;
    std::chrono::microseconds step_{0};
};

struct GateRemoved {
    ~GateRemoved() { RoutingGate::instance().remove(); }
};

TEST(Turns, AFreshPeersHandshakeAndPutCrossWhileALinkFloodsTheRouting) {
    using std::chrono::microseconds;
    auto subscription = [](codec::Writer& w, std::uint32_t n) {
        wire::encode_declare_subscriber(w, std::nullopt, n, "flood/" + std::to_string(n));
    };
    auto interest = [](codec::Writer& w, std::uint32_t n) {
        w.u8(0x39);
        w.zint(n);
        w.u8(wire::interest_option::kSubscribers);
    };
    struct Case {
        std::string_view name;
        Mode mode;
        // One network message of the flood, the `n`th.
        void (*encode)(codec::Writer& w, std::uint32_t n);
        microseconds step;  // the least each routing operation takes
    };
    const Case cases[] = {
        {"subscriptions", Mode::Client, subscription, microseconds{0}},
        {"interests (current subscribers, any key)", Mode::Client, interest, microseconds{0}},
        {"slow subscriptions", Mode::Client, subscription, microseconds{200}},
        {"slow interests", Mode::Client, interest, microseconds{200}},
    };
    // What the flood may have handled meanwhile: a few turns' worth. A link reads at least one
    // batch (here 1000 of the flood's messages) before it has its turn's cost. Slow operations
    // end a turn once its time is spent, which the link sees once every few steps (an operation
    // is a step or more); so do the routing's rounds of other work.
    constexpr std::uint32_t kBatch = 1000;
    auto allowed = [&](microseconds step) -> std::uint64_t {
        if (step.count() == 0) return 4 * (detail::Inbound::kTurnCost + kBatch);
        const auto turn =
            static_cast<std::uint64_t>(detail::Inbound::kTurnTime / step) + detail::Inbound::kClockSteps;
        return 4 * turn;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t kAllowed = allowed(c.step);
        auto [port, s] = listening_peer();
        auto sub = s.declare_subscriber("probe/**", 16);
        ASSERT_TRUE(sub);
        auto flooder = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(flooder);
        ASSERT_TRUE(flooder->handshake(c.mode, test_zid(0x40), 0));
        // The whole flood waits in the kernel's buffers before the network thread reads any of it.
        flooder->buffer_sends(8 << 20);
        RoutingGate& gate = RoutingGate::instance();
        GateRemoved removed;
        gate.slow(c.step);
        gate.pass(0);
        const std::uint64_t before = gate.seen();  // of the cases before
        constexpr std::uint32_t kBatches = 60;
        std::atomic<std::uint32_t> sent{0};
        std::thread flood([&] {
            for (std::uint32_t b = 0; b < kBatches; ++b) {
                const bool ok = flooder->send_batch(wiretest::frame(b, [&](codec::Writer& w) {
                    for (std::uint32_t i = 0; i < kBatch; ++i) c.encode(w, b * kBatch + i + 1);
                }));
                if (!ok) break;
                ++sent;
            }
        });
        const bool waiting = tavrolune_testing::wait_until(
            [&] { return gate.stopped() && sent.load() >= 20; }, std::chrono::seconds(20));
        EXPECT_TRUE(waiting) << "the flood never reached the routing";

        // A fresh peer: each step is answered before the flood has had kAllowed more operations.
        auto fresh = wiretest::WirePeer::connect(port);
        ASSERT_TRUE(fresh);
        const wiretest::WirePeer::Offer offer{.whatami = Mode::Peer, .zid = test_zid(0x60)};
        ASSERT_TRUE(fresh->send_init(offer));
        gate.pass(kAllowed);
        const auto ack = fresh->init_ack(20s);
        ASSERT_TRUE(ack) << "no InitAck within the flood's " << kAllowed << " operations";
        ASSERT_TRUE(fresh->send_open(offer, ack->cookie));
        gate.pass(kAllowed);
        ASSERT_TRUE(fresh->open_ack(20s)) << "no OpenAck within the flood's " << kAllowed << " operations";
        ASSERT_TRUE(fresh->send_batch(wiretest::frame(0, [](codec::Writer& w) {
            wire::encode_push(w, "probe/fresh", wire::kDefaultQos, Encoding{}, text_bytes("across"));
        })));
        gate.pass(kAllowed);
        const auto got = sub->recv_for(20s);
        ASSERT_TRUE(got) << "the put did not cross within the flood's " << kAllowed << " operations";
        EXPECT_EQ(got->key, "probe/fresh");
        // The flood was still under way all along.
        EXPECT_LT(gate.seen() - before, std::uint64_t{kBatches} * kBatch);
        gate.remove();
        flood.join();
    }
}

}  // namespace
