#include "tavrolune-core/src/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavrolune::options {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum class Mirror { None, Horizontal, Vertical, Both };

// A record with every kind of option the programs declare. The in-class values are what the
// default texts below convert to, written out by hand.
struct CameraLike {
    std::string camera = "/dev/video3";
    std::vector<std::uint32_t> size = {1920, 1080};
    Mirror mirror = Mirror::Both;
    std::string topic = "rt/camera/dma";
    bool jpeg = false;
    bool verbose = false;
    std::uint32_t fps = 15;
    std::vector<double> quat = {-1, 1, -1, 1};
    std::optional<std::filesystem::path> info;
    std::string mode = "peer";
    std::vector<std::string> connect;
    std::vector<std::uint64_t> classes;
    std::int32_t level = 1;
    std::optional<UInt128> duration;
    bool operator==(const CameraLike&) const = default;
};

// A value parser of the kind a program writes itself: integers separated by single spaces.
Result<std::vector<std::uint64_t>> parse_classes(std::string_view text) {
    std::vector<std::uint64_t> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const auto space = text.find(' ', start);
        auto number = parse_integer<std::uint64_t>(text.substr(start, space - start));
        if (!number) return std::move(number).error();
        out.push_back(*number);
        if (space == std::string_view::npos) return out;
        start = space + 1;
    }
}

Result<std::string> parse_mode(std::string_view text) {
    if (text == "router" || text == "peer" || text == "client") return std::string(text);
    return value_error("the mode must be one of router, peer or client");
}

Command camera_command(CameraLike& a) {
    Command c("test-camera", "1.2.3", "Test Camera");
    c.value("camera", a.camera)
        .short_name('c')
        .env()
        .default_value("/dev/video3")
        .help("camera capture device");
    c.list("size", a.size).env().split_at_spaces().default_value("1920 1080").help("capture size");
    c.choice("mirror", a.mirror,
             {{"none", Mirror::None},
              {"horizontal", Mirror::Horizontal},
              {"vertical", Mirror::Vertical},
              {"both", Mirror::Both}})
        .env()
        .default_value("both")
        .help("camera mirror");
    c.value("topic", a.topic).default_value("rt/camera/dma").help("raw dma topic");
    c.flag("jpeg", a.jpeg).env().help("stream JPEGs");
    c.flag("verbose", a.verbose).short_name('v').help("verbose logging");
    c.value("fps", a.fps).env().default_value("15");
    c.list("quat", a.quat).env().split_at_spaces().default_value("-1 1 -1 1");
    c.value("info", a.info).env();
    c.value<std::string>("mode", a.mode, parse_mode).env().default_value("peer");
    c.list("connect", a.connect).env().help("connect to endpoints");
    c.value<std::vector<std::uint64_t>>("classes", a.classes, parse_classes)
        .env()
        .default_value("")
        .long_help_only();
    c.value("level", a.level).env().default_value("1");
    c.value("duration", a.duration).short_name('d').env();
    return c;
}

using Env = std::map<std::string, std::string>;

struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::function<void(CameraLike&)> expect;  // applied to the defaults; empty for an error case
    std::vector<std::string> error_words = {};
};

