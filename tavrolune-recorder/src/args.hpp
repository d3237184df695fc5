#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-mcap/src/compression.hpp"

// The recorder's options: the command line with environment fall-backs (all but --timeout and
// --all-topics have a variable), read once at start-up into `Args`, plain data copied into every
// topic thread.
namespace tavrolune_recorder::args {

inline constexpr const char* kName = "tavrolune-recorder";
inline constexpr const char* kVersion = "1.4.1";
inline constexpr const char* kAbout = "Tavrolune MCAP Recorder";

using tavrolune::options::UInt128;
using tavrolune_mcap::Compression;

// The most topics a run records unless told otherwise: each has a thread and a share of the held
// bytes, and the board's own programs publish some twenty.
inline constexpr std::uint32_t kDefaultMaxTopics = 128;

// One field per option, in the order of the help.
struct Args {
    std::optional<UInt128> duration;  // seconds; none: no limit
    std::uint64_t timeout = 5;        // seconds of topic detection
    Compression compression = Compression::None;
    std::vector<std::string> topics;
    bool all_topics = false;
    std::optional<std::uint32_t> cube_fps;         // 0 stands for "MAX"
    std::uint32_t max_topics = kDefaultMaxTopics;  // the most topics one run records
    tavrolune_bus::BusOptions bus;
};

// The --cube-fps value: empty or "MAX" in any letter case gives 0, a decimal number (optional '+')
// from 1 to 4294967295 gives itself; anything else is refused with the reason the usage error shows.
tavrolune::Result<std::uint32_t> parse_cube_fps(std::string_view text);

// The --max-topics value: a decimal number (optional '+') from 1 to 4294967295.
tavrolune::Result<std::uint32_t> parse_max_topics(std::string_view text);

// The command with its options bound to the fields of `args` (which must outlive it).
tavrolune::options::Command build_command(Args& args);

using Parsed = tavrolune::options::Parsed<Args>;
// Parses the arguments that follow the program name against the environment.
Parsed parse_args(const std::vector<std::string>& arguments,
                  const tavrolune::options::Environment& environment);

}  // namespace tavrolune_recorder::args
