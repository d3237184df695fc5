#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"
#include "tavrolune-bus/src/reassembly.hpp"
#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-core/src/fd.hpp"

// Every connection of a session, from its connect or accept to its end: each gets its link (send
// queue, batching) and its place in the epoll set, joins the routing as a face once established and
// leaves it before the peer can hear of the end. The network thread's; at close, the closing
// thread's once the network thread is gone.
namespace tavrolune_bus::detail {

class ConnectionTable {
public:
    using Post = std::function<void(std::function<void()>)>;
    struct Parts {
        const Config& config;
        ZenohId zid;
        Mode mode;
        const Poller& poller;
        Routing& routing;
        std::shared_ptr<SendBudget> send_budget;
        std::shared_ptr<DeferredWrites> deferred_writes;
        ReassemblyBudget& reassembly;
        // What the dialler hears of the connections: each one added, failed (and why) and closed.
        std::function<void(Connection&)> added;
        std::function<void(const Connection&, const std::string&)> failed;
        std::function<void(const Connection&)> closed;
        Status& status;
        Post post;  // work for the network thread, from a link's writer
    };
    explicit ConnectionTable(Parts parts);

    // Sessions (links under way or open) past which no connection is accepted or dialed.
    void limit(std::size_t sessions) noexcept { session_limit_ = sessions; }
    bool full() const noexcept { return connections_.size() >= session_limit_; }
    std::size_t size() const noexcept { return connections_.size(); }
    std::vector<std::unique_ptr<Connection>>& all() noexcept { return connections_; }

    Connection& add(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                    std::optional<std::size_t> target);
    Connection* find(std::uint64_t id);
    // Whether a transport with the node is established.
    bool reaches(const ZenohId& zid) const;

    // Ends a connection: a Close with `reason` first unless it is kGeneric (or the connect is
    // still under way), so that the peer knows why.
    void fail(Connection& c, std::uint8_t reason, const std::string& why);
    // Ends a connection without a word.
    void teardown(Connection& c);
    // Whether the epoll set reports the connection readable; any thread.
    void want_reading(Connection& c, bool wanted);
    void leave_routing(Connection& c);
    // Closes the faces; false when `current` (the link being read, if any) was among them.
    bool close_faces(const Connection* current, const Routing::Closings& closings);
    // Forgets the connections that ended.
    void reap();
    // The session closes: every transport gets its Close.
    void close_all();

    // Of closings and messages dropped: one warning a second.
    RateLimit& closing_warnings() noexcept { return closing_warnings_; }

private:
    Parts parts_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 1;
    std::size_t session_limit_ = 0;
    RateLimit closing_warnings_;
};

}  // namespace tavrolune_bus::detail
