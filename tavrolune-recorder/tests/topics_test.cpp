// The receive loops against a real publisher: a second bus session over loopback.

#include "tavrolune-recorder/src/topics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-recorder/tests/loopback.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::RecorderLoopback;

// Each case feeds frames at fixed spacing and records which indexes pass. For example, at 10 fps
// the interval is 100 ms; arrivals 33.3 ms apart put frames 3, 6 and 9 just past 100, 200 and 300
// ms. The 0.01 ms added to each arrival keeps a frame that lands on an interval boundary from
// falling a rounding error before it. With fps 0, frames at 60 a second pass every second one, so
// the cap is 30 a second.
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
    // The fourth case's 50 frames, 1 ms apart, span 49 ms, which is inside one 200 ms interval at
    // 5 fps, so only frame 0 passes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        // A fresh limiter per case, started at the case's own start, so no case sees another's
        // last admitted frame.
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

// The next slot is counted from the frame that passed, not from a fixed grid: after the 2 s pause,
// the slot after 2000 ms is 2100 ms, so 2050 ms is refused.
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
    // The time since the frame at the start, not since the last missed slot.
    EXPECT_EQ(*since, 2s);
    EXPECT_FALSE(limit.admit(start + 2050ms));
    EXPECT_TRUE(limit.admit(start + 2100ms));
}

// Drains only what is already queued, without waiting, so it must run after the sender's work has
// returned.
std::vector<RecordedMessage> received(tavrolune::channel::Receiver<RecordedMessage>& receiver) {
    std::vector<RecordedMessage> out;
    while (auto m = receiver.try_recv()) out.push_back(std::move(*m));
    return out;
}

// The stop is broadcast before the loop runs, so record_topic returns after writing out the 40
// samples the stream already held instead of waiting for more.
TEST_F(RecorderLoopback, AStopRecordsWhatTheStreamAlreadyHoldsWithItsArrivalTimes) {
    Intake intake(recorder_);
    const std::uint64_t before = wall_clock_ns();
    auto stream = subscribe(intake, "rt/held");
    publish_and_settle("rt/held", 40);
    const std::uint64_t after = wall_clock_ns();
    StopBus stop_bus;
    StopReader stop = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    // Channel id 7 and no duration, so only the stop notice can end the call.
    record_topic(7, wall_clock_ns(), std::nullopt, sender, *stream, "rt/held", stop);
    const auto messages = received(receiver);
    ASSERT_EQ(messages.size(), 40u);
    for (std::uint32_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].sequence, i);
        EXPECT_EQ(messages[i].channel_id, 7);
        EXPECT_EQ(messages[i].data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        // With no other clock in play, the publish time is the arrival stamp too.
        EXPECT_EQ(messages[i].log_time, messages[i].publish_time);
        // Stamped when they arrived, before the loop ran.
        EXPECT_GE(messages[i].log_time, before);
        EXPECT_LE(messages[i].log_time, after);
        if (i > 0) {
            EXPECT_GE(messages[i].log_time, messages[i - 1].log_time);
        }
        // Each message points back at its stream's pool, where its buffer goes once written.
        EXPECT_EQ(messages[i].pool, &stream->pool());
    }
}

// What the streams of three topics held, sent one topic after another in turns, reaches the
// writer in the order it came, each topic numbered from 0; each topic's loop then numbers on.
TEST_F(RecorderLoopback, WhatTheStreamsHeldGoesToTheWriterInTheOrderItCame) {
    // Publishes probes on every key until each stream has held at least one, so the subscriptions
    // are live before the counted samples go out. The probes are taken and their buffers returned
    // to the pool so none reaches the writer.
    Intake intake(recorder_);
    const std::vector<std::string> keys = {"rt/held/a", "rt/held/b", "rt/held/c"};
    for (const std::string& key : keys) ASSERT_TRUE(intake.subscribe(key, false));
    const std::vector<std::uint8_t> probe{0xff};
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        for (const std::string& key : keys)
            (void)publisher_->put(key, probe, tavrolune_bus::Encoding::cdr("probe"));
        settle();
        const auto held = [&](const std::string& key) {
            auto stream = intake.stream(key);
            if (!stream) return false;
            auto taken = stream->take_all();
            const bool any = !taken.empty();
            for (Arrival& a : taken) stream->pool().give_back(std::move(a.data));
            return any;
        };
        bool all = true;
        // held is called before the &&, so every stream is drained on each round even after one
        // has come up empty.
        for (const std::string& key : keys) all = held(key) && all;
        return all;
    }));
    intake.keep_only(std::set<std::string>(keys.begin(), keys.end()));
    // The turns: topic a twice, b, c three times, a, b; and again.
    const std::vector<std::size_t> turns = {0, 0, 1, 2, 2, 2, 0, 1, 0, 0, 1, 2, 2, 2, 0, 1};
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(publisher_->put(keys[turns[i]], payload, tavrolune_bus::Encoding::cdr("test/msg/T")));
    }
    settle();
    std::vector<HeldTopic> topics;
    for (std::size_t k = 0; k < keys.size(); ++k)
        topics.push_back({static_cast<std::uint16_t>(10 + k), intake.stream(keys[k])});
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    // record_held returns, per topic, the next sequence number to use, which is the count it
    // numbered from 0.
    const std::vector<std::uint32_t> numbered = record_held(topics, sender);
    EXPECT_EQ(numbered, (std::vector<std::uint32_t>{6, 4, 6}));
    const auto messages = received(receiver);
    ASSERT_EQ(messages.size(), turns.size());
    // The next expected sequence number of each topic, advanced as its messages come.
    std::vector<std::uint32_t> next(keys.size(), 0);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t k = turns[i];
        EXPECT_EQ(messages[i].data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        EXPECT_EQ(messages[i].channel_id, 10 + k);
        EXPECT_EQ(messages[i].sequence, next[k]++);
        EXPECT_EQ(messages[i].pool, &topics[k].stream->pool());
        if (i > 0) {
            EXPECT_GE(messages[i].log_time, messages[i - 1].log_time);
        }
    }
    // Topic b's loop goes on from where the held messages ended.
    publish_and_settle(keys[1], 2);
    StopBus stop_bus;
    StopReader stop = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    // Passing numbered[1] (4) makes topic b's loop continue at 4 and 5 rather than start again at
    // 0.
    record_topic(11, wall_clock_ns(), std::nullopt, sender, *topics[1].stream, keys[1], stop, numbered[1]);
    const auto after = received(receiver);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].sequence, 4u);
    EXPECT_EQ(after[1].sequence, 5u);
}

