#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/router.hpp"
#include "tavrolune-websrv/src/server/settings.hpp"
#include "tavrolune-websrv/src/server/tls.hpp"

// The HTTP server: listeners, worker threads and the connections they serve. An acceptor thread
// takes connections on every listener and hands each to one worker, which serves it to its end;
// every worker has an application of its own for every listener (built by the factory).
namespace tavrolune_websrv::server {

struct AcceptedTls;

// What serves a TLS connection once ALPN has chosen its protocol: registered by the protocol's
// module (HTTP/1.1 is built in); connection.hpp defines what it is handed.
using ProtocolStarter = std::function<void(AcceptedTls&&)>;

class Server {
public:
    // Starts no thread yet. Internal when the runtime cannot be set up.
    static tavrolune::Result<Server> create(ServerSettings settings, AppFactory factory);
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Binds each address of the group that can be bound ("[::]:80", "0.0.0.0:80", "127.0.0.1:0"),
    // leaving out silently those that cannot. Io with the last attempt's error when none binds;
    // InvalidArgument for an address that is not one.
    tavrolune::Result<void> bind(const std::vector<std::string>& addresses);
    // The same for HTTPS: connections are handed to `tls` for the handshake, whose ALPN offers
    // the protocols this server serves.
    tavrolune::Result<void> bind_tls(const std::vector<std::string>& addresses, TlsAcceptor tls);

    // Another protocol that TLS connections may speak (before bind_tls; preferred to those
    // registered before it).
    void add_protocol(std::string alpn, ProtocolStarter starter);

    // The ports bound, in binding order (the real ones for port 0).
    std::vector<std::uint16_t> ports() const;

    // Serves until stopped (by stop, or by a signal with handle_signals). Success once stopped.
    tavrolune::Result<void> run();
    // Thread-safe; also before run, which then returns at once. Graceful: no new connections;
    // idle ones close, exchanges under way finish within the shutdown time-out.
    void stop(bool graceful);

    // The number of connections open now (accepted and not yet closed).
    std::size_t open_connections() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Parses "host:port" with an IPv6 host in brackets ("[::]:80", "0.0.0.0:443").
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
tavrolune::Result<ListenAddress> parse_listen_address(const std::string& text);

}  // namespace tavrolune_websrv::server
