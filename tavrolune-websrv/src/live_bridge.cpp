/*
 * Bridges bus topics to WebSocket feeds on one thread that alone owns the bus session, the
 * subscribers and topics_. attach hands each feed over through arriving_ and starts that thread on
 * first use. Bus callbacks and channel wake-ups only mark topics and feeds ready under mutex_. The
 * thread swaps those lists out under the lock, then subscribes, reads control strings and forwards
 * each topic's newest sample outside it. Every feed of one topic key shares one subscriber, which
 * is undeclared when its last feed ends. On stop, the thread ends every feed and closes the
 * session.
 */
#include "tavrolune-websrv/src/live_bridge.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"
#include "tavrolune-websrv/src/log_target.hpp"

namespace tavrolune_websrv::topics {

namespace {

// default_live_limit clamps its result between these bounds.
constexpr std::size_t kMostLive = 256;
constexpr std::size_t kFewestLive = 16;

}  // namespace

struct LiveBridge::Feed {
    // The options are used only if this feed opens the session, and are dropped in subscribe
    // either way.
    std::optional<tavrolune_bus::BusOptions> bus;  // until it is subscribed
    std::string topic;
    std::shared_ptr<ControlChannel> control;
    std::shared_ptr<TopicBroadcaster> broadcaster;
    // The thread's alone.
    std::shared_ptr<Topic> subscribed;
    bool ended = false;
    // Under the bridge's mutex.
    bool queued = false;
};

struct LiveBridge::Topic {
    // The topic text, also the topic's key in topics_.
    std::string key;
    std::optional<tavrolune_bus::Subscriber> subscriber;
    // The thread's alone.
    std::vector<std::shared_ptr<Feed>> feeds;
    // Under the bridge's mutex.
    std::optional<tavrolune_bus::Bytes> newest;
    bool queued = false;
};

namespace {

// Opens the bus session from the options; logs why not.
std::optional<tavrolune_bus::Session> open_session(const tavrolune_bus::BusOptions& bus) {
    // Each failure is logged and yields nothing, so the caller needs only test for a session.
    auto config = tavrolune_bus::args_to_zenoh_config(bus);
    if (!config) {
        tavrolune::log::error(kLogTarget, "{}", config.error().to_string());
        return std::nullopt;
    }
    auto session = tavrolune_bus::Session::open(std::move(*config));
    if (!session) {
        tavrolune::log::error(kLogTarget, "{}", session.error().to_string());
        return std::nullopt;
    }
    return std::move(*session);
}

}  // namespace

LiveBridge::LiveBridge(std::size_t limit, std::size_t per_client)
    : places_(std::make_shared<LivePlaces>(limit, per_client)) {}

LiveBridge::~LiveBridge() {
    if (thread_.joinable()) {
        // The stop request ends run's wait; run then ends every feed and closes the session before
        // join returns.
        thread_.request_stop();
        thread_.join();
    }
}

tavrolune::Result<void> LiveBridge::attach(const tavrolune_bus::BusOptions& bus, std::string topic,
                                           std::shared_ptr<ControlChannel> control,
                                           std::shared_ptr<TopicBroadcaster> feed) {
    auto f = std::make_shared<Feed>();
    f->bus = bus;
    f->topic = std::move(topic);
    f->control = std::move(control);
    f->broadcaster = std::move(feed);
    // Before the feed is in the list, with the channel's lock outside the bridge's.
    f->control->set_wake([this, weak = std::weak_ptr<Feed>(f)] {
        if (auto alive = weak.lock()) {
            std::lock_guard lock(mutex_);
            queue_locked(alive);
        }
    });
    std::lock_guard lock(mutex_);
    // The thread starts with the first attach and is never started twice.
    if (!thread_.joinable()) {
        auto started =
            tavrolune::start_named_thread("zenoh", [this](const std::stop_token& stop) { run(stop); });
        if (!started) {
            // Closing the receiver makes the sessions' sends fail and clears the wake-up, so a
            // feed never reaches the thread.
            f->control->close_receiver();
            return std::move(started).error();
        }
        thread_ = std::move(*started);
    }
    arriving_.push_back(std::move(f));
    // The feed waits in arriving_ until the thread subscribes it.
    wake_.notify_one();
    return {};
}

void LiveBridge::queue_locked(const std::shared_ptr<Feed>& feed) {
    // The flag keeps a feed in ready_feeds_ at most once per round. run clears it under the same
    // mutex.
    if (feed->queued) return;
    feed->queued = true;
    ready_feeds_.push_back(feed);
    wake_.notify_one();
}

void LiveBridge::queue_locked(const std::shared_ptr<Topic>& topic) {
    if (topic->queued) return;
    topic->queued = true;
    ready_topics_.push_back(topic);
    wake_.notify_one();
}

// A topic without a subscriber has already ended, which makes a second call do nothing.
void LiveBridge::end_topic(Topic& t) {
    if (!t.subscriber) return;
    --subscribers_;
    if (auto undeclared = t.subscriber->undeclare(); !undeclared) {
        tavrolune::log::error(kLogTarget, "Failed to undeclare subscriber: {}",
                              undeclared.error().to_string());
    }
    t.subscriber.reset();
    topics_.erase(t.key);  // last: it may hold `t`
}

void LiveBridge::end_feed(Feed& f) {
    // The flag makes ending idempotent, since STOP, a failed subscribe and shutdown can each reach
    // here.
    if (f.ended) return;
    f.ended = true;
    // Dropping the broadcaster ends this feed's hold on it; the channel is closed so later sends
    // fail.
    f.broadcaster.reset();
    f.control->close_receiver();
    const std::shared_ptr<Topic> t = std::move(f.subscribed);
    if (!t) return;
    --subscribed_;
    // Feeds are matched by address, because the topic holds shared pointers and `f` is a
    // reference.
    std::erase_if(t->feeds, [&f](const std::shared_ptr<Feed>& other) { return other.get() == &f; });
    if (t->feeds.empty()) end_topic(*t);
}

// The session opens from the first feed that subscribes. If it fails, that feed ends and the next
// feed tries again with its own options.
void LiveBridge::subscribe(const std::shared_ptr<Feed>& f) {
    if (f->ended) return;
    if (!session_) session_ = open_session(*f->bus);
    f->bus.reset();
    if (!session_) return end_feed(*f);
    // operator[] inserts an empty pointer for a new key; it is erased again if declaring fails.
    std::shared_ptr<Topic>& t = topics_[f->topic];
    if (!t) {
        auto made = std::make_shared<Topic>();
        made->key = f->topic;
        std::weak_ptr<Topic> weak = made;
        auto subscriber =
            session_->declare_subscriber(made->key, [this, weak](tavrolune_bus::Sample&& sample) {
                auto alive = weak.lock();
                if (!alive) return;
                std::lock_guard lock(mutex_);
                alive->newest = std::move(sample.payload);  // the newest wins
                queue_locked(alive);
            });
        if (!subscriber) {
            topics_.erase(f->topic);
            tavrolune::log::error(kLogTarget, "Failed to declare Zenoh subscriber: {}",
                                  subscriber.error().to_string());
            return end_feed(*f);
        }
        made->subscriber.emplace(std::move(*subscriber));
        ++subscribers_;
        t = std::move(made);
    }
    t->feeds.push_back(f);
    f->subscribed = t;
    ++subscribed_;
}

bool LiveBridge::read_control(Feed& f) {
    // Strings other than "STOP" are the topics of subscribe requests, which change nothing.
    while (!f.ended) {
        auto text = f.control->try_recv();
        if (!text) break;
        if (*text == kStop) end_feed(f);
    }
    return f.ended;
}

void LiveBridge::forward(Topic& t, const tavrolune_bus::Bytes& sample) {
    tavrolune::log::debug(kLogTarget, "topic: {}", tavrolune::escape_controls(t.key));
    // One copy for every feed of the topic: the sessions share the immutable payload.
    const Payload payload = std::make_shared<const std::vector<std::uint8_t>>(sample.begin(), sample.end());
    // A feed that ends here leaves the list: go through a copy of it.
    const std::vector<std::shared_ptr<Feed>> feeds = t.feeds;
    for (const auto& f : feeds) {
        // Control is read before each broadcast, so a waiting "STOP" ends the feed before it gets
        // another sample.
        if (!read_control(*f)) f->broadcaster->broadcast(payload);
    }
}

void LiveBridge::run(const std::stop_token& stop) {
    // These lists live across rounds so their storage is reused.
    std::vector<std::shared_ptr<Feed>> arriving;
    std::vector<std::shared_ptr<Feed>> feeds;
    std::vector<std::shared_ptr<Topic>> topics;
    std::vector<std::optional<tavrolune_bus::Bytes>> samples;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] {
                return !arriving_.empty() || !ready_feeds_.empty() || !ready_topics_.empty();
            });
            // arriving_ is taken before the stop test, so feeds attached during shutdown are ended
            // below.
            arriving.swap(arriving_);
            if (stop.stop_requested()) break;
            feeds.swap(ready_feeds_);
            topics.swap(ready_topics_);
            // Flags are cleared under the lock, so a wake-up during processing queues the item
            // again for the next round.
            for (const auto& f : feeds) f->queued = false;
            samples.clear();
            for (const auto& t : topics) {
                t->queued = false;
                // exchange leaves the topic without a sample, so a later arrival is taken in the
                // next round only.
                samples.push_back(std::exchange(t->newest, std::nullopt));
            }
        }
        // New feeds subscribe first, so a sample in the same round already reaches them.
        for (const auto& f : arriving) subscribe(f);
        for (const auto& f : feeds) (void)read_control(*f);
        for (std::size_t i = 0; i < topics.size(); ++i) {
            // A topic whose feeds have all ended meanwhile is no longer subscribed.
            if (topics[i]->subscriber && samples[i]) forward(*topics[i], *samples[i]);
        }
        arriving.clear();
        feeds.clear();
        topics.clear();
    }
    for (const auto& f : arriving) end_feed(*f);
    // Each pass ends at least the first topic; end_topic erases it from topics_, so the loop ends.
    while (!topics_.empty()) {
        const std::shared_ptr<Topic> t = topics_.begin()->second;
        for (const auto& f : std::vector<std::shared_ptr<Feed>>(t->feeds)) end_feed(*f);
        if (t->subscriber) end_topic(*t);
    }
    if (session_) {
        if (auto closed = session_->close(); !closed) {
            tavrolune::log::error(kLogTarget, "Failed to close Zenoh session: {}",
                                  closed.error().to_string());
        }
    }
}

std::size_t default_live_limit() {
    rlimit limit{};
    // Failure or an unlimited soft limit gives 256.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostLive;
    // A quarter of the soft open-file limit: 1024 gives 256, 4096 gives 1024 clamped to 256, and
    // 40 gives 10 raised to 16.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, kFewestLive, kMostLive);
}

std::shared_ptr<LiveBridge> make_live_bridge() {
    return std::make_shared<LiveBridge>(default_live_limit(), kLivePerClient);
}

}  // namespace tavrolune_websrv::topics
