/*
 * A test client for HTTP/1.1 and WebSocket over plain TCP or TLS, plus a maker of throwaway
 * certificates and keys. Client::connect opens a nonblocking socket, optionally binds a source
 * address, and completes the connect and any TLS handshake within one 3-second deadline. It
 * returns a Client that owns a State. Every read goes through read_some, which hides the TLS/plain
 * difference and returns a byte count, 0 for close, -1 for error or -2 for timeout. receive,
 * read_exactly, read_reply and read_frame share State::buffer, so bytes read past one message
 * remain for the next call. make_identity writes a self-signed certificate and several keys as PEM
 * files.
 */
#include "tavrolune-websrv/tests/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavrolune_websrv::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero, so once the deadline has passed poll returns at once instead of getting a
// negative timeout, which would wait forever.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Returns true when poll reports any event on `fd`, including error or hangup, since `revents`
// isn't inspected. Returns false on timeout or on an error other than EINTR. After EINTR it
// retries with the time still left.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The cast to unsigned char keeps bytes above 0x7f valid for tolower.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Headers are stored lowercased at 724, so the name is lowered before comparing. The first match
// wins.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == lower(std::string(name))) return v;
    return std::nullopt;
}

// Owns the socket and the TLS objects. The destructor frees the SSL before its context and closes
// the descriptor last.
struct Client::State {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string buffer;  // bytes read but not yet used
    ~State() {
        if (ssl != nullptr) ::SSL_free(ssl);
        if (ctx != nullptr) ::SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
};

// Client holds State through a unique_ptr, so it is move-only.
Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::optional<Client> Client::connect(std::uint16_t port, std::optional<TlsOptions> tls,
                                      const std::string& host, std::string* error,
                                      const std::string& source) {
    // Stores the reason in `*error` when the caller passed one, and gives no Client.
    auto fail = [&](std::string why) -> std::optional<Client> {
        if (error != nullptr) *error = std::move(why);
        return std::nullopt;
    };
    auto state = std::make_unique<State>();
    const bool v6 = host.find(':') != std::string::npos;
    state->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state->fd < 0) return fail("socket");
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    // Binds the local address with port 0, so the kernel picks the port. `length` is reused
    // because the source must be the same family as the host.
    if (!source.empty()) {
        sockaddr_storage from{};
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&from);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source.c_str(), &a->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&from);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &a->sin_addr);
        }
        if (::bind(state->fd, reinterpret_cast<sockaddr*>(&from), length) != 0)
            return fail(std::string("bind: ") + std::strerror(errno));
    }
    // This one deadline covers both the connect and the TLS handshake.
    const auto deadline = Clock::now() + 3s;
    // A nonblocking connect normally returns EINPROGRESS. Completion shows up as writability, and
    // the result is read from SO_ERROR.
    if (::connect(state->fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) return fail(std::string("connect: ") + std::strerror(errno));
        if (!wait_fd(state->fd, POLLOUT, deadline)) return fail("connect: timed out");
        int so_error = 0;
        socklen_t so_length = sizeof so_error;
        ::getsockopt(state->fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length);
        if (so_error != 0) return fail(std::string("connect: ") + std::strerror(so_error));
    }
    // TCP_NODELAY makes small requests and frames go out at once rather than waiting behind
    // Nagle's algorithm.
    const int one = 1;
    ::setsockopt(state->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
        state->ctx = ::SSL_CTX_new(::TLS_client_method());
        // A value of 0 leaves the library's default bound in place.
        if (tls->min_version != 0) ::SSL_CTX_set_min_proto_version(state->ctx, tls->min_version);
        if (tls->max_version != 0) ::SSL_CTX_set_max_proto_version(state->ctx, tls->max_version);
        if (!tls->alpn.empty()) {
            // ALPN wire form prefixes each name with its length byte. For example, {"h2",
            // "http/1.1"} becomes "\x02h2\x08http/1.1".
            std::string wire;
            for (const auto& p : tls->alpn) {
                wire += static_cast<char>(p.size());
                wire += p;
            }
            ::SSL_CTX_set_alpn_protos(state->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned>(wire.size()));
        }
        state->ssl = ::SSL_new(state->ctx);
        ::SSL_set_fd(state->ssl, state->fd);
        // Every handshake sends "localhost" as the server name, the same name make_identity puts
        // in its certificate.
        static char server_name[] = "localhost";
        ::SSL_ctrl(state->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
        // On WANT_READ or WANT_WRITE it waits and retries. Any other error, or a timeout while
        // waiting, fails with the first queued OpenSSL error text, or "handshake failed" when none
        // is queued.
        while (true) {
            const int rc = ::SSL_connect(state->ssl);
            if (rc == 1) break;
            const int err = ::SSL_get_error(state->ssl, rc);
            if (err == SSL_ERROR_WANT_READ && wait_fd(state->fd, POLLIN, deadline)) continue;
            if (err == SSL_ERROR_WANT_WRITE && wait_fd(state->fd, POLLOUT, deadline)) continue;
            char text[256] = "handshake failed";
            if (const unsigned long code = ::ERR_get_error()) ::ERR_error_string_n(code, text, sizeof text);
            ::ERR_clear_error();
            return fail(text);
        }
    }
    return Client(std::move(state));
}

