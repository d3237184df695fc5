// The receive loops against a real publisher: a second bus session over loopback.

#include "tavrolune-recorder/src/topics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-core/src/log.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(FrameRateLimit, PassesFramesOneIntervalApartWithoutCatchingUp) {
    struct Case {
        const char* name;
        std::uint32_t fps;
        double arrival_ms;  // frames arrive this far apart ...
        int frames;         // ... this many of them
        std::vector<int> passed;
    };
    const Case cases[] = {
        {"10 of 30 frames a second: every third", 10, 1000.0 / 30, 10, {0, 3, 6, 9}},
        {"MAX: at most 30 of 60 frames a second", 0, 1000.0 / 60, 8, {0, 2, 4, 6}},
        {"frames slower than the limit all pass", 10, 150, 4, {0, 1, 2, 3}},
        {"a burst passes its first frame", 5, 1, 50, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        FrameRateLimit limit(c.fps, start);
        std::vector<int> passed;
        for (int i = 0; i < c.frames; ++i) {
            const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(c.arrival_ms * i + 0.01));
            if (limit.admit(at)) passed.push_back(i);
        }
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(FrameRateLimit, AGapMovesTheNextFrameOneIntervalOnAndTellsTheTimeSince) {
    const auto start = Clock::now();
    FrameRateLimit limit(10, start);
    EXPECT_EQ(limit.interval(), 100ms);
    const auto first = limit.admit(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 100ms);  // since the interval that began one interval before the start
    // After a pause of 2 s the next frame passes, and the one 50 ms later does not: no burst of
    // frames makes up for the pause.
    const auto since = limit.admit(start + 2s);
    ASSERT_TRUE(since);
    EXPECT_EQ(*since, 2s);
    EXPECT_FALSE(limit.admit(start + 2050ms));
    EXPECT_TRUE(limit.admit(start + 2100ms));
}

// Two sessions over loopback: the recorder's side subscribes, the other publishes.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        tavrolune_bus::Config a;
        ASSERT_TRUE(a.insert_json5("listen/endpoints", "[\"" + endpoint + "\"]"));
        ASSERT_TRUE(a.insert_json5("scouting/multicast/enabled", "false"));
        auto recorder = tavrolune_bus::Session::open(std::move(a));
        ASSERT_TRUE(recorder) << recorder.error().to_string();
        recorder_.emplace(std::move(*recorder));
        tavrolune_bus::Config b;
        ASSERT_TRUE(b.insert_json5("connect/endpoints", "[\"" + endpoint + "\"]"));
        ASSERT_TRUE(b.insert_json5("scouting/multicast/enabled", "false"));
        auto publisher = tavrolune_bus::Session::open(std::move(b));
        ASSERT_TRUE(publisher) << publisher.error().to_string();
        publisher_.emplace(std::move(*publisher));
    }

    // A subscriber that the publisher's session already knows of, its queue empty.
    tavrolune_bus::Subscriber subscribe(const std::string& key) {
        auto subscriber = recorder_->declare_subscriber(key, kTopicQueueCapacity);
        EXPECT_TRUE(subscriber);
        const std::vector<std::uint8_t> probe{1};
        EXPECT_TRUE(tavrolune_testing::wait_until([&] {
            (void)publisher_->put(key, probe, tavrolune_bus::Encoding::cdr("probe"));
            return subscriber->recv_for(5ms).has_value();
        }));
        EXPECT_TRUE(tavrolune_testing::wait_until([&] { return !subscriber->recv_for(20ms); }, 2000ms, 0ms));
        return std::move(*subscriber);
    }

    // Publishes payloads 0..count-1 (one byte each) on `key` and returns once all of them are in
    // the recorder's queues: a marker on another key is received after them, as one link carries
    // both in order.
    void publish_and_settle(const std::string& key, std::uint8_t count) {
        auto marker = subscribe("test/marker");
        for (std::uint8_t i = 0; i < count; ++i) {
            const std::vector<std::uint8_t> payload{i};
            ASSERT_TRUE(publisher_->put(key, payload, tavrolune_bus::Encoding::cdr("test/msg/T")));
        }
        const std::vector<std::uint8_t> end{0};
        ASSERT_TRUE(publisher_->put("test/marker", end, tavrolune_bus::Encoding::cdr("probe")));
        ASSERT_TRUE(marker.recv_for(2s));
    }

    std::optional<tavrolune_bus::Session> recorder_;
    std::optional<tavrolune_bus::Session> publisher_;
};

