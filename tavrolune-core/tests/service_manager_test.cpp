/*
 * Checks the systemctl command lines that service_manager builds, and how parse_environment turns
 * assignment text into an Environment. The argv helper flattens a process::Command into one word
 * list so that whole command lines can be compared. Both tests are tables checked row by row.
 */
#include "tavrolune-core/src/service_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrolune::service_manager {
namespace {

using ::testing::ElementsAreArray;

// Puts the program first and then the arguments in order, so command("stop", {"camera"}) becomes
// systemctl, stop, --, camera.
std::vector<std::string> argv(const process::Command& command) {
    std::vector<std::string> words{command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    return words;
}

TEST(ServiceManager, EveryNameComesAfterTheEndOfOptionsAndSudoGoesFirst) {
    struct Case {
        const char* name;
        process::Command command;
        std::vector<std::string> words;
    };
    // command places systemctl and the verb first, then any options, then "--", then the names, so
    // a name such as "-H" cannot be read as an option. as_superuser only puts "sudo" in front, and
    // a Command built by hand keeps its own words and its own "--".
    const Case cases[] = {
        {"a stop", command("stop", {"camera"}), {"systemctl", "stop", "--", "camera"}},
        // A name that looks like an option is still a name.
        {"a name beginning with a dash",
         command("is-active", {"-H"}),
         {"systemctl", "is-active", "--", "-H"}},
        {"options before the names",
         command("show", {"recorder"}, {"--property=ExecMainStatus"}),
         {"systemctl", "show", "--property=ExecMainStatus", "--", "recorder"}},
        {"an environment setting",
         command("set-environment", {"MCAP_FILE=/data/a b.mcap"}),
         {"systemctl", "set-environment", "--", "MCAP_FILE=/data/a b.mcap"}},
        {"with the superuser's rights",
         as_superuser(command("isolate", {"replay.target"})),
         {"sudo", "systemctl", "isolate", "--", "replay.target"}},
        {"another program with the superuser's rights",
         as_superuser({"rm", {"-rf", "--", "/data/a.mcap"}}),
         {"sudo", "rm", "-rf", "--", "/data/a.mcap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(argv(c.command), ElementsAreArray(c.words));
    }
}

struct EnvironmentCase {
    const char* name;
    std::string text;
    Environment expected;
};

TEST(ParseEnvironment, ReadsAssignmentsAsTheBoardsServiceManagerDoes) {
    // Keys must be variable names, so a leading digit or a dash drops the line, and so does a line
    // without "=". Lines beginning with # or ; are comments, but a # inside a value is kept.
    // Unquoted values lose their outer blanks and keep the inner ones. Double quotes honour
    // backslash before ", \, $ and ` only, so \n stays two characters, while single quotes keep
    // everything as written. A trailing backslash joins the next line, and a later assignment
    // replaces an earlier one.
    const EnvironmentCase cases[] = {
        {"plain and double-quoted", "A=1\nB = \"two words\"\n", {{"A", "1"}, {"B", "two words"}}},
        {"comments", "# A=1\n  ; B=2\nC=3", {{"C", "3"}}},
        {"blanks around the key and after the value",
         "  KEY\t =  value with  inner \t\n",
         {{"KEY", "value with  inner"}}},
        {"escapes inside double quotes", R"(A = "q\" b\\ d\$ t\` n\n")", {{"A", "q\" b\\ d$ t` n\\n"}}},
        {"single quotes are literal", R"(A='$x "q" \n')", {{"A", "$x \"q\" \\n"}}},
        {"empty values", "A=\"\"\nB=\n", {{"A", ""}, {"B", ""}}},
        {"a backslash joins lines",
         "A=\"one\\\ntwo\"\nB=three\\\nfour\n",
         {{"A", "onetwo"}, {"B", "threefour"}}},
        {"keys that are no variable names, and lines without =",
         "1A=x\nA-B=y\nno equals\nGOOD=z\n",
         {{"GOOD", "z"}}},
        {"the last assignment wins", "A=first\nB=b\nA=second\n", {{"A", "second"}, {"B", "b"}}},
        {"text after a closing quote", "A=\"x\"tail  \n", {{"A", "xtail"}}},
        {"a # inside a value", "A=x # kept\n", {{"A", "x # kept"}}},
        {"line ends with carriage returns", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
        {"blanks inside quotes stay, outside go", "A=  \" a \"  \n", {{"A", " a "}}},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_environment(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tavrolune::service_manager
