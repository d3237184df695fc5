/*
 * Declares the replay's command-line options and parses them. build_command binds each option to a
 * field of Args with its parser, environment variable, default and help text. parse_args hands
 * that builder, the arguments and the environment to the shared options parser. The private
 * parsers do three things: they reject speeds that are not positive finite numbers, they take log
 * levels by name in any letter case or as one digit, and they canonize topic keys through the bus
 * key-expression rules.
 */
#include "tavrolune-replay/src/args.hpp"

#include <cctype>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_replay::args {

namespace options = tavrolune::options;
using tavrolune::Result;

namespace {

// A speed that is not a positive finite number cannot pace anything: zero would wait forever,
// a negative or not-a-number speed would send everything at once.
Result<double> parse_speed(std::string_view text) {
    auto value = options::parse_f64(text);
    // If parse_f64 fails, this check is skipped and its error is returned unchanged. For example,
    // "2.5" passes, while "0", "-1" and "inf" are refused.
    if (value && !(std::isfinite(*value) && *value > 0.0))
        return options::value_error("must be a finite number greater than 0");
    return value;
}

// A level name in any letter case, or its number.
// The level names, by number.
constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};

Result<std::uint8_t> parse_level(std::string_view text) {
    // Only a single digit from 0 to 5 takes this shortcut. "7" and "10" fall through to the name
    // lookup and fail there.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<std::uint8_t>(text[0] - '0');
    std::string lower(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A name's index in kLevelNames is its level number, so "WARN" becomes "warn" and then 2.
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
        if (lower == kLevelNames[i]) return static_cast<std::uint8_t>(i);
    return options::value_error("must be off, error, warn, info, debug or trace, or a number from 0 to 5");
}

// Turns a level back into its name, so 3 gives "info". The level must be from 0 to 5, because the
// array is indexed without a check.
std::string level_name(std::uint8_t level) { return std::string(kLevelNames[level]); }

// The speed as its help shows it: "1.0" for a whole number.
std::string speed_text(double speed) { return tavrolune::format_float_detailed(speed); }

}  // namespace

Result<std::string> parse_topic_key(std::string_view text) {
    auto utf8 = options::parse_text(text);
    if (!utf8) return std::move(utf8).error();
    // The prefix is added only when the raw text begins with "/". So "/camera/dma" becomes
    // "rt/camera/dma", and "rt/x" is kept as it is.
    std::string key = text.starts_with('/') ? "rt" + *utf8 : std::move(*utf8);
    auto valid = tavrolune_bus::KeyExpr::autocanonize(key);
    // The stored string is the canonical form returned here, not the text as the user typed it.
    if (!valid) return options::value_error(valid.error().to_string());
    return valid->as_string();
}

options::Command build_command(Args& a) {
    options::Command c(kName, kVersion, kAbout);
    c.positional("mcap", a.mcap).env("MCAP").required().help("path to the mcap file");
    c.value<double>("replay-speed", a.replay_speed, parse_speed, speed_text)
        .short_name('r')
        .env()
        .default_from_field()
        .help("replay speed");
    c.value("dma-topic", a.dma_topic).default_from_field().help("raw dma topic");
    c.flag("list", a.list).short_name('l').help("list all topics");
    c.flag("one-shot", a.one_shot).short_name('o').help("Replays the MCAP only once");
    c.flag("system", a.system).short_name('s').help("Stop system services before replay");
    // Each key read from the command line or the environment goes through parse_topic_key before
    // it lands in a.topics.
    c.list<std::string>("topics", a.topics, parse_topic_key)
        .short_name('t')
        .env()
        .split_at_spaces()
        .help("topics to publish. If empty, will publish all topics");
    c.list<std::string>("ignore-topics", a.ignore_topics, parse_topic_key)
        .short_name('i')
        .env()
        .split_at_spaces()
        .help("topics to ignore");
    c.value<std::uint8_t>("log-level", a.log_level, parse_level, level_name)
        .env("LOG_LEVEL")
        .default_from_field()
        .help("Application log level");
    c.flag("tracy", a.tracy).env().help("Enable Tracy profiler broadcast");
    tavrolune_bus::add_bus_options(c, a.bus);
    return c;
}

// The builder is passed rather than a built command, because a command binds to the fields of one
// particular Args.
Parsed parse_args(const std::vector<std::string>& arguments, const options::Environment& environment) {
    return options::parse_into(build_command, arguments, environment);
}

}  // namespace tavrolune_replay::args
