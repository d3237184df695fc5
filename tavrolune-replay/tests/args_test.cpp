/*
 * Checks how parse_args turns a command line and an environment map into Args and an Outcome. It
 * covers the defaults a bare path gives, values taken from flags and from variables (the flag
 * winning when both are given), refusals that carry the usage exit status and quote what was
 * wrong, and the help and version texts. Each case builds its own Environment from a map, so no
 * test reads the process's real variables. The table-driven tests run each case under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "tavrolune-replay/src/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrolune_replay::args {
namespace {

using tavrolune::options::Environment;
using tavrolune::options::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Wraps parse_args with an Environment built from the given map, empty by default, so a case
// states only the variables it sets.
Parsed parse(const std::vector<std::string>& arguments, std::map<std::string, std::string> env = {}) {
    return parse_args(arguments, Environment(std::move(env)));
}

// With nothing but the positional path, each field must hold its default.
TEST(ReplayArgs, OnlyThePathGivesEveryDefault) {
    const Parsed p = parse({"rec.mcap"});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    const Args& a = p.args;
    EXPECT_EQ(a.mcap, "rec.mcap");
    EXPECT_EQ(a.replay_speed, 1.0);
    EXPECT_EQ(a.dma_topic, "rt/camera/dma");
    EXPECT_FALSE(a.list);
    EXPECT_FALSE(a.one_shot);
    EXPECT_FALSE(a.system);
    EXPECT_THAT(a.topics, IsEmpty());
    EXPECT_THAT(a.ignore_topics, IsEmpty());
    // The level is a number: 3 by default, 4 for DEBUG and 0 for Off in the cases below, and a
    // number above 5 is refused.
    EXPECT_EQ(a.log_level, 3);
    EXPECT_FALSE(a.tracy);
    EXPECT_EQ(a.bus.mode, tavrolune_bus::Mode::Peer);
    EXPECT_THAT(a.bus.connect, IsEmpty());
    EXPECT_THAT(a.bus.listen, IsEmpty());
    EXPECT_FALSE(a.bus.no_multicast_scouting);
}

// A command line and environment, and what they must give.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    // The case's own assertions, run on the parsed Args only after the outcome is known to have
    // parsed.
    std::function<void(const Args&)> check;
};

TEST(ReplayArgs, ValuesFromTheCommandLineAndTheEnvironment) {
    // Topics and ignored topics are split at spaces, get rt in place of a leading slash and come
    // out canonical (a doubled ** collapses, $* becomes *), while --connect endpoints repeat and
    // keep their spaces. A variable such as MODE yields to its flag, and DMA_TOPIC, LIST, ONE_SHOT
    // and SYSTEM are not read from the environment at all.
    const Case cases[] = {
        {"topics split at spaces, the leading slash gets rt",
         {"r.mcap", "--topics", "/camera/h264 /camera/info", "-t", "rt/model/**"},
         {},
         [](const Args& a) {
             EXPECT_THAT(a.topics, ElementsAre("rt/camera/h264", "rt/camera/info", "rt/model/**"));
         }},
        {"topic keys come out canonical",
         {"r.mcap", "-i", "rt/**/**/x", "-i", "/a/$*"},
         {},
         [](const Args& a) { EXPECT_THAT(a.ignore_topics, ElementsAre("rt/**/x", "rt/a/*")); }},
        {"TOPICS and IGNORE_TOPICS",
         {"r.mcap"},
         {{"TOPICS", "/a /b"}, {"IGNORE_TOPICS", "rt/c"}},
         [](const Args& a) {
             EXPECT_THAT(a.topics, ElementsAre("rt/a", "rt/b"));
             EXPECT_THAT(a.ignore_topics, ElementsAre("rt/c"));
         }},
        {"the path from MCAP",
         {},
         {{"MCAP", "/data/x.mcap"}},
         [](const Args& a) { EXPECT_EQ(a.mcap, "/data/x.mcap"); }},
        {"the command line wins over MODE",
         {"r.mcap", "--mode", "client"},
         {{"MODE", "router"}},
         [](const Args& a) { EXPECT_EQ(a.bus.mode, tavrolune_bus::Mode::Client); }},
        {"variables of command-line-only options change nothing",
         {"r.mcap"},
         {{"DMA_TOPIC", "rt/x"}, {"LIST", "true"}, {"ONE_SHOT", "true"}, {"SYSTEM", "true"}},
         [](const Args& a) {
             // dma_topic keeps its default although DMA_TOPIC is set, so this option has no
             // variable.
             EXPECT_EQ(a.dma_topic, "rt/camera/dma");
             EXPECT_FALSE(a.list || a.one_shot || a.system);
         }},
        {"short flags in a cluster",
         {"-los", "r.mcap"},
         {},
         [](const Args& a) { EXPECT_TRUE(a.list && a.one_shot && a.system); }},
        {"speed", {"r.mcap", "-r", "0.5"}, {}, [](const Args& a) { EXPECT_EQ(a.replay_speed, 0.5); }},
        {"speed from REPLAY_SPEED",
         {"r.mcap"},
         {{"REPLAY_SPEED", "4"}},
         [](const Args& a) { EXPECT_EQ(a.replay_speed, 4.0); }},
        {"level in capitals",
         {"r.mcap", "--log-level", "DEBUG"},
         {},
         [](const Args& a) { EXPECT_EQ(a.log_level, 4); }},
        {"level as a number",
         {"r.mcap"},
         {{"LOG_LEVEL", "4"}},
         [](const Args& a) { EXPECT_EQ(a.log_level, 4); }},
        {"level off", {"r.mcap", "--log-level=Off"}, {}, [](const Args& a) { EXPECT_EQ(a.log_level, 0); }},
        {"endpoints repeat and are not split",
         {"r.mcap", "--connect", "tcp/a:1", "--connect", "tcp/b:2 x"},
         {},
         [](const Args& a) { EXPECT_THAT(a.bus.connect, ElementsAre("tcp/a:1", "tcp/b:2 x")); }},
        {"TRACY and NO_MULTICAST_SCOUTING",
         {"r.mcap"},
         {{"TRACY", "true"}, {"NO_MULTICAST_SCOUTING", "true"}},
         [](const Args& a) { EXPECT_TRUE(a.tracy && a.bus.no_multicast_scouting); }},
    };
    // ASSERT_TRUE returns from the whole test, so a case that fails to parse hides the cases after
    // it; check runs only on Args that parsed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        c.check(p.args);
    }
}

