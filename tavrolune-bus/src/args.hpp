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

// The four fields, for programs whose option record has no others of the kind; any record with
// fields of these names and types works with the functions below.
struct BusOptions {
    Mode mode = Mode::Peer;
    std::vector<std::string> connect;
    std::vector<std::string> listen;
    bool no_multicast_scouting = false;
};

// Declares --mode, --connect, --listen and --no-multicast-scouting, with their environment
// variables, defaults and help texts, bound to the given fields.
void add_bus_options(tavrolune::options::Command& command, Mode& mode, std::vector<std::string>& connect,
                     std::vector<std::string>& listen, bool& no_multicast_scouting);
template <typename Args>
void add_bus_options(tavrolune::options::Command& command, Args& args) {
    add_bus_options(command, args.mode, args.connect, args.listen, args.no_multicast_scouting);
}

// The (key, JSON text) pairs the configuration is built from, in the order they are inserted:
// "mode" always, "connect/endpoints" and "listen/endpoints" when their list is not empty,
// "scouting/multicast/enabled" false with the flag, "scouting/multicast/interface" "lo" always.
std::vector<std::pair<std::string, std::string>> bus_config_values(Mode mode,
                                                                   const std::vector<std::string>& connect,
                                                                   const std::vector<std::string>& listen,
                                                                   bool no_multicast_scouting);

// Zenoh's default configuration with those values inserted. InvalidArgument naming the key and
// the library's reason when a value is refused (a malformed endpoint).
tavrolune::Result<Config> bus_config(Mode mode, const std::vector<std::string>& connect,
                                     const std::vector<std::string>& listen, bool no_multicast_scouting);

// The session configuration of a program, from its option record (taken by value; only the four
// bus fields are read).
template <typename Args>
tavrolune::Result<Config> args_to_zenoh_config(Args args) {
    return bus_config(args.mode, args.connect, args.listen, args.no_multicast_scouting);
}

}  // namespace tavrolune_bus
