#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"

// Where a publication's samples go: the session's own subscribers' queues and the links of the
// nodes that subscribed, as the routing (routing.hpp) last made it.
namespace tavrolune_bus::detail {

struct Route {
    std::vector<std::shared_ptr<SampleQueue>> local;
    std::vector<std::shared_ptr<Link>> remote;
};

// The current route of one publication key. A put loads it without a lock of the routing's (a
// few atomic steps, which a store holds no longer than a pointer's swap) and sends outside any
// lock; the routing stores a new route when subscriptions change. Every store changes the
// slot's generation, so that a publisher keeps the route it loaded until the generation moves:
// its puts then cost one atomic read where a load costs several atomic writes.
class RouteSlot {
public:
    std::shared_ptr<const Route> load() const { return route_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const Route> route) {
        route_.store(std::move(route), std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Read before load(): a route loaded after reading a generation is at least that new.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    std::atomic<std::shared_ptr<const Route>> route_{std::make_shared<const Route>()};
    std::atomic<std::uint64_t> generation_{0};
};
}  // namespace tavrolune_bus::detail
