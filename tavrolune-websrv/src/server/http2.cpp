#include "tavrolune-websrv/src/server/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/server/connection.hpp"

namespace tavrolune_websrv::server {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "tavrolune_websrv";
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Frames are gathered up to about this many bytes before they are written: few system calls and
// full TLS records, while no stream waits long behind the others.
constexpr std::size_t kWriteBatch = std::size_t{64} * 1024;

// The fields of a response that belong to one HTTP/1.1 connection, not to the message; HTTP/2
// forbids them, and the connection writes its own length and date.
bool connection_field(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "content-length" || name == "date";
}

nghttp2_nv field(const std::string& name, const std::string& value) {
    // nghttp2 copies the pairs when the response is submitted; the texts need not outlive that.
    return {
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),   // NOLINT: read only
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),  // NOLINT: read only
        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The bytes of the next write. Unlike a vector it leaves what it grows by unset, for a body read
// straight into it.
class OutBuffer {
public:
    std::uint8_t* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    // `n` more bytes at the end, to be filled by the caller.
    std::uint8_t* extend(std::size_t n) {
        if (size_ + n > capacity_) {
            const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        std::uint8_t* at = data_.get() + size_;
        size_ += n;
        return at;
    }
    void append(const std::uint8_t* bytes, std::size_t n) {
        if (n > 0) std::memcpy(extend(n), bytes, n);
    }
    void shrink(std::size_t size) noexcept { size_ = std::min(size_, size); }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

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
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(TlsStream stream, ConnectionEnv env)
        : stream_(std::move(stream)),
          worker_(env.worker),
          env_(std::move(env)),
          timer_(worker_->io()),
          close_timer_(worker_->io()),
          in_(kReadChunk) {}

    ~Http2Connection() override {
        if (session_ != nullptr) ::nghttp2_session_del(session_);
        worker_->untrack(this);
    }

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    void start() {
        worker_->track(shared_from_this());
        idle_since_ = Clock::now();
        if (!open_session()) return force_close();
        pump();
        read();
        schedule();
    }

    // Graceful: a GOAWAY naming the last stream taken; those under way finish, then the
    // connection closes. Otherwise: closed now.
    void shut_down(bool graceful) override {
        if (closed_) return;
        if (!graceful) return force_close();
        if (!going_away_) {
            going_away_ = true;
            (void)::nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                          ::nghttp2_session_get_last_proc_stream_id(session_),
                                          NGHTTP2_NO_ERROR, nullptr, 0);
        }
        pump();
        schedule();
    }

private:
    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (::nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        ::nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        ::nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        ::nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        ::nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        ::nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
        ::nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        ::nghttp2_session_callbacks_set_send_data_callback(callbacks, &on_send_data);
        // nghttp2's own bounds stay as they are: at most 8 CONTINUATION frames for a header
        // block, 1000 queued acknowledgements, a token bucket for incoming RST_STREAM (1000, and
        // 33 more a second) against streams opened and reset without end.
        const int rc = ::nghttp2_session_server_new(&session_, callbacks, this);
        ::nghttp2_session_callbacks_del(callbacks);
        if (rc != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeadLimit},
        };
        return ::nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    static Http2Connection& of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    Stream* find(std::int32_t id) {
        const auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second.get();
    }

    // ---- what the peer sends