// Each refusal must be an Error outcome whose exit status is 2 and whose text quotes the value or
// rule at fault, such as the name MCAP when no path is given.
TEST(ReplayArgs, RefusedValuesEndWithTheUsageStatus) {
    struct Refused {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        const char* text;
    };
    // The speed must be finite and above 0, whether it comes from the flag or from REPLAY_SPEED.
    // The mode is case-sensitive, so Peer is refused. A topic may not hold an empty chunk, end in
    // a slash or be invalid UTF-8, and a flag variable takes only a boolean spelling, so yes is
    // refused.
    const Refused cases[] = {
        {"no path anywhere", {"--list"}, {}, "MCAP"},
        {"unknown option", {"r.mcap", "--fast"}, {}, "--fast"},
        {"speed that is no number", {"r.mcap", "-r", "fast"}, {}, "fast"},
        {"speed of zero", {"r.mcap", "-r", "0"}, {}, "greater than 0"},
        {"negative speed", {"r.mcap", "--replay-speed=-2"}, {}, "greater than 0"},
        {"infinite speed", {"r.mcap", "-r", "inf"}, {}, "finite"},
        {"not-a-number speed", {"r.mcap"}, {{"REPLAY_SPEED", "nan"}}, "finite"},
        {"mode in capitals", {"r.mcap", "--mode", "Peer"}, {}, "Peer"},
        {"unknown level", {"r.mcap", "--log-level", "verbose"}, {}, "verbose"},
        {"level number beyond 5", {"r.mcap"}, {{"LOG_LEVEL", "6"}}, "6"},
        {"empty chunk in a topic", {"r.mcap", "-t", "rt//camera"}, {}, "rt//camera"},
        {"topic ending in a slash", {"r.mcap"}, {{"TOPICS", "/camera/"}}, "/camera/"},
        {"topic not UTF-8", {"r.mcap", "-t", "/ca\xffmera"}, {}, "UTF-8"},
        {"flag variable not a boolean", {"r.mcap"}, {{"TRACY", "yes"}}, "yes"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_EQ(p.outcome.kind, Outcome::Kind::Error);
        EXPECT_EQ(p.outcome.exit_status(), 2);
        EXPECT_THAT(p.outcome.text, HasSubstr(c.text));
    }
}

// Help and version are outcomes of their own kinds rather than parsed Args; the help must mention
// stopping services and --log-level, and -V gives the program name with its version.
TEST(ReplayArgs, HelpAndVersionNameTheProgram) {
    const Parsed help = parse({"--help"});
    EXPECT_EQ(help.outcome.kind, Outcome::Kind::Help);
    EXPECT_THAT(help.outcome.text, HasSubstr("Tavrolune MCAP Replay"));
    EXPECT_THAT(help.outcome.text, HasSubstr("Stop system services before replay"));
    EXPECT_THAT(help.outcome.text, HasSubstr("--log-level"));
    const Parsed version = parse({"-V"});
    EXPECT_EQ(version.outcome.kind, Outcome::Kind::Version);
    EXPECT_THAT(version.outcome.text, HasSubstr("tavrolune-replay 1.2.2"));
}

}  // namespace
}  // namespace tavrolune_replay::args
