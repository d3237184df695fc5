#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/http.hpp"

// WebSockets (RFC 6455) as the web server speaks them: the opening handshake, the frame codec,
// the session interface the routes implement, and the mailbox through which other threads hand a
// session payloads to send. Frames are handed to the session one by one as they arrive and
// fragments are not joined; the connection answers every ping with a pong of its payload, and a
// frame or message that breaks the protocol or the size bound with a close frame of its status,
// and leaves every other answer (a close reply among them) to the session.
namespace tavrolune_websrv::server {

// A payload shared by every session it is sent to; never changed once made.
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The longest payload an incoming frame may carry, and the most a message may hold over all its
// frames.
constexpr std::size_t kMaxIncomingPayload = 65536;
constexpr std::size_t kMaxIncomingMessage = 65536;

// Close status codes (RFC 6455, section 7.4.1) the server fails a connection with.
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidText = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

// One item of the incoming stream.
struct Incoming {
    enum class Kind : std::uint8_t {
        Text,          // a whole text message in one frame, valid UTF-8
        Binary,        // a whole binary message in one frame
        Continuation,  // a piece of a fragmented message (its first frame too)
        Ping,
        Pong,
        Close,          // close_code and data (the reason) when the peer gave them
        ProtocolError,  // a frame that breaks the protocol or the size limit; data says why and
                        // close_code is the status to close with
        End,            // the peer closed the connection (or it failed)
    };
    Kind kind = Kind::End;
    std::string data;
    std::optional<std::uint16_t> close_code;
    // A Continuation's place in its message: whether it is the message's first frame (a text or
    // binary frame without FIN) and whether it is its last (FIN).
    bool opens = false;
    bool fin = true;
};

// Follows the data frames of one connection: the frames of a fragmented message come one message
// at a time, opened by a text or binary frame and continued to the frame with FIN, and all of
// them together hold at most `max_message` bytes.
class MessageBound {
public:
    explicit MessageBound(std::size_t max_message = kMaxIncomingMessage) : max_message_(max_message) {}
    // The protocol error that the item makes, in the order the items came; nothing when it fits.
    std::optional<Incoming> check(const Incoming& item);

private:
    std::size_t max_message_;
    bool open_ = false;       // a message has begun and not ended
    std::uint64_t held_ = 0;  // bytes of the open message so far
};

// Reads client frames from the front of a byte buffer.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_payload = kMaxIncomingPayload) : max_payload_(max_payload) {}

    struct Step {
        std::size_t consumed = 0;      // bytes of the buffer the frame took
        std::optional<Incoming> item;  // nothing: more bytes are needed
    };
    // A protocol error is reported as soon as the header shows it, before its payload arrives.
    Step next(std::span<const std::uint8_t> data) const;

private:
    std::size_t max_payload_;
};

// The 2 to 10 header bytes of an unmasked, unfragmented server frame.
std::vector<std::uint8_t> frame_header(Opcode opcode, std::uint64_t payload_size);

// The Sec-WebSocket-Accept value for a client's key.
std::string websocket_accept_key(std::string_view client_key);

class WebSocketSession;

// Refused opening handshake: the answer to send, and what to log.
struct HandshakeError {
    Response response;
    std::string text;
};

// Checks that the request opens a WebSocket (HTTP/1.1 GET with the upgrade headers, version 13
// and a well-formed key) and builds the 101 answer that hands the connection to the session.
tavrolune::Result<Response, HandshakeError> accept_websocket(const Request& request,
                                                             std::shared_ptr<WebSocketSession> session);

// Payloads waiting for one session. Thread-safe: any thread offers or delivers, the session's
// connection takes. A payload offered while `capacity` payloads already wait is refused, so a
// session that cannot send keeps at most `capacity` waiting; delivered payloads ignore the
// capacity (up to a byte bound that stops a session which never catches up).
class Mailbox {
public:
    // The most bytes delivered payloads may keep waiting before the session is stopped (payloads
    // shared with other sessions counted in each).
    static constexpr std::size_t kDeliveredByteLimit = 16u << 20;

    explicit Mailbox(std::size_t capacity = 16) : capacity_(capacity) {}

    // False (refused) when the mailbox is full or closed.
    bool offer(Payload payload);
    // False only when the mailbox is closed, or closes now because the byte bound was passed.
    bool deliver(Payload payload);
    bool closed() const;

    // The connection's side.
    void set_capacity(std::size_t capacity);
    std::optional<Payload> take();
    // `wake` runs (under the mailbox's lock, so never after close) when a payload waits and the
    // connection has not been told yet; it must only post work, never call back in.
    void attach(std::function<void()> wake);
    // Refuses everything from now on and drops what waits.
    void close();
    // Whether close came from passing the byte bound.
    bool overflowed() const;

private:
    void notify_locked();

    mutable std::mutex mutex_;
    std::deque<Payload> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::size_t capacity_;
    std::function<void()> wake_;
    bool notified_ = false;
    bool closed_ = false;
    bool overflowed_ = false;
};

// What a session can do with its connection. Valid only during the session's calls, on the
// connection's worker thread.
class WebSocketContext {
public:
    virtual ~WebSocketContext() = default;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(Payload payload) = 0;
    // A text frame of bytes that other connections may send too; they are not copied.
    virtual void send_shared_text(Payload payload) = 0;
    virtual void send_pong(std::string payload) = 0;
    virtual void send_close(std::optional<std::uint16_t> code, std::string reason) = 0;
    // Ends the session: the mailbox closes, frames already queued are written, then the
    // connection closes.
    virtual void stop() = 0;
    virtual void set_mailbox_capacity(std::size_t capacity) = 0;
    virtual std::shared_ptr<Mailbox> mailbox() = 0;
};

// A WebSocket route's side of one connection. The connection calls it on its worker thread, one
// call at a time, and destroys it when the connection ends.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;
    // Once, after the 101 answer is written and before any frame or payload.
    virtual void started(WebSocketContext& context);
    // Each incoming item, in order; End and ProtocolError are the last.
    virtual void handle(WebSocketContext& context, const Incoming& item) = 0;
    // Each payload taken from the mailbox, taken only when the connection has written all it
    // had queued: by default it leaves as one binary frame.
    virtual void handle_mailbox(WebSocketContext& context, Payload payload);
};

}  // namespace tavrolune_websrv::server
