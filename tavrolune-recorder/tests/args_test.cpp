/*
 * Checks parse_args for the recorder's command line against a fixed environment map. It covers the
 * defaults when nothing is given, how topics are split, whether the command line or the variable
 * wins, and the bounds of --duration, --cube-fps and --max-topics. It also checks usage errors,
 * which carry exit status 2 and the usage text, and the help and version outcomes. Most tests run
 * a table of cases, each under SCOPED_TRACE so that a failure names its case.
 */
#include "tavrolune-recorder/src/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrolune_recorder::args {
namespace {

using tavrolune::options::Environment;
using ::testing::HasSubstr;

// The environment comes only from the map, so variables of the process running the tests never
// reach the parser; the default empty map means that no variable is set.
Parsed parse(const std::vector<std::string>& arguments, std::map<std::string, std::string> env = {}) {
    return parse_args(arguments, Environment(std::move(env)));
}

// An empty argument list with no variables leaves duration unset; that is not the same as a
// duration of 0, which a later case shows is a value of its own.
TEST(RecorderArgs, NothingGivenLeavesEveryDefault) {
    const Parsed p = parse({});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    EXPECT_FALSE(p.args.duration.has_value());
    EXPECT_EQ(p.args.timeout, 5u);
    EXPECT_EQ(p.args.compression, Compression::None);
    EXPECT_TRUE(p.args.topics.empty());
    EXPECT_FALSE(p.args.all_topics);
    EXPECT_FALSE(p.args.cube_fps.has_value());
    EXPECT_EQ(p.args.max_topics, 128u);
    EXPECT_EQ(p.args.bus.mode, tavrolune_bus::Mode::Peer);
    EXPECT_TRUE(p.args.bus.connect.empty());
    EXPECT_TRUE(p.args.bus.listen.empty());
    EXPECT_FALSE(p.args.bus.no_multicast_scouting);
}

// Splitting happens at each single space, not at runs of whitespace: "rt/a  rt/b" gives three
// entries with an empty one in the middle, and a trailing space gives an empty last entry. Topics
// given as arguments replace the TOPICS variable entirely rather than adding to it.
TEST(RecorderArgs, TopicsAreSplitAtEverySpaceFromEitherSource) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::vector<std::string> topics;
    };
    const Case cases[] = {
        {"the variable holds two", {}, {{"TOPICS", "rt/a rt/b"}}, {"rt/a", "rt/b"}},
        {"one argument holds two", {"rt/a rt/b"}, {}, {"rt/a", "rt/b"}},
        {"two arguments", {"rt/a", "rt/b"}, {}, {"rt/a", "rt/b"}},
        {"two spaces give an empty topic", {"rt/a  rt/b"}, {}, {"rt/a", "", "rt/b"}},
        {"a trailing space gives an empty topic", {}, {{"TOPICS", "rt/a "}}, {"rt/a", ""}},
        {"arguments win over the variable", {"rt/c"}, {{"TOPICS", "rt/a rt/b"}}, {"rt/c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        EXPECT_EQ(p.args.topics, c.topics);
    }
}

// The command line wins over the variable wherever both exist. TIMEOUT and ALL_TOPICS are set in
// the environment but ignored, so the timeout stays 5 and all_topics stays false. A leading plus
// is accepted, as in "+30".
TEST(RecorderArgs, ValuesComeFromTheCommandLineThenTheVariable) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        Compression compression;
        std::optional<std::uint64_t> duration;
        std::uint64_t timeout;
        bool all_topics;
    };
    const Case cases[] = {
        {"-z lz4", {"-z", "lz4"}, {}, Compression::Lz4, {}, 5, false},
        {"the variable alone", {}, {{"COMPRESSION", "zstd"}}, Compression::Zstd, {}, 5, false},
        {"the command line wins", {"-z", "lz4"}, {{"COMPRESSION", "zstd"}}, Compression::Lz4, {}, 5, false},
        {"duration 0 is a duration", {"--duration", "0"}, {}, Compression::None, 0, 5, false},
        {"duration from its variable", {}, {{"DURATION", "+30"}}, Compression::None, 30, 5, false},
        {"timeout and all-topics have no variable",
         {},
         {{"TIMEOUT", "9"}, {"ALL_TOPICS", "true"}},
         Compression::None,
         {},
         5,
         false},
        {"-t and -a on the command line", {"-t", "0", "-a"}, {}, Compression::None, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.arguments, c.env);
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        EXPECT_EQ(p.args.compression, c.compression);
        // Presence is compared first, so the dereference below runs only when both sides hold a
        // duration.
        ASSERT_EQ(p.args.duration.has_value(), c.duration.has_value());
        if (c.duration) {
            EXPECT_TRUE(*p.args.duration == *c.duration);
        }
        EXPECT_EQ(p.args.timeout, c.timeout);
        EXPECT_EQ(p.args.all_topics, c.all_topics);
    }
}