    void read() {
        if (closed_ || reading_ || ::nghttp2_session_want_read(session_) == 0) return;
        reading_ = true;
        auto self = shared_from_this();
        stream_.async_read_some(asio::buffer(in_),
                                [self](error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(error_code ec, std::size_t n) {
        reading_ = false;
        if (closing_) return finish_close();
        if (closed_) return;
        if (ec) return writing_ ? force_close() : finish_close();  // the peer left
        now_ = Clock::now();
        const ssize_t used = ::nghttp2_session_mem_recv(session_, in_.data(), n);
        if (used < 0) {
            // A bad preface, a flood, or a failure of ours. Frames that break the protocol are not
            // among them: for those nghttp2 queues GOAWAY or RST_STREAM itself, and goes on.
            tavrolune::log::debug(kLogTarget, "HTTP/2 connection from {} ends: {}", env_.info->peer_address,
                                  ::nghttp2_strerror(static_cast<int>(used)));
            return force_close();
        }
        pump();
        read();
        schedule();
    }

    static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
        Http2Connection& c = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>(frame->hd.stream_id, c.now_);
        stream->request.version = HttpVersion::Http2;
        stream->request.connection = c.env_.info;
        c.streams_.emplace(frame->hd.stream_id, std::move(stream));
        ++c.streams_begun_;
        return 0;
    }

    static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                         const std::uint8_t* name_data, std::size_t name_size, const std::uint8_t* value_data,
                         std::size_t value_size, std::uint8_t /*flags*/, void* user) {
        Http2Connection& c = of(user);
        Stream* s = c.find(frame->hd.stream_id);
        // Trailer fields carry nothing a handler reads.
        if (s == nullptr || s->phase != Stream::Phase::Head) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: each field with 32 bytes besides.
        s->head_size += name_size + value_size + 32;
        if (s->head_size > kHeadLimit) s->head_too_large = true;
        if (s->head_too_large) return 0;
        const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
        const std::string_view value(reinterpret_cast<const char*>(value_data), value_size);
        // nghttp2 has checked the fields: lower-case names, the pseudo-fields a request needs, once
        // each and first, none that belongs to a connection.
        if (name == ":method") {
            s->request.method = value;
        } else if (name == ":path") {
            s->request.target = value;
        } else if (name == ":authority") {
            s->authority = value;
        } else if (name == "cookie") {
            if (!s->cookie.empty()) s->cookie += "; ";
            s->cookie += value;
        } else if (!name.starts_with(':')) {
            s->request.headers.add(name, value);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
        Http2Connection& c = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        const auto found = c.streams_.find(frame->hd.stream_id);
        if (found == c.streams_.end()) return 0;
        const std::shared_ptr<Stream> s = found->second;  // a handler may answer and the stream close
        const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && s->phase == Stream::Phase::Head) {
            c.begin_request(s, ended);
        } else if (ended && s->phase == Stream::Phase::Body) {
            c.run_handler(s);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t id,
                             const std::uint8_t* data, std::size_t size, void* user) {
        Http2Connection& c = of(user);
        Stream* s = c.find(id);
        if (s == nullptr) return 0;
        s->progress = c.now_;
        s->received += size;
        if (s->draining && s->received > kDrainLimit) c.stop_draining(*s);
        if (s->phase != Stream::Phase::Body) return 0;  // a body nobody takes is dropped
        std::string& body = s->request.body;
        if (body.size() + size > s->route->body.limit) {
            c.drop_body(*s);
            const BodyRule& rule = s->route->body;
            c.answer(*s, rule.too_large ? rule.too_large(s->request, std::nullopt) : Response(413));
            return 0;
        }
        if (c.buffered_ + size > kHttp2BodyBudget && c.buffered_ > body.size()) {
            c.drop_body(*s);
            s->phase = Stream::Phase::Answered;
            (void)::nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), size);
        c.buffered_ += size;
        return 0;
    }

    static int on_stream_close(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t /*error_code*/,
                               void* user) {
        Http2Connection& c = of(user);
        const auto found = c.streams_.find(id);
        if (found == c.streams_.end()) return 0;
        if (found->second->phase == Stream::Phase::Body) c.drop_body(*found->second);
        if (found->second->request.watch) found->second->request.watch->gone();
        c.streams_.erase(found);
        if (c.streams_.empty()) c.idle_since_ = Clock::now();
        return 0;
    }

    // The head is whole: route it as an HTTP/1.1 connection would, up to the body.
    void begin_request(const std::shared_ptr<Stream>& s, bool ended) {
        Request& request = s->request;
        if (s->head_too_large) return answer(*s, Response(431));
        if (!split_target(request.target, request.path, request.query)) return answer(*s, Response(400));
        // The authority stands for Host, which an HTTP/2 request need not carry.
        if (!s->authority.empty()) request.headers.set("host", s->authority);
        if (!s->cookie.empty()) request.headers.set("cookie", s->cookie);

        auto dispatch = env_.app->dispatch(request);
        if (dispatch.answer) return answer(*s, std::move(*dispatch.answer));
        s->route = dispatch.route;
        if (s->route->admit) {
            if (auto refused = s->route->admit(request)) return answer(*s, std::move(*refused));
        }
        const BodyRule& rule = s->route->body;
        if (rule.limit == 0 || ended) return run_handler(s);
        if (const auto declared = request.headers.get("content-length")) {
            const auto length = parse_length(*declared);
            if (length && *length > rule.limit)
                return answer(*s, rule.too_large ? rule.too_large(request, *length) : Response(413));
        }
        s->phase = Stream::Phase::Body;
    }

    // A body that stops arriving leaves the connection's count (the handler's copy is its own).
    void drop_body(Stream& s) {
        buffered_ -= s.request.body.size();
        if (s.phase != Stream::Phase::Handling) s.request.body = std::string();
    }

    void run_handler(const std::shared_ptr<Stream>& s) {
        if (s->phase == Stream::Phase::Body) buffered_ -= s->request.body.size();
        s->phase = Stream::Phase::Handling;
        s->request.watch = std::make_shared<ClientWatch>(stream_.next_layer().native_handle());
        std::weak_ptr<Http2Connection> weak = shared_from_this();
        const std::int32_t id = s->id;
        Responder responder = make_responder(worker_, s, [weak, id](Response response) {
            if (auto c = weak.lock()) c->deliver(id, std::move(response));
        });
        s->route->handler(s->request, std::move(responder));
    }

    // ---- what goes back

    void deliver(std::int32_t id, Response response) {
        Stream* s = find(id);
        if (closed_ || s == nullptr || s->phase != Stream::Phase::Handling) return;  // the peer gave it up
        now_ = Clock::now();
        answer(*s, std::move(response));
        pump();
        schedule();
    }

    // Submits the response; nghttp2 sends it as the stream's window and the connection allow.
    void answer(Stream& s, Response response) {
        s.phase = Stream::Phase::Answered;
        s.progress = now_;
        s.response = std::move(response);
        const Response& r = s.response;
        std::optional<std::uint64_t> length;
        if (r.source) {
            length = r.source->length();
        } else {
            length = r.body.size();
        }

        // The fields go out as the response has them; only one that holds a line break is copied
        // without it. nghttp2 copies them all when the response is submitted.
        const std::string status = std::to_string(r.status);
        const std::string content_length = length ? std::to_string(*length) : std::string();
        std::deque<std::string> cleaned;
        auto text = [&cleaned](const std::string& t) -> const std::string& {
            if (clean_field_text(t)) return t;
            cleaned.emplace_back();
            append_field_text(cleaned.back(), t);
            return cleaned.back();
        };
        static const std::string kStatus = ":status";
        static const std::string kContentLength = "content-length";
        static const std::string kDate = "date";
        std::vector<nghttp2_nv> fields;
        fields.reserve(r.headers.fields().size() + 3);
        fields.push_back(field(kStatus, status));
        for (const auto& f : r.headers) {
            if (!connection_field(f.name)) fields.push_back(field(text(f.name), text(f.value)));
        }
        if (status_has_body(r.status) && length) fields.push_back(field(kContentLength, content_length));
        fields.push_back(field(kDate, http_date_now()));

        const bool body =
            status_has_body(r.status) && s.request.method != "HEAD" && length != std::uint64_t{0};
        nghttp2_data_provider provider{};
        if (body) {
            provider.source.ptr = &s;
            provider.read_callback = &on_read_body;
            s.sending = true;
            s.remaining = length;
            if (!r.source) {
                s.piece = reinterpret_cast<const std::uint8_t*>(r.body.data());
                s.piece_size = r.body.size();
                s.body_ended = true;
            }
        }
        const int rc = ::nghttp2_submit_response(session_, s.id, fields.data(), fields.size(),
                                                 body ? &provider : nullptr);
        if (rc != 0) {
            tavrolune::log::debug(kLogTarget, "HTTP/2 response not submitted: {}", ::nghttp2_strerror(rc));
            (void)::nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    // nghttp2 asks for the next DATA frame of a stream, when its window and the connection's
    // allow one: the bytes are named here and copied by on_send_data.
    static ssize_t on_read_body(nghttp2_session* /*session*/, std::int32_t /*id*/, std::uint8_t* /*buf*/,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                                void* user) {
        Http2Connection& c = of(user);
        Stream& s = *static_cast<Stream*>(source->ptr);
        s.progress = c.now_;
        if (reads_in_place(s)) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, *s.remaining));
            *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            if (n == *s.remaining) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (s.piece_at == s.piece_size) {
            if (s.body_ended) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            BodySource& body = *s.response.source;
            if (!s.chunk) s.chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kBodyPiece);
            if (body.blocking()) {
                c.read_on_pool(s);
                return NGHTTP2_ERR_DEFERRED;
            }
            if (!c.take_piece(s, body.read({s.chunk.get(), kBodyPiece})))
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            if (s.piece_size == 0) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
        }
        const std::size_t n = std::min(length, s.piece_size - s.piece_at);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (s.piece_at + n == s.piece_size && s.body_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_send_data(nghttp2_session* /*session*/, nghttp2_frame* frame, const std::uint8_t* head,
                            std::size_t length, nghttp2_data_source* source, void* user) {
        Http2Connection& c = of(user);
        Stream& s = *static_cast<Stream*>(source->ptr);
        OutBuffer& out = c.out_;
        const std::size_t before = out.size();
        out.append(head, 9);
        const std::size_t padding = frame->data.padlen;
        if (padding > 0) *out.extend(1) = static_cast<std::uint8_t>(padding - 1);
        if (reads_in_place(s)) {
            // The frame's length is announced: anything short of it resets the stream.
            std::uint8_t* into = out.extend(length);
            std::size_t got = 0;
            while (got < length) {
                auto read = s.response.source->read({into + got, length - got});
                if (!read || *read == 0) {
                    tavrolune::log::debug(kLogTarget, "response body ended early: {}",
                                          read ? "fewer bytes than announced" : read.error().to_string());
                    out.shrink(before);
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
                got += std::min(*read, length - got);
            }
            *s.remaining -= length;
        } else {
            out.append(s.piece + s.piece_at, length);
            s.piece_at += length;
        }
        if (padding > 1) std::memset(out.extend(padding - 1), 0, padding - 1);
        // Copied frames do not pass through mem_send's return, which would otherwise go on to
        // the next frame: without a pause one call could gather a whole large body.
        return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
    }

    // Whether the body is read straight into its frames: a source of known length that does not
    // wait (a file, for one). Its reads then take no buffer of the stream's own.
    static bool reads_in_place(const Stream& s) {
        return s.response.source && !s.response.source->blocking() && s.remaining.has_value();
    }

    // A piece read: never more than the length announced, and an end before it is an error (the
    // client then sees the stream reset, not a short body taken for whole).
    bool take_piece(Stream& s, tavrolune::Result<std::size_t> read) {
        if (!read) {
            tavrolune::log::debug(kLogTarget, "response body ended early: {}", read.error().to_string());
            return false;
        }
        std::size_t n = std::min(*read, kBodyPiece);
        if (s.remaining) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *s.remaining));
            *s.remaining -= n;
            if (n == 0) return false;
            if (*s.remaining == 0) s.body_ended = true;
        } else if (n == 0) {
            s.body_ended = true;
        }
        s.piece = s.chunk.get();
        s.piece_size = n;
        s.piece_at = 0;
        return true;
    }

