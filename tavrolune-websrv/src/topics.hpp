#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/rate_limit.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/feed.hpp"
#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

// The live-topic routes: the sessions on the browser's side of a feed (feed.hpp), the routes that
// open them on the process's live bridge (live_bridge.hpp), and the feed of dropped-frame notices.
namespace tavrolune_websrv::topics {

// One browser WebSocket of a feed. Its mailbox holds `capacity` payloads (0 leaves the
// connection's default). Text messages holding a subscribe request log the topic (a line a second
// at most, the next line counting those left out) and send it on the feed's control channel;
// everything else the browser sends is dropped unanswered (the connection answers pings); a
// protocol error or the end of the stream stops it. Destroying it sends "STOP" and gives back its
// place among the live-topic WebSockets.
class TopicSession final : public server::WebSocketSession {
public:
    TopicSession(std::shared_ptr<TopicBroadcaster> broadcaster, std::size_t capacity, LivePlace place = {})
        : broadcaster_(std::move(broadcaster)), capacity_(capacity), place_(std::move(place)) {}
    ~TopicSession() override;
    TopicSession(const TopicSession&) = delete;
    TopicSession& operator=(const TopicSession&) = delete;

    void started(server::WebSocketContext& context) override;
    void handle(server::WebSocketContext& context, const server::Incoming& item) override;

private:
    std::shared_ptr<TopicBroadcaster> broadcaster_;
    std::size_t capacity_;
    LivePlace place_;
    tavrolune::RateLimit subscribe_log_;
};

// The browser's request on a feed: an object with text members "action" and "topic" (others
// skipped) or the array [action, topic]. Protocol, naming "struct WebSocketMessage".
struct WebSocketMessage {
    std::string action;
    std::string topic;
};
tavrolune::Result<WebSocketMessage> parse_websocket_message(std::string_view text);

// The bus key of a live-topic path: without its first "/" and without one final "/", nothing
// decoded ("/rt/camera/h264/" -> "rt/camera/h264", "/rt/" -> "rt").
std::string topic_of_path(std::string_view path);

// GET /rt/{tail:.*} (reliable false) and GET /rt/detect/mask (reliable true): opens the
// WebSocket with a feed of its own, whose samples the process's live bridge forwards. Past the
// bridge's bounds of live-topic WebSockets (in all, and for the request's client) a valid
// handshake is answered 503.
server::Response start_topic_bridge(const server::Request& request,
                                    const std::shared_ptr<ServerContext>& context, bool reliable);

// The handlers of the two live-topic routes.
server::Response rt_topic_ws(const server::Request& request, const std::shared_ptr<ServerContext>& context);
server::Response detect_mask_ws(const server::Request& request,
                                const std::shared_ptr<ServerContext>& context);

// The dropped-frame notice: a std_msgs/String in CDR (header 00 01 00 00, length with its
// terminator, the text, 00) holding {"dropped frames": N, "dropped_topic": "T"}, the topic
// JSON-escaped.
Payload dropped_notice(std::uint64_t count, std::string_view topic);

// Counts one refused offer of a live feed of this instance and offers the notice to its
// /ws/dropped sessions.
void report_dropped_frame(const std::string& topic, ServerContext& context);

// GET /ws/dropped: a session on the instance's dropped-frame feed.
server::Response dropped_frames_ws(const server::Request& request,
                                   const std::shared_ptr<ServerContext>& context);

// The dropped-frame feed of a new instance: nobody receives its control strings and refusals
// are not reported.
std::shared_ptr<TopicBroadcaster> make_dropped_feed();

}  // namespace tavrolune_websrv::topics
