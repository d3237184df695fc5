/*
 * Connects browser WebSockets to bus topics. start_topic_bridge gives each request a control
 * channel and a broadcaster of its own, takes a place on the live bridge, wraps them in a
 * TopicSession, accepts the handshake, and only then attaches the feed to the bus. A started
 * session registers its mailbox with its broadcaster and sends each subscribe topic down the
 * control channel. Each feed's drop callback counts the drop in the context and broadcasts a
 * notice on the context's single dropped-frame feed, which /ws/dropped sessions receive.
 */
#include "tavrolune-websrv/src/topics.hpp"

#include <algorithm>
#include <cstring>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-websrv/src/live_bridge.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/json.hpp"

namespace tavrolune_websrv::topics {

namespace {

// Mailbox capacities: one waiting frame for live topics and the dropped-frame feed, sixteen for
// the mask feed, whose deliveries ignore it anyway.
constexpr std::size_t kLiveCapacity = 1;
constexpr std::size_t kReliableCapacity = 16;

}  // namespace

TopicSession::~TopicSession() {
    // Requests the rate limit held back after the last logged line would otherwise never be
    // counted, so the session's last second gets this closing line.
    if (const std::size_t unlogged = subscribe_log_.held_back(); unlogged > 0)
        tavrolune::log::info(kLogTarget, "{} more subscribe requests on this socket were not logged",
                             unlogged);
    // place_ is destroyed after this body, by member order, so the broadcaster stops while the
    // session still holds its place.
    broadcaster_->stop();
}

void TopicSession::started(server::WebSocketContext& context) {
    // Zero keeps the connection's default. The capacity is set before the mailbox is handed to the
    // broadcaster below.
    if (capacity_ != 0) context.set_mailbox_capacity(capacity_);
    broadcaster_->add_recipient(context.mailbox());
}

void TopicSession::handle(server::WebSocketContext& context, const server::Incoming& item) {
    using Kind = server::Incoming::Kind;
    switch (item.kind) {
        case Kind::Text: {
            auto message = parse_websocket_message(item.data);
            // Malformed text and actions other than subscribe are ignored without a log line. A
            // subscribe's topic is forwarded whether or not its log line is allowed.
            if (!message || message->action != "subscribe") return;
            // A line a second at most, however fast a browser asks.
            std::size_t unlogged = 0;
            // unlogged receives how many requests were held back before this allowed one. For
            // example, five requests within one second log only the first, and the next allowed
            // line reports the other four.
            if (subscribe_log_.allow(unlogged)) {
                if (unlogged == 0) {
                    // The topic is browser text; escaping its control characters keeps it from
                    // breaking or faking log lines.
                    tavrolune::log::info(kLogTarget, "Subscribed to topic: {}",
                                         tavrolune::escape_controls(message->topic));
                } else {
                    tavrolune::log::info(kLogTarget,
                                         "Subscribed to topic: {} ({} more subscribe requests on this "
                                         "socket in the second before were not logged)",
                                         tavrolune::escape_controls(message->topic), unlogged);
                }
            }
            (void)broadcaster_->control().send(std::move(message->topic));
            return;
        }
        case Kind::ProtocolError:
        case Kind::End:
            context.stop();
            return;
        default:
            // Binary, pong, close and fragments are dropped (pings the connection answers); a close
            // frame is not answered.
            return;
    }
}

tavrolune::Result<WebSocketMessage> parse_websocket_message(std::string_view text) {
    static constexpr server::RecordField kFields[] = {{"action"}, {"topic"}};
    TAVROLUNE_TRY(server::RecordValues record, server::read_text_record(text, "WebSocketMessage", kFields));
    return WebSocketMessage{std::move(*record[0]), std::move(*record[1])};
}

// At most one slash is trimmed at each end: "/" gives "", "//" gives "" as well, and "rt/x" passes
// unchanged.
std::string topic_of_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

server::Response start_topic_bridge(const server::Request& request,
                                    const std::shared_ptr<ServerContext>& context, bool reliable) {
    std::string topic = topic_of_path(request.path);
    // live is a weak reference. With the bridge gone, bridge is null, no place is given, and the
    // valid handshake is answered 503 below.
    const std::shared_ptr<LiveBridge> bridge = context->live.lock();
    auto control = std::make_shared<ControlChannel>();
    // The callback copies topic, which attach later takes by move. It also holds the context's
    // shared pointer, keeping the context alive as long as the broadcaster keeps the callback.
    std::function<void()> on_drop = [topic, context] { report_dropped_frame(topic, *context); };
    auto feed = std::make_shared<TopicBroadcaster>(control, std::move(on_drop), reliable);
    const std::string& peer = request.connection ? request.connection->peer_address : std::string();
    LivePlace place = bridge ? bridge->enter(peer) : LivePlace{};
    // This test must come before place is moved into the session.
    const bool placed = static_cast<bool>(place);
    auto session =
        std::make_shared<TopicSession>(feed, reliable ? kReliableCapacity : kLiveCapacity, std::move(place));
    auto accepted = server::accept_websocket(request, std::move(session));
    if (!accepted) {
        // Nothing was attached to the bus, so, as in the refused case below, the session's "STOP"
        // is to find no receiver.
        control->close_receiver();
        tavrolune::log::error(kLogTarget, "WebSocket connection failed: {}",
                              tavrolune::escape_controls(accepted.error().text));
        return std::move(accepted.error().response);
    }
    // Dropping the answer destroys the session, whose "STOP" then finds no receiver.
    if (!placed) {
        control->close_receiver();
        tavrolune::log::debug(kLogTarget, "live-topic WebSocket refused: {} are open, {} of them {}'s",
                              bridge ? bridge->open() : 0, bridge ? bridge->open_for(peer) : 0,
                              tavrolune::escape_controls(peer));
        // The upgrade answer from a valid handshake is discarded in favour of this plain 503.
        return server::Response::with_type(503, "text/plain; charset=utf-8",
                                           "Too many live-topic WebSockets are open; try again later");
    }
    // Attaching comes last, and only for an accepted and placed socket. topic and feed see their
    // final use here; a failure answers 500 with the error text.
    if (auto attached = bridge->attach(context->args.bus, std::move(topic), control, std::move(feed));
        !attached) {
        return server::Response::with_type(500, "text/plain; charset=utf-8", attached.error().to_string());
    }
    return std::move(*accepted);
}

server::Response rt_topic_ws(const server::Request& request, const std::shared_ptr<ServerContext>& context) {
    return start_topic_bridge(request, context, false);
}

server::Response detect_mask_ws(const server::Request& request,
                                const std::shared_ptr<ServerContext>& context) {
    return start_topic_bridge(request, context, true);
}

// Example: count 3 with topic rt/camera gives {"dropped frames": 3, "dropped_topic": "rt/camera"}.
Payload dropped_notice(std::uint64_t count, std::string_view topic) {
    // The topic comes from a request path and the notice goes to other browsers: it is escaped,
    // so that no path can add members to the notice or end it early.
    const tavrolune_msgs::String notice{"{\"dropped frames\": " + std::to_string(count) +
                                        ", \"dropped_topic\": " + tavrolune::json_quote(topic) + "}"};
    auto encoded = tavrolune_msgs::encode(notice);
    // A path is far shorter than the 4 GiB a CDR text may hold.
    TAVROLUNE_ASSERT(static_cast<bool>(encoded), "a dropped-frame notice too long for CDR");
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
}

void report_dropped_frame(const std::string& topic, ServerContext& context) {
    // fetch_add returns the prior value, so the instance's first drop is numbered 1. The counter
    // is shared by every live feed made on this context.
    const std::uint64_t count = context.dropped_frames.fetch_add(1) + 1;
    context.dropped_feed->broadcast(dropped_notice(count, topic));
}

server::Response dropped_frames_ws(const server::Request& request,
                                   const std::shared_ptr<ServerContext>& context) {
    // There is no LivePlace, so /ws/dropped sockets are outside the live-topic bounds; every such
    // session shares the context's one feed.
    auto session = std::make_shared<TopicSession>(context->dropped_feed, kLiveCapacity);
    auto accepted = server::accept_websocket(request, std::move(session));
    if (!accepted) {
        tavrolune::log::error(kLogTarget, "WebSocket connection failed: {}",
                              tavrolune::escape_controls(accepted.error().text));
        return std::move(accepted.error().response);
    }
    return std::move(*accepted);
}

std::shared_ptr<TopicBroadcaster> make_dropped_feed() {
    auto control = std::make_shared<ControlChannel>();
    control->close_receiver();
    // There is no drop callback, so refusals on this feed are not reported, and a notice can never
    // report on its own refusal.
    return std::make_shared<TopicBroadcaster>(std::move(control), nullptr, false);
}

}  // namespace tavrolune_websrv::topics