const std::vector<Case>& camera_cases() {
    static const std::vector<Case> cases = {
        {"nothing given: every default", {}, {}, [](CameraLike&) {}},
        {"short name with separate value", {"-c", "/dev/a"}, {}, [](CameraLike& a) { a.camera = "/dev/a"; }},
        {"long name with =", {"--camera=/dev/b"}, {}, [](CameraLike& a) { a.camera = "/dev/b"; }},
        {"short name with attached value", {"-c/dev/c"}, {}, [](CameraLike& a) { a.camera = "/dev/c"; }},
        {"short name with =value", {"-c=/dev/d"}, {}, [](CameraLike& a) { a.camera = "/dev/d"; }},
        {"environment when absent", {}, {{"CAMERA", "/dev/e"}}, [](CameraLike& a) { a.camera = "/dev/e"; }},
        {"empty environment value is a value", {}, {{"CAMERA", ""}}, [](CameraLike& a) { a.camera = ""; }},
        {"command line wins over environment",
         {"--mirror", "vertical"},
         {{"MIRROR", "none"}},
         [](CameraLike& a) { a.mirror = Mirror::Vertical; }},
        {"option without variable ignores it",
         {},
         {{"TOPIC", "elsewhere"}, {"VERBOSE", "true"}},
         [](CameraLike&) {}},
        {"list split at a space",
         {"--size", "1280 720"},
         {},
         [](CameraLike& a) {
             a.size = {1280, 720};
         }},
        {"list given twice accumulates",
         {"--size", "1280", "--size", "720"},
         {},
         [](CameraLike& a) {
             a.size = {1280, 720};
         }},
        {"list from environment",
         {},
         {{"SIZE", "1280 720"}},
         [](CameraLike& a) {
             a.size = {1280, 720};
         }},
        {"list on command line ignores environment and default",
         {"--quat=1 2"},
         {{"QUAT", "3 4 5 6"}},
         [](CameraLike& a) {
             a.quat = {1, 2};
         }},
        {"second separate list value is unexpected",
         {"--size", "1280", "720"},
         {},
         {},
         {"unexpected argument", "\"720\""}},
        {"list with an empty piece",
         {"--size=1280  720"},
         {},
         {},
         {"invalid value \"\"", "--size <SIZE>", "empty"}},
        {"negative value attached",
         {"--quat=-1 1 -1 1"},
         {},
         [](CameraLike& a) {
             a.quat = {-1, 1, -1, 1};
         }},
        {"negative value from environment",
         {},
         {{"QUAT", "-0.5 2e-3 +1 -4"}},
         [](CameraLike& a) {
             a.quat = {-0.5, 0.002, 1, -4};
         }},
        {"separate value beginning with '-' is an option",
         {"--quat", "-1 1 -1 1"},
         {},
         {},
         {"--quat <QUAT> needs a value"}},
        {"lone '-' is a value", {"-c", "-"}, {}, [](CameraLike& a) { a.camera = "-"; }},
        {"value missing at the end", {"--camera"}, {}, {}, {"--camera <CAMERA> needs a value"}},
        {"float that is no number", {"--quat=1 fast"}, {}, {}, {"\"fast\"", "--quat <QUAT>"}},
        {"float beyond the range",
         {"--quat=1e999 -1e999 1e-999 inf"},
         {},
         [](CameraLike& a) {
             const double inf = std::numeric_limits<double>::infinity();
             a.quat = {inf, -inf, 0.0, inf};
         }},
        {"flag on the command line", {"--jpeg"}, {}, [](CameraLike& a) { a.jpeg = true; }},
        {"flag from environment true", {}, {{"JPEG", "true"}}, [](CameraLike& a) { a.jpeg = true; }},
        {"flag from environment false", {}, {{"JPEG", "false"}}, [](CameraLike&) {}},
        {"flag from environment 1", {}, {{"JPEG", "1"}}, {}, {"\"1\"", "--jpeg", "JPEG", "true, false"}},
        {"flag from environment yes", {}, {{"JPEG", "yes"}}, {}, {"\"yes\"", "true, false"}},
        {"flag from environment True", {}, {{"JPEG", "True"}}, {}, {"\"True\"", "true, false"}},
        {"flag given a value", {"--jpeg=yes"}, {}, {}, {"--jpeg takes no value", "\"yes\""}},
        {"flag followed by a word", {"--jpeg", "true"}, {}, {}, {"unexpected argument \"true\""}},
        {"flag given twice", {"--jpeg", "--jpeg"}, {}, {}, {"--jpeg is given more than once"}},
        {"single value given twice",
         {"--mirror", "none", "--mirror=both"},
         {},
         {},
         {"--mirror <MIRROR> is given more than once"}},
        {"short flags clustered with a value",
         {"-vc/dev/f"},
         {},
         [](CameraLike& a) {
             a.verbose = true;
             a.camera = "/dev/f";
         }},
        {"enumeration matched exactly",
         {"--mirror", "Both"},
         {},
         {},
         {"\"Both\"", "none, horizontal, vertical, both"}},
        {"enumeration from environment",
         {},
         {{"MIRROR", "horizontal"}},
         [](CameraLike& a) { a.mirror = Mirror::Horizontal; }},
        {"custom parser's message", {"--mode", "server"}, {}, {}, {"\"server\"", "router, peer or client"}},
        {"custom parser from environment",
         {},
         {{"MODE", "Peer"}},
         {},
         {"\"Peer\"", "MODE", "router, peer or client"}},
        {"u32 largest", {"--fps", "4294967295"}, {}, [](CameraLike& a) { a.fps = 4294967295u; }},
        {"u32 one past", {"--fps", "4294967296"}, {}, {}, {"\"4294967296\"", "too large"}},
        {"u32 fraction", {"--fps", "7.5"}, {}, {}, {"\"7.5\"", "invalid digit"}},
        {"u32 empty", {"--fps="}, {}, {}, {"\"\"", "empty"}},
        {"u32 leading plus", {"--fps", "+15"}, {}, [](CameraLike&) {}},
        {"u32 negative", {"--fps=-1"}, {}, {}, {"\"-1\"", "invalid digit"}},
        {"i32 negative", {"--level=-100"}, {}, [](CameraLike& a) { a.level = -100; }},
        {"i32 smallest", {"--level=-2147483648"}, {}, [](CameraLike& a) { a.level = -2147483647 - 1; }},
        {"i32 one past", {"--level", "2147483648"}, {}, {}, {"too large"}},
        {"i32 one below", {"--level=-2147483649"}, {}, {}, {"too small"}},
        {"u128 largest",
         {"-d", "340282366920938463463374607431768211455"},
         {},
         [](CameraLike& a) { a.duration = ~UInt128{0}; }},
        {"u128 one past", {"-d", "340282366920938463463374607431768211456"}, {}, {}, {"too large"}},
        {"optional path from environment",
         {},
         {{"INFO", "/etc/x.json"}},
         [](CameraLike& a) { a.info = "/etc/x.json"; }},
        {"path takes any bytes", {"--info", "/tmp/\xff"}, {}, [](CameraLike& a) { a.info = "/tmp/\xff"; }},
        {"text must be UTF-8", {"-c", "/dev/\xff"}, {}, {}, {"\"/dev/\\xFF\"", "UTF-8"}},
        {"text from environment must be UTF-8", {}, {{"CAMERA", "\xc3("}}, {}, {"CAMERA", "UTF-8"}},
        {"repeatable text is never split",
         {"--connect", "tcp/a:1", "--connect", "tcp/b:2"},
         {{"CONNECT", "tcp/c:3"}},
         [](CameraLike& a) {
             a.connect = {"tcp/a:1", "tcp/b:2"};
         }},
        {"repeatable from environment is one value",
         {},
         {{"CONNECT", "tcp/a:1 tcp/b:2"}},
         [](CameraLike& a) { a.connect = {"tcp/a:1 tcp/b:2"}; }},
        {"repeatable given empty", {"--connect="}, {}, [](CameraLike& a) { a.connect = {""}; }},
        {"custom list parser",
         {"--classes", "1 2 3"},
         {},
         [](CameraLike& a) {
             a.classes = {1, 2, 3};
         }},
        {"custom list parser plus", {"--classes=+3"}, {}, [](CameraLike& a) { a.classes = {3}; }},
        {"custom list parser empty", {"--classes="}, {{"CLASSES", "4"}}, [](CameraLike&) {}},
        {"custom list parser two spaces", {"--classes", "1  2"}, {}, {}, {"\"1  2\"", "empty"}},
        {"custom list parser comma", {"--classes", "1,2"}, {}, {}, {"invalid digit"}},
        {"unknown long option", {"--bogus"}, {}, {}, {"unknown option \"--bogus\""}},
        {"unknown long option with value", {"--bogus=1"}, {}, {}, {"unknown option \"--bogus\""}},
        {"unknown short option", {"-x"}, {}, {}, {"unknown option \"-x\""}},
        {"positional where there is none", {"file"}, {}, {}, {"unexpected argument \"file\""}},
    };
    return cases;
}

