// How samples reach a session's subscribers: queues filled a batch at a time, callbacks called
// in place, and the hand-over of a queue's samples to its owner.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-bus/tests/sessions.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace tavrolune_bus;
using namespace std::chrono_literals;
using sessiontest::loopback;
using sessiontest::open_or_die;
using sessiontest::test_zid;
using tavrolune_testing::wait_until;

// What must happen is waited for this long at most: a loaded machine makes it slower, not red.
constexpr auto kPatience = 10s;
using Bytes8 = std::vector<std::uint8_t>;

Config config_for(std::vector<std::string> listen, std::vector<std::string> connect = {}) {
    return sessiontest::config_for(Mode::Peer, std::move(listen), std::move(connect));
}

std::uint8_t first_byte(const Sample& s) {
    const auto bytes = s.payload.to_vector();
    return bytes.empty() ? 0xFF : bytes.front();
}

// Pushes on `key` with the payloads first, first + 1, ... in one frame, hence one batch.
std::vector<std::uint8_t> pushes(std::uint64_t sn, std::string_view key, std::uint8_t first,
                                 std::uint8_t count) {
    return wiretest::frame(sn, [&](codec::Writer& w) {
        for (std::uint8_t i = 0; i < count; ++i)
            wire::encode_push(w, key, wire::kDefaultQos, Encoding{},
                              Bytes8{static_cast<std::uint8_t>(first + i)});
    });
}

// A raw node on the wire and the session it talks to. Its batches are handled in the order sent;
// a push on "mark" reaches `marks`, a callback, once every batch before it was handed over.
struct RawPeer {
    // `block_wait`: the longest a Block sample waits for room.
    explicit RawPeer(std::chrono::microseconds block_wait = 5s)
        : session(open_or_die([&] {
              Config config = config_for({loopback(port)});
              config.block_wait_us = static_cast<std::uint64_t>(block_wait.count());
              return config;
          }())) {}
    std::uint16_t port = tavrolune_testing::free_tcp_port();
    Session session;
    std::atomic<int> marks{0};
    std::optional<Subscriber> marker;
    std::optional<wiretest::WirePeer> raw;
    std::uint64_t sn = 0;

    bool start() {
        auto m = session.declare_subscriber("mark", [this](const Sample&) { ++marks; });
        if (!m) return false;
        marker.emplace(std::move(*m));
        raw = wiretest::WirePeer::connect(port);
        return raw && raw->handshake(Mode::Peer, test_zid(40), 0);
    }
    bool send(const std::vector<std::uint8_t>& batch) {
        ++sn;
        return raw->send_batch(batch);
    }
    // Returns once everything sent before has been delivered.
    bool settle() {
        const int expected = marks.load() + 1;
        return send(pushes(sn, "mark", 0, 1)) &&
               wait_until([&] { return marks.load() >= expected; }, kPatience);
    }
};

TEST(Delivery, ABatchFillsAQueueUpToItsCapacityOldestFirstAndCountsTheRest) {
    struct Case {
        std::string_view name;
        std::size_t capacity;
        std::uint8_t queued_before;  // by an earlier batch, still in the queue
        std::uint8_t in_batch;
        std::vector<std::uint8_t> kept;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"the batch fits", 16, 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {"the batch is larger than the queue", 4, 0, 10, {0, 1, 2, 3}, 6},
        {"the batch joins samples still queued", 8, 3, 4, {0, 1, 2, 3, 4, 5, 6}, 0},
        {"the batch fills what the queue has left", 4, 3, 4, {0, 1, 2, 3}, 3},
        {"the queue was full already", 3, 3, 4, {0, 1, 2}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.start());
        auto sub = peer.session.declare_subscriber("q", c.capacity);
        ASSERT_TRUE(sub);
        if (c.queued_before > 0) {
            ASSERT_TRUE(peer.send(pushes(peer.sn, "q", 0, c.queued_before)));
            ASSERT_TRUE(peer.settle());
        }
        ASSERT_TRUE(peer.send(pushes(peer.sn, "q", c.queued_before, c.in_batch)));
        ASSERT_TRUE(peer.settle());
        std::vector<std::uint8_t> kept;
        for (const auto& s : sub->take_all()) kept.push_back(first_byte(s));
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(sub->dropped(), c.dropped);
    }
}

