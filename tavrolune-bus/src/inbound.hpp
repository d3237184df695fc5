#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/batch_reader.hpp"
#include "tavrolune-bus/src/buffer_pool.hpp"
#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/delivery.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"
#include "tavrolune-bus/src/routing.hpp"

// What a connection reads: its batches cut from the stream (BatchReader), their transport messages
// checked against the sequence numbers, fragments put together (Reassembly), and each network
// message taken where it goes: declarations and interests to the routing, publications to this
// session's subscribers (Delivery) and forwarded to the links on their route as they came. Used
// in the session's turns, by the network thread or a serving receiver, one turn at a time.
namespace tavrolune_bus::detail {

class ConnectionTable;
class HandshakeDriver;

class Inbound {
public:
    Inbound(ConnectionTable& table, HandshakeDriver& handshakes, Routing& routing,
            std::shared_ptr<BufferPool> buffers, Status& status);

    // Steps of routing (a declaration or interest and what it touched, see Routing::Answer)
    // that one link's turn may spend, and the time its routing may take (steps cost more on a
    // busy or slow machine, with many faces or large tables); what it read beyond waits for its
    // next turn. The clock is read once every kClockSteps steps.
    static constexpr std::size_t kTurnCost = 1024;
    static constexpr std::chrono::microseconds kTurnTime{1000};
    static constexpr std::size_t kClockSteps = 32;

    // The link's turn, at most one a turn of the network thread: what it held back last time,
    // else one read, its batches handled until its declarations and interests cost kTurnCost.
    void on_readable(Connection& c);
    // Ends the network thread's turn: links that held work back and were not read in it have
    // their turn now. Whether some still hold work back (the next turn must not wait for
    // their sockets).
    bool resume();
    // A serving receiver's turn (true) keeps the handlers' samples for the network thread, which
    // calls them (run_kept_calls) in its next turn; whether some are kept.
    void keep_calls(bool keep) noexcept { delivery_.keep_calls(keep); }
    bool calls_kept() const noexcept { return delivery_.calls_kept(); }
    void run_kept_calls() { delivery_.run_kept(); }
    // Whether the subscriptions of links gone are still ending (then links that brought many
    // declarations in their last read wait).
    void departing(bool still) noexcept { departing_ = still; }
    // A queue that left samples behind has room again (or closed): links whose samples all went
    // in are read again, from the next resume() on.
    void unpause();
    // Samples that wait for a queue no one has taken from for `untaken` (the longest a Block
    // sample waits) are given up, and their links read again.
    void give_up(Connection::Clock::duration untaken, Connection::Clock::time_point now);

private:
    BatchReader::Next process_batch(Connection& c, std::span<const std::uint8_t> batch);
    bool accept_sn(Connection& c, bool reliable, std::uint64_t sn);
    bool process_fragment(Connection& c, const wire::TransportMessage& m);
    bool handle_network(Connection& c, const wire::NetworkMessage& m,
                        const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    bool handle_push(Connection& c, const wire::Push& push,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    bool apply(Connection& c, const Routing::Answer& answer, std::string_view what);
    void pause(Connection& c);
    void read_again_if_done(Connection& c);

    ConnectionTable& table_;
    HandshakeDriver& handshakes_;
    Routing& routing_;
    std::shared_ptr<BufferPool> buffers_;  // of received messages and batches
    Status& status_;
    ReadScratch read_scratch_;  // shared by every link's reads
    RateLimit refusal_warnings_;
    std::uint64_t turn_ = 1;                      // the network thread's turn, counted by resume()
    std::size_t turn_cost_ = 0;                   // of routing, by the link having its turn
    Connection::Clock::time_point turn_routing_;  // when its first routing step began
    bool departing_ = false;  // the routing is still ending the subscriptions of links gone
    // The batch being handled, and its shared copy once a sample needed one.
    std::span<const std::uint8_t> batch_;
    BatchShare batch_share_;
    Delivery delivery_;  // the batch's samples for this session's subscribers
    // The route of the batch's last push: pushes in a row on one key look it up once a batch.
    // Forgotten with the batch, and at any other network message (it may change routes); a
    // subscription of this session's made meanwhile is found at the next batch.
    struct LastPush {
        bool valid = false;
        std::uint16_t scope = 0;
        bool sender_mapping = false;
        std::string suffix;
        Routing::PushRoute found;
        bool matches(const wire::WireExpr& key) const noexcept {
            return valid && key.scope == scope && key.sender_mapping == sender_mapping &&
                   key.suffix == suffix;
        }
        void remember(const wire::WireExpr& key, Routing::PushRoute route) {
            valid = true;
            scope = key.scope;
            sender_mapping = key.sender_mapping;
            suffix.assign(key.suffix);
            found = std::move(route);
        }
        void reset() {
            if (!valid) return;
            valid = false;
            found = {};
        }
    } last_push_;
};

}  // namespace tavrolune_bus::detail
