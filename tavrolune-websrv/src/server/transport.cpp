/*
 * Ends connections in the two ways transport.hpp declares. A plain socket goes to a Linger that
 * keeps itself alive, half-closes the socket and drains what the peer still sends until a byte
 * bound, an error, end of stream or a timer. A TLS stream sends close_notify while a timer bounds
 * the wait for the peer's. In both cases the timer and the I/O race, and whichever completes first
 * closes the socket, so the other then completes cancelled or failed.
 */
#include "tavrolune-websrv/src/server/transport.hpp"

#include <array>

namespace tavrolune_websrv::server {

using boost::system::error_code;

namespace {

// How long a closing TLS connection waits for the peer's close_notify.
constexpr std::chrono::milliseconds kTlsShutdownWait{1000};

// Kept alive only by the shared_ptrs that its pending read and timer wait capture, so it and its
// socket are destroyed once both handlers have run.
class Linger : public std::enable_shared_from_this<Linger> {
public:
    static constexpr std::chrono::milliseconds kWait{1000};
    // Checked after each read, so up to one scratch buffer of 4096 bytes past this bound may be
    // read before closing.
    static constexpr std::size_t kMostBytes = std::size_t{256} * 1024;

    explicit Linger(Tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        error_code ignored;
        // Shutting the sending side first lets the peer see the end of the answer and close, which
        // ends the read below with eof.
        socket_.shutdown(Tcp::socket::shutdown_send, ignored);
        timer_.expires_after(kWait);
        auto self = shared_from_this();
        // Only a real expiry closes the socket; the operation_aborted caused by finish's cancel
        // does nothing.
        timer_.async_wait([self](error_code ec) {
            if (!ec) self->finish();
        });
        read();
    }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(scratch_), [self](error_code ec, std::size_t n) {
            self->dropped_ += n;
            // Eof, a failure, or the read aborted because the timer closed the socket all end
            // draining here; finish may then run a second time, which only closes again with its
            // error ignored.
            if (ec || self->dropped_ > kMostBytes) return self->finish();
            self->read();
        });
    }
    void finish() {
        timer_.cancel();
        error_code ignored;
        socket_.close(ignored);
    }

    Tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 4096> scratch_{};
    std::size_t dropped_ = 0;
};

}  // namespace

void linger_and_close(Tcp::socket socket) { std::make_shared<Linger>(std::move(socket))->start(); }

void close_tls(TlsStream& stream, asio::steady_timer& timer, const std::shared_ptr<void>& keep) {
    timer.expires_after(kTlsShutdownWait);
    // Only an expiry closes the socket, which makes the pending shutdown fail and its handler
    // below run. Both handlers capture keep because they hold references to stream and timer.
    timer.async_wait([&stream, keep](error_code ec) {
        if (!ec) {
            error_code e;
            stream.next_layer().close(e);
        }
    });
    // The shutdown's outcome is ignored: whether the peer answered, the timer closed the socket or
    // it failed, the timer is cancelled and the socket is shut both ways and closed.
    stream.async_shutdown([&stream, &timer, keep](error_code) {
        timer.cancel();
        error_code e;
        stream.next_layer().shutdown(Tcp::socket::shutdown_both, e);
        stream.next_layer().close(e);
    });
}

}  // namespace tavrolune_websrv::server
