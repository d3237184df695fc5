#pragma once

// A small recording written in memory: two schemas, three channels (two of them sharing a schema),
// messages on all three with log times out of order across channels, an attachment and a
// metadata record. Small chunks, so that the file has several.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/writer.hpp"

namespace tavrolune_mcap::testing {

struct WrittenMessage {
    std::uint16_t channel_id;
    std::uint32_t sequence;
    std::uint64_t log_time;
    std::vector<std::uint8_t> data;
};

struct SampleFile {
    std::vector<std::uint8_t> bytes;
    std::vector<WrittenMessage> messages;  // in the order they were written
};

inline WriterOptions options(Compression compression, std::uint64_t chunk_size = 786'432) {
    WriterOptions o;
    o.compression = compression;
    o.chunk_size = chunk_size;
    return o;
}

inline ReadOptions by_log_time() {
    ReadOptions o;
    o.order = ReadOptions::Order::LogTime;
    return o;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline SampleFile write_sample(WriterOptions options, int messages_per_channel = 40, bool finish = true) {
    SampleFile out;
    auto sink = std::make_unique<BufferSink>();
    auto writer = Writer::open(std::move(sink), options);
    EXPECT_TRUE(writer) << writer.error().to_string();
    const auto detect = bytes_of("uint32 pid\n");
    const auto image = bytes_of("string format\nuint8[] data\n");
    auto s1 = writer->add_schema("tavrolune_msgs/msg/DmaBuffer", "ros2msg", detect);
    auto s2 = writer->add_schema("sensor_msgs/msg/CompressedImage", "ros2msg", image);
    auto s1_again = writer->add_schema("tavrolune_msgs/msg/DmaBuffer", "ros2msg", detect);
    EXPECT_TRUE(s1 && s2 && s1_again);
    EXPECT_EQ(*s1_again, *s1);
    auto c1 = writer->add_channel(*s1, "/camera/dma", "cdr");
    auto c2 = writer->add_channel(*s2, "/camera/jpeg", "cdr", {{"offered_qos_profiles", ""}});
    auto c3 = writer->add_channel(*s1, "/replay/dma", "cdr");
    EXPECT_TRUE(c1 && c2 && c3);
    const std::uint16_t channels[] = {*c1, *c2, *c3};
    std::uint32_t sequence[3] = {0, 0, 0};
    for (int i = 0; i < messages_per_channel; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Channel 3 runs 5 ms behind the others: log-time order differs from file order.
            const std::uint64_t t = 1'700'000'000'000'000'000ull +
                                    static_cast<std::uint64_t>(i) * 10'000'000u - (c == 2 ? 5'000'000u : 0u);
            std::vector<std::uint8_t> data(static_cast<std::size_t>(50 + 37 * c + i));
            for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + c + i);
            EXPECT_TRUE(writer->write({channels[c], sequence[c], t, t}, data));
            out.messages.push_back({channels[c], sequence[c]++, t, std::move(data)});
        }
        if (i == 5) {
            EXPECT_TRUE(
                writer->write_attachment(1, 2, "calibration.json", "application/json", bytes_of("{}")));
            EXPECT_TRUE(writer->write_metadata("device", {{"serial", "42"}, {"board", "imx"}}));
        }
    }
    if (finish) {
        auto finished = writer->finish();
        EXPECT_TRUE(finished) << finished.error().to_string();
    }
    out.bytes = static_cast<const BufferSink&>(writer->sink()).bytes();
    return out;
}

}  // namespace tavrolune_mcap::testing
