/*
 * Implements the WebSocket parts that websocket.hpp declares. FrameReader::next decodes one masked
 * client frame from the front of a buffer into an Incoming, and MessageBound::check then follows
 * fragmentation and message size across those items. frame_header and websocket_accept_key serve
 * the writing side and the handshake, and accept_websocket checks an upgrade request before it
 * builds the 101 answer. Mailbox keeps one queue under one mutex: offer and deliver fill it from
 * any thread, and take drains it on the connection's side. The wake callback runs at most once
 * until take finds the queue empty or attach resets it.
 */
#include "tavrolune-websrv/src/server/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune_websrv::server {

namespace {

// Control opcodes have the 0x8 bit set; for example, Close 8 is a control frame and Binary 2 is
// not.
bool is_control(std::uint8_t opcode) noexcept { return (opcode & 0x8) != 0; }

// Protocol errors default to status 1002; the size and UTF-8 cases pass their own codes.
Incoming error_item(std::string why, std::uint16_t code = kCloseProtocolError) {
    Incoming item;
    item.kind = Incoming::Kind::ProtocolError;
    item.data = std::move(why);
    item.close_code = code;
    return item;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A client key is 16 random bytes in base64: 22 characters and "==".
bool well_formed_key(std::string_view key) {
    // 16 bytes make five 3-byte groups (20 characters) plus one leftover byte, which base64 writes
    // as 2 characters followed by "==", giving 24 in all.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (kBase64Alphabet.find(key[i]) == std::string_view::npos) return false;
    // The last character before the padding carries 2 bits; its low 4 bits must be zero.
    return (kBase64Alphabet.find(key[21]) & 0xf) == 0;
}

// The same text becomes the plain-text body of the refusal and the text to log.
HandshakeError refuse(int status, const std::string& text) {
    return {Response::with_type(status, "text/plain; charset=utf-8", text), text};
}

}  // namespace

// Returns an empty Step, with nothing consumed and no item, whenever the bytes so far cannot
// complete the header or the payload, so the caller keeps its buffer and calls again with more.
FrameReader::Step FrameReader::next(std::span<const std::uint8_t> data) const {
    if (data.size() < 2) return {};
    const std::uint8_t b0 = data[0];
    const std::uint8_t b1 = data[1];
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return {0, error_item("a reserved bit is set")};
    if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
        return {0, error_item("unknown opcode " + std::to_string(opcode))};
    if ((b1 & 0x80) == 0) return {0, error_item("a client frame is not masked")};
    std::uint64_t length = b1 & 0x7f;
    std::size_t at = 2;
    // 126 means a 16-bit big-endian length follows (bytes 0x01 0x00 give 256); 127 means a 64-bit
    // one.
    if (length == 126) {
        if (data.size() < 4) return {};
        length = static_cast<std::uint64_t>(data[2]) << 8 | data[3];
        at = 4;
    } else if (length == 127) {
        if (data.size() < 10) return {};
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = length << 8 | data[i];
        at = 10;
        if ((length >> 63) != 0) return {0, error_item("the payload length has its top bit set")};
    }
    if (is_control(opcode) && (length > 125 || !fin))
        return {0, error_item("a control frame is fragmented or longer than 125 bytes")};
    // Checked before the payload is waited for: a header announcing 70000 bytes against the
    // default 65536 fails at once with 1009.
    if (length > max_payload_)
        return {0, error_item("a frame of " + std::to_string(length) + " bytes is over the limit of " +
                                  std::to_string(max_payload_) + " bytes",
                              kCloseTooBig)};
    // length is already at most max_payload_, so this sum cannot wrap. A 5-byte payload with a
    // 7-bit length needs 2 + 4 + 5 = 11 bytes.
    if (data.size() < at + 4 + length) return {};
    const std::uint8_t* mask = data.data() + at;
    at += 4;
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(data[at + i] ^ mask[i % 4]);
    const std::size_t consumed = at + length;

    Incoming item;
    item.data = std::move(payload);
    item.fin = fin;
    // Opcodes outside the enum were refused earlier, so the value is always one of these six
    // cases.
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::Continuation:
            item.kind = Incoming::Kind::Continuation;
            break;
        case Opcode::Text:
            // A text frame without FIN passes on as the opening Continuation, and neither its
            // bytes nor those of the frames continuing it are checked as UTF-8 here.
            if (!fin) {
                item.kind = Incoming::Kind::Continuation;
                item.opens = true;
            } else if (!tavrolune::is_valid_utf8(item.data)) {
                // Unlike the header errors, this one reports the whole frame as consumed.
                return {consumed, error_item("a text frame is not valid UTF-8", kCloseInvalidText)};
            } else {
                item.kind = Incoming::Kind::Text;
            }
            break;
        case Opcode::Binary:
            item.kind = fin ? Incoming::Kind::Binary : Incoming::Kind::Continuation;
            item.opens = !fin;
            break;
        case Opcode::Ping:
            item.kind = Incoming::Kind::Ping;
            break;
        case Opcode::Pong:
            item.kind = Incoming::Kind::Pong;
            break;
        case Opcode::Close:
            item.kind = Incoming::Kind::Close;
            // A close payload is either empty or a two-byte big-endian code followed by the
            // reason; for example, 0x03 0xE8 gives code 1000.
            if (item.data.size() == 1) return {consumed, error_item("a close frame holds one byte")};
            if (item.data.size() >= 2) {
                item.close_code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(item.data[0]) << 8 |
                                                             static_cast<std::uint8_t>(item.data[1]));
                item.data.erase(0, 2);
                if (!tavrolune::is_valid_utf8(item.data))
                    return {consumed, error_item("a close reason is not valid UTF-8")};
            }
            break;
    }
    return {consumed, std::move(item)};
}

