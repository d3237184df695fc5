#pragma once

// The attacks of the load run: each one comes from peers on the camera's network, bounded in count
// and in time (it runs until `stop` says so), and says what it did on standard output.

#include <cstdint>
#include <functional>
#include <span>

#include "tavrolune-bus/src/sample.hpp"

namespace load_run {

// The port the camera listens on.
inline constexpr std::uint16_t kPort = 7447;

// A node id of the load run's own: `kind` tells the attack (or the fresh peers) it belongs to.
tavrolune_bus::ZenohId zid_of(std::uint32_t n, std::uint8_t kind);

using Stop = std::function<bool()>;

struct Attack {
    const char* name;
    void (*run)(const Stop&);
};

std::span<const Attack> attacks();

}  // namespace load_run
