#include "tavrolune-websrv/src/server/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

namespace tavrolune_websrv::server {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "tavrolune_websrv";

// Bounds on what one request may cost before any handler sees it.
constexpr std::size_t kReadBufferLimit = std::size_t{64} * 1024;
// A produced body up to this size is read before the head is written and sent with it.
constexpr std::size_t kSmallBody = std::size_t{16} * 1024;
// The most bytes of frames a WebSocket keeps queued behind the one being written.
constexpr std::size_t kMostQueuedBytes = std::size_t{1} << 20;
// How long a closing TLS connection waits for the peer's close_notify.
constexpr std::chrono::milliseconds kTlsShutdownWait{1000};

// A body type that drops what it reads.
struct DiscardBody {
    struct value_type {};
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>& /*h*/, value_type& /*b*/) {}
        void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

Tcp::socket& socket_of(Tcp::socket& s) { return s; }
Tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

// The one deadline a connection's operation runs against: set before the operation, cleared
// when it completes; if it passes first, the owner's socket is closed under the operation.
// Setting and clearing only note the time: the timer waits until the earliest deadline that may
// still hold and looks again then, so that an exchange of a few microseconds does not set the
// timer twice.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(asio::io_context& io) : timer_(io) {}

    template <class Owner>
    void arm(std::chrono::milliseconds timeout, const std::shared_ptr<Owner>& owner) {
        deadline_ = Clock::now() + timeout;
        if (!waiting_ || deadline_ < expiry_) wait(owner);
    }
    void disarm() noexcept { deadline_ = Clock::time_point::max(); }
    // For the closing handshake, once the deadline is no longer used: that ends its wait.
    asio::steady_timer& timer() noexcept {
        disarm();
        ++waits_;
        waiting_ = false;
        return timer_;
    }

private:
    template <class Owner>
    void wait(const std::shared_ptr<Owner>& owner) {
        expiry_ = deadline_;
        waiting_ = true;
        const std::uint64_t id = ++waits_;
        timer_.expires_at(expiry_);
        std::weak_ptr<Owner> weak = owner;
        timer_.async_wait([this, weak, id](error_code ec) {
            auto alive = weak.lock();
            if (!alive || id != waits_) return;  // gone, or a later wait took over
            waiting_ = false;
            if (ec || deadline_ == Clock::time_point::max()) return;
            if (Clock::now() >= deadline_) return alive->force_close();
            wait(alive);
        });
    }

    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point expiry_{};
    std::uint64_t waits_ = 0;
    bool waiting_ = false;
};

// A plain connection's end: our side is shut for sending, then whatever the peer still sends is
// read and dropped for a moment before the socket closes. Closing with unread bytes would make
// the kernel reset the connection, and the peer could lose the answer it has not read yet.
class Linger : public std::enable_shared_from_this<Linger> {
public:
    static constexpr std::chrono::milliseconds kWait{1000};
    static constexpr std::size_t kMostBytes = std::size_t{256} * 1024;

    explicit Linger(Tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        error_code ignored;
        socket_.shutdown(Tcp::socket::shutdown_send, ignored);
        timer_.expires_after(kWait);
        auto self = shared_from_this();
        timer_.async_wait([self](error_code ec) {
            if (!ec) self->finish();
        });
        read();
    }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(scratch_), [self](error_code ec, std::size_t n) {
            self->dropped_ += n;
            if (ec || self->dropped_ > kMostBytes) return self->finish();
            self->read();
        });
    }
    void finish() {
        timer_.cancel();
        error_code ignored;
        socket_.close(ignored);
    }

    Tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 4096> scratch_{};
    std::size_t dropped_ = 0;
};

// Closes a connection's transport: for TLS after sending close_notify and waiting briefly for
// the peer's, so that a peer reading to the end sees a clean end; a plain one lingers.
template <class Stream>
void close_transport(Stream& stream, asio::steady_timer& timer, const std::shared_ptr<void>& keep) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        close_tls(stream, timer, keep);
    } else {
        (void)timer;
        (void)keep;
        std::make_shared<Linger>(std::move(stream))->start();
    }
}

