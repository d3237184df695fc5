#include "tavrolune-bus/src/inbound.hpp"

#include "tavrolune-bus/src/connections.hpp"
#include "tavrolune-bus/src/handshake_driver.hpp"
#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace log = tavrolune::log;

namespace {

using Clock = Connection::Clock;
// What a link that spent its last turn on routing reads at once.
constexpr std::size_t kRoutingRead = std::size_t{64} * 1024;

}  // namespace

Inbound::Inbound(ConnectionTable& table, HandshakeDriver& handshakes, Routing& routing,
                 std::shared_ptr<BufferPool> buffers, Status& status)
    : table_(table),
      handshakes_(handshakes),
      routing_(routing),
      buffers_(std::move(buffers)),
      status_(status) {}

void Inbound::on_readable(Connection& c) {
    // One turn of the link: what it held back last time, else one read, handling every complete
    // batch; a partial batch waits for the next read, so a slow or stalled peer costs this link
    // only. Once its declarations and interests have cost the turn's share, the rest of what it
    // read waits for its next turn, and so do the bytes still in its socket: every other link,
    // handshakes and keep-alives included, has its turn in between.
    if (c.turn == turn_ || c.paused) return;
    // While the subscriptions of links gone are still ending, those that bring many new ones
    // wait: what they declare cannot pile up faster than it is taken down.
    if (departing_ && c.routing_heavy) return;
    c.turn = turn_;
    turn_cost_ = 0;
    const bool resuming = c.held;
    const auto outcome = c.reader.read(
        c.link->fd(), read_scratch_,
        [&](std::span<const std::uint8_t> b) {
            BatchReader::Next next = c.closed ? BatchReader::Next::Stop : process_batch(c, b);
            batch_share_.settle();
            // What the batch held for each queue, at once; what a full queue left waits, and so
            // does the rest of the link's stream.
            if (delivery_.hand_over(c.left) && next == BatchReader::Next::Go) next = BatchReader::Next::Pause;
            return next;
        },
        c.routing_heavy ? kRoutingRead : ReadScratch::kReadSize);
    c.held = outcome.status == BatchReader::Status::Held;
    c.routing_heavy = turn_cost_ >= kTurnCost;
    switch (outcome.status) {
        case BatchReader::Status::Ended:
            table_.fail(c, wire::close_reason::kGeneric, "connection closed by the peer");
            return;
        case BatchReader::Status::Failed:
            table_.fail(c, wire::close_reason::kGeneric, tavrolune::errno_text(outcome.error));
            return;
        case BatchReader::Status::Stopped:
            return;
        case BatchReader::Status::Held:
        case BatchReader::Status::Drained:
        case BatchReader::Status::More:
            break;
    }
    // What it held back counts as heard from it: it was read in time.
    if (outcome.bytes > 0 || resuming) c.last_rx = Clock::now();
    if (!c.left.empty()) pause(c);
}

void Inbound::pause(Connection& c) {
    // Its socket fills, then its sender's queue: a Block sender waits there for room, a Drop
    // sender's messages are dropped there, and nothing else of this session waits.
    c.paused = true;
    table_.want_reading(c, false);
}

void Inbound::unpause() {
    for (auto& owned : table_.all()) {
        Connection& c = *owned;
        if (c.closed || !c.paused) continue;
        std::erase_if(c.left, [](Delivery::Left& left) { return left.queue->push_all(left.samples) == 0; });
        read_again_if_done(c);
    }
}

void Inbound::give_up(Clock::duration untaken, Clock::time_point now) {
    for (auto& owned : table_.all()) {
        Connection& c = *owned;
        if (c.closed || !c.paused) continue;
        std::erase_if(c.left, [&](Delivery::Left& left) {
            if (!left.queue->untaken_for(untaken, now)) return false;
            left.queue->give_up(left.samples);
            return true;
        });
        read_again_if_done(c);
    }
}

void Inbound::read_again_if_done(Connection& c) {
    if (!c.left.empty()) return;
    c.paused = false;
    c.held = true;             // the rest of what it read goes on in the next resume()
    c.last_rx = Clock::now();  // its silence meanwhile was ours
    table_.want_reading(c, true);
}

bool Inbound::resume() {
    // Links that held work back and had no event this turn; by index, as a link's turn may
    // close others (which stay in the table until it is reaped).
    bool holding = false;
    auto& connections = table_.all();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = *connections[i];
        if (c.closed || !c.held || c.paused) continue;
        on_readable(c);
        holding = holding || (!c.closed && c.held);
    }
    ++turn_;
    return holding;
}

