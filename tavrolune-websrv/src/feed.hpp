#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-websrv/src/server/websocket.hpp"

// A feed of one live topic or of the dropped-frame notices: the control strings from its
// WebSocket sessions to the bridge that forwards its samples, the fan-out of each payload to those
// sessions, and the place a live-topic WebSocket holds among those of the process.
namespace tavrolune_websrv::topics {

using server::Payload;

// The control string that ends a feed.
inline constexpr std::string_view kStop = "STOP";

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

}  // namespace tavrolune_websrv::topics