// Returns bytes read (>0), 0 for a closed connection, -1 for an error or -2 when the deadline
// passes. Callers tell timeout from close by these values.
long Client::read_some(char* into, std::size_t n, Clock::time_point deadline) {
    State& s = *state_;
    while (true) {
        if (s.ssl != nullptr) {
            // `n` is cast to int; every caller passes 16384.
            const int rc = ::SSL_read(s.ssl, into, static_cast<int>(n));
            if (rc > 0) return rc;
            const int err = ::SSL_get_error(s.ssl, rc);
            if (err == SSL_ERROR_ZERO_RETURN) {
                ::SSL_shutdown(s.ssl);  // answer the server's close_notify, as browsers do
                return 0;
            }
            if (err == SSL_ERROR_WANT_READ) {
                if (!wait_fd(s.fd, POLLIN, deadline)) return -2;
                continue;
            }
            if (err == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(s.fd, POLLOUT, deadline)) return -2;
                continue;
            }
            ::ERR_clear_error();
            return err == SSL_ERROR_SYSCALL ? 0 : -1;  // a connection closed without close_notify
        }
        // recv returns 0 on an orderly close, which is passed through as 0.
        const ssize_t rc = ::recv(s.fd, into, n, 0);
        if (rc >= 0) return rc;
        if (errno == EAGAIN) {
            if (!wait_fd(s.fd, POLLIN, deadline)) return -2;
            continue;
        }
        if (errno == EINTR) continue;
        // A reset counts as a close, not as an error.
        return errno == ECONNRESET ? 0 : -1;
    }
}

