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
#include <unordered_map>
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

class LivePlaces;

// A place among the live-topic WebSockets of the process (LivePlaces::enter), held by the
// WebSocket's session until it ends. An empty one holds nothing.
class LivePlace {
public:
    LivePlace() = default;
    LivePlace(std::shared_ptr<LivePlaces> places, std::string client)
        : places_(std::move(places)), client_(std::move(client)) {}
    LivePlace(LivePlace&&) noexcept = default;
    LivePlace& operator=(LivePlace&& other) noexcept;
    LivePlace(const LivePlace&) = delete;
    LivePlace& operator=(const LivePlace&) = delete;
    ~LivePlace() { release(); }
    explicit operator bool() const noexcept { return places_ != nullptr; }

private:
    void release() noexcept;
    std::shared_ptr<LivePlaces> places_;
    std::string client_;
};

// The places of the live-topic WebSockets of a process: at most `limit` in all and at most
// `per_client` for one client (an IPv4 address, or an IPv6 address's /64, where one host has its
// addresses). Thread-safe.
class LivePlaces : public std::enable_shared_from_this<LivePlaces> {
public:
    LivePlaces(std::size_t limit, std::size_t per_client) : limit_(limit), per_client_(per_client) {}

    // A place for the client at `peer_address`; an empty one when either bound is reached.
    LivePlace enter(std::string_view peer_address);

    std::size_t limit() const noexcept { return limit_; }
    std::size_t per_client() const noexcept { return per_client_; }
    std::size_t open() const;
    // Places taken now by the client at `peer_address`.
    std::size_t open_for(std::string_view peer_address) const;

private:
    friend class LivePlace;
    void leave(const std::string& client) noexcept;

    const std::size_t limit_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    std::unordered_map<std::string, std::size_t> clients_;  // places taken, by client
};

// The client a peer address belongs to, as the bound per client counts: an IPv4 address (also one
// seen through an IPv6 socket, ::ffff:a.b.c.d), or the /64 of an IPv6 address ("2001:db8:1:2::/64").
std::string client_of(std::string_view peer_address);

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