BatchReader::Next Inbound::process_batch(Connection& c, std::span<const std::uint8_t> batch) {
    using Next = BatchReader::Next;
    // Samples of this batch share one copy of it, made when the first of them is delivered.
    batch_ = batch;
    batch_share_.reset();
    last_push_.reset();
    codec::Reader r{batch};
    wire::TransportMessage m;
    wire::NetworkMessage n;
    // A batch held back last turn goes on with the network message it stopped at, in its Frame.
    std::optional<bool> in_frame;
    if (c.resume_at > 0) {
        r = codec::Reader{batch.subspan(c.resume_at)};
        in_frame = c.resume_accept;
        c.resume_at = 0;
    }
    const std::size_t skipped = batch.size() - r.remaining();
    while (in_frame || !r.empty()) {
        if (in_frame) {
            // Network messages run to the end of the batch or to the next transport message.
            const bool accept = *in_frame;
            in_frame.reset();
            while (!r.empty() && !wire::is_transport_header(r.peek())) {
                if (turn_cost_ >= kTurnCost) {
                    c.resume_at = skipped + r.position();
                    c.resume_accept = accept;
                    return Next::Hold;
                }
                if (wire::decode_plain_push(r, n.push)) {
                    if (accept && !handle_push(c, n.push, nullptr)) return Next::Stop;
                    continue;
                }
                if (auto decoded = wire::decode_network(r, n); !decoded) {
                    table_.fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
                    return Next::Stop;
                }
                if (accept && !handle_network(c, n, nullptr)) return Next::Stop;
            }
            continue;
        }
        if (auto decoded = wire::decode_transport(r, m); !decoded) {
            table_.fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
            return Next::Stop;
        }
        if (!c.established) {
            if (!handshakes_.on_message(c, m)) return Next::Stop;
            continue;
        }
        switch (m.kind) {
            case wire::TransportKind::Frame:
                if (m.frame.sn > c.negotiated.sn_mask) {
                    table_.fail(c, wire::close_reason::kInvalid, "sequence number out of range");
                    return Next::Stop;
                }
                in_frame = accept_sn(c, m.frame.reliable, m.frame.sn);
                break;
            case wire::TransportKind::Fragment:
                if (!process_fragment(c, m)) return Next::Stop;
                break;
            case wire::TransportKind::KeepAlive:
            case wire::TransportKind::Oam:
            case wire::TransportKind::Join:
                break;
            case wire::TransportKind::Close:
                log::debug(kLogTarget, "{} closed by {} (reason {})", c.endpoint,
                           c.negotiated.remote_zid.to_string(), m.close.reason);
                table_.teardown(c);
                return Next::Stop;
            case wire::TransportKind::Init:
            case wire::TransportKind::Open:
                table_.fail(c, wire::close_reason::kInvalid, "handshake message on an open transport");
                return Next::Stop;
        }
    }
    return Next::Go;
}

bool Inbound::accept_sn(Connection& c, bool reliable, std::uint64_t sn) {
    auto& last = c.rx_last_sn[reliable ? 1 : 0];
    const std::uint64_t gap = (sn - last) & c.negotiated.sn_mask;
    if (gap == 0 || gap > (c.negotiated.sn_mask >> 1)) {
        // A duplicate or an old frame; the message in reassembly cannot be completed either.
        c.defrag[reliable ? 1 : 0].reset();
        return false;
    }
    last = sn;
    return true;
}

bool Inbound::process_fragment(Connection& c, const wire::TransportMessage& m) {
    const auto& f = m.fragment;
    if (f.sn > c.negotiated.sn_mask) {
        table_.fail(c, wire::close_reason::kInvalid, "sequence number out of range");
        return false;
    }
    if (!accept_sn(c, f.reliable, f.sn)) return true;
    auto outcome = c.defrag[f.reliable ? 1 : 0].on_fragment(f, m.fragment_payload, c.negotiated.sn_mask,
                                                            c.negotiated.patch > 0);
    if (!outcome.dropped.empty()) {
        std::size_t held_back = 0;
        if (table_.closing_warnings().allow(held_back))
            log::warn(kLogTarget, "dropping {} from {} ({} more dropped or closed since)", outcome.dropped,
                      c.endpoint, held_back);
        return true;
    }
    if (!outcome.message) return true;
    codec::Reader r{*outcome.message};
    wire::NetworkMessage n;
    if (auto decoded = wire::decode_network(r, n); !decoded) {
        table_.fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
        return false;
    }
    return handle_network(c, n, outcome.message);
}

bool Inbound::apply(Connection& c, const Routing::Answer& answer, std::string_view what) {
    const std::size_t before = turn_cost_;
    turn_cost_ += answer.cost;
    if (before / kClockSteps != turn_cost_ / kClockSteps && turn_cost_ < kTurnCost &&
        Clock::now() - turn_routing_ >= kTurnTime)
        turn_cost_ = kTurnCost;  // its time is spent: the rest waits, as for its steps
    if (!answer.ignored.empty())
        log::debug(kLogTarget, "ignoring {} from {}: {}", what, c.endpoint, answer.ignored);
    std::size_t held_back = 0;
    if (!answer.refused.empty() && refusal_warnings_.allow(held_back))
        log::warn(kLogTarget, "refusing {} from {}: {} ({} more refused since)", what, c.endpoint,
                  answer.refused, held_back);
    return table_.close_faces(&c, answer.closings);
}

