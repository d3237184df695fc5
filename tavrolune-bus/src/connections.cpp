/*
 * Carries each connection from its socket to its end. add tunes the socket, builds the Connection
 * with its handshake and deadline, wraps the descriptor in a Link whose two callbacks reach back
 * into this table, and registers it with the epoll set. fail and teardown end a connection, the
 * first sending a Close when the reason says why, the second without a word; both take it out of
 * the routing first. Ended connections stay in the vector, skipped by find, until reap erases
 * them, while close_all sends each established transport its Close and drops every entry at once.
 */
#include "tavrolune-bus/src/connections.hpp"

#include <algorithm>

#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace log = tavrolune::log;

Connection::Connection(std::uint64_t connection_id, bool is_outbound, std::string where,
                       ReassemblyBudget& budget, std::size_t max_message)
    : id(connection_id),
      outbound(is_outbound),
      endpoint(std::move(where)),
      defrag{{budget, max_message, endpoint}, {budget, max_message, endpoint}} {}

tavrolune::Result<void> Poller::open() {
    epoll_ = tavrolune::UniqueFd{::epoll_create1(EPOLL_CLOEXEC)};
    if (!epoll_) return tavrolune::last_os_error("epoll_create1");
    return tavrolune::ok();
}

ConnectionTable::ConnectionTable(Parts parts) : parts_(std::move(parts)) {}

Connection& ConnectionTable::add(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                                 std::optional<std::size_t> target) {
    const Config& config = parts_.config;
    net::tune_link_socket(fd.get());
    auto owned = std::make_unique<Connection>(next_id_++, outbound, std::move(endpoint), parts_.reassembly,
                                              static_cast<std::size_t>(config.max_message_size));
    Connection& c = *owned;
    c.target = target;
    c.accepted = Connection::Clock::now();
    c.last_rx = c.accepted;
    const Handshake::Ours ours{parts_.zid, parts_.mode, config.batch_size, config.lease_ms};
    c.handshake = outbound ? Handshake::opener(ours) : Handshake::acceptor(ours);
    // A dialed socket reports its connect as writability; an accepted one waits for an InitSyn.
    c.connecting = outbound;
    // A dial must both connect and finish its handshake within the shorter timeout: connect 3000
    // ms and open 10000 ms give a 3000 ms deadline, while an accepted socket always gets the open
    // timeout.
    const auto limit =
        outbound ? std::min(config.connect_timeout_ms, config.open_timeout_ms) : config.open_timeout_ms;
    c.deadline = c.accepted + std::chrono::milliseconds(limit);
    // The Connection lives on the heap behind its unique_ptr, so `raw` stays put when the vector
    // grows; the callbacks hold it and the descriptor number, not the unique_ptr.
    Connection* raw = &c;
    const int raw_fd = fd.get();
    const std::uint64_t id = c.id;
    c.link = std::make_shared<Link>(
        std::move(fd),
        [this, raw, raw_fd](bool blocked) {
            // Called by the link's senders when a write is cut short or completes; under
            // events_mutex it keeps the reading interest and asks for EPOLLOUT only while blocked.
            std::lock_guard lock{raw->events_mutex};
            raw->write_wanted = blocked;
            parts_.poller.change(raw_fd, &raw->watch,
                                 (raw->read_wanted ? EPOLLIN : 0u) | (blocked ? EPOLLOUT : 0u));
        },
        [this, id] {
            // The failure is posted to the network thread and looked up by id, so a connection
            // closed in the meantime is skipped. An overflow closes it with a reason the peer
            // hears; any other write failure goes through fail with kGeneric, which sends no
            // Close.
            parts_.post([this, id] {
                Connection* conn = find(id);
                if (conn == nullptr) return;
                if (!conn->link->overflowed()) {
                    fail(*conn, wire::close_reason::kGeneric, "write failed");
                    return;
                }
                close_faces(conn,
                            {{id, wire::close_reason::kGeneric,
                              "does not read what it is sent (declarations and answers past " +
                                  std::to_string(parts_.config.queue_limit_bytes) + " bytes waiting)"}});
            });
        },
        parts_.send_budget, parts_.deferred_writes);
    c.watch.object = raw;
    // EPOLLOUT for a dial because its connect completing shows up as writability.
    parts_.poller.add(raw_fd, &c.watch, outbound ? EPOLLIN | EPOLLOUT : EPOLLIN);
    parts_.added(c);
    connections_.push_back(std::move(owned));
    return c;
}

