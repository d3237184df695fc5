#pragma once

#include <chrono>

#include "tavrolune-bus/src/config.hpp"

// The network thread's timers of its connections, run every tick: a handshake that takes longer
// than its deadline ends, a transport silent for the peer's lease expires, one we have sent nothing
// on for a quarter of our lease (by default) gets a keep-alive, and a send queue idle for a second
// gives its memory back.
namespace tavrolune_bus::detail {

class ConnectionTable;

void keep_leases(ConnectionTable& table, const Config& config, std::chrono::steady_clock::time_point now);

}  // namespace tavrolune_bus::detail