bool Inbound::handle_network(Connection& c, const wire::NetworkMessage& m,
                             const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    if (m.kind != wire::NetworkKind::Push) last_push_.reset();  // it may change the routes
    switch (m.kind) {
        case wire::NetworkKind::Push:
            return handle_push(c, m.push, storage);
        case wire::NetworkKind::Declare: {
            if (turn_cost_ == 0) turn_routing_ = Clock::now();
            const bool final_of_interest = m.declare.kind == wire::DeclKind::Final;
            if (!apply(c, routing_.on_declare(c.id, m.declare), "a declaration")) return false;
            if (final_of_interest) status_.notify();
            break;
        }
        case wire::NetworkKind::Interest:
            if (turn_cost_ == 0) turn_routing_ = Clock::now();
            if (!apply(c, routing_.on_interest(c.id, m.interest), "an interest")) return false;
            break;
        case wire::NetworkKind::Request: {
            const std::uint32_t id = m.request_id;
            c.link->send([id](codec::Writer& w) { wire::encode_response_final(w, id); }, {}, 16,
                         CongestionControl::Block, true);
            break;
        }
        case wire::NetworkKind::Response:
        case wire::NetworkKind::ResponseFinal:
        case wire::NetworkKind::Oam:
            break;
    }
    return !c.closed;
}

bool Inbound::handle_push(Connection& c, const wire::Push& push,
                          const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    if (!last_push_.matches(push.key)) {
        auto found = routing_.route_of_push(c.id, push.key);
        if (found.closing) return table_.close_faces(&c, {*found.closing});
        if (!found.route) {
            log::debug(kLogTarget, "dropping a publication from {} on {}", c.endpoint, found.dropped);
            return true;
        }
        last_push_.remember(push.key, std::move(found));
    }
    const Routing::PushRoute& found = last_push_.found;
    const Route& route = *found.route;
    if (route.local.empty() && route.remote.empty()) return true;
    const std::string& key = *found.key;
    const auto& body = push.body;
    if (!route.local.empty()) {
        if (!storage && !batch_share_.holds()) {
            auto copy = buffers_->take(batch_.size());
            copy.assign(batch_.begin(), batch_.end());
            batch_share_.hold(buffers_->share(std::move(copy)));
        }
        // Written in place, where the subscriber's queue will take it from.
        delivery_.add(route.local, [&](Sample& sample, bool lend) {
            sample.key = key;
            sample.kind = body.del ? SampleKind::Delete : SampleKind::Put;
            sample.congestion_control = wire::qos_congestion(push.qos);
            if (body.timestamp)
                sample.timestamp = body.timestamp;
            else if (push.timestamp)
                sample.timestamp = push.timestamp;
            else
                sample.timestamp.reset();
            // What the sample before left there mostly is this one's encoding already: its schema
            // is not made again (a type name is mostly too long to be kept in place).
            const auto& schema = sample.encoding.schema();
            const bool same_schema = schema ? body.schema && *schema == *body.schema : !body.schema;
            if (sample.encoding.id() != body.encoding_id || !same_schema)
                sample.encoding = Encoding{
                    body.encoding_id,
                    body.schema ? std::optional<std::string>(std::string(*body.schema)) : std::nullopt};
            if (storage) {
                sample.payload =
                    Bytes{storage, static_cast<std::size_t>(body.payload.data() - storage->data()),
                          body.payload.size()};
            } else {
                const auto offset = static_cast<std::size_t>(body.payload.data() - batch_.data());
                if (lend)
                    batch_share_.lend(sample.payload, offset, body.payload.size());
                else
                    sample.payload = batch_share_.share(offset, body.payload.size());
            }
        });
    }
    if (!route.remote.empty()) {
        const Encoding encoding{body.encoding_id, body.schema
                                                      ? std::optional<std::string>(std::string(*body.schema))
                                                      : std::nullopt};
        const auto timestamp = body.timestamp ? body.timestamp : push.timestamp;
        // Passed on as it came: its congestion control (a Block message waits for room, as a
        // local Block put does, within the same bound), priority and express flag.
        const CongestionControl congestion = wire::qos_congestion(push.qos);
        const bool express = wire::qos_express(push.qos);
        for (const auto& link : route.remote) {
            link->send(
                [&](codec::Writer& w) {
                    wire::encode_push_head(w, key, push.qos, encoding, body.payload.size(), timestamp,
                                           body.del);
                },
                body.payload, key.size() + 300, congestion, false, express);
        }
    }
    return true;
}

}  // namespace tavrolune_bus::detail
