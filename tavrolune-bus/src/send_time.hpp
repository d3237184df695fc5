#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tavrolune-bus/src/sample.hpp"

// When a sample was put, as its publisher's time stamp tells it: a node on the same machine reads
// the same system clock, so the stamp places the put on a reader's own clock without any guess at
// how long the sample took on the way.
namespace tavrolune_bus {

// This moment by the system clock, as a time stamp of the node `id`: NTP64 seconds since 1970 and
// their fraction, rounded down, so that the stamp is never later than the moment it was read.
inline Timestamp timestamp_now(const ZenohId& id) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
    return Timestamp{(seconds << 32) | ((rest << 32) / 1'000'000'000), id};
}

// The moment a time stamp stands for, by the system clock, rounded down to a nanosecond.
inline std::chrono::system_clock::time_point system_time_of(const Timestamp& stamp) {
    const std::uint64_t seconds = stamp.time >> 32;
    const std::uint64_t fraction = stamp.time & 0xFFFF'FFFFu;
    const auto ns = std::chrono::nanoseconds(
        static_cast<std::int64_t>(seconds * 1'000'000'000 + ((fraction * 1'000'000'000) >> 32)));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

// When the sample was put, on the monotonic clock of its `received`, for a sample that carries its
// publisher's time stamp; never after it was received (a system clock set back between the put and
// now would place the put later than it was). Nothing for a sample without a time stamp.
inline std::optional<std::chrono::steady_clock::time_point> sent_time(const Sample& sample) {
    if (!sample.timestamp) return std::nullopt;
    // The monotonic clock first: time lost between the two readings makes the put's age longer,
    // which places the put earlier than it was, never later.
    const auto steady_now = std::chrono::steady_clock::now();
    const auto age = std::chrono::system_clock::now() - system_time_of(*sample.timestamp);
    const auto sent = steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    return std::min(sent, sample.received);
}

}  // namespace tavrolune_bus
