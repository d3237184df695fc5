/*
 * Exercises the options Command builder. Two option sets are bound to plain records, then
 * table-driven argument lists and environment maps are parsed into them. For a successful row, the
 * filled record must equal the defaults after the row's expect function edits them. Rows with an
 * empty expect are error rows, checked for exit status 2, an "error: " prefix, the listed words
 * and the usage line. Further tests cover the variables parsing cannot do without, help and
 * version output, and whether each default shown in help is printed from its field in a form its
 * parser takes back.
 */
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

// A record with every kind of option the programs declare. The in-class values are the options'
// defaults.
struct CameraLike {
    std::string camera = "/dev/video3";
    std::vector<std::uint32_t> size = {1920, 1080};
    Mirror mirror = Mirror::Both;
    std::string topic = "rt/camera/dma";
    bool jpeg = false;
    bool verbose = false;
    std::uint32_t fps = 15;
    // A default with negative values, so that help and parsing of '-'-led list values are covered.
    std::vector<double> quat = {-1, 1, -1, 1};
    std::optional<std::filesystem::path> info;
    std::string mode = "peer";
    std::vector<std::string> connect;
    std::vector<std::uint64_t> classes;
    std::int32_t level = 1;
    // No default; 128-bit, so parsing is checked at 2^128 − 1 and one past it.
    std::optional<UInt128> duration;
    // The defaulted comparison lets a whole parsed record be checked against the expected one in a
    // single test.
    bool operator==(const CameraLike&) const = default;
};

// A value parser of the kind a program writes itself: integers separated by single spaces.
Result<std::vector<std::uint64_t>> parse_classes(std::string_view text) {
    // Empty text gives an empty list. Otherwise the pieces between single spaces are parsed one by
    // one, so a double space yields an empty piece that parse_integer refuses.
    std::vector<std::uint64_t> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const auto space = text.find(' ', start);
        // For the last piece, find returns npos, and npos − start still exceeds the rest, so
        // substr takes everything to the end. For example, "1 2 3" yields "1", "2", then "3" from
        // start 4.
        auto number = parse_integer<std::uint64_t>(text.substr(start, space - start));
        // The first failing piece's error is returned as is, and the list built so far is dropped.
        if (!number) return std::move(number).error();
        out.push_back(*number);
        if (space == std::string_view::npos) return out;
        start = space + 1;
    }
}

Result<std::string> parse_mode(std::string_view text) {
    if (text == "router" || text == "peer" || text == "client") return std::string(text);
    // Matching is exact and case-sensitive; the rows show the option layer adding the quoted text
    // and the variable name around this message.
    return value_error("the mode must be one of router, peer or client");
}