TEST(Options, EachOptionTakesOneSourceAndTheRulesOfItsKind) {
    for (const Case& c : camera_cases()) {
        SCOPED_TRACE(c.name);
        CameraLike parsed;
        // Start from values no source gives, so that every field is seen to be written.
        parsed.camera = "unset";
        parsed.size = {7};
        parsed.fps = 7;
        const Command command = camera_command(parsed);
        const Outcome outcome = command.parse(c.args, Environment(c.env));
        if (c.expect) {
            ASSERT_TRUE(outcome.parsed()) << outcome.text;
            EXPECT_EQ(outcome.exit_status(), 0);
            CameraLike expected;
            c.expect(expected);
            EXPECT_TRUE(parsed == expected);
        } else {
            ASSERT_EQ(outcome.kind, Outcome::Kind::Error);
            EXPECT_EQ(outcome.exit_status(), 2);
            EXPECT_THAT(outcome.text, ::testing::StartsWith("error: "));
            for (const auto& word : c.error_words) EXPECT_THAT(outcome.text, HasSubstr(word));
            EXPECT_THAT(outcome.text, HasSubstr("\nUsage: test-camera [OPTIONS]\n"));
            EXPECT_THAT(outcome.text, HasSubstr("--help"));
        }
    }
}

struct ServerLike {
    std::filesystem::path mcap;
    std::vector<std::string> topics;
    bool system = false;
    std::string storage_path = ".";
    std::string mask = "/rt/model/mask_compressed";
    bool draw_box = true;
    std::string model;
};

