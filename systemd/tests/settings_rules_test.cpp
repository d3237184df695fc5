// The settings page's rules for the values of each /etc/default file (webui/js/rules.js), held
// to the programs themselves: the page names exactly the variables each program reads, and for
// a set of values per variable it saves exactly those that the program's parser takes (for the
// log filter, those that the logger reads rather than skips).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "systemd/tests/programs.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/settings_rules.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace options = tavrolune::options;
namespace log = tavrolune::log;
using nlohmann::json;
using tavrolune_units_testing::programs;

const std::set<std::string> kUnits = {"camera", "model", "recorder", "replay", "webui"};

// Variables a program cannot start without, set to something while another one is probed.
const std::map<std::string, std::map<std::string, std::string>> kRequired = {
    {"tavrolune-model", {{"MODEL", "model.tflite"}}},
    {"tavrolune-replay", {{"MCAP", "recording.mcap"}}},
    {"tavrolune-websrv", {{"TLS_CERT", "cert.pem"}, {"TLS_KEY", "key.pem"}}},
};

// Values that tell the rules apart: booleans, integers at the edges of their types, decimal
// forms, lists of one to five values, levels and log directives, key expressions.
const std::vector<std::string> kProbes = {"",
                                          "true",
                                          "false",
                                          "TRUE",
                                          "yes",
                                          "0",
                                          "1",
                                          "-1",
                                          "+1",
                                          "+0",
                                          "007",
                                          "1.5",
                                          "-0.5",
                                          ".5",
                                          "5.",
                                          "1e3",
                                          "+2e-3",
                                          "+-1",
                                          "inf",
                                          "-inf",
                                          "Infinity",
                                          "nan",
                                          "abc",
                                          "a b",
                                          "a  b",
                                          " a",
                                          "a ",
                                          "1 2",
                                          "1 2 3",
                                          "1 2 3 4",
                                          "1 2 3 4 5",
                                          "1.5 2",
                                          "0 0",
                                          "1  2",
                                          "-1 0 0",
                                          "255",
                                          "4294967295",
                                          "4294967296",
                                          "2147483647",
                                          "2147483648",
                                          "-2147483648",
                                          "-2147483649",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "340282366920938463463374607431768211455",
                                          "340282366920938463463374607431768211456",
                                          "MAX",
                                          "max",
                                          "peer",
                                          "Peer",
                                          "router",
                                          "client",
                                          "auto",
                                          "always",
                                          "never",
                                          "info",
                                          "INFO",
                                          "Debug",
                                          "3",
                                          "6",
                                          "off",
                                          "debug,tavrolune_model=trace",
                                          "warn, tavrolune_model::tracker = debug",
                                          "warn,a b",
                                          "tavrolune_model",
                                          "x=y",
                                          "x=3",
                                          "x=warning",
                                          "warning",
                                          "a-b:c=Trace",
                                          "=info",
                                          "info,",
                                          "/camera/h264",
                                          "rt/a/**",
                                          "a//b",
                                          "a/*b",
                                          "a/$*b",
                                          "a/$b",
                                          "a/$*$*",
                                          "#",
                                          "a?",
                                          "a/",
                                          "**/**",
                                          "**/*",
                                          "$*",
                                          "*/a",
                                          "rt/camera/h264 /model/boxes2d",
                                          "rt/camera/h264  x"};

// Whether the logger reads every directive of `directives` (it skips those it cannot read):
// each directive must change what a filter of only "off", or of only "trace", lets through.
bool filter_reads(const std::string& directives) {
    static constexpr std::array<log::Level, 5> kLevels = {
        log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace};
    const auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
    };
    std::size_t start = 0;
    while (start <= directives.size()) {
        const std::size_t comma = std::min(directives.find(',', start), directives.size());
        const std::string item = trim(directives.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        const std::string target = trim(item.substr(0, item.find('=')));
        bool changes = false;
        for (const std::string base : {"off", "trace"}) {
            const log::Filter alone = log::Filter::parse(base);
            const log::Filter with = log::Filter::parse(base + "," + item);
            for (const log::Level level : kLevels)
                for (const std::string& t : {target, std::string("zz_elsewhere")})
                    changes = changes || alone.enabled(level, t) != with.enabled(level, t);
        }
        if (!changes) return false;
    }
    return true;
}

// Whether the program of `name` starts with `variable` set to `value` (nothing when the test
// cannot tell: a variable read outside the options that no rule governs).
std::optional<bool> program_takes(const std::string& name, const std::string& variable,
                                  const std::string& value) {
    const auto& program = programs().at(name);
    if (program.other_variables.contains(variable)) {
        if (variable == "LOG_LEVEL") return filter_reads(value);
        if (variable == "STORAGE") return true;  // any text names the directory
        return std::nullopt;
    }
    std::map<std::string, std::string> environment;
    if (const auto required = kRequired.find(name); required != kRequired.end())
        environment = required->second;
    environment[variable] = value;
    return program.parse({}, options::Environment(environment)).parsed();
}