// ---------------------------------------------------------------------------------------------
// WebSocket connections

template <class Stream>
class WsConnection final : public Connection,
                           public WebSocketContext,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
public:
    WsConnection(Stream stream, ConnectionEnv env, std::shared_ptr<WebSocketSession> session,
                 std::vector<std::uint8_t> already_read)
        : stream_(std::move(stream)),
          worker_(env.worker),
          env_(std::move(env)),
          session_(std::move(session)),
          deadline_(worker_->io()),
          mailbox_(std::make_shared<Mailbox>()),
          in_(std::move(already_read)) {
        in_len_ = in_.size();
        in_.resize(kMaxIncomingPayload + 64);
    }

    ~WsConnection() override {
        mailbox_->close();
        worker_->untrack(this);
    }

    void start() {
        worker_->track(this->shared_from_this());
        std::weak_ptr<Worker> worker = worker_;
        std::weak_ptr<WsConnection> self = this->shared_from_this();
        mailbox_->attach([worker, self] {
            if (auto w = worker.lock()) {
                asio::post(w->io(), [self] {
                    if (auto s = self.lock()) s->pump();
                });
            }
        });
        session_->started(*this);
        parse_and_handle();
        read_more();
    }

    // WebSocketContext
    void send_text(std::string text) override {
        OutFrame frame{frame_header(Opcode::Text, text.size()), nullptr, std::move(text)};
        queue(std::move(frame));
    }
    void send_binary(Payload payload) override {
        const std::size_t size = payload ? payload->size() : 0;
        queue({frame_header(Opcode::Binary, size), std::move(payload), {}});
    }
    void send_pong(std::string payload) override {
        if (payload.size() > 125) payload.resize(125);
        OutFrame frame{frame_header(Opcode::Pong, payload.size()), nullptr, std::move(payload)};
        queue(std::move(frame));
    }
    void send_close(std::optional<std::uint16_t> code, std::string reason) override {
        std::string body;
        if (code) {
            body += static_cast<char>(*code >> 8);
            body += static_cast<char>(*code & 0xff);
            body += reason.substr(0, 123);
        }
        OutFrame frame{frame_header(Opcode::Close, body.size()), nullptr, std::move(body)};
        queue(std::move(frame));
    }
    void stop() override {
        if (stopping_) return;
        stopping_ = true;
        mailbox_->close();
        if (!writing_ && out_.empty()) close();
    }
    void set_mailbox_capacity(std::size_t capacity) override { mailbox_->set_capacity(capacity); }
    std::shared_ptr<Mailbox> mailbox() override { return mailbox_; }

    // Connection
    void shut_down(bool graceful) override {
        if (graceful && !stopping_ && !closed_) {
            send_close(1001, "");
            stop();
            return;
        }
        force_close();
    }