Command server_command(ServerLike& a) {
    Command c("test-server", "3.6.5", "Test Server");
    c.positional("mcap", a.mcap).env().required().help("path to the mcap file");
    c.positional_list("topics", a.topics).env().split_at_spaces().help("topics");
    c.flag("system", a.system).env();
    c.value("storage-path", a.storage_path).default_value(".").conflicts_with("system");
    c.value("mask", a.mask).env().default_value("/rt/model/mask_compressed").conflicts_with("system");
    c.value("draw-box", a.draw_box).default_value("true");
    c.value("model", a.model).short_name('m').env().required();
    return c;
}

TEST(Options, PositionalsRequiredOptionsAndConflicts) {
    struct ServerCase {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::function<void(ServerLike&)> expect;
        std::vector<std::string> error_words = {};
    };
    const Env model = {{"MODEL", "m.tflite"}};
    auto with = [&](Env extra) {
        extra.insert(model.begin(), model.end());
        return extra;
    };
    const ServerCase cases[] = {
        {"positional and defaults", {"a.mcap"}, model, [](ServerLike& a) { a.mcap = "a.mcap"; }},
        {"positional from environment",
         {},
         with({{"MCAP", "b.mcap"}}),
         [](ServerLike& a) { a.mcap = "b.mcap"; }},
        {"required positional missing", {}, model, {}, {"required argument <MCAP>"}},
        {"required option missing", {"a.mcap"}, {}, {}, {"required option --model <MODEL>"}},
        {"required option by short name",
         {"-m", "x.tflite", "a.mcap"},
         {},
         [](ServerLike& a) {
             a.mcap = "a.mcap";
             a.model = "x.tflite";
         }},
        {"positional list split and accumulated",
         {"a.mcap", "/camera/h264 /camera/info", "rt/x"},
         model,
         [](ServerLike& a) {
             a.mcap = "a.mcap";
             a.topics = {"/camera/h264", "/camera/info", "rt/x"};
         }},
        {"empty pieces count",
         {"a.mcap"},
         with({{"TOPICS", "x  y "}}),
         [](ServerLike& a) {
             a.mcap = "a.mcap";
             a.topics = {"x", "", "y", ""};
         }},
        {"double dash ends the options",
         {"--", "-weird.mcap", "--topic"},
         model,
         [](ServerLike& a) {
             a.mcap = "-weird.mcap";
             a.topics = {"--topic"};
         }},
        {"conflict on the command line",
         {"--system", "--storage-path", "/data", "a.mcap"},
         model,
         {},
         {"--storage-path <STORAGE_PATH> cannot be used together with --system"}},
        {"conflict through the environment",
         {"a.mcap"},
         with({{"SYSTEM", "true"}, {"MASK", "/m"}}),
         {},
         {"--mask <MASK> cannot be used together with --system"}},
        {"defaults never conflict",
         {"--system", "a.mcap"},
         with({{"STORAGE_PATH", "/ignored"}}),
         [](ServerLike& a) {
             a.mcap = "a.mcap";
             a.system = true;
         }},
        {"boolean value",
         {"--draw-box", "false", "a.mcap"},
         model,
         [](ServerLike& a) {
             a.mcap = "a.mcap";
             a.draw_box = false;
         }},
        {"boolean value missing",
         {"a.mcap", "--draw-box"},
         model,
         {},
         {"--draw-box <DRAW_BOX> needs a value"}},
        {"boolean value upper case", {"--draw-box=FALSE", "a.mcap"}, model, {}, {"\"FALSE\"", "true, false"}},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLike parsed;
        const Command command = server_command(parsed);
        const Outcome outcome = command.parse(c.args, Environment(c.env));
        if (c.expect) {
            ASSERT_TRUE(outcome.parsed()) << outcome.text;
            ServerLike expected;
            expected.model = "m.tflite";
            c.expect(expected);
            EXPECT_EQ(parsed.mcap, expected.mcap);
            EXPECT_EQ(parsed.topics, expected.topics);
            EXPECT_EQ(parsed.system, expected.system);
            EXPECT_EQ(parsed.storage_path, expected.storage_path);
            EXPECT_EQ(parsed.mask, expected.mask);
            EXPECT_EQ(parsed.draw_box, expected.draw_box);
            EXPECT_EQ(parsed.model, expected.model);
        } else {
            ASSERT_EQ(outcome.kind, Outcome::Kind::Error) << outcome.text;
            EXPECT_EQ(outcome.exit_status(), 2);
            for (const auto& word : c.error_words) EXPECT_THAT(outcome.text, HasSubstr(word));
            EXPECT_THAT(outcome.text,
                        HasSubstr("Usage: test-server [OPTIONS] --model <MODEL> <MCAP> [TOPICS]..."));
        }
    }
}