// 340282366920938463463374607431768211455 is 2^128 − 1, the value with every bit set; the next
// number overflows 128 bits and is refused.
TEST(RecorderArgs, DurationTakesOneHundredTwentyEightBits) {
    const Parsed p = parse({"-d", "340282366920938463463374607431768211455"});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    EXPECT_TRUE(*p.args.duration == ~UInt128{0});
    EXPECT_FALSE(parse({"-d", "340282366920938463463374607431768211456"}).outcome.parsed());
}

// "max" in any letter case and the empty string both mean no given rate, stored as 0. Zero in any
// spelling ("0", "+0", "000") is refused with its own reason. A minus sign, a leading space, a
// fraction, a lone "+" and anything past 4294967295, the largest 32-bit value, get the generic
// reason.
TEST(RecorderArgs, CubeFpsTable) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> rate;  // nothing: refused
        std::string reason;
    };
    const Case cases[] = {
        {"max", 0, ""},
        {"MAX", 0, ""},
        {"Max", 0, ""},
        {"", 0, ""},
        {"+15", 15, ""},
        {"30", 30, ""},
        {"4294967295", 4294967295u, ""},
        {"0", {}, "FPS must be greater than 0"},
        {"+0", {}, "FPS must be greater than 0"},
        {"000", {}, "FPS must be greater than 0"},
        {"-1", {}, "Expected a positive integer number or 'MAX'"},
        {" 5", {}, "Expected a positive integer number or 'MAX'"},
        {"1.5", {}, "Expected a positive integer number or 'MAX'"},
        {"4294967296", {}, "Expected a positive integer number or 'MAX'"},
        {"+", {}, "Expected a positive integer number or 'MAX'"},
        {" max", {}, "Expected a positive integer number or 'MAX'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.value + "\"");
        const Parsed p = parse({"--cube-fps=" + c.value});
        if (c.rate) {
            ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
            EXPECT_EQ(p.args.cube_fps, c.rate);
        } else {
            // Each refusal is an Error outcome with exit status 2 whose text names the option as
            // well as the reason.
            ASSERT_EQ(p.outcome.kind, tavrolune::options::Outcome::Kind::Error);
            EXPECT_EQ(p.outcome.exit_status(), 2);
            EXPECT_THAT(p.outcome.text, HasSubstr("--cube-fps"));
            EXPECT_THAT(p.outcome.text, HasSubstr(c.reason));
        }
    }
    // Without an argument, the CUBE_FPS variable supplies the rate.
    const Parsed from_env = parse({}, {{"CUBE_FPS", "10"}});
    EXPECT_EQ(from_env.args.cube_fps, 10u);
    // Not valid UTF-8: refused as text before the rate is read.
    EXPECT_FALSE(parse_cube_fps("\xff"));
}

