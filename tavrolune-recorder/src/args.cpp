/*
 * Parses the recorder's command line: two validators for option values and a builder that binds
 * each option to a field of Args, with parse_args running that builder through options::parse_into
 * over the arguments and the environment.
 */
#include "tavrolune-recorder/src/args.hpp"

#include <utility>

#include "tavrolune-bus/src/args.hpp"

namespace tavrolune_recorder::args {

namespace options = tavrolune::options;
using tavrolune::Result;

Result<std::uint32_t> parse_cube_fps(std::string_view text) {
    // Whatever parse_text refuses is passed on unchanged, before the empty and "MAX" cases are
    // considered.
    auto valid = options::parse_text(text);
    if (!valid) return std::move(valid).error();
    if (text.empty()) return 0u;
    // Upper-cases a copy, ASCII letters only, so "max" and "Max" also give 0 while text stays as
    // given for the integer parse.
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "MAX") return 0u;
    auto rate = options::parse_integer<std::uint32_t>(text);
    // The integer parser's own error is replaced with this option's message.
    if (!rate) return options::value_error("Expected a positive integer number or 'MAX'");
    // "0" is refused even though "MAX" yields 0, because 0 in the field stands for "MAX".
    if (*rate == 0) return options::value_error("FPS must be greater than 0");
    return *rate;
}

Result<std::uint32_t> parse_max_topics(std::string_view text) {
    // A malformed number returns the parse error straight from this function.
    TAVROLUNE_TRY(const std::uint32_t most, options::parse_integer<std::uint32_t>(text));
    if (most == 0) return options::value_error("must be greater than 0");
    return most;
}

options::Command build_command(Args& a) {
    options::Command c(kName, kVersion, kAbout);
    c.value("duration", a.duration).short_name('d').env().help("duration for the recording in seconds");
    c.value("timeout", a.timeout)
        .short_name('t')
        .default_from_field()
        .help("topic detection timeout in seconds");
    c.choice<Compression>(
         "compression", a.compression,
         {{"none", Compression::None}, {"lz4", Compression::Lz4}, {"zstd", Compression::Zstd}})
        .short_name('z')
        .env()
        .default_from_field()
        .help("mcap compression");
    c.positional_list("topics", a.topics).env().split_at_spaces().help("topics");
    c.flag("all-topics", a.all_topics)
        .short_name('a')
        .help("will look for all topics and start recording after 'timeout' parameter");
    // The field stays empty when the option is absent, so a set value of 0 (from "MAX") differs
    // from not given.
    c.value<std::uint32_t>("cube-fps", a.cube_fps, parse_cube_fps)
        .env()
        .help(
            "Limit the frame rate of the cube topic, otherwise record at the native rate. Must be greater "
            "than 0 if specified. Use 'MAX' for native rate");
    c.value<std::uint32_t>("max-topics", a.max_topics, parse_max_topics)
        .env()
        .default_from_field()
        .help(
            "The most topics recorded; topics found or listed beyond it are not recorded. Must be greater "
            "than 0");
    // The bus options are added after the recorder's own, into the same command.
    tavrolune_bus::add_bus_options(c, a.bus);
    return c;
}

Parsed parse_args(const std::vector<std::string>& arguments, const options::Environment& environment) {
    return options::parse_into(build_command, arguments, environment);
}

}  // namespace tavrolune_recorder::args
