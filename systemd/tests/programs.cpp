#include "systemd/tests/programs.hpp"

#include <regex>
#include <sstream>

#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-websrv/src/args.hpp"

namespace tavrolune_units_testing {

namespace options = tavrolune::options;

namespace {

template <typename Args>
std::function<std::string()> help_of(options::Command (*build)(Args&)) {
    return [build] {
        Args args;
        return build(args).help(true);
    };
}

template <typename Parsed>
auto parse_with(Parsed (*parse)(const std::vector<std::string>&, const options::Environment&)) {
    return [parse](const std::vector<std::string>& arguments, const options::Environment& environment) {
        return parse(arguments, environment).outcome;
    };
}

}  // namespace

const std::map<std::string, Program>& programs() {
    // The structured logger (camera, detection, replay) and the plain one (web server, recorder)
    // read their filter from LOG_LEVEL; the plain one its colours from LOG_STYLE.
    static const std::map<std::string, Program> table = {
        {"tavrolune-camera",
         {help_of(tavrolune_camera::args::build_command),
          parse_with(tavrolune_camera::args::parse_args),
          {{"LOG_LEVEL", "info"}},
          {},
          {}}},
        {"tavrolune-model",
         {help_of(tavrolune_model::args::build_command),
          parse_with(tavrolune_model::args::parse_args),
          {{"LOG_LEVEL", "info"}},
          {"MODEL"},
          {}}},
        {"tavrolune-recorder",
         {help_of(tavrolune_recorder::args::build_command),
          parse_with(tavrolune_recorder::args::parse_args),
          {{"LOG_LEVEL", "info"}, {"LOG_STYLE", "auto"}, {"STORAGE", std::nullopt}},
          {},
          {}}},
        {"tavrolune-replay",
         {help_of(tavrolune_replay::args::build_command),
          parse_with(tavrolune_replay::args::parse_args),
          {},
          {},
          {"MCAP"}}},
        {"tavrolune-websrv",
         {help_of(tavrolune_websrv::args::build_command),
          parse_with(tavrolune_websrv::args::parse_args),
          {{"LOG_LEVEL", "info"}, {"LOG_STYLE", "auto"}},
          {"SYSTEM", "TLS_CERT", "TLS_KEY"},
          {}}},
    };
    return table;
}

std::map<std::string, std::optional<std::string>> option_variables(const std::string& help) {
    std::map<std::string, std::optional<std::string>> out;
    static const std::regex entry(R"re(environment: ([A-Z0-9_]+)(; default: "([^"]*)")?)re");
    for (std::sregex_iterator it(help.begin(), help.end(), entry), end; it != end; ++it)
        out[(*it)[1]] = (*it)[2].matched ? std::optional<std::string>((*it)[3]) : std::nullopt;
    return out;
}

std::vector<std::string> possible_values(const std::string& help, const std::string& variable) {
    const std::regex entry("environment: " + variable + R"re([^\n]*possible values: ([^\n]*))re");
    std::smatch m;
    if (!std::regex_search(help, m, entry)) return {};
    std::vector<std::string> out;
    std::istringstream in(m[1].str());
    for (std::string value; std::getline(in, value, ',');) {
        const auto first = value.find_first_not_of(' ');
        if (first != std::string::npos) out.push_back(value.substr(first));
    }
    return out;
}

}  // namespace tavrolune_units_testing
