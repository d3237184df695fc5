/*
 * Tests for the model service's option parser, driven through parse_args with a fixed Environment
 * map in place of the process environment. Each test builds a Parsed result and checks either the
 * Args fields or the Outcome: its kind (Error, Help, Version), its exit status and its message
 * text. Together they pin the defaults, which variables feed which options, that command-line
 * values win over variables, that topic options ignore the environment, how mask classes are split
 * and bounded, and the help and version texts.
 */
#include "tavrolune-model/src/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrolune_model::args {
namespace {

using tavrolune::options::Environment;
using tavrolune::options::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Wraps parse_args so each case gives only the arguments and variables it cares about. The default
// empty map means no variable is set, so no case depends on the real environment.
Parsed parse(const std::vector<std::string>& arguments, std::map<std::string, std::string> env = {}) {
    return parse_args(arguments, Environment(std::move(env)));
}

// Only MODEL is set, so every other field must equal its built-in default. The bus settings
// default to peer mode with no connect or listen endpoints and multicast scouting left on.
TEST(ModelArgs, ModelFromTheEnvironmentAndEveryOtherOptionAtItsDefault) {
    const Parsed p = parse({}, {{"MODEL", "/opt/models/detector.tflite"}});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    const Args& a = p.args;
    EXPECT_EQ(a.camera_topic, "rt/camera/dma");
    EXPECT_EQ(a.detect_topic, "rt/model/boxes2d");
    EXPECT_EQ(a.info_topic, "rt/model/info");
    EXPECT_EQ(a.mask_topic, "rt/model/mask");
    EXPECT_EQ(a.mask_compressed_topic, "rt/model/mask_compressed");
    EXPECT_EQ(a.model, "/opt/models/detector.tflite");
    EXPECT_EQ(a.labels, LabelStyle::Label);
    EXPECT_EQ(a.engine, "npu");
    EXPECT_EQ(a.threshold, 0.45f);
    EXPECT_EQ(a.iou, 0.45f);
    EXPECT_EQ(a.max_boxes, 100u);
    EXPECT_EQ(a.label_offset, 0);
    EXPECT_FALSE(a.decoder_model.has_value());
    EXPECT_FALSE(a.track);
    EXPECT_EQ(a.track_extra_lifespan, 0.5f);
    EXPECT_EQ(a.track_high_conf, 0.7f);
    EXPECT_EQ(a.track_iou, 0.25f);
    EXPECT_EQ(a.track_update, 0.25f);
    EXPECT_FALSE(a.visualization);
    EXPECT_EQ(a.visual_topic, "rt/model/visualization");
    EXPECT_EQ(a.camera_info_topic, "rt/camera/info");
    EXPECT_FALSE(a.mask_compression);
    EXPECT_EQ(a.mask_compression_level, 1);
    EXPECT_TRUE(a.mask_classes.empty());
    EXPECT_FALSE(a.tracy);
    EXPECT_EQ(a.bus.mode, tavrolune_bus::Mode::Peer);
    EXPECT_TRUE(a.bus.connect.empty());
    EXPECT_TRUE(a.bus.listen.empty());
    EXPECT_FALSE(a.bus.no_multicast_scouting);
}

// With neither --model nor MODEL, the outcome is an error with status 2. Its text carries both the
// missing option and the usage line.
TEST(ModelArgs, WithoutAModelTheCommandLineIsRefused) {
    const Parsed p = parse({});
    EXPECT_EQ(p.outcome.kind, Outcome::Kind::Error);
    EXPECT_EQ(p.outcome.exit_status(), 2);
    EXPECT_THAT(p.outcome.text, HasSubstr("--model"));
    EXPECT_THAT(p.outcome.text, HasSubstr("Usage: tavrolune-model"));
}

// One table row: a variable, the text it is set to, and a predicate that holds only when that text
// reached the matching field.
struct EnvCase {
    std::string variable;
    std::string value;
    std::function<bool(const Args&)> changed;
};

// Values differ from the defaults and exercise several number forms: "2e-1" as an exponent, "+7"
// with a leading plus, and "-1" for a signed offset. "-100" is accepted as a compression level
// even though the help text gives -7 to 22.
TEST(ModelArgs, OptionsOtherThanTopicsReadTheirVariable) {
    const EnvCase cases[] = {
        {"LABELS", "label-score", [](const Args& a) { return a.labels == LabelStyle::LabelScore; }},
        {"ENGINE", "cpu", [](const Args& a) { return a.engine == "cpu"; }},
        {"THRESHOLD", "0.3", [](const Args& a) { return a.threshold == 0.3f; }},
        {"IOU", "2e-1", [](const Args& a) { return a.iou == 0.2f; }},
        {"MAX_BOXES", "+7", [](const Args& a) { return a.max_boxes == 7; }},
        {"LABEL_OFFSET", "-1", [](const Args& a) { return a.label_offset == -1; }},
        {"DECODER_MODEL", "/nonexistent/decoder.tflite",
         [](const Args& a) { return a.decoder_model == "/nonexistent/decoder.tflite"; }},
        {"TRACK", "true", [](const Args& a) { return a.track; }},
        {"TRACK_EXTRA_LIFESPAN", "2", [](const Args& a) { return a.track_extra_lifespan == 2.0f; }},
        {"TRACK_HIGH_CONF", "0.9", [](const Args& a) { return a.track_high_conf == 0.9f; }},
        {"TRACK_IOU", "0.5", [](const Args& a) { return a.track_iou == 0.5f; }},
        {"TRACK_UPDATE", "1", [](const Args& a) { return a.track_update == 1.0f; }},
        {"VISUALIZATION", "true", [](const Args& a) { return a.visualization; }},
        {"MASK_COMPRESSION", "true", [](const Args& a) { return a.mask_compression; }},
        {"MASK_COMPRESSION_LEVEL", "-100", [](const Args& a) { return a.mask_compression_level == -100; }},
        {"MASK_CLASSES", "2 0",
         [](const Args& a) {
             return a.mask_classes == std::vector<std::uint64_t>{2, 0};
         }},
        {"TRACY", "true", [](const Args& a) { return a.tracy; }},
        {"MODE", "client", [](const Args& a) { return a.bus.mode == tavrolune_bus::Mode::Client; }},
        {"CONNECT", "tcp/127.0.0.1:7447",
         [](const Args& a) { return a.bus.connect == std::vector<std::string>{"tcp/127.0.0.1:7447"}; }},
        {"LISTEN", "tcp/127.0.0.1:7448",
         [](const Args& a) { return a.bus.listen == std::vector<std::string>{"tcp/127.0.0.1:7448"}; }},
        {"NO_MULTICAST_SCOUTING", "true", [](const Args& a) { return a.bus.no_multicast_scouting; }},
    };
    // Each variable is tried alone, alongside --model on the command line, so SCOPED_TRACE ties
    // any failure to that one variable.
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.variable);
        const Parsed p = parse({"--model", "m.tflite"}, {{c.variable, c.value}});
        ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
        EXPECT_TRUE(c.changed(p.args));
    }
}

