#include "tavrolune-websrv/src/server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>

namespace tavrolune_websrv::server {

namespace asio = boost::asio;

namespace {

// The socket under the SSL: OpenSSL's own socket BIO writes with write(), which raises SIGPIPE
// once the peer has gone; this one sends without it, as Asio's sockets do.
int descriptor(BIO* bio) { return *static_cast<const int*>(::BIO_get_data(bio)); }

int socket_write(BIO* bio, const char* data, int length) {
    ::BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(descriptor(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ::BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socket_read(BIO* bio, char* data, int length) {
    ::BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(descriptor(bio), data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ::BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long socket_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrolune socket");
        ::BIO_meth_set_write(m, socket_write);
        ::BIO_meth_set_read(m, socket_read);
        ::BIO_meth_set_ctrl(m, socket_ctrl);
        return m;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(Tcp::socket socket, asio::ssl::context& context)
    : core_(std::make_unique<Core>(Core{std::move(socket), nullptr, -1})) {
    error_code ignored;
    core_->socket.native_non_blocking(true, ignored);
    core_->ssl.reset(::SSL_new(context.native_handle()));
    if (!core_->ssl) return;  // every operation then fails
    BIO* bio = ::BIO_new(socket_method());
    if (bio == nullptr) {
        core_->ssl.reset();
        return;
    }
    core_->fd = core_->socket.native_handle();
    ::BIO_set_data(bio, &core_->fd);
    ::BIO_set_init(bio, 1);
    ::SSL_set_bio(core_->ssl.get(), bio, bio);
    ::SSL_set_accept_state(core_->ssl.get());
    // Whole records in as few reads as the socket holds them, not a header and a body apiece.
    ::SSL_set_read_ahead(core_->ssl.get(), 1);
}

TlsStream::Outcome TlsStream::outcome(Core& core, int result, std::size_t bytes) {
    if (result > 0) return {{}, bytes, Next::Done};
    switch (::SSL_get_error(core.ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return {{}, 0, Next::WaitRead};
        case SSL_ERROR_WANT_WRITE:
            return {{}, 0, Next::WaitWrite};
        case SSL_ERROR_ZERO_RETURN:
            return {asio::error::eof, 0, Next::Done};
        case SSL_ERROR_SYSCALL: {
            const int err = errno;
            ::ERR_clear_error();
            if (err == 0) return {asio::ssl::error::stream_truncated, 0, Next::Done};
            return {error_code(err, asio::error::get_system_category()), 0, Next::Done};
        }
        default: {
            const unsigned long code = ::ERR_get_error();
            ::ERR_clear_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return {asio::ssl::error::stream_truncated, 0, Next::Done};
            if (code == 0) return {asio::ssl::error::stream_truncated, 0, Next::Done};
            return {error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0, Next::Done};
        }
    }
}

TlsStream::Outcome TlsStream::read_once(Core& core, asio::mutable_buffer into) {
    if (!core.ssl) return {asio::error::no_memory, 0, Next::Done};
    if (into.size() == 0) return {};
    ::ERR_clear_error();
    std::size_t n = 0;
    const int r = ::SSL_read_ex(core.ssl.get(), into.data(), into.size(), &n);
    return outcome(core, r, n);
}

TlsStream::Outcome TlsStream::write_once(Core& core, const WriteFrom& from) {
    if (!core.ssl) return {asio::error::no_memory, 0, Next::Done};
    // OpenSSL writes one record a call (SSL_MODE_ENABLE_PARTIAL_WRITE): the records follow one
    // another here, so that an answer leaves in one turn and its reader wakes once for it, not
    // once a record with the other connections' turns between. A record the socket did not take
    // ends the write with what went before it; the next write starts with that record's bytes,
    // as OpenSSL wants its retry.
    std::size_t written = 0;
    for (std::size_t i = 0; i < from.count && written < kWriteTurn; ++i) {
        const auto* data = static_cast<const std::uint8_t*>(from.buffers[i].data());
        std::size_t left = from.buffers[i].size();
        while (left > 0 && written < kWriteTurn) {
            ::ERR_clear_error();
            std::size_t n = 0;
            const int r = ::SSL_write_ex(core.ssl.get(), data, left, &n);
            if (r <= 0) {
                if (written > 0) return {{}, written, Next::Done};
                return outcome(core, r, 0);
            }
            data += n;
            left -= n;
            written += n;
        }
    }
    return {{}, written, Next::Done};
}

TlsStream::Outcome TlsStream::ShutdownAttempt::operator()() {
    Core& core = *core_;
    if (!core.ssl) return {asio::error::no_memory, 0, Next::Done};
    if (!sent_) {
        ::ERR_clear_error();
        const int r = ::SSL_shutdown(core.ssl.get());
        if (r == 1) return {};  // the peer's close_notify had come already
        if (r < 0) return outcome(core, r, 0);
        sent_ = true;
    }
    // What comes before the peer's close_notify is read and dropped.
    if (!scratch_) scratch_ = std::make_shared<std::vector<std::uint8_t>>(4096);
    while (true) {
        Outcome o = read_once(core, asio::buffer(*scratch_));
        if (o.next != Next::Done) return o;
        if (o.ec == asio::error::eof) return {};
        if (o.ec) return o;
    }
}

}  // namespace tavrolune_websrv::server
