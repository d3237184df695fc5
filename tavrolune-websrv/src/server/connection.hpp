#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/router.hpp"
#include "tavrolune-websrv/src/server/settings.hpp"
#include "tavrolune-websrv/src/server/tls_stream.hpp"

// What every connection type builds on: the worker that runs them, the count of open
// connections, and what a connection is handed when it starts.
namespace tavrolune_websrv::server {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A connection as its worker knows it, for stopping.
struct Connection {
    virtual ~Connection() = default;
    // Graceful: an idle connection closes now, one in an exchange after its answer, a WebSocket
    // after a going-away close frame. Otherwise: close now.
    virtual void shut_down(bool graceful) = 0;
};

// Counts the open connections against the limit; the acceptor waits while it is reached.
class ConnectionGate {
public:
    ConnectionGate(std::size_t limit, std::function<void()> on_room)
        : limit_(limit), on_room_(std::move(on_room)) {}
    // Takes a place; false when the limit is reached.
    bool try_enter() noexcept;
    void leave() noexcept;
    std::size_t open() const noexcept { return open_.load(); }
    // The most connections open at once since the last call, which starts counting anew from now.
    std::size_t take_peak() noexcept { return peak_.exchange(open_.load()); }

private:
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    std::size_t limit_;
    std::function<void()> on_room_;  // called when a place frees up at the limit
};

// One place at the gate, held by whatever owns the connection's socket.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    ~ConnectionSlot() { release(); }

private:
    void release() noexcept {
        if (gate_) gate_->leave();
        gate_.reset();
    }
    std::shared_ptr<ConnectionGate> gate_;
};

// One worker thread with its event loop, its applications (one per listener) and its
// connections. Everything but post() and the getters is used on the worker's thread only.
class Worker {
public:
    Worker(std::size_t index, ServerSettings settings);

    std::size_t index() const noexcept { return index_; }
    const ServerSettings& settings() const noexcept { return settings_; }
    asio::io_context& io() noexcept { return io_; }
    bool on_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }
    void set_thread(std::thread::id id) noexcept { thread_id_ = id; }

    void set_apps(std::vector<std::shared_ptr<App>> apps) { apps_ = std::move(apps); }
    const std::shared_ptr<App>& app(std::size_t listener) const { return apps_.at(listener); }

    void track(const std::shared_ptr<Connection>& connection);
    void untrack(const Connection* connection);
    void shut_down_all(bool graceful);
    std::size_t tracked() const noexcept { return connections_.size(); }

private:
    std::size_t index_;
    ServerSettings settings_;
    std::thread::id thread_id_;
    std::vector<std::shared_ptr<App>> apps_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    // Last, so that it is destroyed first: the connections that its pending handlers still hold
    // unregister from a table that is still there.
    asio::io_context io_;
};

// What a connection is handed when it starts.
struct ConnectionEnv {
    std::shared_ptr<Worker> worker;
    std::shared_ptr<App> app;
    std::shared_ptr<const ConnectionInfo> info;
    ConnectionSlot slot;
};

// A TLS connection whose handshake is done, for the protocol that ALPN chose.
struct AcceptedTls {
    TlsStream stream;
    ConnectionEnv env;
};

// Reads the next piece of a body whose source may wait on a disk, on the blocking pool: `done`
// runs with the result on the worker's thread, and not at all once the worker is gone. Whatever
// owns `source` and `into` must be kept alive by `done`.
void read_piece_on_pool(const std::shared_ptr<Worker>& worker, BodySource& source,
                        std::span<std::uint8_t> into,
                        std::function<void(tavrolune::Result<std::size_t>)> done);

// A responder that hands the answer to `deliver` on the worker's thread. It keeps `owner` (the
// connection waiting for the answer) alive until then.
Responder make_responder(const std::shared_ptr<Worker>& worker, std::shared_ptr<void> owner,
                         std::function<void(Response)> deliver);

}  // namespace tavrolune_websrv::server
