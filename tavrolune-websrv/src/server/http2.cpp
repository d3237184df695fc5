#include "tavrolune-websrv/src/server/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <memory>
#include <optional>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/http2_body.hpp"
#include "tavrolune-websrv/src/server/http2_deadlines.hpp"
#include "tavrolune-websrv/src/server/http2_streams.hpp"
#include "tavrolune-websrv/src/server/transport.hpp"

namespace tavrolune_websrv::server {

using boost::system::error_code;
using h2::Clock;
using h2::Stream;

namespace {

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One connection: what the peer sends goes through nghttp2 to the streams, each routed and
// handled as an HTTP/1.1 request is; what nghttp2 has to send is written one batch at a time.
class Http2Connection final : public Connection,
                              public h2::BodyHost,
                              public std::enable_shared_from_this<Http2Connection> {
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
        if (!activity_.going_away) {
            activity_.going_away = true;
            (void)::nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                          ::nghttp2_session_get_last_proc_stream_id(session_),
                                          NGHTTP2_NO_ERROR, nullptr, 0);
        }
        pump();
        schedule();
    }

    // h2::BodyHost
    Clock::time_point event_time() const override { return now_; }
    void read_on_pool(Stream& s) override {
        s.reading = true;
        std::shared_ptr<Stream> held = streams_.held(s.id);
        std::weak_ptr<Http2Connection> weak = shared_from_this();
        read_piece_on_pool(worker_, *s.response.source, {s.chunk.get(), kBodyPiece},
                           [weak, held](tavrolune::Result<std::size_t> read) {
                               held->reading = false;
                               auto c = weak.lock();
                               if (!c || c->closed_ || c->streams_.find(held->id) != held.get()) return;
                               c->now_ = Clock::now();
                               if (h2::take_piece(*held, std::move(read))) {
                                   (void)::nghttp2_session_resume_data(c->session_, held->id);
                               } else {
                                   (void)::nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, held->id,
                                                                     NGHTTP2_INTERNAL_ERROR);
                               }
                               c->pump();
                               c->schedule();
                           });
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
        if (ec) return activity_.writing ? force_close() : finish_close();  // the peer left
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
        c.streams_.begin(frame->hd.stream_id, c.now_, c.env_.info);
        return 0;
    }

    static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                         const std::uint8_t* name_data, std::size_t name_size, const std::uint8_t* value_data,
                         std::size_t value_size, std::uint8_t /*flags*/, void* user) {
        Stream* s = of(user).streams_.find(frame->hd.stream_id);
        // Trailer fields carry nothing a handler reads.
        if (s == nullptr || s->phase != Stream::Phase::Head) return 0;
        s->add_field({reinterpret_cast<const char*>(name_data), name_size},
                     {reinterpret_cast<const char*>(value_data), value_size});
        return 0;
    }

    static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
        Http2Connection& c = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        // Held: a handler may answer and the stream close.
        const std::shared_ptr<Stream> s = c.streams_.held(frame->hd.stream_id);
        if (!s) return 0;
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
        Stream* s = c.streams_.find(id);
        if (s == nullptr) return 0;
        const auto taken = c.streams_.take_body(*s, {reinterpret_cast<const char*>(data), size}, c.now_);
        if (s->draining && s->received > kDrainLimit) h2::stop_draining(c.session_, *s);
        if (taken == h2::BodyChunk::TooLarge) {
            const BodyRule& rule = s->route->body;
            c.answer(*s, rule.too_large ? rule.too_large(s->request, std::nullopt) : Response(413));
        } else if (taken == h2::BodyChunk::OverBudget) {
            // Refused so that the client may send it again.
            (void)::nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t /*error_code*/,
                               void* user) {
        of(user).streams_.close(id);
        return 0;
    }

    // The head is whole: route it as an HTTP/1.1 connection would, up to the body.
    void begin_request(const std::shared_ptr<Stream>& s, bool ended) {
        Request& request = s->request;
        if (s->head_too_large) return answer(*s, Response(431));
        if (!s->finish_head()) return answer(*s, Response(400));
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

    void run_handler(const std::shared_ptr<Stream>& s) {
        streams_.to_handler(*s);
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
        Stream* s = streams_.find(id);
        if (closed_ || s == nullptr || s->phase != Stream::Phase::Handling) return;  // the peer gave it up
        now_ = Clock::now();
        answer(*s, std::move(response));
        pump();
        schedule();
    }

    // nghttp2 sends the answer as the stream's window and the connection's allow.
    void answer(Stream& s, Response response) {
        h2::submit_response(session_, s, std::move(response), now_, &on_read_body);
    }

    static ssize_t on_read_body(nghttp2_session* /*session*/, std::int32_t /*id*/, std::uint8_t* /*buf*/,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                                void* user) {
        return h2::next_data_frame(*static_cast<Stream*>(source->ptr), length, flags, of(user));
    }

    static int on_send_data(nghttp2_session* /*session*/, nghttp2_frame* frame, const std::uint8_t* head,
                            std::size_t length, nghttp2_data_source* source, void* user) {
        return h2::write_data_frame(*static_cast<Stream*>(source->ptr), of(user).out_, head, length,
                                    frame->data.padlen);
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        Http2Connection& c = of(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
            return 0;
        Stream* s = c.streams_.find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        s->sending = false;
        // Answered before the request was whole (refused, or its body too large). What remains of
        // a small body is dropped as it comes, as HTTP/1.1 does, since some clients take a reset
        // during their upload for a failure even after a whole answer; a large one is not waited
        // for.
        if (::nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0) return 0;
        const auto declared = s->request.headers.get("content-length");
        const auto length = declared ? parse_length(*declared) : std::nullopt;
        s->draining = true;
        s->progress = c.now_;
        if (s->received > kDrainLimit || (length && *length > kDrainLimit)) h2::stop_draining(session, *s);
        return 0;
    }

    // Writes what nghttp2 has to send, one batch at a time; closes once it wants nothing more.
    void pump() {
        if (closed_ || activity_.writing) return;
        out_.clear();
        while (out_.size() < h2::kWriteBatch) {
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
            // A connection that waits keeps a buffer for small answers only.
            out_.release_beyond(kReadChunk);
            if (::nghttp2_session_want_read(session_) == 0 && ::nghttp2_session_want_write(session_) == 0)
                close();
            return;
        }
        activity_.writing = true;
        activity_.write_started = Clock::now();
        auto self = shared_from_this();
        asio::async_write(stream_, asio::buffer(out_.data(), out_.size()),
                          [self](error_code ec, std::size_t) {
                              self->activity_.writing = false;
                              if (self->closed_) return;
                              if (ec) return self->force_close();
                              self->now_ = Clock::now();
                              self->pump();
                              self->read();
                              self->schedule();
                          });
    }

    // Called after every event: acts on deadlines that passed and arms the timer for the next.
    void schedule() {
        std::optional<Clock::time_point> next;
        while (!closed_) {
            const h2::SweepOutcome swept =
                h2::sweep_deadlines(session_, streams_, worker_->settings(), Clock::now(), activity_);
            if (swept.close_now) return force_close();
            next = swept.next;
            if (!swept.acted) break;
            pump();  // the frames of what was done go out, and may start a write to bound
        }
        if (closed_) return;
        std::weak_ptr<Http2Connection> weak = shared_from_this();
        timer_.arm(next, weak, [weak] {
            if (auto c = weak.lock()) c->schedule();
        });
    }

    // ---- the end

    // Ends the connection with close_notify once no operation is pending on the stream.
    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        if (activity_.writing) return force_close();
        if (reading_) {
            closing_ = true;
            error_code ignored;
            stream_.next_layer().cancel(ignored);  // on_read comes back and finishes the close
            return;
        }
        finish_close();
    }

    void finish_close() {
        streams_.give_up_all();
        closing_ = false;
        closed_ = true;
        timer_.cancel();
        close_tls(stream_, close_timer_, shared_from_this());
    }

    void force_close() {
        streams_.give_up_all();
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
    h2::StreamTable streams_;
    h2::ConnectionActivity activity_;
    h2::DeadlineTimer timer_;
    asio::steady_timer close_timer_;
    std::vector<std::uint8_t> in_;
    h2::OutBuffer out_;        // the batch being written
    Clock::time_point now_{};  // when the event being handled began
    bool reading_ = false;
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