// Only Text, Binary and Continuation items change the state, so control frames may come between
// fragments without effect.
std::optional<Incoming> MessageBound::check(const Incoming& item) {
    using Kind = Incoming::Kind;
    if (item.kind == Kind::Text || item.kind == Kind::Binary) {
        if (open_) return error_item("a message begins before the fragmented one has ended");
        return std::nullopt;
    }
    if (item.kind != Kind::Continuation) return std::nullopt;
    // opens must differ from open_: an opening frame needs no open message, and a continuing frame
    // needs one.
    if (item.opens == open_)
        return error_item(open_ ? "a message begins before the fragmented one has ended"
                                : "a continuation frame comes without a message to continue");
    // The count restarts at an opening frame and otherwise adds up: frames of 40000 and 30000
    // bytes make 70000, which is over the default 65536.
    held_ = (item.opens ? 0 : held_) + item.data.size();
    if (held_ > max_message_) {
        return error_item("a message of more than " + std::to_string(max_message_) + " bytes", kCloseTooBig);
    }
    open_ = !item.fin;
    return std::nullopt;
}

// Always sets FIN and never the mask bit, and writes the length in its shortest form; for example,
// 300 gives 126 followed by 0x01 0x2C.
std::vector<std::uint8_t> frame_header(Opcode opcode, std::uint64_t payload_size) {
    std::vector<std::uint8_t> header;
    header.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (payload_size < 126) {
        header.push_back(static_cast<std::uint8_t>(payload_size));
    } else if (payload_size <= 0xffff) {
        header.push_back(126);
        header.push_back(static_cast<std::uint8_t>(payload_size >> 8));
        header.push_back(static_cast<std::uint8_t>(payload_size));
    } else {
        header.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<std::uint8_t>(payload_size >> shift));
    }
    return header;
}