    void read_on_pool(Stream& s) {
        s.reading = true;
        std::shared_ptr<Stream> held = streams_.at(s.id);
        std::weak_ptr<Http2Connection> weak = shared_from_this();
        read_piece_on_pool(worker_, *s.response.source, {s.chunk.get(), kBodyPiece},
                           [weak, held](tavrolune::Result<std::size_t> read) {
                               held->reading = false;
                               auto c = weak.lock();
                               if (!c || c->closed_ || c->find(held->id) != held.get()) return;
                               c->now_ = Clock::now();
                               if (c->take_piece(*held, std::move(read))) {
                                   (void)::nghttp2_session_resume_data(c->session_, held->id);
                               } else {
                                   (void)::nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, held->id,
                                                                     NGHTTP2_INTERNAL_ERROR);
                               }
                               c->pump();
                               c->schedule();
                           });
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        Http2Connection& c = of(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
            return 0;
        Stream* s = c.find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        s->sending = false;
        // Answered before the request was whole (refused, or its body too large). What remains of
        // a small body is dropped as it comes, as HTTP/1.1 does, since some clients take a reset
        // during their upload for a failure even after a whole answer; a large one is not waited
        // for: the client is told to stop sending it, without an error.
        if (::nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0) return 0;
        const auto declared = s->request.headers.get("content-length");
        const auto length = declared ? parse_length(*declared) : std::nullopt;
        s->draining = true;
        s->progress = c.now_;
        if (s->received > kDrainLimit || (length && *length > kDrainLimit)) c.stop_draining(*s);
        return 0;
    }

