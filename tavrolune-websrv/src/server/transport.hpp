#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "tavrolune-websrv/src/server/connection.hpp"

// What the connections that own a stream of their own share (HTTP/1.1 and the WebSockets it
// hands over to): the deadline of their operations, and the two ways such a connection ends.
namespace tavrolune_websrv::server {

inline Tcp::socket& socket_of(Tcp::socket& s) { return s; }
inline Tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

// Ends a plain connection: our side is shut for sending, then whatever the peer still sends is
// read and dropped for a moment before the socket closes. Closing with unread bytes would make the
// kernel reset the connection, and the peer could lose the answer it has not read yet.
void linger_and_close(Tcp::socket socket);

// Ends a TLS connection: close_notify, then a short wait for the peer's before the socket closes,
// so that a peer reading to the end sees a clean end. `timer` bounds the wait; `keep` holds the
// stream's owner until the socket is closed. No other operation may be pending on the stream.
void close_tls(TlsStream& stream, asio::steady_timer& timer, const std::shared_ptr<void>& keep);

// Closes a connection's transport: TLS after close_notify and a short wait for the peer's
// (close_tls), a plain one lingering.
template <class Stream>
void close_transport(Stream& stream, asio::steady_timer& timer, const std::shared_ptr<void>& keep) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        close_tls(stream, timer, keep);
    } else {
        (void)timer;
        (void)keep;
        linger_and_close(std::move(stream));
    }
}

// The one deadline a connection's operation runs against: set before the operation, cleared
// when it completes; if it passes first, the owner is closed at once under the operation.
// Setting and clearing only note the time: the timer waits until the earliest deadline that may
// still hold and looks again then, so that an exchange of a few microseconds does not set the
// timer twice.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(asio::io_context& io) : timer_(io) {}

    // `owner` has a force_close(), called when the deadline passes.
    template <class Owner>
    void arm(std::chrono::milliseconds timeout, const std::shared_ptr<Owner>& owner) {
        deadline_ = Clock::now() + timeout;
        if (!waiting_ || deadline_ < expiry_) wait(owner);
    }
    void disarm() noexcept { deadline_ = Clock::time_point::max(); }
    // For the closing handshake, once the deadline is no longer used: that ends its wait.
    asio::steady_timer& timer() noexcept {
        disarm();
        ++waits_;
        waiting_ = false;
        return timer_;
    }

private:
    template <class Owner>
    void wait(const std::shared_ptr<Owner>& owner) {
        expiry_ = deadline_;
        waiting_ = true;
        const std::uint64_t id = ++waits_;
        timer_.expires_at(expiry_);
        std::weak_ptr<Owner> weak = owner;
        timer_.async_wait([this, weak, id](boost::system::error_code ec) {
            auto alive = weak.lock();
            if (!alive || id != waits_) return;  // gone, or a later wait took over
            waiting_ = false;
            if (ec || deadline_ == Clock::time_point::max()) return;
            if (Clock::now() >= deadline_) return alive->force_close();
            wait(alive);
        });
    }

    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point expiry_{};
    std::uint64_t waits_ = 0;
    bool waiting_ = false;
};

// A connection that owns its stream (a socket, or TLS over one), registered with its worker
// while it lives. Its protocol calls close() for an orderly end and force_close() for an end now;
// both first run the protocol's on_end().
template <class Stream>
class StreamConnection : public Connection, public std::enable_shared_from_this<StreamConnection<Stream>> {
public:
    StreamConnection(Stream stream, ConnectionEnv env)
        : stream_(std::move(stream)), worker_(env.worker), env_(std::move(env)), deadline_(worker_->io()) {}
    ~StreamConnection() override { worker_->untrack(this); }
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // The end now: the socket closes under whatever is pending on it.
    void force_close() {
        on_end();
        closed_ = true;
        deadline_.disarm();
        boost::system::error_code ignored;
        socket_of(stream_).close(ignored);
    }

protected:
    // What the protocol lets go of when its connection ends, either way; may run more than once.
    virtual void on_end() {}

    // The orderly end, once nothing is pending on the stream but reads.
    void close() {
        on_end();
        if (closed_) return;
        closed_ = true;
        deadline_.disarm();
        close_transport(stream_, deadline_.timer(), this->shared_from_this());
    }

    void arm(std::chrono::milliseconds timeout) { deadline_.arm(timeout, this->shared_from_this()); }
    void disarm() noexcept { deadline_.disarm(); }

    template <class Derived>
    std::shared_ptr<Derived> self() {
        return std::static_pointer_cast<Derived>(this->shared_from_this());
    }

    Stream stream_;
    std::shared_ptr<Worker> worker_;
    ConnectionEnv env_;
    Deadline deadline_;
    bool closed_ = false;
};

}  // namespace tavrolune_websrv::server