TEST(Delivery, AFullQueueKeepsBlockSamplesWaitingWhileItDropsDropOnes) {
    // Past the capacity, a Block sample waits for room, and so does the rest of its link: later
    // batches and other keys arrive after it, nothing of it is lost. A Drop sample is dropped and
    // counted as it always was.
    constexpr auto B = CongestionControl::Block;
    constexpr auto D = CongestionControl::Drop;
    struct Case {
        std::string_view name;
        std::size_t capacity;
        std::vector<CongestionControl> batch;  // the payloads count from 0
        std::vector<std::uint8_t> kept;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"Block samples, ten into a queue of four",
         4,
         {B, B, B, B, B, B, B, B, B, B},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         0},
        {"Block samples into a queue of one", 1, {B, B, B, B, B}, {0, 1, 2, 3, 4}, 0},
        {"Drop and Block by turns", 2, {D, B, D, B, D, B, D, B}, {0, 1, 3, 5, 7}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.start());
        auto sub = peer.session.declare_subscriber("q", c.capacity);
        ASSERT_TRUE(sub);
        ASSERT_TRUE(peer.send(wiretest::frame(peer.sn, [&](codec::Writer& w) {
            for (std::size_t i = 0; i < c.batch.size(); ++i)
                wire::encode_push(w, "q", wire::qos_byte(Priority::Data, c.batch[i], false), Encoding{},
                                  Bytes8{static_cast<std::uint8_t>(i)});
        })));
        // A later batch of the same link, and one of it on another key.
        ASSERT_TRUE(peer.send(wiretest::frame(peer.sn, [&](codec::Writer& w) {
            wire::encode_push(w, "q", wire::qos_byte(Priority::Data, B, false), Encoding{}, Bytes8{100});
        })));
        ASSERT_TRUE(peer.send(pushes(peer.sn, "mark", 0, 1)));
        std::vector<std::uint8_t> kept;
        while (kept.size() < c.kept.size() + 1) {
            auto got = sub->recv_for(kPatience);
            ASSERT_TRUE(got) << kept.size() << " received";
            kept.push_back(first_byte(*got));
        }
        EXPECT_TRUE(wait_until([&] { return peer.marks.load() == 1; }, kPatience));
        std::vector<std::uint8_t> expected = c.kept;
        expected.push_back(100);
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(sub->dropped(), c.dropped);
    }
}

TEST(Delivery, BlockSamplesWaitForAQueueNoOneTakesFromAtMostTheBlockBound) {
    // Then they are dropped and counted, the link is read again, and until the queue is taken
    // from again its Block samples past the capacity are dropped at once.
    const auto kBlock = wire::qos_byte(Priority::Data, CongestionControl::Block, false);
    RawPeer peer{300ms};
    ASSERT_TRUE(peer.start());
    auto sub = peer.session.declare_subscriber("q", 2);
    ASSERT_TRUE(sub);
    auto send_block = [&](std::uint8_t first, std::uint8_t count) {
        return peer.send(wiretest::frame(peer.sn, [&](codec::Writer& w) {
            for (std::uint8_t i = 0; i < count; ++i)
                wire::encode_push(w, "q", kBlock, Encoding{}, Bytes8{static_cast<std::uint8_t>(first + i)});
        }));
    };
    ASSERT_TRUE(send_block(0, 6));
    ASSERT_TRUE(peer.settle());  // the mark behind them comes once they are given up
    EXPECT_EQ(sub->dropped(), 4u);
    ASSERT_TRUE(send_block(6, 3));
    ASSERT_TRUE(peer.settle());
    EXPECT_EQ(sub->dropped(), 7u);
    std::vector<std::uint8_t> kept;
    for (const auto& s : sub->take_all()) kept.push_back(first_byte(s));
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{0, 1}));
    // Taken from again: they wait once more, and all of them come.
    ASSERT_TRUE(send_block(9, 5));
    for (std::uint8_t expected = 9; expected < 14; ++expected) {
        auto got = sub->recv_for(kPatience);
        ASSERT_TRUE(got);
        EXPECT_EQ(first_byte(*got), expected);
    }
    EXPECT_EQ(sub->dropped(), 7u);
}