// Loops until every byte is written or its own 3-second deadline passes. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE. A zero-byte plain send is treated as failure.
bool Client::send(std::string_view bytes) {
    State& s = *state_;
    const auto deadline = Clock::now() + 3s;
    while (!bytes.empty()) {
        if (s.ssl != nullptr) {
            const int rc = ::SSL_write(s.ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (rc > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(rc));
                continue;
            }
            const int err = ::SSL_get_error(s.ssl, rc);
            if (err == SSL_ERROR_WANT_WRITE && wait_fd(s.fd, POLLOUT, deadline)) continue;
            if (err == SSL_ERROR_WANT_READ && wait_fd(s.fd, POLLIN, deadline)) continue;
            ::ERR_clear_error();
            return false;
        }
        const ssize_t rc = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (rc > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(rc));
            continue;
        }
        if (rc < 0 && errno == EAGAIN && wait_fd(s.fd, POLLOUT, deadline)) continue;
        if (rc < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// Already buffered bytes are returned first without reading anything. Otherwise it does a single
// read. Only a timeout gives nullopt; a close or error gives an empty string.
std::optional<std::string> Client::receive(std::chrono::milliseconds timeout) {
    if (!state_->buffer.empty()) return std::exchange(state_->buffer, {});
    char chunk[16384];
    const long got = read_some(chunk, sizeof chunk, Clock::now() + timeout);
    if (got == -2) return std::nullopt;
    return got <= 0 ? std::string() : std::string(chunk, static_cast<std::size_t>(got));
}

// Bytes past `n` stay buffered for the next call. On close, error or timeout the partial bytes
// also stay buffered, and the call returns nullopt.
std::optional<std::string> Client::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string& buffer = state_->buffer;
    char chunk[16384];
    while (buffer.size() < n) {
        const long got = read_some(chunk, sizeof chunk, deadline);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
}

// Reads the head up to the blank line, then the body by the first rule that applies: no body,
// chunked, Content-Length, or read to close.
std::optional<Reply> Client::read_reply(bool head, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string& buffer = state_->buffer;
    char chunk[16384];
    auto fill = [&]() {
        const long got = read_some(chunk, sizeof chunk, deadline);
        if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
        return got;
    };
    std::size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (fill() <= 0) return std::nullopt;
    }
    const std::string head_text = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    Reply reply;
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200 OK" has its code at offset 9: substr(9, 3) gives "200". Twelve characters is
    // the shortest line holding a code.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    // Walks the remaining head lines. Lines without a colon are skipped, and only leading spaces
    // are trimmed from a value.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head_text.find("\r\n", start);
        const std::string line =
            head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    // No body is read when `head` is set (open_websocket uses this for its 101), for 1xx, 204 or
    // 304.
    if (head || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
    // Each chunk is a hex size line, that many bytes, then CRLF. A zero size ends the body. For
    // example, "5\r\nhello\r\n0\r\n\r\n" gives "hello".
    if (reply.header("transfer-encoding") == "chunked") {
        while (true) {
            std::size_t eol = 0;
            while ((eol = buffer.find("\r\n")) == std::string::npos)
                if (fill() <= 0) return std::nullopt;
            const std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
            buffer.erase(0, eol + 2);
            while (buffer.size() < size + 2)
                if (fill() <= 0) return std::nullopt;
            reply.body += buffer.substr(0, size);
            buffer.erase(0, size + 2);
            if (size == 0) return reply;
        }
    }
    // The body gets a fresh `timeout` here rather than what is left of `deadline`.
    if (const auto length = reply.header("content-length")) {
        auto body = read_exactly(std::stoul(*length), timeout);
        if (!body) return std::nullopt;
        reply.body = std::move(*body);
        return reply;
    }
    // With neither framing header, the body is everything until the server closes; an error or
    // timeout fails the reply.
    while (true) {
        const long got = fill();
        if (got == 0) break;
        if (got < 0) return std::nullopt;
    }
    reply.body = std::move(buffer);
    buffer.clear();
    return reply;
}

std::optional<Frame> Client::read_frame(std::chrono::milliseconds timeout) {
    // The whole frame is buffered before any of it is taken, so a wait that ends early leaves the
    // stream where it was.
    const auto deadline = Clock::now() + timeout;
    std::string& buffer = state_->buffer;
    char chunk[16384];
    auto have = [&](std::size_t n) {
        while (buffer.size() < n) {
            const long got = read_some(chunk, sizeof chunk, deadline);
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    };
    if (!have(2)) return std::nullopt;
    Frame frame;
    // For example, bytes 0x81 0x05 mean a final text frame (opcode 1) with an unmasked 5-byte
    // payload.
    const auto b0 = static_cast<std::uint8_t>(buffer[0]);
    const auto b1 = static_cast<std::uint8_t>(buffer[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0f;
    frame.masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7f;
    std::size_t at = 2;
    // 126 means a 16-bit length follows, 127 a 64-bit one, both big-endian.
    if (length >= 126) {
        const std::size_t ext = length == 126 ? 2 : 8;
        if (!have(2 + ext)) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 2 + ext; ++i) length = length << 8 | static_cast<std::uint8_t>(buffer[i]);
        at += ext;
    }
    const std::size_t mask_at = at;
    if (frame.masked) at += 4;
    if (!have(at + static_cast<std::size_t>(length))) return std::nullopt;
    frame.payload = buffer.substr(at, static_cast<std::size_t>(length));
    // Each payload byte is XORed with the 4-byte key that sits right after the length.
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer[mask_at + i % 4]);
    // The frame leaves the buffer only after all of it has arrived.
    buffer.erase(0, at + static_cast<std::size_t>(length));
    return frame;
}

// For example, a 200-byte masked payload gets the header 0x80|opcode, 0xFE (mask bit plus 126),
// 0x00, 0xC8, then the key.
bool Client::send_frame(std::uint8_t opcode, std::string_view payload, bool fin, bool mask) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint8_t mask_bit = mask ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | payload.size());
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    // A fixed masking key; each byte is XORed with key[i % 4].
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return send(out);
}

// Clears the buffer, then reads and discards data. Returns true on close or error and false on
// timeout.
bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[16384];
    state_->buffer.clear();
    while (true) {
        const long got = read_some(chunk, sizeof chunk, deadline);
        if (got == 0 || got == -1) return true;
        if (got == -2) return false;
    }
}

