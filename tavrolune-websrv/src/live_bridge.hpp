#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/feed.hpp"

// The bus side of every live-topic WebSocket of the process.
namespace tavrolune_websrv::topics {

// One bus session and one thread, named "zenoh", for all live-topic WebSockets: a WebSocket costs
// its connection and no thread or descriptor besides. Each WebSocket's feed has a subscriber of its
// own on the session, whose handler keeps the newest sample and wakes the thread; the thread hands
// it to the feed (so the older ones waiting behind it are dropped uncounted, and the bus's network
// thread never waits on a browser). The session is opened, with the options of the feed that
// needs it, when the first feed comes; one that cannot be opened or a topic that cannot be
// subscribed leaves that WebSocket open and silent. A feed ends on "STOP": its subscriber is
// undeclared at once, even on a silent topic. The number of live-topic WebSockets is bounded, so
// that they never take the descriptors that the page's own requests need.
class LiveBridge {
public:
    explicit LiveBridge(std::size_t limit);
    // Undeclares every feed's subscriber, closes the session and ends the thread.
    ~LiveBridge();
    LiveBridge(const LiveBridge&) = delete;
    LiveBridge& operator=(const LiveBridge&) = delete;

    // A place for one more live-topic WebSocket; an empty one when `limit` are open.
    LivePlace enter();
    // Forwards the samples of `topic` to `feed` from now until "STOP" comes on `control`. The
    // thread starts with the first feed; a thread that cannot start is the operating system's
    // error, and the feed is not taken.
    tavrolune::Result<void> attach(const args::Args& args, std::string topic,
                                   std::shared_ptr<ControlChannel> control,
                                   std::shared_ptr<TopicBroadcaster> feed);

    std::size_t limit() const noexcept { return limit_; }
    // Places taken now.
    std::size_t open() const noexcept { return taken_->load(); }
    // Feeds subscribed now.
    std::size_t feeds() const noexcept { return subscribed_.load(); }

private:
    struct Feed;

    // The thread's.
    void run(const std::stop_token& stop);
    void subscribe(const std::shared_ptr<Feed>& f);
    void forward(Feed& f, std::optional<tavrolune_bus::Bytes> sample);
    void end_feed(Feed& f);
    // Queues the feed for the thread, once until the thread takes it; under mutex_.
    void queue_locked(const std::shared_ptr<Feed>& feed);

    const std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> taken_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> subscribed_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::shared_ptr<Feed>> arriving_;  // attached, not yet subscribed
    std::vector<std::shared_ptr<Feed>> ready_;     // with a new sample or control string
    // The thread's alone.
    std::optional<tavrolune_bus::Session> session_;
    std::vector<std::shared_ptr<Feed>> live_;  // subscribed and not ended
    // Last, so that it ends first.
    std::jthread thread_;
};

// The bound of live-topic WebSockets for this process: a quarter of its descriptors (half of them
// are for connections, so that as many always stay for the rest), at most 4096.
std::size_t default_live_limit();

}  // namespace tavrolune_websrv::topics
