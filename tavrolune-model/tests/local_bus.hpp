#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"

namespace service_test {

// A session without peers and without sockets: it delivers its own puts to its own subscribers at
// once, so what the code under test publishes is in the test's queues when the call returns.
struct LocalBus {
    LocalBus() {
        tavrolune_bus::Config config;
        EXPECT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
        EXPECT_TRUE(config.insert_json5("listen/endpoints", "[]"));
        auto opened = tavrolune_bus::Session::open(std::move(config));
        EXPECT_TRUE(opened) << opened.error().to_string();
        session = std::make_shared<tavrolune_bus::Session>(std::move(*opened));
    }
    tavrolune_bus::Publisher publisher(const std::string& key) const {
        auto p = session->declare_publisher(key);
        EXPECT_TRUE(p) << key;
        return std::move(*p);
    }
    tavrolune_bus::Subscriber subscriber(const std::string& key) const {
        auto s = session->declare_subscriber(key);
        EXPECT_TRUE(s) << key;
        return std::move(*s);
    }
    std::shared_ptr<tavrolune_bus::Session> session;
};

// The next sample of the subscriber decoded as T, after checking that its encoding names T.
template <typename T>
std::optional<T> next_message(const tavrolune_bus::Subscriber& subscriber,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    auto sample = subscriber.recv_for(timeout);
    EXPECT_TRUE(sample) << subscriber.key_expr().as_string() << ": " << sample.error().to_string();
    if (!sample) return std::nullopt;
    EXPECT_EQ(sample->encoding, tavrolune_bus::Encoding::cdr(T::kTypeName));
    auto message = tavrolune_msgs::decode<T>(sample->payload.span());
    EXPECT_TRUE(message) << message.error().to_string();
    if (!message) return std::nullopt;
    return std::move(*message);
}

}  // namespace service_test