// The value must fit 32 bits and be above 0, and a leading plus is allowed. The "--max-topics=9"
// form wins over MAX_TOPICS=7, and a refused value names the option in the error.
TEST(RecorderArgs, MaxTopicsIsAPositiveNumberFromEitherSource) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::optional<std::uint32_t> most;  // nothing: refused
    };
    const Case cases[] = {
        {{"--max-topics", "16"}, {}, 16},
        {{}, {{"MAX_TOPICS", "+7"}}, 7},
        {{"--max-topics=9"}, {{"MAX_TOPICS", "7"}}, 9},
        {{"--max-topics", "4294967295"}, {}, 4294967295u},
        {{"--max-topics", "0"}, {}, std::nullopt},
        {{}, {{"MAX_TOPICS", "-1"}}, std::nullopt},
        {{"--max-topics", "4294967296"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Parsed p = parse(c.arguments, c.env);
        if (c.most) {
            ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
            EXPECT_EQ(p.args.max_topics, *c.most);
        } else {
            ASSERT_EQ(p.outcome.kind, tavrolune::options::Outcome::Kind::Error);
            EXPECT_EQ(p.outcome.exit_status(), 2);
            EXPECT_THAT(p.outcome.text, HasSubstr("--max-topics"));
        }
    }
}

// Compression names are case-sensitive, so "LZ4" is refused, and the error lists the accepted
// names. 18446744073709551616 is 2^64, one past the largest 64-bit value, so the timeout
// overflows. An option given with no value, or an unknown option, is named in the error as well.
TEST(RecorderArgs, UsageErrorsNameTheValueAndTheOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {{"-z", "LZ4"}, {"\"LZ4\"", "--compression", "none, lz4, zstd"}},
        {{"--duration=-3"}, {"\"-3\"", "--duration", "invalid digit"}},
        {{"--timeout", ""}, {"--timeout", "empty"}},
        {{"-t", "18446744073709551616"}, {"--timeout", "too large"}},
        {{"--bogus"}, {"--bogus"}},
        {{"--duration"}, {"--duration", "needs a value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Parsed p = parse(c.arguments);
        ASSERT_EQ(p.outcome.kind, tavrolune::options::Outcome::Kind::Error);
        EXPECT_EQ(p.outcome.exit_status(), 2);
        for (const std::string& w : c.words) EXPECT_THAT(p.outcome.text, HasSubstr(w));
        EXPECT_THAT(p.outcome.text, HasSubstr("Usage: tavrolune-recorder"));
    }
}

// The version text must match exactly, trailing newline included. The help mentions an environment
// variable only for options that have one, which matches the ignored TIMEOUT and ALL_TOPICS above.
TEST(RecorderArgs, HelpAndVersionEndWithStatusZero) {
    const Parsed version = parse({"-V"});
    EXPECT_EQ(version.outcome.kind, tavrolune::options::Outcome::Kind::Version);
    EXPECT_EQ(version.outcome.text, "tavrolune-recorder 1.4.1\n");
    const Parsed help = parse({"--help"});
    ASSERT_EQ(help.outcome.kind, tavrolune::options::Outcome::Kind::Help);
    EXPECT_EQ(help.outcome.exit_status(), 0);
    for (const char* text :
         {"Tavrolune MCAP Recorder", "duration for the recording in seconds", "environment: DURATION",
          "topic detection timeout in seconds", "mcap compression", "environment: COMPRESSION",
          "environment: TOPICS", "will look for all topics and start recording after 'timeout' parameter",
          "environment: CUBE_FPS", "zenoh connection mode", "disable zenoh multicast scouting"}) {
        EXPECT_THAT(help.outcome.text, HasSubstr(text));
    }
    EXPECT_THAT(help.outcome.text, ::testing::Not(HasSubstr("environment: TIMEOUT")));
    EXPECT_THAT(help.outcome.text, ::testing::Not(HasSubstr("environment: ALL_TOPICS")));
}

}  // namespace
}  // namespace tavrolune_recorder::args