TEST(Delivery, BatchesQueuedWhileTheOwnerTakesNothingComeOutInOrderThroughReceivesAndTakeAll) {
    // Each batch's samples stay in the container they came in (unless the last one queued has
    // room for them): receives cross from one container to the next, and take_all gathers them.
    RawPeer peer;
    ASSERT_TRUE(peer.start());
    auto sub = peer.session.declare_subscriber("q", 1000);
    ASSERT_TRUE(sub);
    const std::uint8_t sizes[] = {5, 9, 1, 17, 3, 33};
    std::uint8_t sent = 0;
    for (const std::uint8_t n : sizes) {
        ASSERT_TRUE(peer.send(pushes(peer.sn, "q", sent, n)));
        sent = static_cast<std::uint8_t>(sent + n);
    }
    ASSERT_TRUE(peer.settle());
    std::uint8_t next = 0;
    for (; next < 12; ++next) {  // across the first two batches' containers
        auto got = sub->recv_for(kPatience);
        ASSERT_TRUE(got);
        EXPECT_EQ(first_byte(*got), next);
    }
    std::vector<Sample> taken;
    sub->take_all(taken);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(sent - next));
    for (const auto& sample : taken) EXPECT_EQ(first_byte(sample), next++);
    // The same again into the container the caller keeps, with nothing received first.
    for (const std::uint8_t n : sizes) {
        ASSERT_TRUE(peer.send(pushes(peer.sn, "q", sent, n)));
        sent = static_cast<std::uint8_t>(sent + n);
    }
    ASSERT_TRUE(peer.settle());
    sub->take_all(taken);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(sent - next));
    for (const auto& sample : taken) EXPECT_EQ(first_byte(sample), next++);
    EXPECT_EQ(sub->dropped(), 0u);
}

TEST(Delivery, TakeAllAfterAReceiveKeepsTheOrderAndTheQueueGoesOnInTheCallersContainer) {
    Session s = open_or_die(config_for({}));
    auto sub = s.declare_subscriber("q", 64);
    ASSERT_TRUE(sub);
    std::vector<Sample> taken;
    std::uint8_t next = 0;
    // Rounds with 0, 1 and 2 single receives before the take: each leaves slots behind at the front.
    for (int receives = 0; receives < 3; ++receives) {
        SCOPED_TRACE(receives);
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(s.put("q", Bytes8{static_cast<std::uint8_t>(next + i)}, Encoding{}));
        for (int i = 0; i < receives; ++i) {
            auto got = sub->recv_for(1s);
            ASSERT_TRUE(got);
            EXPECT_EQ(first_byte(*got), next++);
        }
        sub->take_all(taken);
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(6 - receives));
        for (const auto& sample : taken) EXPECT_EQ(first_byte(sample), next++);
        // The queue goes on after the hand-over, in order.
        ASSERT_TRUE(s.put("q", Bytes8{next}, Encoding{}));
        auto after = sub->recv_for(1s);
        ASSERT_TRUE(after);
        EXPECT_EQ(first_byte(*after), next++);
    }
    sub->take_all(taken);
    EXPECT_TRUE(taken.empty());
}

