/*
 * Implements the public handles over a shared Runtime: Session opens, closes and queries it,
 * Publisher carries a PublisherState, and Subscriber holds a SampleQueue registered with the
 * runtime under an id. Each handle keeps the runtime alive through its shared_ptr. Declarations
 * parse the key expression before checking whether the runtime is closed, and receives go straight
 * to the subscriber's queue.
 */
#include "tavrolune-bus/src/session.hpp"

#include "tavrolune-bus/src/runtime.hpp"

namespace tavrolune_bus {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

Session::Session(std::shared_ptr<detail::Runtime> runtime) : runtime_(std::move(runtime)) {}
Session::Session(Session&&) noexcept = default;
// The runtime held now is closed before the other's is taken, as the destructor would close it;
// the moved-from session is left with none.
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (runtime_) runtime_->close();
        runtime_ = std::move(other.runtime_);
    }
    return *this;
}
// A moved-from session holds no runtime and closes nothing.
Session::~Session() {
    if (runtime_) runtime_->close();
}

Result<Session> Session::open(Config config) {
    TAVROLUNE_TRY(auto runtime, detail::Runtime::start(std::move(config)));
    return Session{std::move(runtime)};
}

// runtime_ is kept after closing, so the accessors below still reach the runtime; the result is
// always ok.
Result<void> Session::close() {
    if (runtime_) runtime_->close();
    return tavrolune::ok();
}

// These forward with no check, so they need a session that still holds a runtime (not one moved
// from).
const ZenohId& Session::zid() const noexcept { return runtime_->zid(); }
Mode Session::mode() const noexcept { return runtime_->mode(); }
std::vector<std::string> Session::locators() const { return runtime_->locators(); }
std::vector<ZenohId> Session::connected() const { return runtime_->connected(); }

SendCounters Session::send_counters() const { return runtime_->send_counters(); }
HeldForPeers Session::held_for_peers() const { return runtime_->held_for_peers(); }

// The key is parsed first, so an invalid key reports its parse error even on a closed session.
Result<Publisher> Session::declare_publisher(std::string_view key_expr, PublisherOptions options) const {
    TAVROLUNE_TRY(KeyExpr key, KeyExpr::create(key_expr));
    if (runtime_->closed()) return Error{ErrorKind::Io, "session closed"};
    return Publisher{runtime_, runtime_->declare_publisher(std::move(key), std::move(options))};
}

Result<Subscriber> Session::declare_subscriber(std::string_view key_expr, std::size_t capacity) const {
    // A capacity of 0 becomes 1 inside SampleQueue.
    return subscribe(key_expr, std::make_shared<detail::SampleQueue>(capacity));
}

Result<Subscriber> Session::declare_subscriber(std::string_view key_expr, SampleHandler handler) const {
    // An empty handler is refused before the key is parsed.
    if (!handler) return Error{ErrorKind::InvalidArgument, "a subscriber's handler must be callable"};
    return subscribe(key_expr, std::make_shared<detail::SampleQueue>(std::move(handler)));
}

Result<Subscriber> Session::subscribe(std::string_view key_expr,
                                      std::shared_ptr<detail::SampleQueue> queue) const {
    TAVROLUNE_TRY(KeyExpr key, KeyExpr::create(key_expr));
    if (runtime_->closed()) return Error{ErrorKind::Io, "session closed"};
    // The queue is shared: the runtime delivers into it under this id, and the Subscriber takes
    // from it.
    const std::uint32_t id = runtime_->add_subscriber(key, queue);
    return Subscriber{runtime_, std::move(key), id, std::move(queue)};
}

Result<void> Session::put(std::string_view key_expr, std::span<const std::uint8_t> payload,
                          const Encoding& encoding, PutOptions options) const {
    TAVROLUNE_TRY(KeyExpr key, KeyExpr::create(key_expr));
    return runtime_->put(key, payload, encoding, options);
}

Publisher::Publisher(std::shared_ptr<detail::Runtime> runtime, std::unique_ptr<detail::PublisherState> state)
    : runtime_(std::move(runtime)), state_(std::move(state)) {}
Publisher::Publisher(Publisher&&) noexcept = default;
Publisher& Publisher::operator=(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

// Needs a declared publisher: state_ is null after undeclare.
const KeyExpr& Publisher::key_expr() const noexcept { return state_->key; }

Result<void> Publisher::put(std::span<const std::uint8_t> payload, const Encoding& encoding) const {
    if (!state_) return Error{ErrorKind::InvalidArgument, "publisher undeclared"};
    return runtime_->publish(*state_, encoding, payload);
}

Result<void> Publisher::put(std::span<const std::uint8_t> payload) const {
    if (!state_) return Error{ErrorKind::InvalidArgument, "publisher undeclared"};
    // This overload sends with the encoding the publisher was declared with.
    return runtime_->publish(*state_, state_->encoding, payload);
}

// Only the state is dropped; runtime_ stays, and later puts fail with an error.
Result<void> Publisher::undeclare() {
    state_.reset();
    return tavrolune::ok();
}

Subscriber::Subscriber(std::shared_ptr<detail::Runtime> runtime, KeyExpr key, std::uint32_t id,
                       std::shared_ptr<detail::SampleQueue> queue)
    : runtime_(std::move(runtime)), key_(std::move(key)), id_(id), queue_(std::move(queue)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
// The old subscription is undeclared first, so its id leaves the runtime before the other's is
// taken over; the moved-from pointers are null, so its destructor undeclares nothing.
Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
    if (this != &other) {
        (void)undeclare();
        runtime_ = std::move(other.runtime_);
        key_ = std::move(other.key_);
        id_ = other.id_;
        queue_ = std::move(other.queue_);
    }
    return *this;
}
Subscriber::~Subscriber() { (void)undeclare(); }

const KeyExpr& Subscriber::key_expr() const noexcept { return *key_; }

Result<Sample> Subscriber::recv_until(std::chrono::steady_clock::time_point deadline) const {
    // Once undeclared, receives fail at once instead of waiting.
    if (!queue_) return Error{ErrorKind::Io, "channel is empty and closed"};
    return queue_->pop(deadline);
}

Result<Sample> Subscriber::recv() const {
    if (!queue_) return Error{ErrorKind::Io, "channel is empty and closed"};
    return queue_->pop(std::nullopt);
}

Result<Sample> Subscriber::recv(const std::stop_token& stop) const {
    if (!queue_) return Error{ErrorKind::Io, "channel is empty and closed"};
    return queue_->pop(std::nullopt, stop);
}

std::vector<Sample> Subscriber::take_all() const {
    std::vector<Sample> out;
    take_all(out);
    return out;
}

void Subscriber::take_all(std::vector<Sample>& into) const {
    if (queue_) {
        queue_->take_all(into);
    } else {
        into.clear();
    }
}

std::size_t Subscriber::dropped() const { return queue_ ? queue_->dropped() : 0; }

// The runtime is told only when both are still held, so a second call, or one on a moved-from
// subscriber, does nothing.
Result<void> Subscriber::undeclare() {
    if (runtime_ && queue_) runtime_->remove_subscriber(id_);
    queue_.reset();
    runtime_.reset();
    return tavrolune::ok();
}

}  // namespace tavrolune_bus