// read_reply(true) reads no body after the 101, so any frames that came with it stay buffered for
// read_frame. `extra_headers` must end each header with CRLF.
std::optional<Reply> Client::open_websocket(const std::string& path, const std::string& extra_headers) {
    const std::string request =
        "GET " + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extra_headers + "\r\n";
    if (!send(request)) return std::nullopt;
    return read_reply(true);
}

// Empty for a plain connection or when no protocol was chosen.
std::string Client::alpn() const {
    if (state_->ssl == nullptr) return {};
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    ::SSL_get0_alpn_selected(state_->ssl, &name, &length);
    return name == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(name), length);
}

std::string Client::tls_version() const {
    return state_->ssl == nullptr ? "" : ::SSL_get_version(state_->ssl);
}

int Client::fd() const noexcept { return state_->fd; }

// Asks the kernel for a 4096-byte receive buffer so that unread data fills it quickly.
void Client::shrink_receive_buffer() {
    const int size = 4096;
    ::setsockopt(state_->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::optional<Reply> get(std::uint16_t port, std::optional<TlsOptions> tls, const std::string& path,
                         const std::string& extra_headers) {
    auto client = Client::connect(port, std::move(tls));
    if (!client) return std::nullopt;
    const std::string lowered = lower(extra_headers);
    const bool own_host = lowered.starts_with("host:") || lowered.find("\nhost:") != std::string::npos;
    const std::string host = own_host ? "" : "Host: 127.0.0.1\r\n";
    if (!client->send("GET " + path + " HTTP/1.1\r\n" + host + extra_headers + "\r\n")) return std::nullopt;
    return client->read_reply();
}

// Offers only http/1.1 and leaves both version bounds at their defaults.
TlsOptions http11_tls() { return TlsOptions{{"http/1.1"}, 0, 0}; }

namespace {

// A fresh P-256 EC key for each call.
EVP_PKEY* new_key() { return ::EVP_EC_gen("P-256"); }

void write_pem(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Writes `object` as PEM into a memory BIO through the callback and returns a copy of the text.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
    BIO* bio = ::BIO_new(::BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    const long n = ::BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    ::BIO_free(bio);
    return out;
}

}  // namespace

// The certificate is self-signed for CN localhost with serial 1 and version field 2 (X.509 v3). It
// is valid from an hour ago to a day ahead and signed with SHA-256. The files are the certificate,
// its key, both combined, that key encrypted as PKCS#8, and an unrelated key.
Identity make_identity(const std::filesystem::path& dir) {
    EVP_PKEY* key = new_key();
    X509* cert = ::X509_new();
    ::X509_set_version(cert, 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(cert), 1);
    ::X509_gmtime_adj(::X509_getm_notBefore(cert), -3600);
    ::X509_gmtime_adj(::X509_getm_notAfter(cert), 86400);
    ::X509_set_pubkey(cert, key);
    X509_NAME* name = ::X509_get_subject_name(cert);
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    ::X509_set_issuer_name(cert, name);
    ::X509_sign(cert, key, ::EVP_sha256());

    const std::string cert_pem =
        pem_of([](BIO* b, void* x) { return ::PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
    const std::string key_pem = pem_of(
        [](BIO* b, void* k) {
            return ::PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                              nullptr);
        },
        key);
    const std::string encrypted_pem = pem_of(
        [](BIO* b, void* k) {
            static char pass[] = "secret";
            // The length 6 must match the passphrase literal above; AES-128-CBC encrypts the key.
            return ::PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(k), ::EVP_aes_128_cbc(), pass, 6,
                                                   nullptr, nullptr);
        },
        key);
    // A second key that doesn't match the certificate.
    EVP_PKEY* other = new_key();
    const std::string other_pem = pem_of(
        [](BIO* b, void* k) {
            return ::PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                              nullptr);
        },
        other);
    Identity identity{dir / "cert.pem", dir / "key.pem", dir / "combined.pem", dir / "encrypted.pem",
                      dir / "other.pem"};
    write_pem(identity.cert, cert_pem);
    write_pem(identity.key, key_pem);
    write_pem(identity.combined, cert_pem + key_pem);
    write_pem(identity.encrypted_key, encrypted_pem);
    write_pem(identity.other_key, other_pem);
    ::EVP_PKEY_free(other);
    ::X509_free(cert);
    ::EVP_PKEY_free(key);
    return identity;
}

}  // namespace tavrolune_websrv::testing
