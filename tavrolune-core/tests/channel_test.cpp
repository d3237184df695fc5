#include "tavrolune-core/src/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune::channel {
namespace {

using namespace std::chrono_literals;
using tavrolune_testing::wait_until;

// Items whose destruction the test can watch: the weak pointer expires when the item is gone.
struct Watched {
    std::shared_ptr<int> item;
    std::weak_ptr<int> watch;
};
Watched watched(int value) {
    auto item = std::make_shared<int>(value);
    std::weak_ptr<int> watch = item;
    return {std::move(item), watch};
}

TEST(BoundedChannel, TrySendFailsWhenFullAndGivesTheItemBack) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = bounded<std::unique_ptr<int>>(capacity);
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_TRUE(tx.try_send(std::make_unique<int>(static_cast<int>(i))));
        auto refused = tx.try_send(std::make_unique<int>(99));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, SendError::Full);
        ASSERT_NE(refused.error().value, nullptr);
        EXPECT_EQ(*refused.error().value, 99);
        // Taking one makes room for exactly one more; order is first in, first out.
        auto first = rx.try_recv();
        ASSERT_TRUE(first);
        EXPECT_EQ(**first, 0);
        EXPECT_TRUE(tx.try_send(std::make_unique<int>(100)));
        EXPECT_FALSE(tx.try_send(std::make_unique<int>(101)));
        EXPECT_EQ(rx.size(), capacity);
    }
}

TEST(BoundedChannel, LastSenderGoneWakesReceiverAfterQueuedItems) {
    auto [tx, rx] = bounded<int>(4);
    Sender<int> copy = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(copy.try_send(2));
    std::atomic<int> outcome{-1};
    std::vector<int> received;
    std::jthread receiver([&, r = std::move(rx)]() mutable {
        while (true) {
            auto item = r.recv();
            if (!item) {
                outcome = item ? -2 : static_cast<int>(item.error());  // -2: a value, which the test refuses
                return;
            }
            received.push_back(*item);
        }
    });
    tx.reset();
    // One sender is still there: the receiver keeps waiting.
    EXPECT_EQ(outcome.load(), -1);
    copy.reset();
    ASSERT_TRUE(wait_until([&] { return outcome.load() != -1; }));
    receiver.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(RecvError::Closed));
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
}

TEST(BoundedChannel, ReceiverGoneFailsSendsAndDestroysWhatWasQueued) {
    auto [tx, rx] = bounded<std::shared_ptr<int>>(1);
    Watched queued = watched(1);
    ASSERT_TRUE(tx.try_send(std::move(queued.item)));
    // A sender waiting for room is woken by the receiver leaving.
    std::atomic<bool> woken{false};
    SendError reason = SendError::Full;
    std::shared_ptr<int> returned;
    std::jthread blocked([&, t = tx]() mutable {
        auto result = t.send(std::make_shared<int>(2));
        if (!result) {  // a send that went through leaves `reason` Full, which the test refuses
            reason = result.error().reason;
            returned = std::move(result.error().value);
        }
        woken = true;
    });
    { auto gone = std::move(rx); }
    ASSERT_TRUE(wait_until([&] { return woken.load(); }));
    blocked.join();
    EXPECT_EQ(reason, SendError::Closed);
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(*returned, 2);
    EXPECT_TRUE(queued.watch.expired());
    EXPECT_TRUE(tx.is_closed());
    auto late = tx.try_send(std::make_shared<int>(3));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().reason, SendError::Closed);
}

TEST(BoundedChannel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::atomic<bool> sent{false};
    std::jthread sender([&, t = tx]() mutable {
        EXPECT_TRUE(t.send(2));
        sent = true;
    });
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*rx.recv(), 1);
    ASSERT_TRUE(wait_until([&] { return sent.load(); }));
    EXPECT_EQ(*rx.recv(), 2);
}

TEST(Channel, WaitsEndByDeadlineOrStopToken) {
    auto channel = bounded<int>(1);
    Sender<int>& tx = channel.first;
    Receiver<int>& rx = channel.second;
    const auto start = std::chrono::steady_clock::now();
    auto late = rx.recv_for(20ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    auto empty = rx.try_recv();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), RecvError::Empty);

    std::stop_source stop;
    std::atomic<int> outcome{-1};
    std::jthread receiver([&] {
        auto item = rx.recv_until(std::chrono::steady_clock::now() + 60s, stop.get_token());
        outcome = item ? -2 : static_cast<int>(item.error());  // -2: a value, which the test refuses
    });
    stop.request_stop();
    ASSERT_TRUE(wait_until([&] { return outcome.load() != -1; }));
    EXPECT_EQ(outcome.load(), static_cast<int>(RecvError::Stopped));

    ASSERT_TRUE(tx.try_send(1));
    std::stop_source stop_send;
    stop_send.request_stop();
    auto refused = tx.send(2, stop_send.get_token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SendError::Stopped);
    EXPECT_EQ(refused.error().value, 2);
}