    void stop_draining(Stream& s) {
        s.draining = false;
        s.cancelled = true;
        (void)::nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    }

    // Writes what nghttp2 has to send, one batch at a time; closes once it wants nothing more.
    void pump() {
        if (closed_ || writing_) return;
        out_.clear();
        while (out_.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = ::nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                tavrolune::log::debug(kLogTarget, "HTTP/2 send failed: {}",
                                      ::nghttp2_strerror(static_cast<int>(n)));
                return force_close();
            }
            if (n == 0) break;
            out_.append(data, static_cast<std::size_t>(n));
        }
        if (out_.empty()) {
            if (::nghttp2_session_want_read(session_) == 0 && ::nghttp2_session_want_write(session_) == 0)
                close();
            return;
        }
        writing_ = true;
        write_started_ = Clock::now();
        auto self = shared_from_this();
        asio::async_write(stream_, asio::buffer(out_.data(), out_.size()),
                          [self](error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (self->closed_) return;
                              if (ec) return self->force_close();
                              self->now_ = Clock::now();
                              self->pump();
                              self->read();
                              self->schedule();
                          });
    }

    // ---- deadlines

    // Acts on what has waited too long and says when to look next: a write that does not finish
    // (the connection closes), a connection without streams (GOAWAY), a header block left
    // unfinished (it holds the whole connection, which closes), a stream whose body the peer
    // neither sends nor lets out through its window (RST_STREAM CANCEL), the rest of a request
    // body that stopped coming after its answer (RST_STREAM NO_ERROR). A stream waiting on its
    // handler or on the disk waits without a bound, as on HTTP/1.1.
    std::optional<Clock::time_point> sweep(Clock::time_point now, bool& acted) {
        const ServerSettings& settings = worker_->settings();
        std::optional<Clock::time_point> next;
        auto due = [&next, now](Clock::time_point at) {
            if (at <= now) return true;
            if (!next || at < *next) next = at;
            return false;
        };
        if (writing_ && due(write_started_ + settings.io_timeout)) {
            force_close();
            return std::nullopt;
        }
        if (streams_.empty() && !going_away_ &&
            due(idle_since_ + (streams_begun_ == 0 ? settings.request_timeout : settings.keep_alive))) {
            going_away_ = true;
            acted = true;
            (void)::nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        }
        const std::int32_t connection_window = ::nghttp2_session_get_remote_window_size(session_);
        for (const auto& [id, s] : streams_) {
            if (s->cancelled) continue;
            if (s->phase == Stream::Phase::Head) {
                if (!due(s->begun + settings.request_timeout)) continue;
                force_close();
                return std::nullopt;
            }
            const bool sending = s->sending && !s->reading;
            if (s->phase != Stream::Phase::Body && !sending && !s->draining) continue;
            // A body whose window is open waits on this connection's writes, which have their own
            // bound; the clock runs only while the peer keeps the window shut.
            if (sending && std::min(connection_window,
                                    ::nghttp2_session_get_stream_remote_window_size(session_, id)) > 0)
                s->progress = now;
            if (!due(s->progress + settings.io_timeout)) continue;
            acted = true;
            if (s->draining) {
                stop_draining(*s);
                continue;
            }
            s->cancelled = true;
            (void)::nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
        return next;
    }

    // Called after every event: acts on deadlines that passed and arms the timer for the next.
    void schedule() {
        std::optional<Clock::time_point> next;
        while (!closed_) {
            bool acted = false;
            next = sweep(Clock::now(), acted);
            if (!acted) break;
            pump();  // the frames of what was done go out, and may start a write to bound
        }
        if (closed_) return;
        if (!next) {
            if (armed_) timer_.cancel();
            armed_ = false;
            return;
        }
        if (armed_ && armed_at_ <= *next) return;  // it fires early and looks again
        armed_ = true;
        armed_at_ = *next;
        const std::uint64_t generation = ++generation_;
        timer_.expires_at(*next);
        std::weak_ptr<Http2Connection> weak = shared_from_this();
        timer_.async_wait([weak, generation](error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->generation_ != generation) return;
            c->armed_ = false;
            c->schedule();
        });
    }