TEST(SettingsRules, ThePageSavesExactlyWhatEachProgramTakes) {
    if (auto why = tavrolune_testing::node_unavailable()) GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    json probes;
    for (const auto& [name, program] : programs()) {
        const std::string help = program.help();
        std::set<std::string> variables;
        for (const auto& [variable, fallback] : tavrolune_units_testing::option_variables(help)) {
            std::vector<std::string> values = kProbes;
            for (const auto& v : tavrolune_units_testing::possible_values(help, variable))
                values.push_back(v);
            if (fallback) values.push_back(*fallback);
            probes[name][variable] = values;
        }
        for (const auto& [variable, fallback] : program.other_variables) probes[name][variable] = kProbes;
    }
    // The page's table is keyed by unit; ask it about the values under each unit's program.
    json asked = json::object();
    const auto run = [&](const json& what) -> json {
        const std::filesystem::path file = dir.write("probes.json", what.dump());
        auto ran = tavrolune::process::output(
            {"node",
             {std::string(TAVROLUNE_WEBSRV_SOURCE_DIR) + "/tests/webui/verdicts.mjs", file.string()}});
        EXPECT_TRUE(ran) << ran.error().to_string();
        if (!ran) return nullptr;
        EXPECT_TRUE(tavrolune::process::succeeded(ran->status)) << ran->standard_error;
        return json::parse(ran->standard_output, nullptr, false);
    };
    const json table = run(asked)["table"];
    ASSERT_TRUE(table.is_object()) << table;
    std::set<std::string> units;
    for (const auto& [unit, entry] : table.items()) {
        units.insert(unit);
        const std::string name = entry["program"];
        ASSERT_TRUE(programs().contains(name)) << unit << ": " << name;
        std::set<std::string> listed;
        for (const auto& v : entry["variables"]) listed.insert(v.get<std::string>());
        std::set<std::string> read;
        for (const auto& [variable, values] : probes[name].items()) read.insert(variable);
        EXPECT_EQ(listed, read) << unit << " (" << name << ")";
        asked[unit] = probes[name];
    }
    EXPECT_EQ(units, kUnits);

    const json verdicts = run(asked)["verdicts"];
    ASSERT_TRUE(verdicts.is_object());
    std::size_t compared = 0;
    for (const auto& [unit, variables] : asked.items()) {
        const std::string name = table[unit]["program"];
        for (const auto& [variable, values] : variables.items()) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::string value = values[i];
                const auto takes = program_takes(name, variable, value);
                if (!takes) continue;
                ++compared;
                EXPECT_EQ(verdicts[unit][variable][i].get<bool>(), *takes)
                    << unit << ": " << variable << "=\"" << value << "\" "
                    << (*takes ? "is taken by " : "is refused by ") << name;
            }
        }
    }
    EXPECT_GT(compared, 1000u);
}

// The web server's own check of a value it writes (before it writes it) says the same as each
// program, for every probe; the page's rules are a second, separate check in the browser.
TEST(SettingsRules, TheServerRefusesExactlyWhatEachProgramRefuses) {
    const std::map<std::string, std::string> unit_programs = {{"camera", "tavrolune-camera"},
                                                              {"model", "tavrolune-model"},
                                                              {"recorder", "tavrolune-recorder"},
                                                              {"replay", "tavrolune-replay"},
                                                              {"webui", "tavrolune-websrv"}};
    std::size_t compared = 0;
    for (const auto& [unit, name] : unit_programs) {
        ASSERT_TRUE(tavrolune_websrv::settings_rules::knows(unit));
        const auto& program = programs().at(name);
        const std::string help = program.help();
        std::set<std::string> variables;
        for (const auto& [variable, fallback] : tavrolune_units_testing::option_variables(help))
            variables.insert(variable);
        for (const auto& [variable, fallback] : program.other_variables) variables.insert(variable);
        for (const std::string& variable : variables) {
            // The programs check their endpoints further as they configure their session; the
            // web server's tests hold those.
            if (variable == "CONNECT" || variable == "LISTEN") continue;
            std::vector<std::string> values = kProbes;
            for (const auto& v : tavrolune_units_testing::possible_values(help, variable))
                values.push_back(v);
            for (const std::string& value : values) {
                const auto takes = program_takes(name, variable, value);
                if (!takes) continue;
                ++compared;
                const auto refused = tavrolune_websrv::settings_rules::value_refusal(unit, variable, value);
                EXPECT_EQ(!refused, *takes) << unit << ": " << variable << "=\"" << value << "\" "
                                            << (*takes ? "is taken by " : "is refused by ") << name << "; "
                                            << refused.value_or("the server takes it");
            }
        }
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_FALSE(tavrolune_websrv::settings_rules::knows("imu"));
}

}  // namespace