private:
    friend class Deadline;

    struct OutFrame {
        std::vector<std::uint8_t> header;
        Payload payload;
        std::string text;
    };

    void read_more() {
        if (stopping_ || closed_) return;
        auto self = this->shared_from_this();
        stream_.async_read_some(asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
                                [self](error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(error_code ec, std::size_t n) {
        if (stopping_ || closed_) return;
        if (ec) {
            handle({Incoming::Kind::End, {}, std::nullopt});
            stop();
            return;
        }
        in_len_ += n;
        parse_and_handle();
        read_more();
    }

    void parse_and_handle() {
        std::size_t at = 0;
        while (!stopping_ && !closed_) {
            const auto step = reader_.next({in_.data() + at, in_len_ - at});
            if (!step.item) break;
            at += step.consumed;
            handle(*step.item);
            if (step.item->kind == Incoming::Kind::ProtocolError) {
                stop();
                break;
            }
        }
        if (at > 0) {
            std::memmove(in_.data(), in_.data() + at, in_len_ - at);
            in_len_ -= at;
        }
    }

    void handle(const Incoming& item) {
        session_->handle(*this, item);
        if (item.kind == Incoming::Kind::End || item.kind == Incoming::Kind::ProtocolError) stop();
    }

    void queue(OutFrame frame) {
        if (closed_) return;
        const std::size_t size =
            frame.header.size() + frame.text.size() + (frame.payload ? frame.payload->size() : 0);
        // A peer that sends pings or requests and never reads the answers is cut off rather
        // than queued for without end.
        if (!out_.empty() && queued_bytes_ + size > kMostQueuedBytes) {
            tavrolune::log::warn(kLogTarget, "WebSocket closed: its peer left {} bytes of answers unread",
                                 queued_bytes_);
            return force_close();
        }
        queued_bytes_ += size;
        out_.push_back(std::move(frame));
        write_next();
    }

    void write_next() {
        if (writing_ || closed_) return;
        if (out_.empty()) {
            if (stopping_) {
                close();
            } else {
                pump();
            }
            return;
        }
        writing_ = true;
        const OutFrame& f = out_.front();
        std::array<asio::const_buffer, 2> buffers = {
            asio::buffer(f.header),
            f.payload ? asio::buffer(*f.payload) : asio::buffer(f.text),
        };
        arm(worker_->settings().io_timeout);
        auto self = this->shared_from_this();
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t) { self->on_written(ec); });
    }

    void on_written(error_code ec) {
        disarm();
        writing_ = false;
        if (!out_.empty()) {
            const OutFrame& f = out_.front();
            queued_bytes_ -= f.header.size() + f.text.size() + (f.payload ? f.payload->size() : 0);
            out_.pop_front();
        }
        if (ec) {
            force_close();
            return;
        }
        write_next();
    }

    // Takes payloads from the mailbox only while nothing else waits to be written, so that a
    // peer that reads slowly turns into refused offers rather than a growing queue.
    void pump() {
        while (!closed_ && !stopping_ && !writing_ && out_.empty()) {
            if (mailbox_->overflowed()) {
                tavrolune::log::warn(kLogTarget,
                                     "WebSocket closed: its peer took nothing while {} bytes waited",
                                     Mailbox::kDeliveredByteLimit);
                stop();
                return;
            }
            auto payload = mailbox_->take();
            if (!payload) return;
            session_->handle_mailbox(*this, std::move(*payload));
        }
    }

    void arm(std::chrono::milliseconds timeout) { deadline_.arm(timeout, this->shared_from_this()); }
    void disarm() { deadline_.disarm(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        mailbox_->close();
        disarm();
        close_transport(stream_, deadline_.timer(), this->shared_from_this());
    }

    void force_close() {
        closed_ = true;
        stopping_ = true;
        mailbox_->close();
        disarm();
        error_code ignored;
        socket_of(stream_).close(ignored);
    }

    Stream stream_;
    std::shared_ptr<Worker> worker_;
    ConnectionEnv env_;
    std::shared_ptr<WebSocketSession> session_;
    Deadline deadline_;
    std::shared_ptr<Mailbox> mailbox_;
    FrameReader reader_;
    std::vector<std::uint8_t> in_;
    std::size_t in_len_ = 0;
    std::deque<OutFrame> out_;
    std::size_t queued_bytes_ = 0;  // of the frames in out_
    bool writing_ = false;
    bool stopping_ = false;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 connections

template <class Stream>
class Http1Connection final : public Connection,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
public:
    Http1Connection(Stream stream, ConnectionEnv env)
        : stream_(std::move(stream)),
          worker_(env.worker),
          env_(std::move(env)),
          buffer_(kReadBufferLimit),
          deadline_(worker_->io()) {}

    ~Http1Connection() override { worker_->untrack(this); }

    void start() {
        worker_->track(this->shared_from_this());
        read_head();
    }

    void shut_down(bool graceful) override {
        closing_ = true;
        if (!graceful) {
            force_close();
        } else if (idle_) {
            close();
        }
        // Otherwise the exchange under way ends with "connection: close".
    }

private:
    friend class Deadline;
    using HeadParser = http::request_parser<http::empty_body>;
    using BodyParser = http::request_parser<http::string_body>;
    using DrainParser = http::request_parser<DiscardBody>;

    void read_head() {
        if (closing_ || closed_) {
            close();
            return;
        }
        idle_ = true;
        head_.emplace();
        head_->header_limit(kHeadLimit);
        head_->body_limit(boost::none);
        arm(exchanges_ == 0 ? worker_->settings().request_timeout : worker_->settings().keep_alive);
        auto self = this->shared_from_this();
        http::async_read_header(stream_, buffer_, *head_,
                                [self](error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(error_code ec) {
        disarm();
        idle_ = false;
        if (closed_) return;
        if (ec) {
            if (ec == http::error::header_limit) return answer_and_close(Response(431));
            // Codings stacked or after a length: a length and a coding together are a malformed
            // request, the codings alone ones this server does not decode.
            if (ec == http::error::bad_transfer_encoding)
                return answer_and_close(Response(head_declares_length() ? 400 : 501));
            if (ec == http::error::buffer_overflow) return answer_and_close(Response(431));
            if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return answer_and_close(Response(400));
            return close();  // the peer left, or the deadline passed
        }
        const auto& message = head_->get();
        request_ = Request{};
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        request_.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
        request_.connection = env_.info;
        if (message.version() != 10 && message.version() != 11) return answer_and_close(Response(505));
        for (const auto& field : message) request_.headers.add(field.name_string(), field.value());
        // A coding we do not know leaves the body's end unknown: it must not be read as the next
        // request.
        if (!transfer_codings_understood(request_.headers)) return answer_and_close(Response(501));
        if (!split_target(request_.target, request_.path, request_.query))
            return answer_and_close(Response(400));
        keep_alive_ = message.keep_alive();
        has_body_ = head_->chunked() || head_->content_length().value_or(0) > 0;
        expects_continue_ = has_token(request_.headers.get("expect").value_or(""), "100-continue");

        auto dispatch = env_.app->dispatch(request_);
        if (dispatch.answer) {
            auto answer = std::make_shared<Response>(std::move(*dispatch.answer));
            return drain_then([this, answer] { respond(std::move(*answer)); });
        }
        route_ = dispatch.route;
        if (route_->admit) {
            if (auto refused = route_->admit(request_)) return answer_unread(std::move(*refused));
        }
        const BodyRule& rule = route_->body;
        if (rule.limit == 0) return drain_then([this] { run_handler(); });
        const auto declared = head_->content_length();
        if (declared && *declared > rule.limit && rule.too_large)
            return answer_unread(rule.too_large(request_, *declared));
        if (declared && *declared > rule.limit) return answer_unread(Response(413));
        if (!has_body_) return run_handler();
        if (expects_continue_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(worker_->settings().io_timeout);
            auto self = this->shared_from_this();
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self](error_code e, std::size_t) {
                                  self->disarm();
                                  if (e) return self->force_close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        body_.emplace(std::move(*head_));
        body_->body_limit(route_->body.limit);
        arm(worker_->settings().io_timeout);
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *body_, [self](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        disarm();
        if (closed_) return;
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            return respond(route_->body.too_large ? route_->body.too_large(request_, std::nullopt)
                                                  : Response(413));
        }
        if (ec) return close();
        request_.body = std::move(body_->get().body());
        body_.reset();
        run_handler();
    }

    // Whether the head parsed so far (up to the field that failed it) has a Content-Length.
    bool head_declares_length() const {
        return head_->content_length().has_value() || head_->get().count(http::field::content_length) > 0;
    }

    // Reads and drops a body nobody takes, then goes on; a body too large to drop, or one the
    // client waits to be asked for, is left unread and the connection closes after the answer.
    void drain_then(std::function<void()> next) {
        if (!has_body_) return next();
        if (expects_continue_ || head_->content_length().value_or(0) > kDrainLimit) {
            keep_alive_ = false;
            return next();
        }
        drain_.emplace(std::move(*head_));
        drain_->body_limit(kDrainLimit);
        arm(worker_->settings().io_timeout);
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *drain_,
                         [self, next = std::move(next)](error_code ec, std::size_t) {
                             self->disarm();
                             self->drain_.reset();
                             if (self->closed_) return;
                             if (ec == http::error::body_limit) {
                                 self->keep_alive_ = false;
                             } else if (ec) {
                                 return self->close();
                             }
                             next();
                         });
    }

    // Answers a request refused before its body was read; the body is dropped as for a route
    // that takes none.
    void answer_unread(Response response) {
        auto answer = std::make_shared<Response>(std::move(response));
        drain_then([this, answer] { respond(std::move(*answer)); });
    }

    void answer_and_close(Response response) {
        keep_alive_ = false;
        request_ = Request{};
        respond(std::move(response));
    }

    void run_handler() {
        watch_ = std::make_shared<ClientWatch>(socket_of(stream_).native_handle());
        request_.watch = watch_;
        auto self = this->shared_from_this();
        Responder responder = make_responder(worker_, self, [this](Response r) { respond(std::move(r)); });
        route_->handler(request_, std::move(responder));
    }

    // The exchange is over for its handler: answered, or the connection is going.
    void release_watch() {
        if (watch_) watch_->gone();
        watch_.reset();
    }

    void respond(Response response) {
        release_watch();
        if (closed_) return;
        response_ = std::move(response);
        const int status = response_.status;
        const bool upgrade = status == 101 && response_.upgrade;
        if (closing_ && !upgrade) keep_alive_ = false;
        head_only_ = request_.method == "HEAD";

        std::optional<std::uint64_t> length;
        if (response_.source) {
            length = response_.source->length();
        } else {
            length = response_.body.size();
        }
        chunked_ = false;
        if (status_has_body(status) && !length) {
            if (request_.version == HttpVersion::Http11) {
                chunked_ = true;
            } else {
                keep_alive_ = false;  // the end of the connection ends the body
            }
        }

        std::string& h = head_bytes_;
        h.clear();
        h += request_.version == HttpVersion::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        h += std::to_string(status);
        h += ' ';
        const std::string_view reason = reason_phrase(status);
        h += reason.empty() ? "Unknown" : reason;
        h += "\r\n";
        for (const auto& field : response_.headers) {
            if (field.name == "content-length" || field.name == "transfer-encoding" || field.name == "date" ||
                (field.name == "connection" && !upgrade))
                continue;
            append_field_text(h, field.name);
            h += ": ";
            append_field_text(h, field.value);
            h += "\r\n";
        }
        if (status_has_body(status)) {
            if (chunked_) {
                h += "transfer-encoding: chunked\r\n";
            } else if (length) {
                h += "content-length: " + std::to_string(*length) + "\r\n";
            }
        }
        if (!upgrade) {
            if (!keep_alive_) {
                h += "connection: close\r\n";
            } else if (request_.version == HttpVersion::Http10) {
                h += "connection: keep-alive\r\n";
            }
        }
        h += "date: ";
        h += http_date_now();
        h += "\r\n\r\n";

        const bool send_body = status_has_body(status) && !head_only_;
        std::array<asio::const_buffer, 2> buffers = {
            asio::buffer(h),
            send_body && !response_.source ? asio::buffer(response_.body) : asio::const_buffer{},
        };
        remaining_ = send_body && length ? *length : 0;
        // A small body that is read without waiting goes out with the head, in one write.
        bool produced = send_body && response_.source;
        if (produced && length && *length <= kSmallBody && !response_.source->blocking()) {
            if (!read_whole(*response_.source, static_cast<std::size_t>(*length))) return force_close();
            buffers[1] = asio::buffer(chunk_.data(), static_cast<std::size_t>(*length));
            produced = false;
        }
        arm(worker_->settings().io_timeout);
        auto self = this->shared_from_this();
        asio::async_write(stream_, buffers, [self, produced, upgrade](error_code ec, std::size_t) {
            self->disarm();
            if (ec) return self->force_close();
            if (upgrade) return self->hand_over();
            if (produced) return self->next_piece();
            self->finish_exchange();
        });
    }

    // Reads a produced body of `length` bytes whole into chunk_; false (logged) when the source
    // fails or ends sooner.
    bool read_whole(BodySource& source, std::size_t length) {
        chunk_.resize(std::max(length, chunk_.size()));
        std::size_t have = 0;
        while (have < length) {
            auto read = source.read({chunk_.data() + have, length - have});
            if (!read || *read == 0) {
                tavrolune::log::debug(kLogTarget, "response body ended early: {}",
                                      read ? std::string("after ") + std::to_string(have) + " bytes"
                                           : read.error().to_string());
                return false;
            }
            have += std::min(*read, length - have);
        }
        return true;
    }

    // The next piece of a produced body: read (on the blocking pool when the source may wait),
    // then written.
    void next_piece() {
        chunk_.resize(kBodyPiece);
        BodySource& source = *response_.source;
        if (!source.blocking()) return on_piece(source.read(chunk_));
        auto self = this->shared_from_this();
        read_piece_on_pool(worker_, source, chunk_,
                           [self](tavrolune::Result<std::size_t> read) { self->on_piece(std::move(read)); });
    }

    void on_piece(tavrolune::Result<std::size_t> read) {
        if (closed_) return;
        if (!read) {
            tavrolune::log::debug(kLogTarget, "response body ended early: {}", read.error().to_string());
            return force_close();  // the client sees fewer bytes than announced
        }
        std::size_t n = std::min(*read, chunk_.size());
        if (!chunked_) {
            if (n == 0) {
                if (remaining_ != 0) return force_close();
                return finish_exchange();
            }
            // Never more than announced, whatever the source does.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
            remaining_ -= n;
        }
        chunk_head_.clear();
        std::string_view tail;
        if (chunked_) {
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            chunk_head_ = n == 0 ? "0\r\n\r\n" : size;
            tail = n == 0 ? "" : "\r\n";
        }
        std::array<asio::const_buffer, 3> buffers = {asio::buffer(chunk_head_),
                                                     asio::buffer(chunk_.data(), n),
                                                     asio::buffer(tail.data(), tail.size())};
        const bool last = (chunked_ && n == 0) || (!chunked_ && remaining_ == 0);
        arm(worker_->settings().io_timeout);
        auto self = this->shared_from_this();
        asio::async_write(stream_, buffers, [self, last](error_code ec, std::size_t) {
            self->disarm();
            if (ec) return self->force_close();
            if (last) return self->finish_exchange();
            self->next_piece();
        });
    }

    void finish_exchange() {
        ++exchanges_;
        response_ = Response{};
        request_ = Request{};
        if (keep_alive_ && !closing_) return read_head();
        close();
    }

    void hand_over() {
        closed_ = true;  // this object is done; the stream moves on
        std::vector<std::uint8_t> already_read(buffer_.size());
        asio::buffer_copy(asio::buffer(already_read), buffer_.data());
        auto ws = std::make_shared<WsConnection<Stream>>(
            std::move(stream_), std::move(env_), std::move(response_.upgrade), std::move(already_read));
        ws->start();
        // A stop that began while the handshake was answered reaches the new session too.
        if (closing_) ws->shut_down(true);
    }

    void arm(std::chrono::milliseconds timeout) { deadline_.arm(timeout, this->shared_from_this()); }
    void disarm() { deadline_.disarm(); }

    void close() {
        release_watch();
        if (closed_) return;
        closed_ = true;
        disarm();
        close_transport(stream_, deadline_.timer(), this->shared_from_this());
    }

    void force_close() {
        release_watch();
        if (closed_ && !socket_of(stream_).is_open()) return;
        closed_ = true;
        disarm();
        error_code ignored;
        socket_of(stream_).close(ignored);
    }

    Stream stream_;
    std::shared_ptr<Worker> worker_;
    ConnectionEnv env_;
    boost::beast::flat_buffer buffer_;
    Deadline deadline_;
    std::optional<HeadParser> head_;
    std::optional<BodyParser> body_;
    std::optional<DrainParser> drain_;
    Request request_;
    const Route* route_ = nullptr;
    Response response_;
    std::shared_ptr<ClientWatch> watch_;  // of the exchange whose handler runs
    std::string head_bytes_;
    std::vector<std::uint8_t> chunk_;
    std::string chunk_head_;
    std::uint64_t remaining_ = 0;
    std::uint64_t exchanges_ = 0;
    bool keep_alive_ = true;
    bool has_body_ = false;
    bool expects_continue_ = false;
    bool head_only_ = false;
    bool chunked_ = false;
    bool idle_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace

bool ConnectionGate::try_enter() noexcept {
    std::size_t now = open_.load();
    do {
        if (now >= limit_) return false;
    } while (!open_.compare_exchange_weak(now, now + 1));
    std::size_t peak = peak_.load();
    while (peak < now + 1 && !peak_.compare_exchange_weak(peak, now + 1)) {
    }
    return true;
}

void ConnectionGate::leave() noexcept {
    if (open_.fetch_sub(1) == limit_ && on_room_) on_room_();
}

Worker::Worker(std::size_t index, ServerSettings settings)
    : index_(index), settings_(std::move(settings)), io_(1) {}

void Worker::track(const std::shared_ptr<Connection>& connection) {
    connections_[connection.get()] = connection;
}

void Worker::untrack(const Connection* connection) { connections_.erase(connection); }

void Worker::shut_down_all(bool graceful) {
    std::vector<std::weak_ptr<Connection>> all;
    all.reserve(connections_.size());
    for (const auto& [key, weak] : connections_) all.push_back(weak);
    for (const auto& weak : all)
        if (auto c = weak.lock()) c->shut_down(graceful);
}

void serve_http1(Tcp::socket socket, ConnectionEnv env) {
    std::make_shared<Http1Connection<Tcp::socket>>(std::move(socket), std::move(env))->start();
}

void serve_http1(AcceptedTls&& accepted) {
    std::make_shared<Http1Connection<TlsStream>>(std::move(accepted.stream), std::move(accepted.env))
        ->start();
}

void close_tls(TlsStream& stream, asio::steady_timer& timer, const std::shared_ptr<void>& keep) {
    timer.expires_after(kTlsShutdownWait);
    timer.async_wait([&stream, keep](error_code ec) {
        if (!ec) {
            error_code e;
            stream.next_layer().close(e);
        }
    });
    stream.async_shutdown([&stream, &timer, keep](error_code) {
        timer.cancel();
        error_code e;
        stream.next_layer().shutdown(Tcp::socket::shutdown_both, e);
        stream.next_layer().close(e);
    });
}

void read_piece_on_pool(const std::shared_ptr<Worker>& worker, BodySource& source,
                        std::span<std::uint8_t> into,
                        std::function<void(tavrolune::Result<std::size_t>)> done) {
    std::weak_ptr<Worker> weak = worker;
    run_blocking([weak, &source, into, done = std::move(done)]() mutable {
        auto result = std::make_shared<tavrolune::Result<std::size_t>>(source.read(into));
        if (auto w = weak.lock())
            asio::post(w->io(), [result, done = std::move(done)] { done(std::move(*result)); });
    });
}

Responder make_responder(const std::shared_ptr<Worker>& worker, std::shared_ptr<void> owner,
                         std::function<void(Response)> deliver) {
    std::weak_ptr<Worker> weak_worker = worker;
    return Responder(
        [weak_worker, owner = std::move(owner), deliver = std::move(deliver)](Response response) {
            auto w = weak_worker.lock();
            if (!w) return;
            auto boxed = std::make_shared<Response>(std::move(response));
            asio::post(w->io(), [owner, deliver, boxed] { deliver(std::move(*boxed)); });
        });
}

}  // namespace tavrolune_websrv::server
