#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrolune-bus/src/session.hpp"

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

}  // namespace tavrolune_bus::sessiontest
