// The message-definition texts (the recorder's schemas/ files, read here as data): which
// definitions each carries, in order, their fields and constants, and their particular forms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "testing/src/testing.hpp"

namespace tavrolune_msgs {
namespace {

// The definitions that follow each type's own, in order.
struct Expected {
    // Path of the definition file, with the "schemas/" prefix that definition() strips.
    std::string_view key;
    // The "MSG: " names expected after the type's own definition, in file order; empty when the
    // text carries only the type itself.
    std::vector<std::string_view> dependents;
};
// The first test reads every entry here; the later tests read some of the same files by the same
// keys.
const Expected kExpected[] = {
    {"schemas/geometry_msgs/msg/TransformStamped.msg",
     {"std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Transform", "geometry_msgs/Vector3",
      "geometry_msgs/Quaternion"}},
    {"schemas/visualization_msgs/Marker.msg",
     {"builtin_interfaces/Duration", "geometry_msgs/Point", "geometry_msgs/Pose", "geometry_msgs/Quaternion",
      "geometry_msgs/Vector3", "sensor_msgs/CompressedImage", "std_msgs/Header", "builtin_interfaces/Time",
      "std_msgs/ColorRGBA", "visualization_msgs/MeshFile", "visualization_msgs/UVCoordinate"}},
    {"schemas/sensor_msgs/msg/Image.msg", {"std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/sensor_msgs/msg/PointCloud2.msg",
     {"sensor_msgs/PointField", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/sensor_msgs/msg/NavSatFix.msg",
     {"sensor_msgs/NavSatStatus", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/sensor_msgs/msg/Imu.msg",
     {"geometry_msgs/Quaternion", "geometry_msgs/Vector3", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/sensor_msgs/msg/CameraInfo.msg",
     {"sensor_msgs/RegionOfInterest", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/sensor_msgs/msg/NavSatStatus.msg", {}},
    {"schemas/sensor_msgs/msg/CompressedImage.msg", {"std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/foxglove_msgs/msg/ImageAnnotations.msg",
     {"foxglove_msgs/CircleAnnotation", "builtin_interfaces/Time", "foxglove_msgs/Color",
      "foxglove_msgs/Point2", "foxglove_msgs/PointsAnnotation", "foxglove_msgs/TextAnnotation"}},
    {"schemas/foxglove_msgs/msg/CompressedImage.msg", {}},
    {"schemas/foxglove_msgs/msg/CompressedVideo.msg", {}},
    {"schemas/tavrolune_msgs/msg/ModelInfo.msg", {"std_msgs/Header"}},
    {"schemas/tavrolune_msgs/msg/LocalTime.msg",
     {"tavrolune_msgs/Date", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/tavrolune_msgs/msg/Mask.msg", {}},
    {"schemas/tavrolune_msgs/msg/RadarInfo.msg", {"std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/tavrolune_msgs/msg/Model.msg",
     {"tavrolune_msgs/Box", "tavrolune_msgs/Track", "tavrolune_msgs/Mask", "std_msgs/Header",
      "builtin_interfaces/Time", "builtin_interfaces/Duration"}},
    {"schemas/tavrolune_msgs/msg/Detect.msg",
     {"tavrolune_msgs/Box", "tavrolune_msgs/Track", "std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/tavrolune_msgs/msg/RadarCube.msg", {"std_msgs/Header", "builtin_interfaces/Time"}},
    {"schemas/tavrolune_msgs/msg/DmaBuffer.msg", {"std_msgs/Header", "builtin_interfaces/Time"}},
};

// split() treats a line of exactly 80 '=' characters as the boundary between definitions; a
// shorter or longer run, or one with trailing spaces, is kept as an ordinary line.
const std::string kSeparator(80, '=');

// The text of the file behind a key ("schemas/" + its path under the schema folder).
std::string definition(std::string_view key) {
    // substr(8) drops "schemas/", so "schemas/sensor_msgs/msg/Image.msg" becomes
    // sensor_msgs/msg/Image.msg under TAVROLUNE_SCHEMA_DIR.
    const auto path = std::filesystem::path(TAVROLUNE_SCHEMA_DIR) / std::string(key.substr(8));
    std::string text = tavrolune_testing::read_file(path);
    // A missing or empty file is a non-fatal failure and the empty text is still returned, so
    // callers go on and fail on their own checks.
    EXPECT_FALSE(text.empty()) << path;
    return text;
}

// Splits the way getline does: a final newline adds no empty line, and a last line without one is
// still kept.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) {
        // Dropping one trailing carriage return lets CRLF texts such as TransformStamped split and
        // compare like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// One definition: its "MSG: " name (empty for the first) and its lines.
struct Definition {
    std::string name;
    std::vector<std::string> lines;
};
// Starts with one unnamed entry for the type's own definition; each separator opens a new entry,
// so N separators give N+1 entries.
std::vector<Definition> split(std::string_view text) {
    std::vector<Definition> defs(1);
    for (const std::string& line : lines_of(text)) {
        if (line == kSeparator) {
            defs.emplace_back();
        } else if (line.rfind("MSG: ", 0) == 0 && defs.size() > 1 && defs.back().name.empty()) {
            defs.back().name = line.substr(5);
        } else {
            // Blank lines and comments are kept too, so the counts and form checks see the text as
            // written.
            defs.back().lines.push_back(line);
        }
    }
    return defs;
}

// Only spaces count as leading indentation here; a line of nothing but spaces is blank.
bool is_comment_or_blank(const std::string& line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string::npos || line[first] == '#';
}
// A field is any remaining line without '='; a default such as "float64 w 1" has none and so
// counts as a field.
std::size_t count_fields(const Definition& d) {
    return static_cast<std::size_t>(std::count_if(d.lines.begin(), d.lines.end(), [](const std::string& l) {
        return !is_comment_or_blank(l) && l.find('=') == std::string::npos;
    }));
}
// A constant is any non-comment line holding '=' anywhere; "uint8 X=1" counts here and not in
// count_fields.
std::size_t count_constants(const Definition& d) {
    return static_cast<std::size_t>(std::count_if(d.lines.begin(), d.lines.end(), [](const std::string& l) {
        return !is_comment_or_blank(l) && l.find('=') != std::string::npos;
    }));
}

TEST(SchemaTexts, AreAsciiWithDependentsInOrder) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(std::string(e.key));
        const std::string text = definition(e.key);
        // Every byte must lie between 1 and 126: NUL, DEL and any byte with the high bit set fail
        // whether char is signed or unsigned.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; }));
        // Exactly one file is expected to end its lines with CRLF; every other file must use bare
        // LF throughout.
        const bool crlf = e.key == "schemas/geometry_msgs/msg/TransformStamped.msg";
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\n') continue;
            // ASSERT returns from the whole test at the first line end that breaks the rule,
            // naming its byte offset, so later files are not checked after a failure.
            ASSERT_EQ(i > 0 && text[i - 1] == '\r', crlf) << "line end at byte " << i;
        }
        const auto defs = split(text);
        std::vector<std::string_view> names;
        // Index 0 is the type's own unnamed part, so only entries from 1 on are compared with the
        // dependents.
        for (std::size_t i = 1; i < defs.size(); ++i) names.push_back(defs[i].name);
        EXPECT_EQ(names, e.dependents);
    }
}

TEST(SchemaTexts, OwnTypesHaveTheirFieldAndConstantCounts) {
    struct Case {
        std::string_view key;
        std::string_view definition;  // empty: the type's own
        std::size_t fields;
        std::size_t constants;
    };
    const Case cases[] = {
        {"schemas/tavrolune_msgs/msg/DmaBuffer.msg", "", 8, 0},
        {"schemas/tavrolune_msgs/msg/Detect.msg", "", 5, 0},
        {"schemas/tavrolune_msgs/msg/Detect.msg", "tavrolune_msgs/Box", 9, 0},
        {"schemas/tavrolune_msgs/msg/Detect.msg", "tavrolune_msgs/Track", 3, 0},
        {"schemas/tavrolune_msgs/msg/Model.msg", "tavrolune_msgs/Box", 9, 0},
        {"schemas/tavrolune_msgs/msg/Model.msg", "tavrolune_msgs/Mask", 6, 0},
        {"schemas/tavrolune_msgs/msg/Mask.msg", "", 6, 0},
        {"schemas/tavrolune_msgs/msg/ModelInfo.msg", "", 9, 13},
        {"schemas/tavrolune_msgs/msg/Model.msg", "", 7, 0},
        {"schemas/tavrolune_msgs/msg/LocalTime.msg", "", 4, 0},
        {"schemas/tavrolune_msgs/msg/LocalTime.msg", "tavrolune_msgs/Date", 3, 0},
        {"schemas/tavrolune_msgs/msg/RadarInfo.msg", "", 6, 0},
        {"schemas/tavrolune_msgs/msg/RadarCube.msg", "", 7, 7},
        {"schemas/visualization_msgs/Marker.msg", "", 19, 16},
        {"schemas/sensor_msgs/msg/CameraInfo.msg", "", 11, 0},
        {"schemas/sensor_msgs/msg/NavSatStatus.msg", "", 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.definition));
        const auto defs = split(definition(c.key));
        // An empty c.definition matches defs[0], whose name is empty, and so selects the type's
        // own part.
        auto it = std::find_if(defs.begin(), defs.end(),
                               [&](const Definition& d) { return d.name == c.definition; });
        // A missing definition ends the whole test, not just this case, because ASSERT returns
        // from the test body.
        ASSERT_NE(it, defs.end());
        EXPECT_EQ(count_fields(*it), c.fields);
        EXPECT_EQ(count_constants(*it), c.constants);
    }
}

TEST(SchemaTexts, KeepTheirParticularForms) {
    // The detection text puts the Box and Track comments before their MSG lines and indents
    // their fields by two blanks.
    const auto detect = lines_of(definition("schemas/tavrolune_msgs/msg/Detect.msg"));
    for (std::string_view name : {"MSG: tavrolune_msgs/Box", "MSG: tavrolune_msgs/Track"}) {
        auto msg = std::find(detect.begin(), detect.end(), name);
        ASSERT_NE(msg, detect.end());
        // Requires the MSG line to be at least the third line, so the line checked above it is not
        // the file's first line.
        ASSERT_NE(msg - 1, detect.begin());
        EXPECT_EQ((msg - 1)->rfind('#', 0), 0u) << name;
        // The line after MSG must begin with two blanks; at(2) below then rejects a third blank,
        // and it throws if the line has fewer than three characters.
        EXPECT_EQ((msg + 1)->rfind("  ", 0), 0u) << name;
        EXPECT_NE((msg + 1)->at(2), ' ');
    }
    // The model-information text's Header has no blank line.
    const auto info = split(definition("schemas/tavrolune_msgs/msg/ModelInfo.msg"));
    // ModelInfo's text is its own part plus a single Header with no Time definition after it,
    // matching its kExpected entry.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_TRUE(std::none_of(info[1].lines.begin(), info[1].lines.end(),
                             [](const std::string& l) { return l.empty(); }));
    // Opening comments of the own types.
    const std::pair<std::string_view, std::string_view> openings[] = {
        {"schemas/tavrolune_msgs/msg/DmaBuffer.msg", "# DMA Buffer Message Interface - tavrolune/dma/buffer"},
        {"schemas/tavrolune_msgs/msg/Detect.msg", "# Detect Message Interface - tavrolune/detect/boxes2d"},
        {"schemas/tavrolune_msgs/msg/Model.msg", "# Model Message Interface - tavrolune/msg/Model"},
        {"schemas/tavrolune_msgs/msg/LocalTime.msg",
         "# Local Time Message Interface - tavrolune/msg/LocalTime"},
        {"schemas/tavrolune_msgs/msg/RadarInfo.msg",
         "# Radar Information Message Interface - tavrolune/msg/RadarInfo"},
        {"schemas/tavrolune_msgs/msg/RadarCube.msg",
         "# Radar Cube Message Interface - tavrolune/msg/RadarCube"},
    };
    // The opening comment must be the file's very first line, not merely its first comment.
    for (const auto& [key, first] : openings) EXPECT_EQ(lines_of(definition(key)).front(), first) << key;
    const auto model = split(definition("schemas/tavrolune_msgs/msg/Model.msg"));
    // model[1] is Model's first dependent, Box per kExpected, and its lines must begin with its
    // own opening comment rather than a blank.
    EXPECT_EQ(model[1].lines.front(), "# Box Message Interface - tavrolune/msg/Box");
    // Quaternion carries the only defaults.
    const auto tf = split(definition("schemas/geometry_msgs/msg/TransformStamped.msg"));
    // tf.back() is Quaternion, last in TransformStamped's list; IsSupersetOf ignores order and
    // extra lines, so this checks only that the four default lines are present.
    EXPECT_THAT(tf.back().lines,
                ::testing::IsSupersetOf({"float64 x 0", "float64 y 0", "float64 z 0", "float64 w 1"}));
}

}  // namespace
}  // namespace tavrolune_msgs
