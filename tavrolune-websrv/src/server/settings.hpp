#pragma once

#include <chrono>
#include <cstddef>

// The settings of the HTTP server, which its workers and every connection they serve read.
namespace tavrolune_websrv::server {

struct ServerSettings {
    std::size_t workers = 0;                                // 0: one per processor it may run on
    std::chrono::milliseconds request_timeout{5000};        // the first request's head
    std::chrono::milliseconds keep_alive{5000};             // idle time between requests
    std::chrono::milliseconds tls_handshake_timeout{3000};  // from accept to a finished handshake
    std::chrono::milliseconds io_timeout{30000};            // a request body; a write without progress
    std::chrono::milliseconds shutdown_timeout{30000};      // a graceful stop's wait for open exchanges
    std::size_t max_connections = 0;                        // 0: half the process's descriptor limit
    int backlog = 1024;
    // SIGTERM stops gracefully, SIGINT and SIGQUIT at once, each logged (the program's setting).
    bool handle_signals = false;
};

}  // namespace tavrolune_websrv::server
