#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/encoding.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/publication.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// A Zenoh 1.x session speaking the real wire protocol over TCP: peer, client or router mode,
// multicast scouting on the configured interface, publishers and FIFO subscribers.
namespace tavrolune_bus {

namespace detail {
class Runtime;
class SampleQueue;
struct PublisherState;
}  // namespace detail

class Publisher;
class Subscriber;

// The default subscriber queue length.
constexpr std::size_t kDefaultQueueCapacity = 256;

// A callback subscriber's handler. It runs on the thread that delivers the sample: the session's
// network thread for samples from other nodes (in their order), the putting thread for this
// session's own puts; one call at a time. It must return quickly and never block: while it runs,
// nothing else is read from that link. It must not wait for a lock held by a thread that
// undeclares the subscriber, put with congestion control Block, or close the session. It may
// undeclare its own subscriber.
using SampleHandler = std::function<void(Sample&&)>;

// An open session. Its network work runs on a thread the session owns. All methods are
// thread-safe; share a session between threads through a shared_ptr. Destroying it closes it.
class Session {
public:
    // Binds the listen endpoints (Io when one cannot be bound), connects to the connect
    // endpoints (a client fails with Io when it reaches none; a peer keeps trying in the
    // background) and, with multicast scouting, finds the peers on the configured interface.
    // Returns once the first connections are up and their declarations have arrived.
    static tavrolune::Result<Session> open(Config config);

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Says goodbye to every connected node and stops the session. Publishers and subscribers
    // that outlive it fail (puts) or report their queue closed (receives). Idempotent.
    tavrolune::Result<void> close();

    const ZenohId& zid() const noexcept;
    Mode mode() const noexcept;
    // The endpoints this session listens on, with their real ports ("tcp/127.0.0.1:40123").
    std::vector<std::string> locators() const;
    // The ids of the nodes this session has an open transport with.
    std::vector<ZenohId> connected() const;
    SendCounters send_counters() const;
    // What other nodes make this session hold, as charged against the bounds of its configuration:
    // their declarations (declaration_limit_bytes), its send queues (send_limit_bytes) and their
    // partial messages (reassembly_limit_bytes).
    HeldForPeers held_for_peers() const;

    // InvalidArgument (with Zenoh's reason) for an invalid key expression.
    tavrolune::Result<Publisher> declare_publisher(std::string_view key_expr,
                                                   PublisherOptions options = {}) const;
    // A subscriber whose queue holds up to `capacity` samples; when it is full, newer samples
    // are dropped (and counted) until the owner takes some.
    tavrolune::Result<Subscriber> declare_subscriber(std::string_view key_expr,
                                                     std::size_t capacity = kDefaultQueueCapacity) const;
    // A subscriber that hands every sample to `handler` instead of queueing it (see SampleHandler):
    // no queue, no thread of the user's waiting, nothing dropped. Its receives fail. Undeclaring
    // it waits for a call under way on another thread; after that the handler is not called
    // again and is destroyed.
    tavrolune::Result<Subscriber> declare_subscriber(std::string_view key_expr, SampleHandler handler) const;
    // One publication without a publisher.
    tavrolune::Result<void> put(std::string_view key_expr, std::span<const std::uint8_t> payload,
                                const Encoding& encoding, PutOptions options = {}) const;

private:
    explicit Session(std::shared_ptr<detail::Runtime> runtime);
    tavrolune::Result<Subscriber> subscribe(std::string_view key_expr,
                                            std::shared_ptr<detail::SampleQueue> queue) const;
    std::shared_ptr<detail::Runtime> runtime_;
};

// Publications on one key expression. Move-only; destroying it undeclares it.
class Publisher {
public:
    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) noexcept;
    ~Publisher();

    const KeyExpr& key_expr() const noexcept;
    // Sends to every node with a matching subscriber and to the session's own subscribers.
    // A full send queue drops the sample (congestion control Drop) or waits for room (Block).
    // Io once the session is closed.
    tavrolune::Result<void> put(std::span<const std::uint8_t> payload, const Encoding& encoding) const;
    tavrolune::Result<void> put(std::span<const std::uint8_t> payload) const;
    tavrolune::Result<void> undeclare();

private:
    friend class Session;
    Publisher(std::shared_ptr<detail::Runtime> runtime, std::unique_ptr<detail::PublisherState> state);
    std::shared_ptr<detail::Runtime> runtime_;
    std::unique_ptr<detail::PublisherState> state_;
};

// A subscription with a first-in-first-out queue of samples, or with a handler (whose receive
// calls fail with InvalidArgument and whose take_all finds nothing). Move-only; destroying it
// undeclares it. The receive calls may be used from one thread at a time.
class Subscriber {
public:
    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    ~Subscriber();

    const KeyExpr& key_expr() const noexcept;
    // The next sample, waiting until the deadline. Timeout ("deadline has elapsed") when none
    // came; Io ("channel is empty and closed") when the session is closed and the queue is empty.
    tavrolune::Result<Sample> recv_until(std::chrono::steady_clock::time_point deadline) const;
    tavrolune::Result<Sample> recv_for(std::chrono::steady_clock::duration timeout) const {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }
    // Waits without a deadline (until a sample comes or the session closes).
    tavrolune::Result<Sample> recv() const;
    // Waits until a sample comes, the session closes, or `stop` is requested (Timeout, "the wait
    // was stopped"): for a thread that another one must be able to wake.
    tavrolune::Result<Sample> recv(const std::stop_token& stop) const;
    // Everything queued at this moment, oldest first, taken under one lock; never waits.
    std::vector<Sample> take_all() const;
    // The same into `into` (emptied first): the queue and the caller trade containers, so a loop
    // that passes the same vector every time allocates nothing once both have grown.
    void take_all(std::vector<Sample>& into) const;
    // How many samples were dropped because the queue was full.
    std::size_t dropped() const;
    tavrolune::Result<void> undeclare();

private:
    friend class Session;
    Subscriber(std::shared_ptr<detail::Runtime> runtime, KeyExpr key, std::uint32_t id,
               std::shared_ptr<detail::SampleQueue> queue);
    std::shared_ptr<detail::Runtime> runtime_;
    std::optional<KeyExpr> key_;
    std::uint32_t id_ = 0;
    std::shared_ptr<detail::SampleQueue> queue_;
};

}  // namespace tavrolune_bus