// In each case, started_ago_s and duration are in the same unit. Started 10 ago with a duration of
// 10 means the duration has already passed, so the first sample is written and ends the loop. With
// a duration of 11 the duration has not yet passed, so all 5 queued samples are written and the
// stop ends the loop.
TEST_F(RecorderLoopback, TheDurationEndsTheLoopWithTheFirstSampleAfterIt) {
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
        // The key is built from the case's values, so every case gets its own topic and no stream
        // holds another case's samples.
        const std::string key = "rt/duration/" + std::to_string(c.started_ago_s) + "/" +
                                std::to_string(static_cast<std::uint64_t>(c.duration));
        Intake intake(recorder_);
        auto stream = subscribe(intake, key);
        const std::uint64_t start = wall_clock_ns() - c.started_ago_s * 1'000'000'000;
        publish_and_settle(key, 5);
        StopBus stop_bus;
        StopReader stop = stop_bus.subscribe();
        auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
        // The stop is broadcast only when all 5 samples are expected. In the other cases, if the
        // duration did not end the loop, nothing would.
        if (c.recorded == 5) {  // else the duration must end it
            ASSERT_TRUE(stop_bus.try_broadcast({}));
        }
        record_topic(1, start, c.duration, sender, *stream, key, stop);
        EXPECT_EQ(received(receiver).size(), c.recorded);
    }
}

TEST_F(RecorderLoopback, TheCubeLoopNumbersOnlyTheFramesItKeepsByTheirArrival) {
    Intake intake(recorder_);
    auto stream = subscribe(intake, "rt/radar/cube");
    // At cube_fps 10 the interval is 100 ms. The 20 frames arrive within it, so only the first,
    // payload 0, is kept.
    publish_and_settle("rt/radar/cube", 20);  // a burst: well inside one interval of 100 ms
    StopBus stop_bus;
    StopReader stop = stop_bus.subscribe();
    ASSERT_TRUE(stop_bus.try_broadcast({}));
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    args::Args options;
    options.cube_fps = 10;
    record_cube_topic(3, wall_clock_ns(), options, sender, *stream, "rt/radar/cube", stop);
    const auto messages = received(receiver);
    ASSERT_EQ(messages.size(), 1u);
    // It gets sequence 0 because frames the limit refuses take no number.
    EXPECT_EQ(messages[0].sequence, 0u);
    EXPECT_EQ(messages[0].data, std::vector<std::uint8_t>{0});
}

TEST_F(RecorderLoopback, SamplesBeyondTheTopicsShareAreDroppedAndReportedOnceWithTheirCount) {
    // Room for three one-byte samples of each topic.
    Intake intake(recorder_, 3 * (1 + ByteBudget::kOverhead));
    auto full = subscribe(intake, "rt/full");
    publish_and_settle("rt/full", 5);
    tavrolune::log::Capture capture;
    // Called once, so the count of 2 appears in a single warning. The share is far below 1 MiB and
    // is printed as 0.
    report_dropped(*full, "rt/full");
    ASSERT_EQ(full->take_all().size(), 3u);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavrolune::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "Dropped 2 samples of rt/full: more than 0 MiB of it waited to be written");
}

TEST_F(RecorderLoopback, TopicThreadEndsOnTheStopNoticeAndReleasesItsSender) {
    Intake intake(recorder_);
    auto stream = subscribe(intake, "rt/thread");
    auto stop_bus = std::make_shared<StopBus>();
    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    // The thread gets its own copy of the sender and the stream.
    std::thread thread(topic_thread, args::Args{}, std::string("rt/thread"), std::uint16_t{2}, sender, stream,
                       stop_bus->subscribe(), std::uint32_t{0});
    // Releases the test's sender, so the channel closes only when the thread lets go of its own
    // copy.
    sender.reset();
    // Samples until the thread has one, then the stop: the thread ends once the next sample wakes it.
    std::uint8_t n = 0;
    // The publishing continues until the thread has sent something, which proves it is past its
    // start and receiving.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        const std::vector<std::uint8_t> payload{n++};
        (void)publisher_->put("rt/thread", payload, tavrolune_bus::Encoding::cdr("test/msg/T"));
        return receiver.size() > 0;
    }));
    ASSERT_TRUE(stop_bus->try_broadcast({}));
    // Samples continue to be published because the thread only sees the stop when a sample wakes
    // it. Receiving Closed within 5 ms means every sender is gone, so the thread has ended.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        const std::vector<std::uint8_t> payload{n++};
        (void)publisher_->put("rt/thread", payload, tavrolune_bus::Encoding::cdr("test/msg/T"));
        auto m = receiver.recv_for(5ms);
        return !m && m.error() == tavrolune::channel::RecvError::Closed;
    }));
    // The thread has already returned by the time the channel closed, so the join cannot block.
    thread.join();
}

}  // namespace
}  // namespace tavrolune_recorder
