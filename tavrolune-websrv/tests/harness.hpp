#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "tavrolune-websrv/src/server/server.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::testing {

// A server on ephemeral loopback ports, one plain listener (index 0) and one TLS listener (index
// 1, speaking HTTP/2 and HTTP/1.1 as ALPN chooses) with a fresh self-signed certificate, serving
// on a thread of its own until destroyed.
class TestServer {
public:
    explicit TestServer(server::AppFactory factory, server::ServerSettings settings = {});
    // An already bound server (the program's start-up); takes its ports in binding order.
    explicit TestServer(server::Server server);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t plain_port() const { return ports_.at(0); }
    std::uint16_t tls_port() const { return ports_.at(1); }
    server::Server& server() { return *server_; }
    // Stops (gracefully or not) and waits until run() has returned.
    void stop(bool graceful);
    bool stopped() const { return !thread_.joinable(); }

private:
    void start();

    tavrolune_testing::TempDir dir_;
    std::optional<server::Server> server_;
    std::vector<std::uint16_t> ports_;
    std::thread thread_;
};

// Settings for tests: two workers, short waits.
server::ServerSettings test_settings();

// The certificate and key every TestServer of this process uses (made once).
const Identity& test_identity();

// An application of one route table for the server layer's own tests.
using RouterSetup = std::function<void(server::Router&)>;
server::AppFactory app_of(RouterSetup setup);

}  // namespace tavrolune_websrv::testing
