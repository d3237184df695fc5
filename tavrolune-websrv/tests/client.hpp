#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the web server's tests talk to it with: a blocking client over a TCP socket, with TLS
// from OpenSSL when asked, that sends raw bytes (so that requests can be as odd as a test needs)
// and reads answers and WebSocket frames within bounded waits.
namespace tavrolune_websrv::testing {

using namespace std::chrono_literals;

struct TlsOptions {
    std::vector<std::string> alpn;  // protocols offered, none for no ALPN at all
    int min_version = 0;            // TLS1_2_VERSION, TLS1_3_VERSION; 0 for the library's own
    int max_version = 0;
};

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct Frame {
    std::uint8_t opcode = 0;
    bool fin = true;
    bool masked = false;
    std::string payload;
};

class Client {
public:
    // Connects to 127.0.0.1 (or `host`), from `source` when one is given (another loopback
    // address: another client to the server), and, with TLS options, completes a handshake.
    // Nothing when the connection or the handshake fails; `error` then says why.
    static std::optional<Client> connect(std::uint16_t port, std::optional<TlsOptions> tls = std::nullopt,
                                         const std::string& host = "127.0.0.1", std::string* error = nullptr,
                                         const std::string& source = "");
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    bool send(std::string_view bytes);
    // One HTTP/1.1 answer: by Content-Length, chunked coding, or up to the end of the connection.
    // `head`: the answer to a HEAD, which has no body whatever its headers say.
    std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds timeout = 3000ms);
    // A WebSocket frame from the server.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 3000ms);
    // A masked client frame.
    bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true);
    // Whether the server closes the connection within the wait (bytes still coming are read and
    // dropped).
    bool closed_by_peer(std::chrono::milliseconds timeout = 3000ms);
    // What arrives within the wait, at least one byte; empty once the peer has closed; nothing
    // when the wait ends first.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Exactly n bytes, or nothing when they do not come in time.
    std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds timeout = 3000ms);
    // Performs the WebSocket opening handshake on `path`; the 101 answer, or the refusal.
    std::optional<Reply> open_websocket(const std::string& path, const std::string& extra_headers = "");

    std::string alpn() const;
    std::string tls_version() const;
    int fd() const noexcept;
    // Stops receiving for ever, without telling the server (a reader that never reads); the
    // kernel's buffers stay small so that the server sees the back pressure soon.
    void shrink_receive_buffer();

private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    long read_some(char* into, std::size_t n, std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<State> state_;
};

// A GET of `path` on a new connection (with Host 127.0.0.1 unless the extra headers name one); the
// answer.
std::optional<Reply> get(std::uint16_t port, std::optional<TlsOptions> tls, const std::string& path,
                         const std::string& extra_headers = "");

// A self-signed certificate and its key, written as PEM files into `dir`.
struct Identity {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path combined;       // certificate, then key, in one file
    std::filesystem::path encrypted_key;  // the key, encrypted with a pass phrase
    std::filesystem::path other_key;      // a key that belongs to no certificate here
};
Identity make_identity(const std::filesystem::path& dir);

// TLS options that offer HTTP/1.1 by ALPN and nothing else.
TlsOptions http11_tls();

}  // namespace tavrolune_websrv::testing
