// The intake against a real publisher (a second bus session over loopback): what it keeps from
// its first subscription on, and the bounds of what it holds.

#include "tavrolune-recorder/src/intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tavrolune-recorder/src/topics.hpp"
#include "tavrolune-recorder/tests/loopback.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

using namespace std::chrono_literals;
using testing::RecorderLoopback;

std::vector<std::uint8_t> numbered(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(sizeof n);
    std::memcpy(bytes.data(), &n, sizeof n);
    return bytes;
}
std::uint32_t number_of(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    if (bytes.size() == sizeof n) std::memcpy(&n, bytes.data(), sizeof n);
    return n;
}

TEST(PayloadPool, CopiesWithinTheTopicsShareAndTheTotalAndGetsRoomBackFromWrittenOnes) {
    const std::size_t one = 100 + ByteBudget::kOverhead;  // what a 100-byte payload holds
    const std::vector<std::uint8_t> payload(100, 7);
    struct Case {
        const char* name;
        std::size_t topic_bytes;
        std::size_t total_bytes;
        std::size_t copied_of_first;   // of four copies into the first pool
        std::size_t copied_of_second;  // then of four into a second one sharing the total
    };
    const Case cases[] = {
        {"room for all", 4 * one, 8 * one, 4, 4},
        {"the topic's share bounds each topic", 2 * one, 8 * one, 2, 2},
        {"the total bounds both together", 4 * one, 5 * one, 4, 1},
        {"a payload larger than the share is refused", one - 1, 8 * one, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto total = std::make_shared<ByteBudget>(c.total_bytes);
        PayloadPool first(c.topic_bytes, total);
        PayloadPool second(c.topic_bytes, total);
        std::vector<std::vector<std::uint8_t>> kept;
        const auto fill = [&](PayloadPool& pool) {
            std::size_t copied = 0;
            for (int i = 0; i < 4; ++i) {
                if (auto copy = pool.copy(payload)) {
                    EXPECT_EQ(*copy, payload);
                    kept.push_back(std::move(*copy));
                    ++copied;
                }
            }
            return copied;
        };
        EXPECT_EQ(fill(first), c.copied_of_first);
        EXPECT_EQ(fill(second), c.copied_of_second);
        EXPECT_EQ(first.dropped(), 4 - c.copied_of_first);
        EXPECT_EQ(second.dropped(), 4 - c.copied_of_second);
        EXPECT_EQ(total->held(), (c.copied_of_first + c.copied_of_second) * one);
        // Written: every byte goes back, and the first pool has room again.
        for (std::size_t i = 0; i < kept.size(); ++i)
            (i < c.copied_of_first ? first : second).give_back(std::move(kept[i]));
        EXPECT_EQ(total->held(), 0u);
        EXPECT_EQ(first.copy(payload).has_value(), c.copied_of_first > 0);
    }
}

// A publisher thread sends numbered samples without pause while the intake subscribes, a topic
// thread starts on the stream and a stop ends it: what the thread records is every number from the
// first the intake received on, once each and in order, up to what arrived before the stop.
TEST_F(RecorderLoopback, EverySampleFromTheSubscriptionOnReachesTheTopicThreadOnce) {
    struct Case {
        const char* name;
        std::string subscription;
        bool by_key;
        std::string key;  // one per case: the bus may still carry the last case's tail
    };
    const Case cases[] = {{"the window's subscription of every key", "**", true, "rt/flow/all"},
                          {"a listed topic", "rt/flow/listed", false, "rt/flow/listed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop_publishing{false};
        std::atomic<std::uint32_t> published{0};
        // With congestion control Block: a full send queue (the recorder's side behind on a loaded
        // machine) holds the publisher up rather than drop a sample, which would leave a gap that
        // is not the recorder's.
        tavrolune_bus::PutOptions block;
        block.congestion_control = tavrolune_bus::CongestionControl::Block;
        std::thread publishing([&] {
            for (std::uint32_t n = 0; !stop_publishing; ++n) {
                ASSERT_TRUE(
                    publisher_->put(c.key, numbered(n), tavrolune_bus::Encoding::cdr("test/msg/T"), block));
                published = n + 1;
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
        Intake intake(recorder_);
        ASSERT_TRUE(intake.subscribe(c.subscription, c.by_key));
        // Discovery holds some of them, then the topic thread takes over while they keep coming.
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return intake.arrivals() >= 200; }));
        intake.keep_only({c.key});
        auto stream = intake.stream(c.key);
        ASSERT_TRUE(stream);
        auto stop_bus = std::make_shared<StopBus>();
        auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
        std::thread thread(topic_thread, args::Args{}, c.key, std::uint16_t{1}, sender, stream,
                           stop_bus->subscribe(), std::uint32_t{0});
        sender.reset();
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return receiver.size() >= 2000; }));
        const std::uint64_t arrived_before_stop = intake.arrivals();
        intake.stop();  // as a signal does: the thread looks at the flag before its next wait
        thread.join();
        stop_publishing = true;
        publishing.join();
        // Every sample went out: the publisher dropped none, nor gave one up after waiting.
        const tavrolune_bus::SendCounters unsent = publisher_->send_counters();
        EXPECT_EQ(unsent.dropped, 0u);
        EXPECT_EQ(unsent.block_timeouts, 0u);

        std::vector<std::uint32_t> numbers;
        std::uint64_t previous_time = 0;
        while (auto m = receiver.try_recv()) {
            ASSERT_EQ(m->sequence, numbers.size());
            ASSERT_GE(m->log_time, previous_time);
            previous_time = m->log_time;
            numbers.push_back(number_of(m->data));
            stream->pool().give_back(std::move(m->data));
        }
        ASSERT_GE(numbers.size(), arrived_before_stop);
        for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[0] + i) << i;
        EXPECT_LE(numbers.back(), published.load());
        // Nothing is held once the thread has ended: a sample the network thread was copying in
        // meanwhile (the publisher's last ones are still on their way) is given back as its push
        // finds the stream gone.
        EXPECT_TRUE(tavrolune_testing::wait_until([&] { return intake.held_bytes() == 0; }))
            << intake.held_bytes() << " bytes held";
    }
}