Connection* ConnectionTable::find(std::uint64_t id) {
    // Ended connections still in the vector until reap are invisible here.
    for (auto& c : connections_)
        if (c->id == id && !c->closed) return c.get();
    return nullptr;
}

bool ConnectionTable::reaches(const ZenohId& zid) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
        return c->established && !c->closed && c->negotiated.remote_zid == zid;
    });
}

void ConnectionTable::leave_routing(Connection& c) {
    // Out of the routing before the peer hears of the end (a Close, or the stream ending):
    // whoever it tells finds the transport gone.
    if (!c.face) return;
    c.face = false;
    parts_.routing.remove_face(c.id);
}

void ConnectionTable::fail(Connection& c, std::uint8_t reason, const std::string& why) {
    if (c.closed) return;
    log::debug(kLogTarget, "closing link {}: {}", c.endpoint, why);
    parts_.failed(c, why);
    // No Close while a connect is under way or for kGeneric. Otherwise the face leaves the
    // routing, then the Close is queued and the link drained for up to 20 ms before teardown
    // closes it.
    if (!c.connecting && reason != wire::close_reason::kGeneric) {
        leave_routing(c);
        c.link->send_transport(
            [reason](codec::Writer& w) { wire::encode_close(w, {.reason = reason, .session = true}); });
        c.link->drain(std::chrono::milliseconds(20));
    }
    teardown(c);
}

void ConnectionTable::want_reading(Connection& c, bool wanted) {
    std::lock_guard lock{c.events_mutex};
    c.read_wanted = wanted;
    // write_wanted is kept as the link last set it, under the same mutex its senders use.
    parts_.poller.change(c.link->fd(), &c.watch, (wanted ? EPOLLIN : 0u) | (c.write_wanted ? EPOLLOUT : 0u));
}

void ConnectionTable::teardown(Connection& c) {
    // The closed flag makes ending idempotent, so fail, close_faces and a posted failure may each
    // reach the same connection.
    if (c.closed) return;
    c.closed = true;
    leave_routing(c);
    parts_.poller.remove(c.link->fd());
    c.link->close();
    c.defrag[0].reset();
    c.defrag[1].reset();
    parts_.closed(c);
    if (c.established)
        log::debug(kLogTarget, "transport with {} closed", c.negotiated.remote_zid.to_string());
    parts_.status.notify();
}

bool ConnectionTable::close_faces(const Connection* current, const Routing::Closings& closings) {
    bool self = false;
    for (const auto& closing : closings) {
        Connection* target = find(closing.face);
        if (target == nullptr) continue;
        std::size_t held_back = 0;
        // allow reports through held_back how many warnings were dropped since the last one let
        // through.
        if (closing_warnings_.allow(held_back))
            log::warn(kLogTarget, "closing link {}: it {} ({} more dropped or closed since)",
                      target->endpoint, closing.why, held_back);
        self |= target == current;
        fail(*target, closing.reason, closing.why);
    }
    return !self;
}

void ConnectionTable::reap() {
    std::erase_if(connections_, [](const auto& c) { return c->closed; });
}

void ConnectionTable::close_all() {
    for (auto& c : connections_) {
        // Each established link is drained in turn, up to 100 ms apiece; unlike teardown, no
        // dialler hooks run, no status is notified and nothing is removed from the epoll set.
        if (c->established) {
            c->link->send_transport([](codec::Writer& w) { wire::encode_close(w, {}); });
            c->link->drain(std::chrono::milliseconds(100));
        }
        c->link->close();
        leave_routing(*c);
        c->closed = true;
    }
    connections_.clear();
}

}  // namespace tavrolune_bus::detail