TEST(CallbackSubscriber, GetsRemoteSamplesInOrderOnTheNetworkThreadAndLocalOnesOnThePuttingThread) {
    const auto endpoint = loopback(tavrolune_testing::free_tcp_port());
    Session a = open_or_die(config_for({endpoint}));
    Session b = open_or_die(config_for({}, {endpoint}));
    std::mutex mutex;
    std::vector<std::uint32_t> seen;
    std::vector<std::thread::id> threads;
    auto sub = a.declare_subscriber("seq", [&](const Sample& s) {
        std::uint32_t n = 0;
        std::memcpy(&n, s.payload.data(), std::min(sizeof n, s.payload.size()));
        std::lock_guard lock{mutex};
        seen.push_back(n);
        threads.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(sub);
    PublisherOptions blocking;
    blocking.congestion_control = CongestionControl::Block;
    auto pub = b.declare_publisher("seq", blocking);
    ASSERT_TRUE(pub);
    // The subscription reaches b asynchronously: a first sample gets through once it has.
    const auto bytes_of = [](std::uint32_t n) {
        Bytes8 p(4);
        std::memcpy(p.data(), &n, 4);
        return p;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            (void)pub->put(bytes_of(0));
            std::lock_guard lock{mutex};
            return !seen.empty();
        },
        kPatience));
    constexpr std::uint32_t kCount = 20000;  // many batches' worth
    for (std::uint32_t i = 1; i <= kCount; ++i) ASSERT_TRUE(pub->put(bytes_of(i)));
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock{mutex};
            return !seen.empty() && seen.back() == kCount;
        },
        kPatience));
    {
        std::lock_guard lock{mutex};
        // The first samples may be repeats of the probe; then every one, in order, once.
        std::size_t at = 0;
        while (at < seen.size() && seen[at] == 0) ++at;
        ASSERT_EQ(seen.size() - at, std::size_t{kCount});
        for (std::uint32_t i = 1; i <= kCount; ++i) ASSERT_EQ(seen[at + i - 1], i);
        EXPECT_NE(threads.front(), std::this_thread::get_id());
        seen.clear();
        threads.clear();
    }
    // A put of the subscriber's own session calls it on the putting thread, before put returns.
    ASSERT_TRUE(a.put("seq", bytes_of(7), Encoding{}));
    std::lock_guard lock{mutex};
    ASSERT_EQ(seen, std::vector<std::uint32_t>{7});
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
}

TEST(CallbackSubscriber, SamplesItKeepsStayIntactAfterTheirBatchIsGone) {
    // A handler's payload is lent from its batch: what the handler moves out must hold bytes of
    // its own once the batch's memory serves the batches after it.
    RawPeer peer;
    ASSERT_TRUE(peer.start());
    std::vector<Sample> kept;  // on the network thread; read once settled
    auto sub = peer.session.declare_subscriber("keep", [&](Sample&& s) { kept.push_back(std::move(s)); });
    ASSERT_TRUE(sub);
    constexpr int kBatches = 40;
    constexpr std::uint8_t kPerBatch = 200;
    for (int b = 0; b < kBatches; ++b)
        ASSERT_TRUE(peer.send(pushes(peer.sn, "keep", static_cast<std::uint8_t>(b), kPerBatch)));
    ASSERT_TRUE(peer.settle());
    ASSERT_EQ(kept.size(), std::size_t{kBatches} * kPerBatch);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto expected = static_cast<std::uint8_t>(i / kPerBatch + i % kPerBatch);
        ASSERT_EQ(kept[i].payload.to_vector(), Bytes8{expected}) << "sample " << i;
        ASSERT_EQ(kept[i].key, "keep");
    }
}