// Each option binds to a field of the passed record, so parsing writes straight into it. env()
// reads the option's name in upper case (CAMERA, MIRROR). topic and verbose have no variable, so
// their variables are ignored.
Command camera_command(CameraLike& a) {
    Command c("test-camera", "1.2.3", "Test Camera");
    c.value("camera", a.camera).short_name('c').env().default_from_field().help("camera capture device");
    // split_at_spaces lets one argument or variable carry several list values.
    c.list("size", a.size).env().split_at_spaces().default_from_field().help("capture size");
    c.choice("mirror", a.mirror,
             {{"none", Mirror::None},
              {"horizontal", Mirror::Horizontal},
              {"vertical", Mirror::Vertical},
              {"both", Mirror::Both}})
        .env()
        .default_from_field()
        .help("camera mirror");
    c.value("topic", a.topic).default_from_field().help("raw dma topic");
    // A flag takes no value on the command line. From the environment only "true" or "false" are
    // accepted.
    c.flag("jpeg", a.jpeg).env().help("stream JPEGs");
    c.flag("verbose", a.verbose).short_name('v').help("verbose logging");
    c.value("fps", a.fps).env().default_from_field();
    c.list("quat", a.quat).env().split_at_spaces().default_from_field();
    c.value("info", a.info).env();
    c.value<std::string>("mode", a.mode, parse_mode).env().default_from_field();
    c.list("connect", a.connect).env().help("connect to endpoints");
    // long_help_only keeps classes out of -h and shows it under --help.
    c.value<std::vector<std::uint64_t>>("classes", a.classes, parse_classes)
        .env()
        .default_from_field()
        .long_help_only();
    c.value("level", a.level).env().default_from_field();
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
    // Empty environment values count as given. Enumerations and boolean texts match
    // case-sensitively. Integers accept a leading '+' but no fraction or sign beyond their range.
    // Text must be UTF-8 while paths take any bytes, and the invalid byte is printed escaped. A
    // separate argument starting with '-' other than a lone '-' is read as an option, not a value.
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
             // One argument holding "1280 720" is split at the space into two values.
             a.size = {1280, 720};
         }},
        {"list given twice accumulates",
         {"--size", "1280", "--size", "720"},
         {},
         [](CameraLike& a) {
             // Repeated options accumulate, and the first occurrence replaces the default instead
             // of appending to it.
             a.size = {1280, 720};
         }},
        {"list from environment",
         {},
         {{"SIZE", "1280 720"}},
         [](CameraLike& a) {
             // A split option's variable is split the same way as a command-line value.
             a.size = {1280, 720};
         }},
        {"list on command line ignores environment and default",
         {"--quat=1 2"},
         {{"QUAT", "3 4 5 6"}},
         [](CameraLike& a) {
             // Any command-line value discards both the variable and the default for that list.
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
             // Attached with '=', a value may begin with '-'; given as a separate argument the
             // same text is taken as an option.
             a.quat = {-1, 1, -1, 1};
         }},
        {"negative value from environment",
         {},
         {{"QUAT", "-0.5 2e-3 +1 -4"}},
         [](CameraLike& a) {
             // From the environment the leading '-' is no problem. Floats take a leading '+', and
             // 2e-3 reads as 0.002.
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
             // Floats outside the double range saturate rather than fail: 1e999 and "inf" become
             // infinity, −1e999 negative infinity, and 1e-999 becomes 0.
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
             // In "-vc/dev/f", v is a flag, so the next letter c is read as an option that takes
             // the rest, "/dev/f", as its value.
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
             // connect has no split_at_spaces, so each argument is one value, and the command line
             // discards the CONNECT variable entirely.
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
             // The custom parser gets "1 2 3" whole and splits it itself; its error text, such as
             // "empty", reaches the message.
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
    // The table is built once and returned by reference for every use.
    return cases;
}

// A fresh record and Command per row make every parse start from the in-class defaults.
TEST(Options, EachOptionTakesOneSourceAndTheRulesOfItsKind) {
    for (const Case& c : camera_cases()) {
        SCOPED_TRACE(c.name);
        CameraLike parsed;
        const Command command = camera_command(parsed);
        // Environment is built from the row's map, so the process's own variables never reach the
        // parse.
        const Outcome outcome = command.parse(c.args, Environment(c.env));
        if (c.expect) {
            ASSERT_TRUE(outcome.parsed()) << outcome.text;
            EXPECT_EQ(outcome.exit_status(), 0);
            CameraLike expected;
            c.expect(expected);
            EXPECT_TRUE(parsed == expected);
        } else {
            ASSERT_EQ(outcome.kind, Outcome::Kind::Error);
            // Every refusal exits with status 2 and repeats the usage line and a pointer to
            // --help.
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

// mcap is a required positional with variable MCAP, and topics a positional list that accumulates.
// storage-path and mask are refused together with system, and draw-box is a boolean taking "true"
// or "false" as a value. model is required and can come from MODEL.
Command server_command(ServerLike& a) {
    Command c("test-server", "3.6.5", "Test Server");
    c.positional("mcap", a.mcap).env().required().help("path to the mcap file");
    c.positional_list("topics", a.topics).env().split_at_spaces().help("topics");
    c.flag("system", a.system).env();
    c.value("storage-path", a.storage_path).default_from_field().conflicts_with("system");
    c.value("mask", a.mask).env().default_from_field().conflicts_with("system");
    c.value("draw-box", a.draw_box).default_from_field();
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
    // MODEL satisfies the required option, so rows not about it pass this map.
    const Env model = {{"MODEL", "m.tflite"}};
    // std::map::insert skips keys already present, so the row's own entries are kept and MODEL is
    // added.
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
             // The first argument fills mcap. The next is split into two topics, and "rt/x" is
             // appended as a third.
             a.mcap = "a.mcap";
             a.topics = {"/camera/h264", "/camera/info", "rt/x"};
         }},
        {"empty pieces count",
         {"a.mcap"},
         with({{"TOPICS", "x  y "}}),
         [](ServerLike& a) {
             // Text pieces keep empties: "x  y " gives x, "", y and "", where a number list
             // refuses the empty piece.
             a.mcap = "a.mcap";
             a.topics = {"x", "", "y", ""};
         }},
        {"double dash ends the options",
         {"--", "-weird.mcap", "--topic"},
         model,
         [](ServerLike& a) {
             // After "--", every argument is positional, even ones starting with '-'.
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
             // storage-path has no variable, so STORAGE_PATH is never read; only given values
             // conflict, never defaults.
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
            EXPECT_EQ(outcome.message(), "");
            ServerLike expected;
            // Rows that pass rely on MODEL or -m, so the expected record starts from the model
            // text the MODEL variable supplies.
            expected.model = "m.tflite";
            c.expect(expected);
            // ServerLike has no comparison operator, so the fields are compared one by one.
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
            // The usage line lists the required option and both positionals, the list marked
            // repeatable.
            EXPECT_THAT(outcome.text,
                        HasSubstr("Usage: test-server [OPTIONS] --model <MODEL> <MCAP> [TOPICS]..."));
            // The message alone, as a reply that names the refusal quotes it.
            EXPECT_EQ("error: " + outcome.message() + "\n",
                      outcome.text.substr(0, outcome.text.find('\n') + 1));
            // message() alone must also carry every listed word, not only the full text.
            for (const auto& word : c.error_words) EXPECT_THAT(outcome.message(), HasSubstr(word));
        }
    }
}

TEST(Options, RequiredVariablesAreThoseParsingFailsWithout) {
    ServerLike parsed;
    const Command command = server_command(parsed);
    const std::vector<std::string> required = command.required_variables();
    // Only items that are both required and read from a variable are listed, in this order.
    EXPECT_THAT(required, ::testing::ElementsAre("MCAP", "MODEL"));
    Env given;
    // Variables are added one at a time; parsing must fail until the last one is set.
    for (const std::string& variable : required) {
        EXPECT_FALSE(command.parse({}, Environment(given)).parsed()) << "without " << variable;
        given[variable] = "x";
    }
    EXPECT_TRUE(command.parse({}, Environment(given)).parsed());
}

TEST(Options, HelpAndVersionGoToStandardOutputWithStatusZero) {
    CameraLike a;
    const Command command = camera_command(a);
    // An empty environment, so -V and -h are not affected by the process's variables.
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
    // classes is long_help_only, so -h leaves it out while --help below shows it.
    EXPECT_THAT(short_help.text, Not(HasSubstr("--classes")));
    // The help wins over what follows it; an error before it wins over the help.
    const Outcome long_help = command.parse({"--help", "--bogus"}, none);
    // Help stops the parse, so the unknown option after it is never reached. In the reverse order,
    // the unknown option is reported first.
    EXPECT_EQ(long_help.kind, Outcome::Kind::Help);
    EXPECT_THAT(long_help.text, HasSubstr("--classes <CLASSES>\n"));
    EXPECT_EQ(command.parse({"--bogus", "--help"}, none).kind, Outcome::Kind::Error);
}

// Each default is printed from the field's current value, in the text the option's parser takes
// back. A custom formatter, as for speed, decides its own text, while the built-in ones print a
// float at single precision and lists joined by spaces.
TEST(Options, TheHelpShowsEachDefaultFromItsFieldInTheFormItsParserTakes) {
    enum class Style { Index, LabelScore };
    struct Record {
        std::string topic = "rt/model/boxes2d";
        std::filesystem::path root = "/usr/share/webui";
        bool draw = true;
        float threshold = 0.45f;  // in single precision: "0.44999998" in double
        double speed = 1.0;
        std::vector<double> vec = {0, 0, 0};
        std::vector<double> quat = {-1, 1, -1, 1};
        std::vector<std::uint32_t> size = {1920, 1080};
        std::int32_t level = -7;
        std::uint64_t boxes = 100;
        Style style = Style::LabelScore;
        std::vector<std::uint64_t> classes;  // one value of its own parser: empty
        std::vector<std::string> topics = {"rt/a", "rt/b"};
    };
    Record r;
    Command c("test", "1", "Test");
    c.value("topic", r.topic).default_from_field();
    c.value("root", r.root).default_from_field();
    c.value("draw", r.draw).default_from_field();
    c.value("threshold", r.threshold).default_from_field();
    // format_float_detailed prints 1.0 as "1.0", not "1".
    c.value<double>("speed", r.speed, parse_f64, [](double v) {
         return format_float_detailed(v);
     }).default_from_field();
    c.list("vec", r.vec).split_at_spaces().default_from_field();
    c.list("quat", r.quat).split_at_spaces().default_from_field();
    c.list("size", r.size).split_at_spaces().default_from_field();
    c.value("level", r.level).default_from_field();
    c.value("boxes", r.boxes).default_from_field();
    c.choice<Style>("style", r.style, {{"index", Style::Index}, {"label-score", Style::LabelScore}})
        .default_from_field();
    c.value<std::vector<std::uint64_t>>("classes", r.classes, parse_classes).default_from_field();
    c.list("topics", r.topics).split_at_spaces().default_from_field();
    // help(true) is the long form, with each option's details on the line under its name.
    const std::string help = c.help(true);
    const std::pair<const char*, const char*> cases[] = {
        {"topic", "default: \"rt/model/boxes2d\""},
        {"root", "default: \"/usr/share/webui\""},
        {"draw", "default: \"true\""},
        {"threshold", "default: \"0.45\""},
        {"speed", "default: \"1.0\""},
        {"vec", "default: \"0 0 0\""},
        {"quat", "default: \"-1 1 -1 1\""},
        {"size", "default: \"1920 1080\""},
        {"level", "default: \"-7\""},
        {"boxes", "default: \"100\""},
        {"style", "default: \"label-score\""},
        {"classes", "default: \"\""},
        {"topics", "default: \"rt/a rt/b\""},
    };
    for (const auto& [option, shown] : cases) {
        SCOPED_TRACE(option);
        // Searching for "--" + name + " <" keeps "--topic" from matching "--topics", because the
        // latter has an 's' before the space.
        const std::size_t at = help.find(std::string("--") + option + " <");
        ASSERT_NE(at, std::string::npos) << help;
        // No help text: the line under the option's is its details.
        const std::size_t details = help.find('\n', at) + 1;
        // Only the line right under the option's own line is searched, so each default is found
        // next to its option.
        EXPECT_THAT(help.substr(details, help.find('\n', details) - details), HasSubstr(shown));
    }

    // Nothing given: every field keeps its value; each text the help shows parses back to it.
    const Record before = r;
    // With nothing given, fields keep their in-class values, even without default_from_field
    // applying any.
    ASSERT_TRUE(c.parse({}, Environment{Env{}}).parsed());
    EXPECT_EQ(r.threshold, before.threshold);
    EXPECT_EQ(r.quat, before.quat);
    EXPECT_EQ(r.style, before.style);
    EXPECT_EQ(r.topics, before.topics);
    // The shown defaults are given back as arguments; quat needs "=" because its first value
    // begins with '-'.
    const Outcome again =
        c.parse({"--threshold", "0.45", "--speed", "1.0", "--quat=-1 1 -1 1", "--style", "label-score",
                 "--topics", "rt/a rt/b", "--size", "1920 1080", "--level=-7"},
                Environment{Env{}});
    ASSERT_TRUE(again.parsed()) << again.text;
    EXPECT_EQ(r.threshold, before.threshold);
    EXPECT_EQ(r.speed, before.speed);
    EXPECT_EQ(r.quat, before.quat);
    EXPECT_EQ(r.style, before.style);
    EXPECT_EQ(r.topics, before.topics);
    EXPECT_EQ(r.size, before.size);
    EXPECT_EQ(r.level, before.level);
}

}  // namespace
}  // namespace tavrolune::options
