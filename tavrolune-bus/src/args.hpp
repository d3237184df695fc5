#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/result.hpp"

// The bus options every program takes, and the one way their values become a session
// configuration.
namespace tavrolune_bus {

// The bus options every program takes, with their defaults: each program's option record holds
// one, filled by add_bus_options.
struct BusOptions {
    Mode mode = Mode::Peer;
    std::vector<std::string> connect;
    std::vector<std::string> listen;
    bool no_multicast_scouting = false;
};

// Declares --mode, --connect, --listen and --no-multicast-scouting, with their environment
// variables and help texts, bound to the fields of `bus`, whose values are the defaults.
void add_bus_options(tavrolune::options::Command& command, BusOptions& bus);

// The (key, JSON text) pairs the configuration is built from, in the order they are inserted:
// "mode" always, "connect/endpoints" and "listen/endpoints" when their list is not empty,
// "scouting/multicast/enabled" false with the flag, "scouting/multicast/interface" "lo" always.
std::vector<std::pair<std::string, std::string>> bus_config_values(const BusOptions& bus);

// The session configuration of a program: Zenoh's default configuration with the values of its
// bus options inserted. InvalidArgument naming the key and the library's reason when a value is
// refused (a malformed endpoint).
tavrolune::Result<Config> args_to_zenoh_config(const BusOptions& bus);

}  // namespace tavrolune_bus
