#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-websrv/tests/client.hpp"

// An HTTP/2 client for the web server's tests: nghttp2's client session over the tests' TLS
// client, blocking, with bounded waits and a say over flow control (streams whose window it
// keeps shut). And the raw frames of what a hostile peer sends instead.
namespace tavrolune_websrv::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Reply {
    int status = 0;
    Fields headers;  // as received, pseudo-fields left out
    std::string body;
    bool closed = false;      // the stream has ended
    std::uint32_t reset = 0;  // the RST_STREAM error code, when the server reset it
    std::optional<std::string> header(std::string_view name) const;
};

struct H2Options {
    std::uint32_t stream_window = 65535;     // announced as SETTINGS_INITIAL_WINDOW_SIZE
    std::int32_t connection_window = 65535;  // this side's connection window
    bool reopen_windows = true;              // false: only what is taken (take_held) reopens them
    std::vector<std::string> alpn = {"h2"};
};

class H2Client {
public:
    // Connects to 127.0.0.1 with TLS; nothing when the server does not agree on h2.
    static std::optional<H2Client> connect(std::uint16_t port, H2Options options = {});
    // Speaks HTTP/2 over a TLS connection that already agreed on it.
    static std::optional<H2Client> over(Client client, H2Options options = {});
    H2Client(H2Client&&) noexcept;
    H2Client& operator=(H2Client&&) noexcept;
    ~H2Client();

    // Queues a request; its body goes with a content-length unless `announce_length` is false.
    // The stream id.
    std::int32_t submit(const std::string& method, const std::string& path, const Fields& fields = {},
                        std::optional<std::string> body = std::nullopt, bool announce_length = true);
    // Moves bytes both ways until `done` holds (true), or the connection ends or the wait passes
    // (false, unless `done` holds by then).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms);
    const H2Reply& reply(std::int32_t id);
    // One request to its end.
    std::optional<H2Reply> request(const std::string& method, const std::string& path,
                                   const Fields& fields = {}, std::optional<std::string> body = std::nullopt);
    std::optional<H2Reply> get(const std::string& path, const Fields& fields = {});
    // Lets go of what the client keeps of a closed stream (a client of many streams).
    void forget(std::int32_t id);

    // Without reopen_windows: the stream's data reopens the connection window but not its own,
    // until take_held gives back all it received.
    void hold(std::int32_t id);
    void take_held(std::int32_t id);

    std::optional<std::uint32_t> goaway() const;  // the error code of the server's GOAWAY
    bool ended() const;                           // the server has closed the connection
    Client& transport();

private:
    struct State;
    explicit H2Client(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A frame as it goes on the wire.
struct RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};
std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// A header block of the fields, as HPACK encodes them.
std::string header_block(const Fields& fields);
// The client preface and an empty SETTINGS frame.
std::string client_preface();
// The next frame from the server; nothing when it does not come whole in time or the peer closed.
std::optional<RawFrame> read_raw_frame(Client& client, std::chrono::milliseconds timeout = 3000ms);
// Reads frames until one that `wanted` takes; nothing when none comes.
std::optional<RawFrame> await_frame(Client& client, const std::function<bool(const RawFrame&)>& wanted,
                                    std::chrono::milliseconds timeout = 3000ms);
// The error code of a RST_STREAM or GOAWAY frame.
std::uint32_t error_code_of(const RawFrame& frame);

}  // namespace tavrolune_websrv::testing
