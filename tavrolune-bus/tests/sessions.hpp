#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "testing/src/testing.hpp"

// Sessions of the tests: on loopback, without multicast scouting.
namespace tavrolune_bus::sessiontest {

inline std::string loopback(std::uint16_t port) { return "tcp/127.0.0.1:" + std::to_string(port); }

inline Config config_for(Mode mode, std::vector<std::string> listen, std::vector<std::string> connect = {}) {
    Config c;
    c.mode = mode;
    c.multicast_enabled = false;
    c.listen_endpoints = std::move(listen);
    c.connect_endpoints = std::move(connect);
    return c;
}

inline Session open_or_die(Config config) {
    auto s = Session::open(std::move(config));
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) std::abort();
    return std::move(*s);
}

// A 16-byte id whose bytes count up from `seed`.
inline ZenohId test_zid(std::uint8_t seed) {
    ZenohId zid;
    for (std::uint8_t i = 0; i < 16; ++i) zid.bytes[i] = static_cast<std::uint8_t>(seed + i);
    zid.size = 16;
    return zid;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A payload of `size` bytes (at least 8) that starts with its sequence number, and the number
// a sample's payload starts with (kNotNumbered when it is too short to hold one).
inline constexpr std::uint64_t kNotNumbered = ~0ull - 1;
inline std::vector<std::uint8_t> numbered(std::uint64_t seq, std::size_t size = 8) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    out.resize(std::max<std::size_t>(size, 8), static_cast<std::uint8_t>(seq * 7));
    return out;
}
inline std::uint64_t number_of(const Sample& sample) {
    const std::uint8_t* bytes = sample.payload.data();
    if (bytes == nullptr || sample.payload.size() < 8) return kNotNumbered;
    std::uint64_t seq = 0;
    for (int i = 7; i >= 0; --i) seq = seq << 8 | bytes[i];
    return seq;
}

// Publishes until the subscriber holds a sample (discovery is asynchronous), at most 3 s.
inline std::optional<Sample> publish_until_received(const Publisher& pub, const Subscriber& sub,
                                                    const std::vector<std::uint8_t>& payload,
                                                    const Encoding& encoding) {
    std::optional<Sample> got;
    tavrolune_testing::wait_until(
        [&] {
            (void)pub.put(payload, encoding);
            auto s = sub.recv_for(std::chrono::milliseconds(20));
            if (s) got = std::move(*s);
            return got.has_value();
        },
        std::chrono::milliseconds(3000));
    return got;
}

// A peer listening on a port of its own.
struct Listening {
    std::uint16_t port;
    Session session;
};

inline Listening listening_peer() {
    const auto port = tavrolune_testing::free_tcp_port();
    return {port, open_or_die(config_for(Mode::Peer, {loopback(port)}))};
}

// Resident memory says nothing under an address sanitizer: a test leaves its check of it out
// there, and ends skipped with tavrolune_testing::kAsanMemoryReason.
inline constexpr bool kResidentMemoryMeans = !tavrolune_testing::kAddressSanitizer;

// Resident memory of this process, in bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What resident memory grew by since it was `before`: nothing when it shrank meanwhile (the
// process gave back more than the case took, as other threads free their buffers).
inline std::size_t resident_growth(std::size_t before) {
    const std::size_t now = resident_bytes();
    return now > before ? now - before : 0;
}

}  // namespace tavrolune_bus::sessiontest