TEST(Channel, RecvLatestTakesNewestAndDropsOvertaken) {
    auto [tx, rx] = bounded<std::shared_ptr<int>>(50);
    std::vector<Watched> items;
    for (int i = 1; i <= 5; ++i) {
        items.push_back(watched(i));
        ASSERT_TRUE(tx.try_send(std::move(items.back().item)));
    }
    auto newest = rx.recv_latest();
    ASSERT_TRUE(newest);
    EXPECT_EQ(**newest, 5);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(items[static_cast<std::size_t>(i)].watch.expired()) << i;
    EXPECT_EQ(rx.size(), 0u);

    // Empty and open: waits for the next value and returns it.
    std::jthread later([t = tx]() mutable { (void)t.send(std::make_shared<int>(6)); });
    auto next = rx.recv_latest();
    ASSERT_TRUE(next);
    EXPECT_EQ(**next, 6);
    later.join();

    // Closed with two queued: the newer one, then Closed.
    ASSERT_TRUE(tx.try_send(std::make_shared<int>(7)));
    ASSERT_TRUE(tx.try_send(std::make_shared<int>(8)));
    tx.reset();
    auto last = rx.recv_latest();
    ASSERT_TRUE(last);
    EXPECT_EQ(**last, 8);
    auto closed = rx.recv_latest();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), RecvError::Closed);
}

TEST(Channel, RecvLatestMakesRoomForAWaitingSender) {
    auto [tx, rx] = bounded<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    std::atomic<bool> sent{false};
    std::jthread sender([&, t = tx]() mutable {
        EXPECT_TRUE(t.send(3));
        sent = true;
    });
    EXPECT_EQ(*rx.recv_latest(), 2);
    ASSERT_TRUE(wait_until([&] { return sent.load(); }));
    EXPECT_EQ(*rx.recv_latest(), 3);
}

TEST(Channel, RecvAllTakesEverythingQueuedInOrderThenWaitsOrEnds) {
    auto [tx, rx] = bounded<int>(3);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
    std::deque<int> batch{0};  // what the caller still holds stays in front
    ASSERT_TRUE(rx.recv_all(batch));
    EXPECT_EQ(batch, (std::deque<int>{0, 1, 2, 3}));
    EXPECT_TRUE(tx.try_send(4));  // the room is free again
    batch.clear();
    ASSERT_TRUE(rx.recv_all(batch));
    EXPECT_EQ(batch, (std::deque<int>{4}));
    // With nothing queued it waits for the next value, and ends once the last sender is gone.
    std::jthread sender([t = std::move(tx)]() mutable { EXPECT_TRUE(t.send(5)); });
    batch.clear();
    ASSERT_TRUE(rx.recv_all(batch));
    EXPECT_EQ(batch, (std::deque<int>{5}));
    sender.join();
    auto closed = rx.recv_all(batch);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), RecvError::Closed);
}

TEST(UnboundedChannel, NeverFullKeepsOrderAndFailsWithoutReceiver) {
    auto [tx, rx] = unbounded<std::string>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.try_recv(), std::to_string(i));
    { auto gone = std::move(rx); }
    auto refused = tx.send("STOP");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, SendError::Closed);
    EXPECT_EQ(refused.error().value, "STOP");
    Sender<std::string> empty;
    EXPECT_TRUE(empty.is_closed());
    const auto unsent = empty.try_send("x");
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().reason, SendError::Closed);
}

struct Stop {};

// Why a receive did not give a notice; nothing when it did, which no expectation below takes.
template <typename R>
std::optional<RecvError> failure_of(const R& received) {
    if (received) return std::nullopt;
    return received.error();
}

TEST(Broadcast, EveryReaderSeesNoticesSentAfterItSubscribed) {
    auto bus = std::make_unique<Broadcast<Stop>>();
    ASSERT_TRUE(bus->broadcast(Stop{}));  // no reader yet: sent at once and lost
    auto a = bus->subscribe();
    auto b = bus->subscribe();
    EXPECT_EQ(failure_of(a.try_recv()), RecvError::Empty);
    ASSERT_TRUE(bus->try_broadcast(Stop{}));
    EXPECT_TRUE(a.try_recv());
    EXPECT_EQ(failure_of(a.try_recv()), RecvError::Empty);
    EXPECT_TRUE(b.try_recv());
    // The bus gone: a pending notice is still read, then Closed.
    ASSERT_TRUE(bus->try_broadcast(Stop{}));
    bus.reset();
    EXPECT_TRUE(a.try_recv());
    EXPECT_EQ(failure_of(a.try_recv()), RecvError::Closed);
    EXPECT_TRUE(b.try_recv());
    EXPECT_EQ(failure_of(b.try_recv()), RecvError::Closed);
}

TEST(Broadcast, RoomForOneUnreadNoticeSecondWaitsForSlowReaders) {
    Broadcast<int> bus;
    auto fast = bus.subscribe();
    auto slow = bus.subscribe();
    auto leaving = std::make_unique<BroadcastReader<int>>(bus.subscribe());
    ASSERT_TRUE(bus.broadcast(1));
    EXPECT_EQ(*fast.try_recv(), 1);
    EXPECT_FALSE(bus.try_broadcast(2));  // slow and leaving have not read 1

    std::atomic<bool> sent{false};
    std::jthread second([&] {
        EXPECT_TRUE(bus.broadcast(2));
        sent = true;
    });
    EXPECT_EQ(*slow.try_recv(), 1);
    EXPECT_FALSE(sent.load());  // the third reader still holds it up
    leaving.reset();            // a reader that has ended no longer counts
    ASSERT_TRUE(wait_until([&] { return sent.load(); }));
    second.join();
    EXPECT_EQ(*fast.try_recv(), 2);
    EXPECT_EQ(*slow.try_recv(), 2);

    // A broadcast that would wait gives up when its stop token fires.
    ASSERT_TRUE(bus.broadcast(3));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(bus.broadcast(4, stop.get_token()));
    EXPECT_EQ(*fast.try_recv(), 3);
}

}  // namespace
}  // namespace tavrolune::channel
