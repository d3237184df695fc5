#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/encoding.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/publication.hpp"
#include "tavrolune-bus/src/routing.hpp"

// The publishing path, on the putting thread: a publication's route read without a lock of the
// routing's, its samples handed to this session's subscribers and its message queued on every link
// of the route, under that link's own lock only.
namespace tavrolune_bus::detail {

// A publisher: its settings and the route the routing keeps up to date. Removing it from the
// routing is its destructor's job.
struct PublisherState {
    PublisherState(std::shared_ptr<Routing> routing, KeyExpr k);
    ~PublisherState();
    PublisherState(const PublisherState&) = delete;
    PublisherState& operator=(const PublisherState&) = delete;

    KeyExpr key;
    std::uint8_t qos = wire::kDefaultQos;
    Encoding encoding;
    std::shared_ptr<Routing> routing;
    Routing::Publication publication;
    // The head of this publisher's messages up to the payload's size, for the encoding of its
    // last put: a put with the same encoding copies it rather than encode it again; and the route
    // its last put loaded, with the slot's generation then. They belong to the first thread that
    // puts (`owner`), which reads and writes them without an atomic step; puts from any other
    // thread encode their own head and load the route themselves. A thread id is given again
    // only once its thread has ended, so whoever finds its own id in `owner` is the only one
    // using them.
    mutable std::atomic<std::thread::id> owner{};
    mutable Encoding head_encoding;
    mutable std::vector<std::uint8_t> head;
    mutable std::shared_ptr<const Route> route;
    mutable std::uint64_t route_generation = 0;
    // When its last put to several links ended.
    using Clock = std::chrono::steady_clock;
    mutable Clock::time_point last_put{};
};

std::unique_ptr<PublisherState> make_publisher(std::shared_ptr<Routing> routing, KeyExpr key,
                                               PublisherOptions options);
// One publication of the publisher, on the route the routing last left it.
void publish(const PublisherState& publisher, const Encoding& encoding,
             std::span<const std::uint8_t> payload);
// One publication without a publisher: its key's route is found in the routing's table of puts.
void put_once(Routing& routing, const KeyExpr& key, std::span<const std::uint8_t> payload,
              const Encoding& encoding, const PutOptions& options);

}  // namespace tavrolune_bus::detail
