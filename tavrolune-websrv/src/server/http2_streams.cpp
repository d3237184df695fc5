/*
 * Builds each HTTP/2 stream's request from its header fields, and keeps a connection's open
 * streams by id. A stream moves from Head through Body and Handling to Answered; take_body,
 * drop_body and to_handler move request body bytes in and out of buffered_, which the connection's
 * body budget is checked against.
 */
#include "tavrolune-websrv/src/server/http2_streams.hpp"

#include "tavrolune-websrv/src/server/http2_limits.hpp"

namespace tavrolune_websrv::server::h2 {

void Stream::add_field(std::string_view name, std::string_view value) {
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: each field with 32 bytes besides.
    head_size += name.size() + value.size() + 32;
    // The flag stays set, so every later field is counted but none is kept.
    if (head_size > kHeadLimit) head_too_large = true;
    if (head_too_large) return;
    // nghttp2 has checked the fields: lower-case names, the pseudo-fields a request needs, once
    // each and first, none that belongs to a connection.
    if (name == ":method") {
        request.method = value;
    } else if (name == ":path") {
        request.target = value;
    } else if (name == ":authority") {
        authority = value;
    } else if (name == "cookie") {
        // Cookie fields a=1 and b=2 become the single value a=1; b=2.
        if (!cookie.empty()) cookie += "; ";
        cookie += value;
    } else if (!name.starts_with(':')) {
        request.headers.add(name, value);
    }
}

bool Stream::finish_head() {
    if (!split_target(request.target, request.path, request.query)) return false;
    if (!authority.empty()) request.headers.set("host", authority);
    if (!cookie.empty()) request.headers.set("cookie", cookie);
    return true;
}

std::shared_ptr<Stream> StreamTable::begin(std::int32_t id, Clock::time_point now,
                                           std::shared_ptr<const ConnectionInfo> connection) {
    auto stream = std::make_shared<Stream>(id, now);
    stream->request.version = HttpVersion::Http2;
    stream->request.connection = std::move(connection);
    streams_[id] = stream;
    ++begun_;
    return stream;
}

Stream* StreamTable::find(std::int32_t id) const {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
}

std::shared_ptr<Stream> StreamTable::held(std::int32_t id) const {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
}

void StreamTable::close(std::int32_t id) {
    const auto found = streams_.find(id);
    if (found == streams_.end()) return;
    Stream& s = *found->second;
    if (s.phase == Stream::Phase::Body) drop_body(s);
    if (s.request.watch) s.request.watch->gone();
    streams_.erase(found);
    // The idle clock restarts only when the last stream closes; the sweep measures the idle bound
    // from it.
    if (streams_.empty()) idle_since_ = Clock::now();
}

void StreamTable::give_up_all() const {
    for (const auto& [id, s] : streams_)
        if (s->request.watch) s->request.watch->gone();
}

BodyChunk StreamTable::take_body(Stream& s, std::string_view data, Clock::time_point now) {
    s.progress = now;
    s.received += data.size();
    // received counts every byte, whether kept or dropped.
    if (s.phase != Stream::Phase::Body) return BodyChunk::Ignored;  // a body nobody takes is dropped
    std::string& body = s.request.body;
    if (body.size() + data.size() > s.route->body.limit) {
        drop_body(s);
        return BodyChunk::TooLarge;
    }
    // The budget refuses a piece only while other streams hold bytes too (buffered_ larger than
    // this body), so a lone stream is bounded by its route's limit alone. With 4 MiB buffered, 1
    // MiB of it this stream's, a 1 KiB piece is OverBudget.
    if (buffered_ + data.size() > kHttp2BodyBudget && buffered_ > body.size()) {
        drop_body(s);
        s.phase = Stream::Phase::Answered;
        return BodyChunk::OverBudget;
    }
    body.append(data);
    buffered_ += data.size();
    return BodyChunk::Kept;
}

void StreamTable::drop_body(Stream& s) {
    buffered_ -= s.request.body.size();
    if (s.phase != Stream::Phase::Handling) s.request.body = std::string();
}

void StreamTable::to_handler(Stream& s) {
    // Only bytes taken in Body were ever added to buffered_, so a stream in any other phase has
    // nothing to remove.
    if (s.phase == Stream::Phase::Body) buffered_ -= s.request.body.size();
    s.phase = Stream::Phase::Handling;
}

}  // namespace tavrolune_websrv::server::h2
