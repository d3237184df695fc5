#pragma once

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// A TLS stream over a TCP socket, on OpenSSL directly: the socket is the SSL's own descriptor, and
// an operation that OpenSSL cannot finish at once waits until the socket is ready for what it
// needs. OpenSSL lets go of its record buffers whenever they hold nothing (the context's
// SSL_MODE_RELEASE_BUFFERS), so an idle connection keeps its SSL state and no buffers; a write of
// several small buffers (an answer's head and body) goes out as one record in one system call, and
// a larger write goes out record after record in the same turn, until it is written or the socket
// is full.
// It has the operations of Asio's SSL stream that the connections use, with the same errors: eof
// for the peer's close_notify, stream_truncated for a connection cut without one.
namespace tavrolune_websrv::server {

using boost::system::error_code;

class TlsStream {
public:
    using Tcp = boost::asio::ip::tcp;
    using executor_type = Tcp::socket::executor_type;

    // A server-side stream on an accepted socket.
    TlsStream(Tcp::socket socket, boost::asio::ssl::context& context);

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    Tcp::socket& next_layer() noexcept { return core_->socket; }
    SSL* native_handle() noexcept { return core_->ssl.get(); }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type /*server*/, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [core = core_.get()](auto handler) {
                run(
                    *core, [core] { return outcome(*core, ::SSL_do_handshake(core->ssl.get()), 0); },
                    [h = std::move(handler)](error_code ec, std::size_t) mutable { h(ec); }, true);
            },
            token);
    }

    // close_notify, then what the peer still sends is read and dropped until its close_notify.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [core = core_.get()](auto handler) {
                run(
                    *core, ShutdownAttempt{core},
                    [h = std::move(handler)](error_code ec, std::size_t) mutable { h(ec); }, true);
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [core = core_.get()](auto handler, const Buffers& b) {
                const boost::asio::mutable_buffer into = first_nonempty(b);
                run(
                    *core, [core, into] { return read_once(*core, into); }, std::move(handler), true);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [core = core_.get()](auto handler, const Buffers& b) {
                auto from = gather(b);
                run(
                    *core, [core, from = std::move(from)] { return write_once(*core, from); },
                    std::move(handler), true);
            },
            token, buffers);
    }

private:
    struct SslFree {
        void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
    };
    struct Core {
        Tcp::socket socket;
        std::unique_ptr<SSL, SslFree> ssl;
        int fd = -1;  // the socket's, as the SSL's BIO sends and receives on it
    };
    enum class Next { Done, WaitRead, WaitWrite };
    struct Outcome {
        error_code ec;
        std::size_t bytes = 0;
        Next next = Next::Done;
    };
    // What a write sends: the buffers' bytes gathered (when there are several small ones), or the
    // first non-empty buffers as they are.
    static constexpr std::size_t kWriteBuffers = 8;
    struct WriteFrom {
        std::shared_ptr<std::vector<std::uint8_t>> gathered;
        std::array<boost::asio::const_buffer, kWriteBuffers> buffers{};
        std::size_t count = 0;
    };
    class ShutdownAttempt {
    public:
        explicit ShutdownAttempt(Core* core) : core_(core) {}
        Outcome operator()();

    private:
        Core* core_;
        bool sent_ = false;
        std::shared_ptr<std::vector<std::uint8_t>> scratch_;
    };

    // What OpenSSL's answer `result` to a call on the stream means; `bytes` moved on success.
    static Outcome outcome(Core& core, int result, std::size_t bytes);
    static Outcome read_once(Core& core, boost::asio::mutable_buffer into);
    static Outcome write_once(Core& core, const WriteFrom& from);

    template <class Buffers>
    static boost::asio::mutable_buffer first_nonempty(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    // Records of at most this many bytes are gathered from several buffers into one.
    static constexpr std::size_t kGatherLimit = std::size_t{16} * 1024;
    // The most one write sends in a turn of its worker, so that a large one leaves the other
    // connections their turns.
    static constexpr std::size_t kWriteTurn = std::size_t{256} * 1024;

    template <class Buffers>
    static WriteFrom gather(const Buffers& buffers) {
        WriteFrom from;
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && from.count < kWriteBuffers; ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            from.buffers[from.count++] = b;
            total += b.size();
        }
        if (from.count < 2 || total > kGatherLimit) return from;
        from.gathered = std::make_shared<std::vector<std::uint8_t>>(total);
        std::size_t at = 0;
        for (std::size_t i = 0; i < from.count; ++i) {
            std::memcpy(from.gathered->data() + at, from.buffers[i].data(), from.buffers[i].size());
            at += from.buffers[i].size();
        }
        from.buffers[0] = boost::asio::buffer(*from.gathered);
        from.count = 1;
        return from;
    }

    // Tries `attempt` until it is done, waiting on the socket between tries as OpenSSL asks; then
    // completes the handler (through its executor when still inside the initiating call).
    template <class Attempt, class Handler>
    static void run(Core& core, Attempt attempt, Handler handler, bool initiating) {
        const Outcome o =
            core.socket.is_open() ? attempt() : Outcome{boost::asio::error::bad_descriptor, 0, Next::Done};
        if (o.next == Next::Done) {
            if (!initiating) {
                handler(o.ec, o.bytes);
                return;
            }
            auto executor = boost::asio::get_associated_executor(handler, core.socket.get_executor());
            boost::asio::post(executor,
                              [handler = std::move(handler), o]() mutable { handler(o.ec, o.bytes); });
            return;
        }
        const auto wait = o.next == Next::WaitRead ? Tcp::socket::wait_read : Tcp::socket::wait_write;
        core.socket.async_wait(
            wait, [&core, attempt = std::move(attempt), handler = std::move(handler)](error_code ec) mutable {
                // A closed socket's number may already name another connection: never try again.
                if (ec) {
                    handler(ec, 0);
                    return;
                }
                run(core, std::move(attempt), std::move(handler), false);
            });
    }

    // On the heap, so that the stream can move while nothing waits on it.
    std::unique_ptr<Core> core_;
};

}  // namespace tavrolune_websrv::server
