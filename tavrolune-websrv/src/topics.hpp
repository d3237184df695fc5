#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

// The live-topic routes: feeds that fan bus payloads out to browser WebSockets, the sessions on
// the browser's side, the routes that open them on the process's live bridge (live_bridge.hpp),
// and the feed of dropped-frame notices.
namespace tavrolune_websrv::topics {

using server::Payload;

// Text strings from a feed's sessions to the bridge that forwards its samples. Any thread sends;
// the bridge's thread receives. "STOP" ends the feed. Other strings (the topics of subscribe
// requests, which the bridge reads and drops) are refused once kPendingLimit of them wait, so that
// a browser cannot queue without end.
class ControlChannel {
public:
    static constexpr std::size_t kPendingLimit = 64;

    // False when the receiver is gone (or the limit above refuses the string).
    bool send(std::string text);
    // The oldest string, without waiting.
    std::optional<std::string> try_recv();
    // `wake` runs after each string queued, under the channel's lock (so never once the receiver
    // has closed); it must not call back into the channel.
    void set_wake(std::function<void()> wake);
    // Every send fails from now on.
    void close_receiver();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> pending_;
    std::function<void()> wake_;
    bool receiver_alive_ = true;
};

// A place among the live-topic WebSockets of the process (LiveBridge::enter), held by the
// WebSocket's session until it ends. An empty one holds nothing.
class LivePlace {
public:
    LivePlace() = default;
    explicit LivePlace(std::shared_ptr<std::atomic<std::size_t>> taken) : taken_(std::move(taken)) {}
    LivePlace(LivePlace&&) noexcept = default;
    LivePlace& operator=(LivePlace&& other) noexcept;
    LivePlace(const LivePlace&) = delete;
    LivePlace& operator=(const LivePlace&) = delete;
    ~LivePlace() { release(); }
    explicit operator bool() const noexcept { return taken_ != nullptr; }

private:
    void release() noexcept;
    std::shared_ptr<std::atomic<std::size_t>> taken_;
};

// One feed: fans each payload out to the sessions attached to it, under each session's mailbox
// rule, never waiting for one; reports each refused offer through `on_drop`. Thread-safe.
class TopicBroadcaster {
public:
    TopicBroadcaster(std::shared_ptr<ControlChannel> control, std::function<void()> on_drop, bool reliable);

    // Reliable: every session's mailbox takes it. Otherwise it is offered, and a refusal (full or
    // closed mailbox) runs on_drop once; `on_drop` runs with the list locked. A closed session is
    // refused once more, then left out for good.
    void broadcast(Payload payload);
    // Sends "STOP" on the control channel; a channel without receiver ignores it.
    void stop();
    void add_recipient(std::shared_ptr<server::Mailbox> mailbox);

    ControlChannel& control() noexcept { return *control_; }
    std::size_t recipients() const;

private:
    std::shared_ptr<ControlChannel> control_;
    std::function<void()> on_drop_;
    bool reliable_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<server::Mailbox>> recipients_;
};

// One browser WebSocket of a feed. Its mailbox holds `capacity` payloads (0 leaves the
// connection's default). Text messages holding a subscribe request log the topic and send it on
// the feed's control channel; everything else the browser sends is dropped unanswered; a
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
// bridge's bound of live-topic WebSockets a valid handshake is answered 503.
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
