#pragma once

// Two bus sessions over loopback for the recorder's tests: the recorder's side, which subscribes
// through an intake, and a publisher.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-recorder/src/intake.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder::testing {

class RecorderLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        tavrolune_bus::Config a;
        ASSERT_TRUE(a.insert_json5("listen/endpoints", "[\"" + endpoint + "\"]"));
        ASSERT_TRUE(a.insert_json5("scouting/multicast/enabled", "false"));
        auto recorder = tavrolune_bus::Session::open(std::move(a));
        ASSERT_TRUE(recorder) << recorder.error().to_string();
        recorder_ = std::make_shared<const tavrolune_bus::Session>(std::move(*recorder));
        tavrolune_bus::Config b;
        ASSERT_TRUE(b.insert_json5("connect/endpoints", "[\"" + endpoint + "\"]"));
        ASSERT_TRUE(b.insert_json5("scouting/multicast/enabled", "false"));
        auto publisher = tavrolune_bus::Session::open(std::move(b));
        ASSERT_TRUE(publisher) << publisher.error().to_string();
        publisher_.emplace(std::move(*publisher));
    }

    // The stream of a listed key that the publisher's session already knows of, empty.
    std::shared_ptr<TopicStream> subscribe(Intake& intake, const std::string& key) {
        EXPECT_TRUE(intake.subscribe(key, false));
        const std::vector<std::uint8_t> probe{1};
        EXPECT_TRUE(tavrolune_testing::wait_until([&] {
            (void)publisher_->put(key, probe, tavrolune_bus::Encoding::cdr("probe"));
            return intake.arrivals() > 0;
        }));
        settle();
        intake.keep_only({key});
        auto stream = intake.stream(key);
        EXPECT_TRUE(stream);
        for (Arrival& a : stream->take_all()) stream->pool().give_back(std::move(a.data));
        return stream;
    }

    // Returns once everything published so far is in the recorder's streams: a marker on
    // another key is received after it, as one link carries both in order and a stream takes
    // each sample as it is delivered.
    void settle() {
        auto marker = recorder_->declare_subscriber("test/marker");
        ASSERT_TRUE(marker);
        const std::vector<std::uint8_t> end{0};
        ASSERT_TRUE(tavrolune_testing::wait_until([&] {
            (void)publisher_->put("test/marker", end, tavrolune_bus::Encoding::cdr("probe"));
            return marker->recv_for(std::chrono::milliseconds(20)).has_value();
        }));
    }

    // Publishes payloads 0..count-1 (one byte each) on `key` and returns once all of them are in
    // the recorder's streams.
    void publish_and_settle(const std::string& key, std::uint8_t count) {
        for (std::uint8_t i = 0; i < count; ++i) {
            const std::vector<std::uint8_t> payload{i};
            ASSERT_TRUE(publisher_->put(key, payload, tavrolune_bus::Encoding::cdr("test/msg/T")));
        }
        settle();
    }

    std::shared_ptr<const tavrolune_bus::Session> recorder_;
    std::optional<tavrolune_bus::Session> publisher_;
};

}  // namespace tavrolune_recorder::testing