std::vector<RecordedMessage> received(tavrolune::channel::Receiver<RecordedMessage>& receiver) {
    std::vector<RecordedMessage> out;
    while (auto m = receiver.try_recv()) out.push_back(std::move(*m));
    return out;
}

TEST_F(Loopback, AStopRecordsWhatTheSubscriberAlreadyHolds) {
    auto subscriber = subscribe("rt/held");
    publish_and_settle("rt/held", 40);
    StopBus stop_bus;
    StopReader stop = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    const std::uint64_t start = wall_clock_ns();
    record_topic(7, start, std::nullopt, sender, subscriber, "rt/held", stop);
    const auto messages = received(receiver);
    ASSERT_EQ(messages.size(), 40u);
    for (std::uint32_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].sequence, i);
        EXPECT_EQ(messages[i].channel_id, 7);
        EXPECT_EQ(messages[i].data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        EXPECT_EQ(messages[i].log_time, messages[i].publish_time);
        EXPECT_GE(messages[i].log_time, start);
    }
}

TEST_F(Loopback, TheDurationEndsTheLoopWithTheFirstSampleAfterIt) {
    struct Case {
        const char* name;
        std::uint64_t started_ago_s;
        args::UInt128 duration;
        std::size_t recorded;  // of 5 queued before the loop runs (the stop then ends it)
    };
    const Case cases[] = {
        {"the duration passed before the first sample", 10, 10, 1},
        {"zero: one sample is recorded", 0, 0, 1},
        {"not yet", 10, 11, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "rt/duration/" + std::to_string(c.started_ago_s) + "/" +
                                std::to_string(static_cast<std::uint64_t>(c.duration));
        auto subscriber = subscribe(key);
        publish_and_settle(key, 5);
        StopBus stop_bus;
        StopReader stop = stop_bus.subscribe();
        auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
        if (c.recorded == 5) {  // else the duration must end it
            ASSERT_TRUE(stop_bus.try_broadcast({}));
        }
        record_topic(1, wall_clock_ns() - c.started_ago_s * 1'000'000'000, c.duration, sender, subscriber,
                     key, stop);
        EXPECT_EQ(received(receiver).size(), c.recorded);
    }
}

TEST_F(Loopback, TheCubeLoopNumbersOnlyTheFramesItKeeps) {
    auto subscriber = subscribe("rt/radar/cube");
    publish_and_settle("rt/radar/cube", 20);  // a burst: well inside one interval of 100 ms
    StopBus stop_bus;
    StopReader stop = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    args::Args options;
    options.cube_fps = 10;
    record_cube_topic(3, wall_clock_ns(), options, sender, subscriber, "rt/radar/cube", stop);
    const auto messages = received(receiver);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].sequence, 0u);
    EXPECT_EQ(messages[0].data, std::vector<std::uint8_t>{0});
}

TEST_F(Loopback, SamplesAFullQueueDroppedAreReportedOnceWithTheirCount) {
    auto full = recorder_->declare_subscriber("rt/full", 1);
    ASSERT_TRUE(full);
    publish_and_settle("rt/full", 5);
    auto roomy = subscribe("rt/roomy");
    tavrolune::log::Capture capture;
    report_dropped(*full, "rt/full");
    report_dropped(roomy, "rt/roomy");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavrolune::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "Dropped 4 samples of rt/full: its subscriber queue was full");
}

TEST_F(Loopback, TopicThreadEndsOnTheStopNoticeAndReleasesItsSender) {
    auto session = std::make_shared<const tavrolune_bus::Session>(std::move(*recorder_));
    recorder_.reset();
    auto stop_bus = std::make_shared<StopBus>();
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    std::thread thread(topic_thread, args::Args{}, std::string("rt/thread"), std::uint16_t{2}, sender,
                       session, stop_bus->subscribe(), std::make_shared<PayloadPool>());
    sender.reset();
    // Samples until the thread's subscriber has them, then the stop: the thread ends once the
    // next sample wakes it.
    std::uint8_t n = 0;
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        const std::vector<std::uint8_t> payload{n++};
        (void)publisher_->put("rt/thread", payload, tavrolune_bus::Encoding::cdr("test/msg/T"));
        return receiver.size() > 0;
    }));
    ASSERT_TRUE(stop_bus->try_broadcast({}));
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        const std::vector<std::uint8_t> payload{n++};
        (void)publisher_->put("rt/thread", payload, tavrolune_bus::Encoding::cdr("test/msg/T"));
        auto m = receiver.recv_for(5ms);
        return !m && m.error() == tavrolune::channel::RecvError::Closed;
    }));
    thread.join();
}

}  // namespace
}  // namespace tavrolune_recorder
