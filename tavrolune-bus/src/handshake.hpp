#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/sample.hpp"

// The Init/Open exchange that opens a unicast transport, as a state machine over decoded transport
// messages: it owns no socket, reads no clock and takes no lock. Its owner feeds it what the link
// received and sends what it answers, each in a batch of its own; deadlines are the owner's.
namespace tavrolune_bus::detail {

// What both ends agreed on; complete once the handshake is established.
struct Negotiated {
    ZenohId remote_zid;
    Mode remote_mode = Mode::Peer;
    std::uint16_t batch_size = 65535;
    std::uint8_t resolution = 0x0A;
    std::uint64_t patch = 0;
    std::uint64_t sn_mask = 0x0FFFFFFF;
    std::uint64_t remote_lease_ms = 10000;  // how long the remote may stay silent (bounded by ours)
    std::uint64_t remote_initial_sn = 0;    // the first sequence number the remote sends
    std::uint64_t our_initial_sn = 0;       // ours
};

class Handshake {
public:
    // What this node offers.
    struct Ours {
        ZenohId zid;
        Mode mode = Mode::Peer;
        std::uint16_t batch_size = 65535;
        std::uint64_t lease_ms = 10000;
    };

    enum class Status : std::uint8_t { Pending, Established, Failed };

    // The result of one step.
    struct Step {
        std::vector<std::uint8_t> reply;  // one transport message to send in a batch of its own
        Status status = Status::Pending;
        // Failed: the reason to send in a Close before hanging up (none for a peer that closed,
        // whom there is nothing left to tell), and why, for the log.
        std::optional<std::uint8_t> close_reason;
        std::string why;
    };

    // The side that connected: start() gives its InitSyn.
    static Handshake opener(const Ours& ours);
    // The side that accepted: it waits for an InitSyn.
    static Handshake acceptor(const Ours& ours);

    Step start();
    Step on_message(const wire::TransportMessage& message);

    Status status() const noexcept;
    // Whether the remote has sent anything valid yet (an acceptor that got its InitSyn).
    bool heard_from_remote() const noexcept;
    const Negotiated& negotiated() const noexcept { return negotiated_; }

    // The smallest and largest lease we hold a peer to, whatever it announces.
    static std::uint64_t bounded_lease(std::uint64_t announced_ms, std::uint64_t ours_ms) noexcept;

private:
    enum class State : std::uint8_t { Start, InitSent, OpenSent, AwaitInit, AwaitOpen, Established, Failed };
    Handshake(const Ours& ours, State state) : ours_(ours), state_(state) {}

    Step fail(std::optional<std::uint8_t> reason, std::string why);
    Step on_init_syn(const wire::Init& syn);
    Step on_open_syn(const wire::Open& syn);
    Step on_init_ack(const wire::Init& ack);
    Step on_open_ack(const wire::Open& ack);

    Ours ours_;
    State state_;
    Negotiated negotiated_;
    std::vector<std::uint8_t> cookie_;  // the acceptor's, echoed in the OpenSyn
};

}  // namespace tavrolune_bus::detail