// Seven topic variables are set, yet the parsed topics must still equal a default-constructed
// Args. The same seven long options must then each land in their own field.
TEST(ModelArgs, TopicsChangeOnlyOnTheCommandLine) {
    const std::map<std::string, std::string> env = {
        {"CAMERA_TOPIC", "x/dma"},      {"DETECT_TOPIC", "x/boxes"},      {"INFO_TOPIC", "x/info"},
        {"MASK_TOPIC", "x/mask"},       {"MASK_COMPRESSED_TOPIC", "x/z"}, {"VISUAL_TOPIC", "x/vis"},
        {"CAMERA_INFO_TOPIC", "x/cam"},
    };
    const Parsed from_env = parse({"--model", "m.tflite"}, env);
    ASSERT_TRUE(from_env.outcome.parsed()) << from_env.outcome.text;
    // A default-constructed Args supplies the expected values, so these checks follow any change
    // to the default topics.
    const Args defaults;
    EXPECT_EQ(from_env.args.camera_topic, defaults.camera_topic);
    EXPECT_EQ(from_env.args.detect_topic, defaults.detect_topic);
    EXPECT_EQ(from_env.args.info_topic, defaults.info_topic);
    EXPECT_EQ(from_env.args.mask_topic, defaults.mask_topic);
    EXPECT_EQ(from_env.args.mask_compressed_topic, defaults.mask_compressed_topic);
    EXPECT_EQ(from_env.args.visual_topic, defaults.visual_topic);
    EXPECT_EQ(from_env.args.camera_info_topic, defaults.camera_info_topic);

    const Parsed given = parse({"--model", "m.tflite", "--camera-topic", "a/dma", "--detect-topic", "a/boxes",
                                "--info-topic", "a/info", "--mask-topic", "a/mask", "--mask-compressed-topic",
                                "a/z", "--visual-topic", "a/vis", "--camera-info-topic", "a/cam"});
    ASSERT_TRUE(given.outcome.parsed()) << given.outcome.text;
    EXPECT_EQ(given.args.camera_topic, "a/dma");
    EXPECT_EQ(given.args.detect_topic, "a/boxes");
    EXPECT_EQ(given.args.info_topic, "a/info");
    EXPECT_EQ(given.args.mask_topic, "a/mask");
    EXPECT_EQ(given.args.mask_compressed_topic, "a/z");
    EXPECT_EQ(given.args.visual_topic, "a/vis");
    EXPECT_EQ(given.args.camera_info_topic, "a/cam");
}

