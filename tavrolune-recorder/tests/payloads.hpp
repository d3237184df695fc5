#pragma once

// The numbered messages of the test publisher: a sensor_msgs/msg/CompressedImage whose frame_id is
// the message's number (ten digits) and whose data, different in every message so that compression
// finds little, fills it up to the size asked for.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_recorder::testing {

class Payloads {
public:
    explicit Payloads(std::size_t bytes) {
        tavrolune_msgs::CompressedImage probe;
        probe.header.frame_id = number(0);
        probe.format = "raw";
        const std::size_t overhead = tavrolune_msgs::encode(probe)->size();
        data_size_ = bytes > overhead ? bytes - overhead : 0;
    }
    std::vector<std::uint8_t> make(std::uint64_t n) {
        tavrolune_msgs::CompressedImage m;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        m.header.stamp = tavrolune_msgs::Time::from_nanoseconds(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        m.header.frame_id = number(n);
        m.format = "raw";
        m.data.resize(data_size_);
        for (auto& b : m.data) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 7;
            x_ ^= x_ << 17;
            b = static_cast<std::uint8_t>(x_ >> 32);
        }
        return *tavrolune_msgs::encode(m);
    }
    static std::string number(std::uint64_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(n));
        return text;
    }

private:
    std::size_t data_size_ = 0;
    std::uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace tavrolune_recorder::testing