TEST(Options, HelpAndVersionGoToStandardOutputWithStatusZero) {
    CameraLike a;
    const Command command = camera_command(a);
    const Environment none{Env{}};

    const Outcome version = command.parse({"-V"}, none);
    EXPECT_EQ(version.kind, Outcome::Kind::Version);
    EXPECT_EQ(version.exit_status(), 0);
    EXPECT_EQ(version.text, "test-camera 1.2.3\n");
    EXPECT_EQ(command.parse({"--version"}, none).text, "test-camera 1.2.3\n");

    const Outcome short_help = command.parse({"-h"}, none);
    EXPECT_EQ(short_help.kind, Outcome::Kind::Help);
    EXPECT_EQ(short_help.exit_status(), 0);
    EXPECT_THAT(short_help.text, ::testing::StartsWith("Test Camera\n\nUsage: test-camera [OPTIONS]\n"));
    EXPECT_THAT(short_help.text, HasSubstr("-c, --camera <CAMERA>\n"));
    EXPECT_THAT(short_help.text, HasSubstr("camera capture device\n"));
    EXPECT_THAT(short_help.text, HasSubstr("environment: CAMERA; default: \"/dev/video3\"\n"));
    EXPECT_THAT(short_help.text, HasSubstr("possible values: none, horizontal, vertical, both"));
    EXPECT_THAT(short_help.text, HasSubstr("--jpeg\n"));
    EXPECT_THAT(short_help.text, HasSubstr("--size <SIZE>\n"));
    EXPECT_THAT(short_help.text, Not(HasSubstr("--classes")));
    // The help wins over what follows it; an error before it wins over the help.
    const Outcome long_help = command.parse({"--help", "--bogus"}, none);
    EXPECT_EQ(long_help.kind, Outcome::Kind::Help);
    EXPECT_THAT(long_help.text, HasSubstr("--classes <CLASSES>\n"));
    EXPECT_EQ(command.parse({"--bogus", "--help"}, none).kind, Outcome::Kind::Error);
}

}  // namespace
}  // namespace tavrolune::options
