#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The session's listeners and what they let in: within the session limit, and within the table
// of handshakes under way, where a newcomer that completes its own promptly always finds room. Out
// of descriptors, a listener rests instead of spinning. The network thread's.
namespace tavrolune_bus::detail {

class ConnectionTable;

class Acceptor {
public:
    using Clock = std::chrono::steady_clock;

    struct Listener {
        tavrolune::UniqueFd fd;
        net::Address bound;
        Watch watch{Watch::Kind::Listener, nullptr};
        bool paused = false;  // out of descriptors: not watched until `resume_at`
        Clock::time_point resume_at;
        std::chrono::milliseconds backoff{0};
    };

    Acceptor(const Config& config, const Poller& poller, ConnectionTable& table);

    // Binds and watches one listener per endpoint (before the network thread starts).
    tavrolune::Result<void> listen(const std::vector<std::string>& endpoints);
    // What the listeners are reached at: a wildcard one through `iface` (loopback without one).
    std::vector<std::string> locators(std::optional<in_addr> iface) const;
    const std::vector<std::unique_ptr<Listener>>& listeners() const noexcept { return listeners_; }

    // Accepts what waits, a few at a time.
    void on_readable(Listener& listener);
    // Listeners whose rest is over are watched again.
    void resume(Clock::time_point now);

private:
    bool admit(const std::string& remote);
    void pause(Listener& listener, int err);

    const Config& config_;
    const Poller& poller_;
    ConnectionTable& table_;
    // Set up before the network thread starts, read-only afterwards (but for the pause state,
    // which only the network thread touches).
    std::vector<std::unique_ptr<Listener>> listeners_;
    RateLimit refusals_;
    RateLimit descriptor_warnings_;
    RateLimit evictions_;
};

}  // namespace tavrolune_bus::detail
