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

constexpr std::size_t kMostLive = 4096;
constexpr std::size_t kFewestLive = 16;

}  // namespace

struct LiveBridge::Feed {
    std::optional<args::Args> args;  // until it is subscribed
    std::string topic;
    std::shared_ptr<ControlChannel> control;
    std::shared_ptr<TopicBroadcaster> broadcaster;
    std::optional<tavrolune_bus::Subscriber> subscriber;
    bool ended = false;  // the thread's alone
    // Under the bridge's mutex.
    std::optional<tavrolune_bus::Bytes> newest;
    bool queued = false;
};

namespace {

// Opens the bus session from the options; logs why not.
std::optional<tavrolune_bus::Session> open_session(const args::Args& args) {
    auto config = tavrolune_bus::args_to_zenoh_config(args);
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

LiveBridge::LiveBridge(std::size_t limit) : limit_(limit) {}

LiveBridge::~LiveBridge() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

LivePlace LiveBridge::enter() {
    std::size_t now = taken_->load();
    do {
        if (now >= limit_) return {};
    } while (!taken_->compare_exchange_weak(now, now + 1));
    return LivePlace(taken_);
}

tavrolune::Result<void> LiveBridge::attach(const args::Args& args, std::string topic,
                                           std::shared_ptr<ControlChannel> control,
                                           std::shared_ptr<TopicBroadcaster> feed) {
    auto f = std::make_shared<Feed>();
    f->args = args;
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
    if (!thread_.joinable()) {
        auto started =
            tavrolune::start_named_thread("zenoh", [this](const std::stop_token& stop) { run(stop); });
        if (!started) {
            f->control->close_receiver();
            return std::move(started).error();
        }
        thread_ = std::move(*started);
    }
    arriving_.push_back(std::move(f));
    wake_.notify_one();
    return {};
}

void LiveBridge::queue_locked(const std::shared_ptr<Feed>& feed) {
    if (feed->queued) return;
    feed->queued = true;
    ready_.push_back(feed);
    wake_.notify_one();
}

void LiveBridge::end_feed(Feed& f) {
    if (f.ended) return;
    f.ended = true;
    f.broadcaster.reset();
    f.control->close_receiver();
    if (!f.subscriber) return;
    --subscribed_;
    if (auto undeclared = f.subscriber->undeclare(); !undeclared) {
        tavrolune::log::error(kLogTarget, "Failed to undeclare subscriber: {}",
                              undeclared.error().to_string());
    }
    f.subscriber.reset();
}

void LiveBridge::subscribe(const std::shared_ptr<Feed>& f) {
    if (f->ended) return;
    if (!session_) session_ = open_session(*f->args);
    f->args.reset();
    if (!session_) return end_feed(*f);
    std::weak_ptr<Feed> weak = f;
    auto subscriber = session_->declare_subscriber(f->topic, [this, weak](tavrolune_bus::Sample&& sample) {
        auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard lock(mutex_);
        alive->newest = std::move(sample.payload);  // the newest wins
        queue_locked(alive);
    });
    if (!subscriber) {
        tavrolune::log::error(kLogTarget, "Failed to declare Zenoh subscriber: {}",
                              subscriber.error().to_string());
        return end_feed(*f);
    }
    f->subscriber.emplace(std::move(*subscriber));
    ++subscribed_;
    live_.push_back(f);
}

void LiveBridge::forward(Feed& f, std::optional<tavrolune_bus::Bytes> sample) {
    if (f.ended) return;
    // Strings other than "STOP" are the topics of subscribe requests, which change nothing.
    while (auto text = f.control->try_recv()) {
        if (*text == kStop) return end_feed(f);
    }
    if (!sample) return;
    tavrolune::log::debug(kLogTarget, "topic: {}", tavrolune::escape_controls(f.topic));
    f.broadcaster->broadcast(
        std::make_shared<const std::vector<std::uint8_t>>(sample->begin(), sample->end()));
}

void LiveBridge::run(const std::stop_token& stop) {
    std::vector<std::shared_ptr<Feed>> arriving;
    std::vector<std::shared_ptr<Feed>> ready;
    std::vector<std::optional<tavrolune_bus::Bytes>> samples;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return !arriving_.empty() || !ready_.empty(); });
            arriving.swap(arriving_);
            if (stop.stop_requested()) break;
            ready.swap(ready_);
            samples.clear();
            for (const auto& f : ready) {
                f->queued = false;
                samples.push_back(std::exchange(f->newest, std::nullopt));
            }
        }
        for (const auto& f : arriving) subscribe(f);
        for (std::size_t i = 0; i < ready.size(); ++i) forward(*ready[i], std::move(samples[i]));
        arriving.clear();
        ready.clear();
        std::erase_if(live_, [](const std::shared_ptr<Feed>& f) { return f->ended; });
    }
    for (const auto& f : arriving) end_feed(*f);
    for (const auto& f : live_) end_feed(*f);
    live_.clear();
    if (session_) {
        if (auto closed = session_->close(); !closed) {
            tavrolune::log::error(kLogTarget, "Failed to close Zenoh session: {}",
                                  closed.error().to_string());
        }
    }
}

std::size_t default_live_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostLive;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, kFewestLive, kMostLive);
}

std::shared_ptr<LiveBridge> make_live_bridge() { return std::make_shared<LiveBridge>(default_live_limit()); }

}  // namespace tavrolune_websrv::topics