// MODEL, THRESHOLD and LABELS are each set in the environment and also given on the command line
// through -m, -t and --labels. The command-line values must win, so "score" gives
// LabelStyle::Score while the variable's "track" has no effect. -i shows the short form of the IOU
// option.
TEST(ModelArgs, ShortFormsAndTheCommandLineOverTheEnvironment) {
    const Parsed p = parse({"-m", "short.tflite", "-t", "0.25", "-i", "0.6", "--labels", "score"},
                           {{"MODEL", "env.tflite"}, {"THRESHOLD", "0.9"}, {"LABELS", "track"}});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    EXPECT_EQ(p.args.model, "short.tflite");
    EXPECT_EQ(p.args.threshold, 0.25f);
    EXPECT_EQ(p.args.iou, 0.6f);
    EXPECT_EQ(p.args.labels, LabelStyle::Score);
}

// parse_mask_classes splits on exactly one space. The empty text gives an empty list, while
// doubled, leading or trailing spaces leave an empty piece and are refused with "empty". Each
// piece is an unsigned 64-bit number that may carry a plus sign. 18446744073709551615 is the
// largest such value and is accepted; one more is "too large", and a minus, comma or tab is an
// "invalid digit".
TEST(ModelArgs, MaskClassesAreSingleSpacedUnsignedNumbers) {
    struct Case {
        std::string text;
        std::vector<std::uint64_t> expected;
        std::string refusal;  // a word of the reason, empty when accepted
    };
    const Case cases[] = {
        {"1 2 3", {1, 2, 3}, ""},
        {"+3", {3}, ""},
        {"", {}, ""},
        {"0 0", {0, 0}, ""},
        {"18446744073709551615", {18446744073709551615ull}, ""},
        {"1  2", {}, "empty"},
        {" 1", {}, "empty"},
        {"1 ", {}, "empty"},
        {"+", {}, "empty"},
        {"1,2", {}, "invalid digit"},
        {"-1", {}, "invalid digit"},
        {"1\t2", {}, "invalid digit"},
        {"18446744073709551616", {}, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        auto parsed = parse_mask_classes(c.text);
        if (c.refusal.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, c.expected);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_THAT(parsed.error().message, HasSubstr(c.refusal));
        }
    }
    // On the command line a refused text ends the program with status 2, naming the option.
    const Parsed p = parse({"--model", "m.tflite", "--mask-classes", "1,2"});
    EXPECT_EQ(p.outcome.exit_status(), 2);
    EXPECT_THAT(p.outcome.text, HasSubstr("mask-classes"));
    EXPECT_THAT(p.outcome.text, HasSubstr("1,2"));
}

