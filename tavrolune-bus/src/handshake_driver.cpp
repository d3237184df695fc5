#include "tavrolune-bus/src/handshake_driver.hpp"

#include "tavrolune-bus/src/connections.hpp"
#include "tavrolune-bus/src/dialler.hpp"
#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace log = tavrolune::log;

HandshakeDriver::HandshakeDriver(const Config& config, const ZenohId& zid, const Poller& poller,
                                 ConnectionTable& table, Routing& routing, Dialler& dialler, Status& status)
    : config_(config),
      zid_(zid),
      poller_(poller),
      table_(table),
      routing_(routing),
      dialler_(dialler),
      status_(status) {}

void HandshakeDriver::connected(Connection& c) {
    if (auto done = net::finish_connect(c.link->fd()); !done) {
        table_.fail(c, wire::close_reason::kGeneric, done.error().to_string());
        return;
    }
    c.connecting = false;
    poller_.change(c.link->fd(), &c.watch, EPOLLIN);
    const auto step = c.handshake->start();
    c.link->send_handshake([&step](codec::Writer& w) { w.raw(step.reply); });
}

bool HandshakeDriver::on_message(Connection& c, const wire::TransportMessage& m) {
    const auto step = c.handshake->on_message(m);
    if (!step.reply.empty()) c.link->send_handshake([&step](codec::Writer& w) { w.raw(step.reply); });
    switch (step.status) {
        case Handshake::Status::Pending:
            return true;
        case Handshake::Status::Failed:
            table_.fail(c, step.close_reason.value_or(wire::close_reason::kGeneric), step.why);
            return false;
        case Handshake::Status::Established:
            break;
    }
    c.negotiated = c.handshake->negotiated();
    c.handshake.reset();
    const Negotiated& n = c.negotiated;
    // As if the sequence number before the remote's first had been received.
    c.rx_last_sn[0] = c.rx_last_sn[1] = (n.remote_initial_sn - 1) & n.sn_mask;
    c.link->configure(n.batch_size, n.sn_mask, n.our_initial_sn, config_.queue_limit_bytes,
                      std::chrono::microseconds(config_.block_wait_us));
    established(c);
    return c.established;
}

void HandshakeDriver::established(Connection& c) {
    const ZenohId& remote = c.negotiated.remote_zid;
    // One transport per remote node: of two links, the one dialed by the node with the greater
    // id stays (both ends agree on that without talking), the other is closed as surplus. A
    // transport that gives way to this one hands its place in the routing over in one step.
    for (auto& other : table_.all()) {
        if (other.get() == &c || !other->established || other->closed ||
            !(other->negotiated.remote_zid == remote))
            continue;
        const auto dialer = [this](const Connection& x) {
            return x.outbound ? zid_ : x.negotiated.remote_zid;
        };
        const ZenohId keep_dialer = zid_ < remote ? remote : zid_;
        const bool new_wins = dialer(c) == keep_dialer && !(dialer(*other) == keep_dialer);
        Connection& loser = new_wins ? *other : c;
        if (new_wins && loser.face) {
            loser.face = false;
            routing_.replace_face(loser.id, c.id, remote, c.negotiated.remote_mode, c.link);
            c.face = true;
        }
        table_.leave_routing(loser);
        loser.link->send_transport([](codec::Writer& w) {
            wire::encode_close(w, {.reason = wire::close_reason::kMaxLinks, .session = false});
        });
        loser.link->drain(std::chrono::milliseconds(50));
        if (!new_wins) {
            // The surplus link never becomes a transport of its own.
            dialler_.surplus(c);
            table_.teardown(c);
            return;
        }
        table_.teardown(loser);
        break;
    }
    c.established = true;
    c.last_rx = Connection::Clock::now();
    dialler_.established(c);
    log::debug(kLogTarget, "transport with {} {} over {}", mode_name(c.negotiated.remote_mode),
               remote.to_string(), c.endpoint);
    if (!c.face) routing_.add_face(c.id, remote, c.negotiated.remote_mode, c.link);
    c.face = true;
    status_.notify();
}

}  // namespace tavrolune_bus::detail
