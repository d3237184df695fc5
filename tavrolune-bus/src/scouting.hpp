#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-core/src/rate_limit.hpp"
#include "tavrolune-core/src/result.hpp"

// Multicast scouting on the configured interface: Scouts sent with a period that doubles up to
// 8 s, Scouts answered with a Hello, and the Hellos of the nodes this one should dial. Used by the
// network thread only; no locks.
namespace tavrolune_bus::detail {

// The Hellos that answer Scouts: at most kPerSecond in any second, and one a second to one source,
// so that a flood of Scouts (its sources spoofed or not) draws that many, and Hellos cannot be
// turned on another host in numbers. A Scout left unanswered is sent again by its node (within
// 8 s). Not thread-safe.
class HelloBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPerSecond = 16;

    // Whether a Hello may go to `source` now; counts the Scouts it refuses.
    bool allow(const std::string& source, Clock::time_point now);
    // Scouts refused since the last call.
    std::size_t take_refused() noexcept { return std::exchange(refused_, 0); }

private:
    std::deque<Clock::time_point> sent_;           // the Hellos of the last second
    std::map<std::string, Clock::time_point> to_;  // where they went
    std::size_t refused_ = 0;
};

class Scouting {
public:
    using Clock = std::chrono::steady_clock;

    // The sockets on the configured interface; nothing when scouting is off or the interface has
    // no IPv4 address (that is logged: a session without scouting still works).
    static tavrolune::Result<std::optional<Scouting>> open(const Config& config, const ZenohId& zid,
                                                           Mode mode);

    int group_fd() const noexcept { return sockets_.group.get(); }  // -1 when Scouts are not answered
    int unicast_fd() const noexcept { return sockets_.unicast.get(); }
    in_addr interface() const noexcept { return interface_; }

    // Sends the next Scout when it is due.
    void tick(Clock::time_point now);

    // Reads what waits on one of the sockets (a bounded number of datagrams, so that a flood
    // cannot keep the thread from its links): answers Scouts with a Hello naming `locators`, and
    // returns the Hellos of nodes to dial by the autoconnect rules (between peers only the one
    // with the greater id dials).
    std::vector<wire::Hello> on_readable(bool group, const std::vector<std::string>& locators);

private:
    Scouting(const Config& config, const ZenohId& zid, Mode mode, net::ScoutingSockets sockets,
             in_addr iface);
    void send_scout();
    void scout_back(const net::Address& source, Clock::time_point now);

    ModeSet autoconnect_;  // the modes of nodes to dial
    ZenohId zid_;
    Mode mode_;
    net::ScoutingSockets sockets_;
    in_addr interface_{};
    std::string own_source_;  // our unicast socket's address: our own Scouts come back from it
    Clock::time_point next_scout_;
    std::chrono::milliseconds period_{1000};
    std::map<std::string, Clock::time_point> scouters_;  // where Scouts came from lately
    HelloBudget hellos_;
    tavrolune::RateLimit unanswered_warning_;
};

}  // namespace tavrolune_bus::detail