// Each case adds its arguments after --model m.tflite and expects an error with status 2 whose
// text names the option, variable or value at fault. Label styles and modes are case-sensitive,
// and a flag variable accepts "true" but not "1". A negative count is refused even in the
// --option=value form. 2147483648 is one past the largest 32-bit signed value. Repeating an option
// is an error rather than last-one-wins.
TEST(ModelArgs, RefusedValuesEndWithStatusTwo) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::string mentioned;
    };
    const Case cases[] = {
        {"a label style in capitals", {"--labels", "Score"}, {}, "label-score"},
        {"a flag variable of 1", {}, {{"TRACK", "1"}}, "TRACK"},
        {"a mode in capitals", {}, {{"MODE", "Peer"}}, "Peer"},
        {"a threshold that is not a number", {"--threshold", "high"}, {}, "high"},
        {"a box count below zero", {"--max-boxes=-1"}, {}, "max-boxes"},
        {"a level past 32 bits", {"--mask-compression-level", "2147483648"}, {}, "2147483648"},
        {"an option given twice", {"--engine", "cpu", "--engine", "npu"}, {}, "engine"},
        {"an unknown option", {"--no-such-option"}, {}, "no-such-option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"--model", "m.tflite"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Parsed p = parse(arguments, c.env);
        EXPECT_EQ(p.outcome.kind, Outcome::Kind::Error);
        EXPECT_EQ(p.outcome.exit_status(), 2);
        EXPECT_THAT(p.outcome.text, HasSubstr(c.mentioned));
    }
    // A level of 30 lies outside the range the help text states, and "gpu" is an engine other than
    // the default, yet both parse. This shows the level is bounded only by its integer type here.
    const Parsed accepted =
        parse({"--model", "m.tflite", "--mask-compression-level", "30", "--engine", "gpu"});
    ASSERT_TRUE(accepted.outcome.parsed()) << accepted.outcome.text;
    EXPECT_EQ(accepted.args.mask_compression_level, 30);
}

// -h and --help both yield Help, and --help exits with 0. Only the long help lists --mask-classes.
TEST(ModelArgs, HelpShowsTheTextsAndHidesMaskClassesFromTheShortForm) {
    const Parsed short_help = parse({"-h"});
    const Parsed long_help = parse({"--help"});
    ASSERT_EQ(short_help.outcome.kind, Outcome::Kind::Help);
    ASSERT_EQ(long_help.outcome.kind, Outcome::Kind::Help);
    EXPECT_EQ(long_help.outcome.exit_status(), 0);
    EXPECT_THAT(short_help.outcome.text, Not(HasSubstr("--mask-classes")));
    EXPECT_THAT(long_help.outcome.text, HasSubstr("--mask-classes <MASK_CLASSES>"));
    // Each phrase must appear verbatim, spelling included, because the match is by substring.
    for (const char* text :
         {"Pellix Detection Service", "enable publising visualization message",
          "enable tracking objects. Must be enabled for other --track_[...] flags to work",
          "--max-boxes <MAX_BOXES>", "Set the mask zstd compression level. Valid from -7 to 22.",
          "zenoh key expression for publishing foxglove visualization topic",
          "disable zenoh multicast scouting"})
        EXPECT_THAT(long_help.outcome.text, HasSubstr(text)) << text;
    EXPECT_THAT(long_help.outcome.text, HasSubstr("space seperated integers"));

    // --version yields a Version outcome whose text carries the program name followed by its
    // version.
    const Parsed version = parse({"--version"});
    EXPECT_EQ(version.outcome.kind, Outcome::Kind::Version);
    EXPECT_THAT(version.outcome.text, HasSubstr("tavrolune-model 2.5.3"));
}

}  // namespace
}  // namespace tavrolune_model::args
