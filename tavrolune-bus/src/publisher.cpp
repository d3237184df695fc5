#include "tavrolune-bus/src/publisher.hpp"

namespace tavrolune_bus::detail {

PublisherState::PublisherState(std::shared_ptr<Routing> r, KeyExpr k)
    : key(std::move(k)), routing(std::move(r)), publication(routing->add_publisher(key)) {}

PublisherState::~PublisherState() { routing->remove_publisher(publication.id); }

std::unique_ptr<PublisherState> make_publisher(std::shared_ptr<Routing> routing, KeyExpr key,
                                               PublisherOptions options) {
    auto state = std::make_unique<PublisherState>(std::move(routing), std::move(key));
    state->qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    state->encoding = std::move(options.encoding);
    return state;
}

namespace {

// Puts this close together, the end of one to the start of the next, make a stream.
constexpr auto kStreamGap = std::chrono::microseconds(10);

// One publication to this session's own subscribers on a route.
void deliver_locally(const Route& route, const std::string& key, std::uint8_t qos, const Encoding& encoding,
                     std::span<const std::uint8_t> payload, const std::optional<Timestamp>& timestamp) {
    Sample sample;
    sample.key = key;
    sample.congestion_control = wire::qos_congestion(qos);
    sample.payload = Bytes{std::vector<std::uint8_t>(payload.begin(), payload.end())};
    sample.encoding = encoding;
    sample.timestamp = timestamp;
    for (const auto& queue : route.local) queue->push(sample);
}

// One publication to everyone on the route, sent on the calling thread with the congestion control
// and express flag of `qos`. `expression`: the key's id declared on every link, or 0.
void deliver(const Route& route, const std::string& key, std::uint8_t qos, const Encoding& encoding,
             std::span<const std::uint8_t> payload, const std::optional<Timestamp>& timestamp,
             std::uint16_t expression) {
    if (!route.local.empty()) deliver_locally(route, key, qos, encoding, payload, timestamp);
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, key, qos, encoding, payload.size(), timestamp, false, expression);
            },
            payload, key.size() + 300, wire::qos_congestion(qos), false, wire::qos_express(qos));
    }
}

// The same with the head of the message made already (`head`, up to the payload's size).
// `stream`: the put follows the publisher's last one closely (see Link::send).
void deliver_with_head(const Route& route, const std::string& key, std::span<const std::uint8_t> head,
                       std::uint8_t qos, const Encoding& encoding, std::span<const std::uint8_t> payload,
                       bool stream) {
    if (!route.local.empty()) deliver_locally(route, key, qos, encoding, payload, std::nullopt);
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                w.raw(head);
                w.zint(payload.size());
            },
            payload, head.size() + 10, wire::qos_congestion(qos), false, wire::qos_express(qos), stream);
    }
}

// Whether the calling thread is the one that keeps the publisher's head and route, becoming it
// when no thread is yet.
bool owns_cache(const PublisherState& publisher) {
    const auto self = std::this_thread::get_id();
    auto owner = publisher.owner.load(std::memory_order_relaxed);
    if (owner == self) return true;
    return owner == std::thread::id{} &&
           publisher.owner.compare_exchange_strong(owner, self, std::memory_order_acquire);
}

}  // namespace

void publish(const PublisherState& publisher, const Encoding& encoding,
             std::span<const std::uint8_t> payload) {
    // The route as the routing last left it; no lock of the routing's, none of the network thread's.
    const RouteSlot& slot = *publisher.publication.route;
    if (!owns_cache(publisher)) {
        deliver(*slot.load(), publisher.key.as_string(), publisher.qos, encoding, payload, std::nullopt,
                publisher.publication.expression);
        return;
    }
    if (const std::uint64_t generation = slot.generation();
        !publisher.route || generation != publisher.route_generation) {
        publisher.route = slot.load();
        publisher.route_generation = generation;
    }
    const Route& route = *publisher.route;
    if (route.remote.empty()) {
        deliver(route, publisher.key.as_string(), publisher.qos, encoding, payload, std::nullopt,
                publisher.publication.expression);
        return;
    }
    if (publisher.head.empty() || !(publisher.head_encoding == encoding)) {
        publisher.head.clear();
        codec::Writer w{publisher.head};
        wire::encode_push_prefix(w, publisher.key.as_string(), publisher.qos, encoding, std::nullopt, false,
                                 publisher.publication.expression);
        publisher.head_encoding = encoding;
    }
    if (route.remote.size() == 1) {
        // A link of its own tells a stream by the time since its last write.
        deliver_with_head(route, publisher.key.as_string(), publisher.head, publisher.qos, encoding, payload,
                          false);
        return;
    }
    // Over several links each sees the puts as far apart as queueing on all of them takes, and
    // writing to each at once makes that the time of as many system calls: whether the puts come
    // in quick succession is told by the gap between this put and the end of the last one.
    const auto start = PublisherState::Clock::now();
    deliver_with_head(route, publisher.key.as_string(), publisher.head, publisher.qos, encoding, payload,
                      start - publisher.last_put < kStreamGap);
    publisher.last_put = PublisherState::Clock::now();
}

void put_once(Routing& routing, const KeyExpr& key, std::span<const std::uint8_t> payload,
              const Encoding& encoding, const PutOptions& options) {
    const auto route = routing.route_of_put(key);
    const std::uint8_t qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    deliver(*route, key.as_string(), qos, encoding, payload, options.timestamp, 0);
}

}  // namespace tavrolune_bus::detail
