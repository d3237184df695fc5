#pragma once

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/routing.hpp"

// A connection from its first byte to an open transport: the Init/Open exchange (Handshake) fed
// with what the link reads, its answers sent, the negotiated link configured, and one transport kept
// per remote node. The network thread's.
namespace tavrolune_bus::detail {

class ConnectionTable;
class Dialler;

class HandshakeDriver {
public:
    HandshakeDriver(const Config& config, const ZenohId& zid, const Poller& poller, ConnectionTable& table,
                    Routing& routing, Dialler& dialler, Status& status);

    // A dial's connect finished (or failed): the InitSyn goes out.
    void connected(Connection& c);
    // A transport message of a connection not yet established; false when the connection ended
    // (the handshake failed, or the link was surplus to a transport with the same node).
    bool on_message(Connection& c, const wire::TransportMessage& m);

private:
    void established(Connection& c);

    const Config& config_;
    const ZenohId zid_;
    const Poller& poller_;
    ConnectionTable& table_;
    Routing& routing_;
    Dialler& dialler_;
    Status& status_;
};

}  // namespace tavrolune_bus::detail
