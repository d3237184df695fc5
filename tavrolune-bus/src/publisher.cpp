#include "tavrolune-bus/src/publisher.hpp"

namespace tavrolune_bus::detail {

PublisherState::PublisherState(std::shared_ptr<Routing> r, KeyExpr k)
    : key(std::move(k)), routing(std::move(r)), publication(routing->add_publisher(key)) {}

PublisherState::~PublisherState() { routing->remove_publisher(publication.id); }

std::unique_ptr<PublisherState> make_publisher(std::shared_ptr<Routing> routing, KeyExpr key,
                                               PublisherOptions options) {
    auto state = std::make_unique<PublisherState>(std::move(routing), std::move(key));
    state->qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    state->congestion = options.congestion_control;
    state->encoding = std::move(options.encoding);
    return state;
}

namespace {

// One publication to everyone on the route, sent on the calling thread.
void deliver(const Route& route, const std::string& key, std::uint8_t qos, CongestionControl congestion,
             bool express, const Encoding& encoding, std::span<const std::uint8_t> payload,
             const std::optional<Timestamp>& timestamp) {
    if (!route.local.empty()) {
        Sample sample;
        sample.key = key;
        sample.payload = Bytes{std::vector<std::uint8_t>(payload.begin(), payload.end())};
        sample.encoding = encoding;
        sample.timestamp = timestamp;
        for (const auto& queue : route.local) queue->push(sample);
    }
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, key, qos, encoding, payload.size(), timestamp);
            },
            payload, key.size() + 300, congestion, false, express);
    }
}

}  // namespace

void publish(const PublisherState& publisher, const Encoding& encoding,
             std::span<const std::uint8_t> payload) {
    // The route as the routing last left it; no lock of the routing's, none of the network thread's.
    const auto route = publisher.publication.route->load();
    deliver(*route, publisher.key.as_string(), publisher.qos, publisher.congestion,
            (publisher.qos & 0x10) != 0, encoding, payload, std::nullopt);
}

void put_once(Routing& routing, const KeyExpr& key, std::span<const std::uint8_t> payload,
              const Encoding& encoding, const PutOptions& options) {
    const auto route = routing.route_of_put(key);
    const std::uint8_t qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    deliver(*route, key.as_string(), qos, options.congestion_control, options.express, encoding, payload,
            options.timestamp);
}

}  // namespace tavrolune_bus::detail