TEST_F(RecorderLoopback, KeepingSomeKeysDropsTheOthersWithWhatTheyHeld) {
    Intake intake(recorder_);
    ASSERT_TRUE(intake.subscribe("**", true));
    for (const char* key : {"rt/kept", "rt/gone"}) {
        ASSERT_TRUE(tavrolune_testing::wait_until([&] {
            (void)publisher_->put(key, numbered(0), tavrolune_bus::Encoding::cdr("test/msg/T"));
            return intake.stream(key) != nullptr;
        }));
    }
    settle();
    intake.keep_only({"rt/kept"});
    EXPECT_EQ(intake.keys(), std::vector<std::string>{"rt/kept"});
    EXPECT_EQ(intake.stream("rt/gone"), nullptr);
    const std::size_t kept = intake.stream("rt/kept")->take_all().size();
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(intake.held_bytes(), kept * (sizeof(std::uint32_t) + ByteBudget::kOverhead));
    // Keys of later samples get no stream.
    ASSERT_TRUE(publisher_->put("rt/new", numbered(1), tavrolune_bus::Encoding::cdr("test/msg/T")));
    settle();
    EXPECT_EQ(intake.stream("rt/new"), nullptr);
    EXPECT_EQ(intake.keys(), std::vector<std::string>{"rt/kept"});
}

// Past its bound of keys the intake keeps nothing of a new key, and counts each such key once.
TEST_F(RecorderLoopback, PastItsBoundOfKeysTheIntakeKeepsNothingAndCountsTheKeysLeftOut) {
    Intake intake(recorder_, kTopicHeldBytes, kTotalHeldBytes, 3);
    ASSERT_TRUE(intake.subscribe("**", true));
    const std::vector<std::uint8_t> payload{1, 2, 3};
    // Each key twice: the first three keys are kept, the others counted once each.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        (void)publisher_->put("many/0", payload, tavrolune_bus::Encoding::cdr("probe"));
        return intake.arrivals() > 0;
    }));
    for (int round = 0; round < 2; ++round)
        for (int i = 1; i < 10; ++i)
            ASSERT_TRUE(
                publisher_->put("many/" + std::to_string(i), payload, tavrolune_bus::Encoding::cdr("probe")));
    settle();
    EXPECT_EQ(intake.keys(), (std::vector<std::string>{"many/0", "many/1", "many/2"}));
    EXPECT_EQ(intake.keys_left_out(), 8u);  // with the marker of settle()
    EXPECT_FALSE(intake.known_encoding("many/5"));
    intake.keep_only({"many/0", "many/1", "many/2"});
    EXPECT_EQ(intake.stream("many/1")->take_all().size(), 2u);
    EXPECT_EQ(intake.stream("many/5"), nullptr);
}

TEST_F(RecorderLoopback, ProbesTellTheEncodingOfTheFirstSampleSinceTheyStarted) {
    Intake intake(recorder_);
    ASSERT_TRUE(intake.subscribe("**", true));
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        (void)publisher_->put("rt/typed", numbered(0), tavrolune_bus::Encoding::cdr("test/msg/Before"));
        return intake.stream("rt/typed") != nullptr;
    }));
    settle();
    EXPECT_EQ(intake.known_encoding("rt/typed"), "application/cdr;test/msg/Before");
    intake.start_probes();
    EXPECT_FALSE(intake.probe("rt/typed", std::chrono::steady_clock::now()));
    ASSERT_TRUE(publisher_->put("rt/typed", numbered(1), tavrolune_bus::Encoding::cdr("test/msg/After")));
    EXPECT_EQ(intake.probe("rt/typed", std::nullopt), "application/cdr;test/msg/After");
    EXPECT_EQ(intake.known_encoding("rt/typed"), "application/cdr;test/msg/After");
    EXPECT_FALSE(intake.known_encoding("rt/never"));
}

TEST_F(RecorderLoopback, AStopEndsEveryWaitOfDiscovery) {
    Intake intake(recorder_);
    ASSERT_TRUE(intake.subscribe("rt/silent", false));
    std::optional<std::string> probed{"unset"};
    std::uint64_t arrivals = 1;
    // Both wait without a deadline: only the stop can end them.
    std::thread probing([&] { probed = intake.probe("rt/silent", std::nullopt); });
    std::thread waiting([&] { arrivals = intake.wait_for_arrivals(0, std::nullopt); });
    intake.stop();
    probing.join();
    waiting.join();
    EXPECT_FALSE(probed);
    EXPECT_EQ(arrivals, 0u);
    EXPECT_TRUE(intake.stopped());
    EXPECT_TRUE(intake.stream("rt/silent")->stop_requested());
}

}  // namespace
}  // namespace tavrolune_recorder