std::string websocket_accept_key(std::string_view client_key) {
    // The fixed GUID of RFC 6455, section 1.3.
    std::string input(client_key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Base64 of the 20 digest bytes takes 4 * 7 = 28 characters. EVP_EncodeBlock also writes a
    // terminating NUL, hence the +1, and returns the length without it.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = ::EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

tavrolune::Result<Response, HandshakeError> accept_websocket(const Request& request,
                                                             std::shared_ptr<WebSocketSession> session) {
    if (request.method != "GET") return refuse(405, "a WebSocket is opened with GET");
    if (request.version != HttpVersion::Http11) return refuse(400, "a WebSocket is opened over HTTP/1.1");
    if (!has_token(request.headers.get("upgrade").value_or(""), "websocket"))
        return refuse(400, "the request asks for no WebSocket upgrade");
    if (!has_token(request.headers.get("connection").value_or(""), "upgrade"))
        return refuse(400, "the request's Connection header does not name upgrade");
    const auto version = request.headers.get("sec-websocket-version");
    if (!version) return refuse(400, "the request names no WebSocket version");
    // Any version other than 13 gets 426, and the refusal names 13 in sec-websocket-version.
    if (*version != "13") {
        auto refused =
            refuse(426, "WebSocket version " + tavrolune::quote_text(*version) + " is not spoken here");
        refused.response.headers.set("sec-websocket-version", "13");
        return refused;
    }
    const auto key = request.headers.get("sec-websocket-key");
    if (!key || !well_formed_key(*key))
        return refuse(400, "the request's WebSocket key is missing or malformed");
    Response response(101);
    response.headers.set("upgrade", "websocket");
    response.headers.set("connection", "upgrade");
    response.headers.set("sec-websocket-accept", websocket_accept_key(*key));
    response.upgrade = std::move(session);
    return response;
}

// Only offer counts payloads against capacity_, but it still adds their bytes to waiting_bytes_,
// so deliver's byte bound includes offered payloads.
bool Mailbox::offer(Payload payload) {
    std::lock_guard lock(mutex_);
    if (closed_ || waiting_.size() >= capacity_) return false;
    waiting_bytes_ += payload ? payload->size() : 0;
    waiting_.push_back(std::move(payload));
    notify_locked();
    return true;
}

bool Mailbox::deliver(Payload payload) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const std::size_t size = payload ? payload->size() : 0;
    // For example, with 16 MiB (16777216 bytes) already waiting, one more byte closes the mailbox.
    if (waiting_bytes_ + size > kDeliveredByteLimit) {
        // The session has not sent anything for so long that what waits would grow without end:
        // it is stopped, and its connection learns so through the wake.
        overflowed_ = true;
        closed_ = true;
        waiting_.clear();
        waiting_bytes_ = 0;
        // The wake runs even when a notification is already pending, so that the connection looks
        // again and finds the mailbox closed.
        if (wake_) wake_();
        wake_ = nullptr;
        return false;
    }
    waiting_bytes_ += size;
    waiting_.push_back(std::move(payload));
    notify_locked();
    return true;
}

bool Mailbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Mailbox::set_capacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
}

std::optional<Payload> Mailbox::take() {
    std::lock_guard lock(mutex_);
    // An empty take marks that the connection has caught up, so the next payload wakes it again.
    if (waiting_.empty()) {
        notified_ = false;
        return std::nullopt;
    }
    Payload payload = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= payload ? payload->size() : 0;
    return payload;
}

// Payloads queued before a wake existed were never announced, so the new callback is woken for
// them at once.
void Mailbox::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    notified_ = false;
    if (!waiting_.empty()) notify_locked();
}

void Mailbox::close() {
    // Declared before the lock, so the dropped payloads are destroyed only after the mutex is
    // released.
    std::deque<Payload> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
}

bool Mailbox::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

void Mailbox::notify_locked() {
    // notified_ stays set until take finds the queue empty or attach resets it, so a burst of
    // payloads costs one wake.
    if (notified_ || !wake_) return;
    notified_ = true;
    wake_();
}

void WebSocketSession::started(WebSocketContext& /*context*/) {}

// Each mailbox payload leaves as one binary frame unless a session overrides this.
void WebSocketSession::handle_mailbox(WebSocketContext& context, Payload payload) {
    context.send_binary(std::move(payload));
}

}  // namespace tavrolune_websrv::server
