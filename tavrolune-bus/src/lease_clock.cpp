#include "tavrolune-bus/src/lease_clock.hpp"

#include <algorithm>

#include "tavrolune-bus/src/connections.hpp"

namespace tavrolune_bus::detail {

namespace {
// A link's queue that has been idle this long gives its memory back.
constexpr auto kIdleQueue = std::chrono::seconds(1);
}  // namespace

void keep_leases(ConnectionTable& table, const Config& config, std::chrono::steady_clock::time_point now) {
    const auto keep_alive_every =
        std::chrono::milliseconds(config.lease_ms / std::max<std::uint32_t>(config.keep_alive, 1));
    auto& connections = table.all();
    // What fails stays in its place, closed, until the table reaps it.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = *connections[i];
        if (c.closed) continue;
        if (!c.established) {
            if (now > c.deadline) table.fail(c, wire::close_reason::kGeneric, "handshake timed out");
            continue;
        }
        // A link not read while its samples wait for a full queue is not silent.
        if (!c.paused && now - c.last_rx > std::chrono::milliseconds(c.negotiated.remote_lease_ms)) {
            table.fail(c, wire::close_reason::kExpired, "lease expired");
            continue;
        }
        if (now - c.link->last_sent() >= keep_alive_every)
            c.link->send_transport([](codec::Writer& w) { wire::encode_keep_alive(w); });
        c.link->release_idle(kIdleQueue);
    }
}

}  // namespace tavrolune_bus::detail
