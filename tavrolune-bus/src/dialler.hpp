#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-bus/src/protocol.hpp"

// The connections a session makes itself: to its connect endpoints, at start and again after a
// back-off whenever one ends, and to the nodes scouting finds (a few at a time). The network
// thread's; what the opening session waits for (every endpoint tried, which reached a node) is
// kept under the Status lock.
namespace tavrolune_bus::detail {

class ConnectionTable;

class Dialler {
public:
    using Clock = std::chrono::steady_clock;

    struct ConnectTarget {
        std::string endpoint;
        Connection* active = nullptr;
        Clock::time_point next_attempt;
        std::uint64_t backoff_ms = 0;
        bool tried = false;      // the first attempt has finished, one way or the other
        bool connected = false;  // an attempt reached the established state
        std::string last_error;
        std::optional<ZenohId> zid;  // of the node found there
    };

    // Dials to scouted nodes under way at once; Zenoh dials the nodes it scouts one at a time.
    static constexpr std::size_t kHelloDials = 4;

    Dialler(const Config& config, Status& status);

    // The first attempt at every connect endpoint.
    void start(ConnectionTable& table);
    // Endpoints whose back-off has passed and whose node we have no transport with are dialed.
    void retry(ConnectionTable& table, Clock::time_point now);
    // Dials the nodes of these Hellos that are neither known nor being dialed, while fewer than
    // kHelloDials are under way.
    void dial_hellos(ConnectionTable& table, const std::vector<wire::Hello>& hellos);

    // What happens to the connections it dialed, told by the table and the handshakes.
    void added(Connection& c);
    void failed(const Connection& c, const std::string& why);
    void established(const Connection& c);
    // The link reached a node we already have a transport with, which stays.
    void surplus(const Connection& c);
    void closed(const Connection& c);

    // Under the Status lock.
    const std::vector<ConnectTarget>& targets() const noexcept { return targets_; }

private:
    void start_connect(ConnectionTable& table, std::size_t target);
    Connection* dial(ConnectionTable& table, const std::string& endpoint, const net::Address& address,
                     std::optional<std::size_t> target);
    void attempt_failed(std::size_t target, const std::string& why);

    const Config& config_;
    Status& status_;
    std::vector<ConnectTarget> targets_;
    // Zids by their bytes (a set's order; ZenohId's own order is by value, where 01 and 01 00 tie).
    struct ZidOrder {
        bool operator()(const ZenohId& a, const ZenohId& b) const noexcept {
            if (a.size != b.size) return a.size < b.size;
            return std::memcmp(a.bytes.data(), b.bytes.data(),
                               std::min<std::size_t>(a.size, a.bytes.size())) < 0;
        }
    };
    std::set<ZenohId, ZidOrder> dialing_;  // zids being dialed after a Hello
};

}  // namespace tavrolune_bus::detail
