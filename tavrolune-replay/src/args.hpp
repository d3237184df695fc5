#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/result.hpp"

// The replay's options: each from the command line, else from its environment variable where it
// has one, else its default. Parsed once at start and read-only afterwards.
namespace tavrolune_replay::args {

inline constexpr const char* kName = "tavrolune-replay";
inline constexpr const char* kVersion = "1.2.2";
inline constexpr const char* kAbout = "Tavrolune MCAP Replay";

struct Args {
    std::filesystem::path mcap;
    double replay_speed = 1.0;
    std::string dma_topic = "rt/camera/dma";
    bool list = false;
    bool one_shot = false;
    bool system = false;
    std::vector<std::string> topics;         // canonical bus key expressions
    std::vector<std::string> ignore_topics;  // likewise
    std::uint8_t log_level = 3;              // 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace
    bool tracy = false;
    tavrolune_bus::BusOptions bus;
};

// A topic key as the options take it: UTF-8, "rt" put in front of a value that begins with "/",
// then brought to the bus's canonical form and validated. The reason is the key-expression error.
tavrolune::Result<std::string> parse_topic_key(std::string_view text);

// The options declared on a command bound to the fields of `args`.
tavrolune::options::Command build_command(Args& args);

using Parsed = tavrolune::options::Parsed<Args>;

// Parses the arguments that follow the program name against an environment.
Parsed parse_args(const std::vector<std::string>& arguments,
                  const tavrolune::options::Environment& environment);

}  // namespace tavrolune_replay::args
