/*
 * Binds the shared bus options to a command and turns their values into a session configuration:
 * bus_config_values renders them as pairs of key and JSON5 text, and args_to_zenoh_config inserts
 * those pairs in order into a default Config, giving up at the first value the configuration
 * refuses.
 */
#include "tavrolune-bus/src/args.hpp"

#include "tavrolune-bus/src/json5.hpp"

namespace tavrolune_bus {

using tavrolune::Result;
namespace options = tavrolune::options;

void add_bus_options(options::Command& command, BusOptions& bus) {
    // An unknown mode is refused with Zenoh's own words, which name the three modes.
    command
        .value("mode", bus.mode, options::ValueParser<Mode>(parse_mode),
               options::ValueForm<Mode>([](Mode m) { return std::string(mode_name(m)); }))
        .env()
        .default_from_field()
        .possible_values({"router", "peer", "client"})
        .help("zenoh connection mode");
    command.list("connect", bus.connect).env().help("connect to zenoh endpoints");
    command.list("listen", bus.listen).env().help("listen to zenoh endpoints");
    command.flag("no-multicast-scouting", bus.no_multicast_scouting)
        .env()
        .help("disable zenoh multicast scouting");
}

std::vector<std::pair<std::string, std::string>> bus_config_values(const BusOptions& bus) {
    // Renders a list as a JSON array of quoted strings, e.g. {"tcp/a:1", "tcp/b:2"} becomes
    // ["tcp/a:1","tcp/b:2"], with each item passed through json5::quote.
    auto array = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json5::quote(items[i]);
        return out + "]";
    };
    std::vector<std::pair<std::string, std::string>> values;
    values.emplace_back("mode", json5::quote(mode_name(bus.mode)));
    if (!bus.connect.empty()) values.emplace_back("connect/endpoints", array(bus.connect));
    if (!bus.listen.empty()) values.emplace_back("listen/endpoints", array(bus.listen));
    if (bus.no_multicast_scouting) values.emplace_back("scouting/multicast/enabled", "false");
    // Added whatever the flags say, so the interface is pinned even when multicast scouting is
    // turned off.
    values.emplace_back("scouting/multicast/interface", json5::quote("lo"));
    return values;
}

Result<Config> args_to_zenoh_config(const BusOptions& bus) {
    Config config;
    for (const auto& [key, value] : bus_config_values(bus)) {
        // Each insert applies wholly or not at all; the first refusal drops the Config built so
        // far and returns the error with the key added as context.
        if (auto inserted = config.insert_json5(key, value); !inserted)
            return std::move(inserted).error().context("invalid bus configuration value for " + key);
    }
    return config;
}

}  // namespace tavrolune_bus