TEST(CallbackSubscriber, GetsABatchsSamplesInOrderWhereSomeOfItsKeysHaveOtherSubscribersToo) {
    // Alone on "mix/a", shared with a queue on "mix/b": both kinds of route reach the handler in
    // the order the batch holds them.
    RawPeer peer;
    ASSERT_TRUE(peer.start());
    std::vector<std::uint8_t> seen;
    auto handler =
        peer.session.declare_subscriber("mix/*", [&](const Sample& s) { seen.push_back(first_byte(s)); });
    auto queue = peer.session.declare_subscriber("mix/b", 1000);
    ASSERT_TRUE(handler);
    ASSERT_TRUE(queue);
    constexpr std::uint8_t kCount = 100;
    ASSERT_TRUE(peer.send(wiretest::frame(peer.sn, [&](codec::Writer& w) {
        for (std::uint8_t i = 0; i < kCount; ++i)
            wire::encode_push(w, i % 3 == 0 ? "mix/b" : "mix/a", wire::kDefaultQos, Encoding{}, Bytes8{i});
    })));
    ASSERT_TRUE(peer.settle());
    ASSERT_EQ(seen.size(), kCount);
    for (std::uint8_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
    std::vector<std::uint8_t> queued;
    for (const auto& s : queue->take_all()) queued.push_back(first_byte(s));
    ASSERT_EQ(queued.size(), std::size_t{(kCount + 2) / 3});
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], 3 * i);
}

TEST(CallbackSubscriber, HasNoQueueToReceiveFromAndNeedsACallback) {
    Session s = open_or_die(config_for({}));
    auto sub = s.declare_subscriber("cb", [](const Sample&) {});
    ASSERT_TRUE(sub);
    auto r = sub->recv_for(10ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::InvalidArgument);
    EXPECT_TRUE(sub->take_all().empty());
    EXPECT_EQ(sub->dropped(), 0u);
    auto none = s.declare_subscriber("cb", SampleHandler{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, tavrolune::ErrorKind::InvalidArgument);
}

TEST(CallbackSubscriber, UndeclareWaitsForACallUnderWayThenTheCallbackIsGone) {
    RawPeer peer;
    ASSERT_TRUE(peer.start());
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> left{false};
    std::atomic<int> calls{0};
    auto token = std::make_shared<int>(0);  // held by the callback alone
    std::weak_ptr<int> watch = token;
    auto sub = peer.session.declare_subscriber("held", [&, token](const Sample&) {
        ++calls;
        std::unique_lock lock{mutex};
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
        left = true;
    });
    ASSERT_TRUE(sub);
    token.reset();
    ASSERT_TRUE(peer.send(pushes(peer.sn, "held", 0, 1)));
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    bool left_before_undeclare_returned = false;
    std::thread undeclaring([&] {
        (void)sub->undeclare();
        left_before_undeclare_returned = left.load();
    });
    // The peer hears of the undeclaration once the subscriber has left the routing, right
    // before the undeclaring thread would wait for the call to end.
    EXPECT_TRUE(peer.raw->expect_network(
        [](const wire::NetworkMessage& n) {
            return n.kind == wire::NetworkKind::Declare &&
                   n.declare.kind == wire::DeclKind::UndeclareSubscriber;
        },
        kPatience));
    {
        std::lock_guard lock{mutex};
        released = true;
    }
    changed.notify_all();
    undeclaring.join();
    EXPECT_TRUE(left_before_undeclare_returned);
    EXPECT_TRUE(watch.expired());
    // Later pushes reach no callback.
    ASSERT_TRUE(peer.send(pushes(peer.sn, "held", 1, 3)));
    ASSERT_TRUE(peer.settle());
    EXPECT_EQ(calls.load(), 1);
}

TEST(CallbackSubscriber, MayUndeclareItselfFromWithinItsCallback) {
    struct Case {
        std::string_view name;
        bool remote;  // called on the network thread, else on the putting thread
    };
    for (const Case c : {Case{"remote sample", true}, Case{"local put", false}}) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.start());
        std::optional<Subscriber> sub;
        std::atomic<int> calls{0};
        auto declared = peer.session.declare_subscriber("once", [&](const Sample&) {
            ++calls;
            (void)sub->undeclare();
        });
        ASSERT_TRUE(declared);
        sub.emplace(std::move(*declared));
        if (c.remote) {
            ASSERT_TRUE(peer.send(pushes(peer.sn, "once", 0, 5)));
        } else {
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.session.put("once", Bytes8{1}, Encoding{}));
        }
        ASSERT_TRUE(peer.settle());
        EXPECT_EQ(calls.load(), 1);
    }
}

}  // namespace
