#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/result.hpp"

// Session configuration: Zenoh's defaults, changed by inserting JSON5 value texts at
// '/'-separated key paths ("mode", "connect/endpoints", "scouting/multicast/interface", ...).
namespace tavrolune_bus {

// Parses a mode word. InvalidArgument naming the three modes for any other text.
tavrolune::Result<Mode> parse_mode(std::string_view text);

// Ok for a text of the endpoint form <protocol>/<address>[?<metadata>][#<config>]; otherwise
// InvalidArgument with Zenoh's explanation.
tavrolune::Result<void> validate_endpoint(std::string_view text);

// A set of modes, written as "router|peer" in the configuration.
struct ModeSet {
    bool router = false;
    bool peer = false;
    bool client = false;
    bool contains(Mode mode) const noexcept {
        return mode == Mode::Router ? router : mode == Mode::Peer ? peer : client;
    }
};

// A value that may differ per mode of the session.
template <typename T>
struct PerMode {
    T router{};
    T peer{};
    T client{};
    const T& get(Mode mode) const noexcept {
        return mode == Mode::Router ? router : mode == Mode::Peer ? peer : client;
    }
};

// Plain value type; copy it freely. Not thread-safe while being changed.
class Config {
public:
    Config();  // Zenoh's defaults

    // Sets the value at `key` from its JSON5 text. InvalidArgument, leaving the configuration
    // unchanged, for an unknown key, a text that is not JSON5, or a value of the wrong kind or
    // form (a malformed endpoint, an unknown mode).
    tavrolune::Result<void> insert_json5(std::string_view key, std::string_view value);
    // The value at `key` as compact JSON, or NotFound for an unknown key.
    tavrolune::Result<std::string> get_json(std::string_view key) const;

    std::optional<ZenohId> id;  // a random one when unset
    Mode mode = Mode::Peer;
    std::vector<std::string> connect_endpoints;
    std::optional<std::vector<std::string>> listen_endpoints;  // unset: the mode's default
    std::uint64_t connect_timeout_ms = 10000;
    PerMode<bool> connect_exit_on_failure{true, false, true};
    std::uint64_t connect_retry_period_init_ms = 1000;
    std::uint64_t connect_retry_period_max_ms = 4000;
    std::uint64_t scouting_timeout_ms = 3000;
    std::uint64_t scouting_delay_ms = 500;
    bool multicast_enabled = true;
    std::string multicast_address = "224.0.0.224:7446";
    std::string multicast_interface = "auto";
    std::uint32_t multicast_ttl = 1;
    PerMode<ModeSet> multicast_autoconnect{{}, {true, true, false}, {true, true, false}};
    PerMode<bool> multicast_listen{true, true, false};
    std::uint64_t lease_ms = 10000;
    std::uint32_t keep_alive = 4;  // keep-alives per lease
    std::uint16_t batch_size = 65535;
    std::uint64_t max_message_size = 1ull << 30;
    std::uint64_t open_timeout_ms = 10000;
    std::uint32_t accept_pending = 100;
    std::uint32_t max_sessions = 1000;
    std::uint64_t queue_limit_bytes = 4u << 20;  // per link, before a put drops or waits
    std::uint64_t block_wait_us = 5'000'000;     // the longest a Block message waits for room
    // Bounds of this implementation that Zenoh's configuration has no key for.
    std::uint64_t reassembly_limit_bytes = 64u << 20;   // partial messages of all links together
    std::uint64_t face_declaration_bytes = 4u << 20;    // what one node's declarations may hold
    std::uint64_t declaration_limit_bytes = 64u << 20;  // all nodes' declarations together
    std::uint64_t send_limit_bytes = 64u << 20;         // the send queues of all links together

    // The listen endpoints of the session: the configured ones, or the mode's default.
    std::vector<std::string> effective_listen_endpoints() const;
};

}  // namespace tavrolune_bus
