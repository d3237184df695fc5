#include "tavrolune-websrv/src/server/http1.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdio>
#include <optional>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/transport.hpp"
#include "tavrolune-websrv/src/server/websocket_connection.hpp"

namespace tavrolune_websrv::server {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Bounds on what one request may cost before any handler sees it.
constexpr std::size_t kReadBufferLimit = std::size_t{64} * 1024;
// A connection keeps a body's piece buffer between exchanges up to this size.
constexpr std::size_t kSmallBody = std::size_t{16} * 1024;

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

template <class Stream>
class Http1Connection final : public StreamConnection<Stream> {
    using Base = StreamConnection<Stream>;
    using Base::arm;
    using Base::close;
    using Base::closed_;
    using Base::disarm;
    using Base::env_;
    using Base::force_close;
    using Base::stream_;
    using Base::worker_;

public:
    Http1Connection(Stream stream, ConnectionEnv env)
        : Base(std::move(stream), std::move(env)), buffer_(kReadBufferLimit) {}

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
    std::shared_ptr<Http1Connection> me() { return this->template self<Http1Connection>(); }
    void on_end() override { release_watch(); }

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
        auto self = me();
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
            auto self = me();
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
        auto self = me();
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
        auto self = me();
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
        auto self = me();
        Responder responder = make_responder(worker_, self, [this](Response r) { respond(std::move(r)); });
        route_->handler(request_, std::move(responder));
    }

    // The exchange is over for its handler: answered, or the connection is going.
    void release_watch() {
        if (watch_) watch_->gone();
        watch_.reset();
    }

    // The response's head into head_bytes_: the status line, the handler's fields but those the
    // connection sets itself, the body's framing, the connection's fate and the date.
    void write_head(int status, bool upgrade, std::optional<std::uint64_t> length) {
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

        write_head(status, upgrade, length);

        const bool send_body = status_has_body(status) && !head_only_;
        std::array<asio::const_buffer, 2> buffers = {
            asio::buffer(head_bytes_),
            send_body && !response_.source ? asio::buffer(response_.body) : asio::const_buffer{},
        };
        remaining_ = send_body && length ? *length : 0;
        // A body in memory, or one of known length that is read without waiting, goes out with
        // the head in one write: whole when it is small, or its first piece.
        bool produced = send_body && response_.source;
        if (const auto bytes = produced ? response_.source->in_memory() : std::nullopt) {
            buffers[1] = asio::buffer(bytes->data(), bytes->size());
            produced = false;
        } else if (produced && length && !response_.source->blocking()) {
            const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyPiece));
            if (!read_whole(*response_.source, first)) return force_close();
            buffers[1] = asio::buffer(chunk_.data(), first);
            remaining_ -= first;
            produced = remaining_ > 0;
        }
        arm(worker_->settings().io_timeout);
        auto self = me();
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
        auto self = me();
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
        auto self = me();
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
        // A connection that sent a large produced body does not keep its buffer while it waits.
        if (chunk_.capacity() > kSmallBody) std::vector<std::uint8_t>().swap(chunk_);
        if (keep_alive_ && !closing_) return read_head();
        close();
    }

    void hand_over() {
        closed_ = true;  // this object is done; the stream moves on
        std::vector<std::uint8_t> already_read(buffer_.size());
        asio::buffer_copy(asio::buffer(already_read), buffer_.data());
        auto ws = serve_websocket(std::move(stream_), std::move(env_), std::move(response_.upgrade),
                                  std::move(already_read));
        // A stop that began while the handshake was answered reaches the new session too.
        if (closing_) ws->shut_down(true);
    }

    boost::beast::flat_buffer buffer_;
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
};

}  // namespace

void serve_http1(Tcp::socket socket, ConnectionEnv env) {
    std::make_shared<Http1Connection<Tcp::socket>>(std::move(socket), std::move(env))->start();
}

void serve_http1(AcceptedTls&& accepted) {
    std::make_shared<Http1Connection<TlsStream>>(std::move(accepted.stream), std::move(accepted.env))
        ->start();
}

}  // namespace tavrolune_websrv::server
