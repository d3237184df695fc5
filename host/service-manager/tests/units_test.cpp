// How the PC's service manager reads the board's units: command lines and their variables, unit
// names, and the unit files of systemd/ themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/service-manager/units.hpp"

namespace service_manager_host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// One line mixes every form split_command knows: a double-quoted word, a single-quoted word, a
// backslash-escaped blank that joins f and g, and an escaped quote inside double quotes that stays
// as a literal quote.
TEST(SplitCommand, SplitsAtBlanksOutsideQuotes) {
    const auto words = split_command(R"(/bin/x --a "b c" 'd e' f\ g "h\"i")");
    ASSERT_TRUE(words) << words.error().to_string();
    EXPECT_THAT(*words, ElementsAre("/bin/x", "--a", "b c", "d e", "f g", "h\"i"));
    // Each refused line ends inside an open double quote, inside an open single quote, or right
    // after a lone backslash.
    for (const char* open : {R"(/bin/x "b)", "/bin/x 'b", "/bin/x b\\"}) {
        SCOPED_TRACE(open);
        EXPECT_FALSE(split_command(open));
    }
}

// One row of the expansion table; name is the SCOPED_TRACE label, so a failing row says which case
// broke.
struct ExpandCase {
    const char* name;
    std::vector<std::string> command;
    Environment environment;
    std::vector<std::string> expected;
};

TEST(ExpandCommand, PutsInVariablesAsOneWordOrAsTheirWords) {
    // The rows contrast the two forms. A braced variable keeps its spaces inside one word, and an
    // unset one still leaves an empty word. A bare $OPTS is split at blanks, so " -a  -b " gives
    // two words and an unset one gives none. $$ yields one literal dollar, and a$b, being neither
    // $$ nor ${, stays as written.
    const ExpandCase cases[] = {
        {"a braced variable stays one word",
         {"/r", "--system", "${MCAP_FILE}"},
         {{"MCAP_FILE", "/a b/c.mcap"}},
         {"/r", "--system", "/a b/c.mcap"}},
        {"an unset braced variable is an empty word", {"/r", "${MCAP_FILE}"}, {}, {"/r", ""}},
        {"a bare variable gives its words",
         {"/r", "$OPTS", "x"},
         {{"OPTS", " -a  -b "}},
         {"/r", "-a", "-b", "x"}},
        {"an unset bare variable gives none", {"/r", "$OPTS"}, {}, {"/r"}},
        {"inside a word", {"/r", "pre${X}post", "${X}${X}"}, {{"X", "1"}}, {"/r", "pre1post", "11"}},
        {"a doubled dollar is a dollar", {"/r", "$$X", "a$b"}, {{"X", "1"}, {"b", "2"}}, {"/r", "$X", "a$b"}},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand_command(c.command, c.environment), c.expected);
    }
}

TEST(UnitName, AddsTheServiceSuffixAndRefusesWhatNoUnitCouldBeNamed) {
    // A bare name gets .service appended; a name already ending in .service or .target is kept as
    // given.
    EXPECT_EQ(unit_name("camera"), "camera.service");
    EXPECT_EQ(unit_name("camera.service"), "camera.service");
    EXPECT_EQ(unit_name("live.target"), "live.target");
    // The refused names cover the empty string, a leading dash or dot, a path separator, a blank,
    // and suffixes with no name before them.
    for (const char* refused : {"", "-camera", "../camera", "a/b", "a b", ".target", ".service", "."}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(unit_name(refused), std::nullopt);
    }
}

TEST(LoadUnits, ReadsTheBoardsUnitsWithTheValuesOfTheirTemplates) {
    const std::map<std::string, std::string> defines = {{"TAVROLUNE_BIN", "/opt/x/bin"},
                                                        {"TAVROLUNE_SETTINGS_DIR", "/etc/default"}};
    // Only the .service.in templates in this directory take the two defines; plain unit files are
    // parsed as written.
    const auto units = load_units(TAVROLUNE_UNITS_DIR, defines);
    ASSERT_TRUE(units) << units.error().to_string();
    std::vector<std::string> names;
    // The result is a std::map, so the names come back sorted whatever order the directory lists
    // its files in.
    for (const auto& [name, unit] : *units) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("camera.service", "live.target", "model.service", "recorder.service",
                                   "replay.service", "replay.target", "webui.service"));
    const UnitFile& replay = units->at("replay.service");
    // The template's @TAVROLUNE_BIN@ is replaced at load, but ${MCAP_FILE} is kept, because
    // variables are put in later by expand_command.
    EXPECT_THAT(replay.exec_start, ElementsAre("/opt/x/bin/tavrolune-replay", "--system", "${MCAP_FILE}"));
    EXPECT_EQ(replay.environment_file, "/etc/default/replay");
    EXPECT_THAT(units->at("recorder.service").exec_start,
                ElementsAre("/opt/x/bin/tavrolune-recorder", "--all-topics"));
    EXPECT_EQ(units->at("webui.service").limit_nofile, 65536u);
    const UnitFile& live = units->at("live.target");
    EXPECT_THAT(live.wants, ElementsAre("camera.service", "model.service", "webui.service"));
    EXPECT_TRUE(live.allow_isolate);
    EXPECT_THAT(units->at("replay.target").conflicts, ElementsAre("camera.service"));
    // installable follows an Install/WantedBy line: camera.service has one and live.target has
    // none.
    EXPECT_TRUE(units->at("camera.service").installable);
    EXPECT_FALSE(live.installable);

    // Leaving out one define fails the whole load, and the error names the placeholder with its @
    // signs.
    const auto without = load_units(TAVROLUNE_UNITS_DIR, {{"TAVROLUNE_BIN", "/b"}});
    ASSERT_FALSE(without);
    EXPECT_THAT(without.error().to_string(), HasSubstr("@TAVROLUNE_SETTINGS_DIR@"));
}

TEST(ParseUnit, RefusesWhatThisManagerWouldNotApply) {
    // Each row pairs a unit text with a piece of the error it must produce: an unknown key, a
    // relative program, a service without ExecStart, a repeated ExecStart, a time with no number,
    // and an unclosed section header.
    const std::pair<const char*, const char*> cases[] = {
        {"[Service]\nExecStart=/bin/true\nUser=nobody\n", "does not know Service/User"},
        {"[Service]\nExecStart=true\n", "absolute path"},
        {"[Unit]\nDescription=x\n", "no ExecStart"},
        {"[Service]\nExecStart=/bin/true\nExecStart=/bin/false\n", "a second ExecStart"},
        {"[Service]\nExecStart=/bin/true\nTimeoutStopSec=soon\n", "TimeoutStopSec"},
        {"[Unit\n", "not closed"},
    };
    for (const auto& [text, says] : cases) {
        SCOPED_TRACE(text);
        const auto unit = parse_unit("x.service", text);
        ASSERT_FALSE(unit);
        EXPECT_THAT(unit.error().to_string(), HasSubstr(says));
    }
    // A millisecond suffix is taken exactly, so 1500ms stays 1500 ms instead of being rounded to
    // seconds.
    const auto stop = parse_unit("x.service", "[Service]\nExecStart=/bin/true\nTimeoutStopSec=1500ms\n");
    ASSERT_TRUE(stop) << stop.error().to_string();
    EXPECT_EQ(stop->timeout_stop, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace service_manager_host
