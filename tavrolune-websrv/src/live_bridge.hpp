#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/feed.hpp"

// The bus side of every live-topic WebSocket of the process.
namespace tavrolune_websrv::topics {

// One bus session and one thread, named "zenoh", for all live-topic WebSockets: a WebSocket costs
// its connection and no thread or descriptor besides. The WebSockets of one topic share one
// subscriber on the session, whose handler keeps the newest sample and wakes the thread; the
// thread copies it once and hands that one payload to every feed of the topic (so the older ones
// waiting behind it are dropped uncounted, the bus's network thread never waits on a browser, and
// however many browsers watch a topic, a sample costs one copy). The session is opened, with the
// options of the feed that needs it, when the first feed comes; one that cannot be opened or a
// topic that cannot be subscribed leaves that WebSocket open and silent. A feed ends on "STOP",
// and the topic's subscriber is undeclared at once when its last feed ends, even on a silent
// topic. The live-topic WebSockets are bounded in all and for each client (LivePlaces), so that
// they never take the descriptors that the page's own requests need and one client cannot take
// every place.
class LiveBridge {
public:
    LiveBridge(std::size_t limit, std::size_t per_client);
    // Undeclares every subscriber, closes the session and ends the thread.
    ~LiveBridge();
    LiveBridge(const LiveBridge&) = delete;
    LiveBridge& operator=(const LiveBridge&) = delete;

    // A place for one more live-topic WebSocket of the client at `peer_address`; an empty one when
    // `limit` are open, or `per_client` of that client's.
    LivePlace enter(std::string_view peer_address) { return places_->enter(peer_address); }
    // Forwards the samples of `topic` to `feed` from now until "STOP" comes on `control`; the
    // bridge's session, opened with the first feed's bus options, takes them. The thread starts
    // with the first feed; a thread that cannot start is the operating system's error, and the
    // feed is not taken.
    tavrolune::Result<void> attach(const tavrolune_bus::BusOptions& bus, std::string topic,
                                   std::shared_ptr<ControlChannel> control,
                                   std::shared_ptr<TopicBroadcaster> feed);

    std::size_t limit() const noexcept { return places_->limit(); }
    std::size_t per_client() const noexcept { return places_->per_client(); }
    // Places taken now, in all and by the client at `peer_address`.
    std::size_t open() const { return places_->open(); }
    std::size_t open_for(std::string_view peer_address) const { return places_->open_for(peer_address); }
    // Feeds subscribed now, and the subscribers they share (one a topic).
    std::size_t feeds() const noexcept { return subscribed_.load(); }
    std::size_t subscribers() const noexcept { return subscribers_.load(); }

private:
    struct Feed;
    struct Topic;

    // The thread's.
    void run(const std::stop_token& stop);
    void subscribe(const std::shared_ptr<Feed>& f);
    // Reads the feed's control strings; true when it has ended ("STOP").
    bool read_control(Feed& f);
    void forward(Topic& t, const tavrolune_bus::Bytes& sample);
    void end_feed(Feed& f);
    void end_topic(Topic& t);
    // Queue a feed (a control string came) or a topic (a sample came) for the thread, once until
    // the thread takes it; under mutex_.
    void queue_locked(const std::shared_ptr<Feed>& feed);
    void queue_locked(const std::shared_ptr<Topic>& topic);

    const std::shared_ptr<LivePlaces> places_;
    std::atomic<std::size_t> subscribed_{0};
    std::atomic<std::size_t> subscribers_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::shared_ptr<Feed>> arriving_;       // attached, not yet subscribed
    std::vector<std::shared_ptr<Feed>> ready_feeds_;    // with a control string
    std::vector<std::shared_ptr<Topic>> ready_topics_;  // with a new sample
    // The thread's alone.
    std::optional<tavrolune_bus::Session> session_;
    std::unordered_map<std::string, std::shared_ptr<Topic>> topics_;  // subscribed, by key
    // Last, so that it ends first.
    std::jthread thread_;
};

// The bounds of live-topic WebSockets for this process: in all, a quarter of its descriptors (half
// of them are for connections, so that as many always stay for the rest) and at most 256; for one
// client, 32 (the page opens six WebSockets, four of them live topics: eight pages at once).
std::size_t default_live_limit();
inline constexpr std::size_t kLivePerClient = 32;

}  // namespace tavrolune_websrv::topics
