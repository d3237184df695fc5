#include "tavrolune-websrv/src/server/websocket_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/transport.hpp"

namespace tavrolune_websrv::server {

using boost::system::error_code;

namespace {

// What a WebSocket reads into at first: room for a browser's usual requests. It grows, up to the
// largest frame taken, as the frames that come need.
constexpr std::size_t kFirstReadBuffer = 1024;
// The longest header of a client's frame.
constexpr std::size_t kMostHeader = 14;
// The most bytes of frames a WebSocket keeps queued behind the one being written: pongs, a close
// frame, a session's own answers. Payloads from the mailbox are taken only once nothing is queued.
constexpr std::size_t kMostQueuedBytes = std::size_t{64} << 10;

template <class Stream>
class WsConnection final : public StreamConnection<Stream>, public WebSocketContext {
    using Base = StreamConnection<Stream>;
    using Base::closed_;
    using Base::stream_;
    using Base::worker_;

public:
    WsConnection(Stream stream, ConnectionEnv env, std::shared_ptr<WebSocketSession> session,
                 std::vector<std::uint8_t> already_read)
        : Base(std::move(stream), std::move(env)),
          session_(std::move(session)),
          mailbox_(std::make_shared<Mailbox>()),
          in_(std::move(already_read)) {
        in_len_ = in_.size();
        in_.resize(std::max(in_len_, kFirstReadBuffer));
    }

    ~WsConnection() override { mailbox_->close(); }

    void start() {
        worker_->track(this->shared_from_this());
        std::weak_ptr<Worker> worker = worker_;
        std::weak_ptr<WsConnection> self = me();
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
    void send_binary(Payload payload) override { send_payload(Opcode::Binary, std::move(payload)); }
    void send_shared_text(Payload payload) override { send_payload(Opcode::Text, std::move(payload)); }
    void send_pong(std::string payload) override {
        if (payload.size() > 125) payload.resize(125);
        // A pong still waiting behind the frame being written answers only the newest ping (RFC
        // 6455 allows it): a flood of pings holds one waiting pong, not one a ping.
        if (out_.size() > (writing_ ? 1u : 0u) && is_pong(out_.back())) {
            OutFrame& waiting = out_.back();
            queued_bytes_ -= size_of(waiting);
            waiting.header = frame_header(Opcode::Pong, payload.size());
            waiting.text = std::move(payload);
            queued_bytes_ += size_of(waiting);
            return;
        }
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
        if (!writing_ && out_.empty()) this->close();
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
        this->force_close();
    }

private:
    struct OutFrame {
        std::vector<std::uint8_t> header;
        Payload payload;
        std::string text;
    };

    std::shared_ptr<WsConnection> me() { return this->template self<WsConnection>(); }

    void send_payload(Opcode opcode, Payload payload) {
        const std::size_t size = payload ? payload->size() : 0;
        queue({frame_header(opcode, size), std::move(payload), {}});
    }

    void on_end() override {
        stopping_ = true;
        mailbox_->close();
    }

    void read_more() {
        if (stopping_ || closed_) return;
        // Room for a frame as large as the reader takes (its header and payload), made only once
        // one that large is on its way.
        if (in_len_ == in_.size()) in_.resize(std::min(2 * in_.size(), kMaxIncomingPayload + kMostHeader));
        auto self = me();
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
            auto step = reader_.next({in_.data() + at, in_len_ - at});
            if (!step.item) break;
            at += step.consumed;
            if (auto broken = messages_.check(*step.item)) step.item = std::move(broken);
            handle(*step.item);
            if (step.item->kind == Incoming::Kind::ProtocolError) break;
        }
        if (at > 0) {
            std::memmove(in_.data(), in_.data() + at, in_len_ - at);
            in_len_ -= at;
        }
    }

    void handle(const Incoming& item) {
        // RFC 6455 wants a pong for a ping, and a close frame with the reason for a connection
        // failed: both are queued before the session hears of the frame (and may stop).
        if (item.kind == Incoming::Kind::Ping) send_pong(item.data);
        if (item.kind == Incoming::Kind::ProtocolError)
            send_close(item.close_code.value_or(kCloseProtocolError), item.data);
        session_->handle(*this, item);
        if (item.kind == Incoming::Kind::End || item.kind == Incoming::Kind::ProtocolError) stop();
    }

    static bool is_pong(const OutFrame& f) {
        return !f.header.empty() && (f.header[0] & 0x0f) == static_cast<std::uint8_t>(Opcode::Pong);
    }

    static std::size_t size_of(const OutFrame& f) {
        return f.header.size() + f.text.size() + (f.payload ? f.payload->size() : 0);
    }

    void queue(OutFrame frame) {
        if (closed_) return;
        const std::size_t size = size_of(frame);
        // A peer that sends pings or requests and never reads the answers is cut off rather
        // than queued for without end. A frame that finds nothing queued is written at once,
        // whatever its size (a mailbox payload comes only then).
        const std::size_t behind = queued_bytes_ - (writing_ ? size_of(out_.front()) : 0);
        if (!out_.empty() && behind + size > kMostQueuedBytes) {
            tavrolune::log::warn(kLogTarget, "WebSocket closed: its peer left {} bytes of answers unread",
                                 behind);
            return this->force_close();
        }
        queued_bytes_ += size;
        out_.push_back(std::move(frame));
        write_next();
    }

    void write_next() {
        if (writing_ || closed_) return;
        if (out_.empty()) {
            if (stopping_) {
                this->close();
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
        this->arm(worker_->settings().io_timeout);
        auto self = me();
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t) { self->on_written(ec); });
    }

    void on_written(error_code ec) {
        this->disarm();
        writing_ = false;
        if (!out_.empty()) {
            queued_bytes_ -= size_of(out_.front());
            out_.pop_front();
        }
        if (ec) {
            this->force_close();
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

    std::shared_ptr<WebSocketSession> session_;
    std::shared_ptr<Mailbox> mailbox_;
    FrameReader reader_;
    MessageBound messages_;
    std::vector<std::uint8_t> in_;
    std::size_t in_len_ = 0;
    std::deque<OutFrame> out_;
    std::size_t queued_bytes_ = 0;  // of the frames in out_
    bool writing_ = false;
    bool stopping_ = false;
};

}  // namespace

template <class Stream>
std::shared_ptr<Connection> serve_websocket(Stream stream, ConnectionEnv env,
                                            std::shared_ptr<WebSocketSession> session,
                                            std::vector<std::uint8_t> already_read) {
    auto ws = std::make_shared<WsConnection<Stream>>(std::move(stream), std::move(env), std::move(session),
                                                     std::move(already_read));
    ws->start();
    return ws;
}

template std::shared_ptr<Connection> serve_websocket<Tcp::socket>(Tcp::socket, ConnectionEnv,
                                                                  std::shared_ptr<WebSocketSession>,
                                                                  std::vector<std::uint8_t>);
template std::shared_ptr<Connection> serve_websocket<TlsStream>(TlsStream, ConnectionEnv,
                                                                std::shared_ptr<WebSocketSession>,
                                                                std::vector<std::uint8_t>);

}  // namespace tavrolune_websrv::server
