#pragma once

#include <cstdint>
#include <optional>

#include "tavrolune-bus/src/encoding.hpp"
#include "tavrolune-bus/src/sample.hpp"

// How a publication goes out, as the session's users choose it and the engine sends it: the
// settings of a publisher and of one put, and the count of what the links did not send.
namespace tavrolune_bus {

struct PublisherOptions {
    Priority priority = Priority::Data;
    CongestionControl congestion_control = CongestionControl::Drop;
    bool express = false;
    Encoding encoding;  // used by put() without an encoding
};

struct PutOptions {
    Priority priority = Priority::Data;
    CongestionControl congestion_control = CongestionControl::Drop;
    bool express = false;
    std::optional<Timestamp> timestamp;
};

// Messages this session's links did not send: refused by a full queue (congestion control Drop),
// and given up after waiting the longest a Block message waits, puts and forwarded messages alike.
struct SendCounters {
    std::uint64_t dropped = 0;
    std::uint64_t block_timeouts = 0;
};

// Bytes a session holds for other nodes, as its bounds count them.
struct HeldForPeers {
    std::size_t declarations = 0;
    std::size_t send_queues = 0;
    std::size_t partial_messages = 0;
};

}  // namespace tavrolune_bus
