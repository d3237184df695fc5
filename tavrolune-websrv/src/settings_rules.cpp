/*
 * Keeps a table of the system's five programs. Each entry holds the unit name, the kind of logger,
 * the fixed command-line arguments, a refusal function built from the program's own option parser,
 * and the variables the program cannot start without. Every public query looks the unit up through
 * find; a unit not in the table yields no arguments and no refusal, so its settings are accepted.
 * A refusal is checked in a fixed order: first the logger's variables, then the program's parser
 * over its arguments with the settings as its environment, then the bus session configuration.
 * value_refusal checks one variable alone by first filling every required variable with a path.
 */
#include "tavrolune-websrv/src/settings_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-websrv/src/args.hpp"

namespace tavrolune_websrv::settings_rules {

namespace options = tavrolune::options;
namespace log = tavrolune::log;
using tavrolune::service_manager::Environment;

namespace {

// Which logger the program installs, and so which variables outside its options it reads.
enum class Logger : std::uint8_t {
    Structured,  // LOG_LEVEL
    Plain,       // LOG_LEVEL and LOG_STYLE
    Option,      // none: its level is one of its options
};

// The recording named in place of the one a replay is started with.
constexpr const char* kRecording = "/recording.mcap";

// One program of the table. `refusal` returns the message the program would print, or nothing when
// it would start.
struct Program {
    std::string_view unit;
    Logger logger;
    std::vector<std::string> arguments;
    // The program's refusal of its arguments and environment, as it would refuse them at start.
    std::function<std::optional<std::string>(const std::vector<std::string>&, const options::Environment&)>
        refusal;
    std::vector<std::string> required_variables;
};

// A program by its option module: its parser, then the session configuration it builds from the
// bus options (which refuses a malformed endpoint).
template <typename Args>
Program program(std::string_view unit, Logger logger, std::vector<std::string> arguments,
                options::Command (*build)(Args&),
                options::Parsed<Args> (*parse)(const std::vector<std::string>&,
                                               const options::Environment&)) {
    // A default Args is run through build only to learn which variables the command requires. This
    // happens once, when the table is built.
    Args defaults;
    std::vector<std::string> required = build(defaults).required_variables();
    // The lambda keeps only the parse function pointer. A parse failure returns the parser's own
    // message. When parsing succeeds, the bus options must still give a session configuration, or
    // that configuration's error text is returned.
    auto refusal = [parse](const std::vector<std::string>& args,
                           const options::Environment& environment) -> std::optional<std::string> {
        options::Parsed<Args> parsed = parse(args, environment);
        if (!parsed.outcome.parsed()) return parsed.outcome.message();
        if (auto config = tavrolune_bus::args_to_zenoh_config(parsed.args.bus); !config)
            return config.error().to_string();
        return std::nullopt;
    };
    return Program{unit, logger, std::move(arguments), std::move(refusal), std::move(required)};
}

const std::vector<Program>& programs() {
    // The table is built on the first call and shared afterwards. C++ guarantees that a
    // function-local static is initialised once, even when threads race.
    static const std::vector<Program> table = [] {
        std::vector<Program> t;
        t.push_back(program("camera", Logger::Structured, {}, tavrolune_camera::args::build_command,
                            tavrolune_camera::args::parse_args));
        t.push_back(program("model", Logger::Structured, {}, tavrolune_model::args::build_command,
                            tavrolune_model::args::parse_args));
        t.push_back(program("recorder", Logger::Plain, {"--all-topics"},
                            tavrolune_recorder::args::build_command, tavrolune_recorder::args::parse_args));
        // The replay's real command line names its recording, so kRecording stands in its place.
        // That way "--system" is parsed with a recording argument present.
        t.push_back(program("replay", Logger::Option, {"--system", kRecording},
                            tavrolune_replay::args::build_command, tavrolune_replay::args::parse_args));
        t.push_back(program("webui", Logger::Plain, {}, tavrolune_websrv::args::build_command,
                            tavrolune_websrv::args::parse_args));
        return t;
    }();
    return table;
}

// Linear search over the table. Unit names in the table are distinct, so at most one entry
// matches.
const Program* find(std::string_view unit) {
    for (const Program& p : programs())
        if (p.unit == unit) return &p;
    return nullptr;
}

// The logger's refusal of the variables it reads: a filter directive it would skip, a style it
// does not have.
std::optional<std::string> logger_refusal(Logger logger, const Environment& settings) {
    // The Option logger reads no environment variables, because its level comes through the parser
    // checked later.
    if (logger == Logger::Option) return std::nullopt;
    if (const auto level = tavrolune::service_manager::variable(settings, "LOG_LEVEL")) {
        // skipped_directive yields the first piece of LOG_LEVEL that the filter would ignore, and
        // that piece is quoted in the refusal.
        if (const auto skipped = log::Filter::skipped_directive(*level)) {
            return "the log filter LOG_LEVEL cannot read the directive " + tavrolune::quote_text(*skipped) +
                   " (a level, a target, or target=level)";
        }
    }
    // A structured logger reads only LOG_LEVEL, so only a plain logger goes on to have LOG_STYLE
    // checked.
    if (logger != Logger::Plain) return std::nullopt;
    if (const auto style = tavrolune::service_manager::variable(settings, "LOG_STYLE")) {
        // LOG_STYLE must equal one of kLogStyles exactly. The refusal lists them joined by ", ",
        // so styles a and b read "a, b".
        if (std::find(log::kLogStyles.begin(), log::kLogStyles.end(), *style) == log::kLogStyles.end()) {
            std::string styles;
            for (const std::string_view s : log::kLogStyles)
                styles += std::string(styles.empty() ? "" : ", ") + std::string(s);
            return "invalid value " + tavrolune::quote_text(*style) +
                   " for LOG_STYLE: possible values: " + styles;
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusal_of(const Program& program, const Environment& settings) {
    if (auto refused = logger_refusal(program.logger, settings)) return refused;
    // options::Environment is built from a std::map, so the settings are copied into one before
    // the parser sees them.
    std::map<std::string, std::string> variables(settings.begin(), settings.end());
    return program.refusal(program.arguments, options::Environment(std::move(variables)));
}

}  // namespace

bool knows(std::string_view unit) { return find(unit) != nullptr; }

std::vector<std::string> unit_arguments(std::string_view unit) {
    const Program* p = find(unit);
    // Returns a copy of the table's arguments, so callers may change the vector they get.
    return p == nullptr ? std::vector<std::string>{} : p->arguments;
}

std::optional<std::string> settings_refusal(std::string_view unit, const Environment& settings) {
    const Program* p = find(unit);
    // An unknown unit gets no refusal, so callers accept any value for it.
    if (p == nullptr) return std::nullopt;
    return refusal_of(*p, settings);
}

std::optional<std::string> value_refusal(std::string_view unit, std::string_view variable,
                                         std::string_view value) {
    const Program* p = find(unit);
    if (p == nullptr) return std::nullopt;
    // Starts from an empty environment, so no other setting of the file affects the result, and
    // the logger sees only what `variable` sets.
    Environment settings;
    // A path is what every required option of the programs takes.
    for (const std::string& required : p->required_variables)
        tavrolune::service_manager::set_variable(settings, required, "/required");
    // The value under test is set after the placeholders for the required variables.
    tavrolune::service_manager::set_variable(settings, std::string(variable), std::string(value));
    return refusal_of(*p, settings);
}

}  // namespace tavrolune_websrv::settings_rules
