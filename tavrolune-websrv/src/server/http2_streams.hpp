#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/router.hpp"

// The streams of one HTTP/2 connection: each one's exchange as it goes from its head to its
// answer, and the table that holds them with the request bodies they keep.
namespace tavrolune_websrv::server::h2 {

using Clock = std::chrono::steady_clock;

// One exchange. Lives while nghttp2 has the stream open, and beyond that while a handler or a read
// on the blocking pool still holds it; only the connection's worker thread touches it.
struct Stream {
    enum class Phase : std::uint8_t {
        Head,      // header fields arriving
        Body,      // the route takes the body, which is arriving
        Handling,  // the handler has the request
        Answered,  // the response is submitted
    };

    explicit Stream(std::int32_t stream_id, Clock::time_point now)
        : id(stream_id), begun(now), progress(now) {}

    std::int32_t id;
    Phase phase = Phase::Head;
    Clock::time_point begun;
    Clock::time_point progress;  // the last time the peer moved this stream on

    // The request as it arrives.
    Request request;
    std::string authority;
    std::string cookie;  // the crumbs of every cookie field, joined as one field
    std::size_t head_size = 0;
    bool head_too_large = false;
    const Route* route = nullptr;

    // The response body: `piece` is what is ready to go, `piece_at` how much of it went. A source
    // of known length that does not wait is read straight into each frame instead.
    Response response;
    std::unique_ptr<std::uint8_t[]> chunk;  // kBodyPiece bytes, made when first needed
    const std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    std::size_t piece_at = 0;
    std::optional<std::uint64_t> remaining;  // bytes still to send when the length is announced
    bool body_ended = false;                 // no more pieces after the current one
    bool reading = false;                    // a piece is being read on the blocking pool
    bool sending = false;                    // a response body is on its way
    std::uint64_t received = 0;              // request body bytes, taken or dropped
    bool draining = false;                   // answered; the rest of the request body is dropped as it comes
    bool cancelled = false;

    // One header field of the request's head; fields past the head bound are counted, not kept.
    void add_field(std::string_view name, std::string_view value);
    // The head is whole: the target split, the authority standing for Host (which an HTTP/2
    // request need not carry) and the cookie crumbs as one field. False for a bad target.
    bool finish_head();
};

// What a piece of request body came to.
enum class BodyChunk : std::uint8_t {
    Kept,        // added to the stream's body
    Ignored,     // nobody takes this body (any more)
    TooLarge,    // beyond the route's limit: the stream's body is dropped
    OverBudget,  // beyond what the connection keeps: the stream's body is dropped
};

// The open streams of a connection, and the request bodies they keep, all streams together.
class StreamTable {
public:
    StreamTable() : idle_since_(Clock::now()) {}

    // A new stream on a request's first HEADERS frame.
    std::shared_ptr<Stream> begin(std::int32_t id, Clock::time_point now,
                                  std::shared_ptr<const ConnectionInfo> connection);
    Stream* find(std::int32_t id) const;
    std::shared_ptr<Stream> held(std::int32_t id) const;
    // nghttp2 has closed the stream: its body leaves the count and its handler learns that
    // nobody waits.
    void close(std::int32_t id);
    // Every handler still at work learns that nobody waits.
    void give_up_all() const;

    // A piece of the stream's request body; `now` is when it came.
    BodyChunk take_body(Stream& s, std::string_view data, Clock::time_point now);
    // The stream's body stops arriving: it leaves the count (the handler's copy is its own).
    void drop_body(Stream& s);
    // The request is whole and goes to its handler.
    void to_handler(Stream& s);

    bool empty() const noexcept { return streams_.empty(); }
    std::uint64_t begun() const noexcept { return begun_; }
    Clock::time_point idle_since() const noexcept { return idle_since_; }
    auto begin() const { return streams_.begin(); }
    auto end() const { return streams_.end(); }

private:
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t buffered_ = 0;  // request body bytes held by streams in Phase::Body
    std::uint64_t begun_ = 0;
    Clock::time_point idle_since_;
};

}  // namespace tavrolune_websrv::server::h2