    // ---- the end

    // Ends the connection with close_notify once no operation is pending on the stream.
    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        if (writing_) return force_close();
        if (reading_) {
            closing_ = true;
            error_code ignored;
            stream_.next_layer().cancel(ignored);  // on_read comes back and finishes the close
            return;
        }
        finish_close();
    }

    // The handlers still at work for this connection's streams learn that nobody waits.
    void give_up_streams() {
        for (const auto& [id, s] : streams_)
            if (s->request.watch) s->request.watch->gone();
    }

    void finish_close() {
        give_up_streams();
        closing_ = false;
        closed_ = true;
        timer_.cancel();
        close_tls(stream_, close_timer_, shared_from_this());
    }

    void force_close() {
        give_up_streams();
        closed_ = true;
        closing_ = false;
        timer_.cancel();
        error_code ignored;
        stream_.next_layer().close(ignored);
    }

    TlsStream stream_;
    std::shared_ptr<Worker> worker_;
    ConnectionEnv env_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t buffered_ = 0;  // request body bytes held by streams in Phase::Body
    std::uint64_t streams_begun_ = 0;
    asio::steady_timer timer_;
    asio::steady_timer close_timer_;
    std::vector<std::uint8_t> in_;
    OutBuffer out_;            // the batch being written
    Clock::time_point now_{};  // when the event being handled began
    Clock::time_point idle_since_{};
    Clock::time_point write_started_{};
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
    bool armed_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool going_away_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace

void serve_http2(AcceptedTls&& accepted) {
    std::make_shared<Http2Connection>(std::move(accepted.stream), std::move(accepted.env))->start();
}

ProtocolStarter http2_starter() {
    return [](AcceptedTls&& accepted) { serve_http2(std::move(accepted)); };
}

}  // namespace tavrolune_websrv::server
