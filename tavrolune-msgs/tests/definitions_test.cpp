// Every message struct against its message-definition text, field by field: names, types, order,
// arrays and sequences, nested types and declared defaults. The field lists of the structs drive
// the codec, the texts go into every recording and to every reader of one; neither may drift.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tavrolune-msgs/src/cdr.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-msgs/tests/msg_definitions.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_msgs {
namespace {

using testing::Definitions;
using testing::FieldDefinition;
using testing::parse_definitions;

using AllMessages =
    std::tuple<DmaBuffer, Detect, Mask, ModelInfo, Model, LocalTime, RadarInfo, RadarCube, CameraInfo,
               CompressedImage, TransformStamped, CompressedVideo, ImageAnnotations>;

// The definition names of the types that travel only inside messages.
template <typename T>
constexpr std::string_view kNestedName = "";
template <>
constexpr std::string_view kNestedName<Time> = "builtin_interfaces/Time";
template <>
constexpr std::string_view kNestedName<Duration> = "builtin_interfaces/Duration";
template <>
constexpr std::string_view kNestedName<Header> = "std_msgs/Header";
template <>
constexpr std::string_view kNestedName<Track> = "tavrolune_msgs/Track";
template <>
constexpr std::string_view kNestedName<Box> = "tavrolune_msgs/Box";
template <>
constexpr std::string_view kNestedName<Date> = "tavrolune_msgs/Date";
template <>
constexpr std::string_view kNestedName<RegionOfInterest> = "sensor_msgs/RegionOfInterest";
template <>
constexpr std::string_view kNestedName<Vector3> = "geometry_msgs/Vector3";
template <>
constexpr std::string_view kNestedName<Quaternion> = "geometry_msgs/Quaternion";
template <>
constexpr std::string_view kNestedName<Transform> = "geometry_msgs/Transform";
template <>
constexpr std::string_view kNestedName<Color> = "foxglove_msgs/Color";
template <>
constexpr std::string_view kNestedName<Point2> = "foxglove_msgs/Point2";
template <>
constexpr std::string_view kNestedName<CircleAnnotation> = "foxglove_msgs/CircleAnnotation";
template <>
constexpr std::string_view kNestedName<PointsAnnotation> = "foxglove_msgs/PointsAnnotation";
template <>
constexpr std::string_view kNestedName<TextAnnotation> = "foxglove_msgs/TextAnnotation";

// "tavrolune_msgs/msg/Detect" is defined as "tavrolune_msgs/Detect".
template <typename T>
std::string definition_name() {
    if constexpr (Message<T>) {
        std::string name(T::kTypeName);
        return name.erase(name.find("/msg/"), 4);
    } else {
        static_assert(!kNestedName<T>.empty(), "a nested type without its definition name");
        return std::string(kNestedName<T>);
    }
}

template <typename T>
void describe(Definitions& out);

// The definition's form of a field's type; a struct is described too, once.
template <typename T>
std::string type_of(Definitions& out) {
    if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "int8";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "uint8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "int16";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "uint16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "uint32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "uint64";
    else if constexpr (std::is_same_v<T, float>)
        return "float32";
    else if constexpr (std::is_same_v<T, double>)
        return "float64";
    else if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (cdr::IsVector<T>::value)
        return type_of<typename T::value_type>(out) + "[]";
    else if constexpr (cdr::IsArray<T>::value)
        return type_of<typename T::value_type>(out) + "[" + std::to_string(std::tuple_size_v<T>) + "]";
    else {
        describe<T>(out);
        return definition_name<T>();
    }
}

// Walks a struct's field list, as the codec does, writing down each field.
struct Describer {
    Definitions& out;
    std::vector<FieldDefinition> fields;

    template <typename T>
    void field(const char* name, const T& value) {
        FieldDefinition f{type_of<T>(out), name, ""};
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
            f.default_value = std::to_string(value);
        fields.push_back(std::move(f));
    }
};

template <typename T>
void describe(Definitions& out) {
    const std::string name = definition_name<T>();
    if (out.count(name) > 0) return;
    out[name];  // taken before the walk, so that a type met again is not walked twice
    const T value{};
    Describer describer{out, {}};
    visit_fields(describer, value);
    out[name] = std::move(describer.fields);
}

template <typename T>
Definitions described() {
    Definitions out;
    describe<T>(out);
    return out;
}

// What the text defines that the structs do not declare so, one line each. A default the text
// gives is the struct's default value; a field without one in the text may default as it likes.
std::vector<std::string> differences(const Definitions& structs, const Definitions& text) {
    std::vector<std::string> found;
    for (const auto& [name, fields] : text) {
        const auto ours = structs.find(name);
        if (ours == structs.end()) {
            found.push_back(name + ": defined by the text, reached by no struct");
            continue;
        }
        const std::vector<FieldDefinition>& declared = ours->second;
        if (declared.size() != fields.size())
            found.push_back(name + ": " + std::to_string(declared.size()) + " fields in the struct, " +
                            std::to_string(fields.size()) + " in the text");
        for (std::size_t i = 0; i < std::min(declared.size(), fields.size()); ++i) {
            const FieldDefinition& a = declared[i];
            const FieldDefinition& b = fields[i];
            if (a.type != b.type || a.name != b.name)
                found.push_back(name + " field " + std::to_string(i) + ": struct '" + a.type + " " + a.name +
                                "', text '" + b.type + " " + b.name + "'");
            else if (!b.default_value.empty() &&
                     (a.default_value.empty() || std::stod(a.default_value) != std::stod(b.default_value)))
                found.push_back(name + "." + a.name + ": default " + a.default_value + " in the struct, " +
                                b.default_value + " in the text");
        }
    }
    return found;
}

// The text of a message type's definition file.
std::string definition_text(std::string_view type_name) {
    return tavrolune_testing::read_file(std::filesystem::path(TAVROLUNE_SCHEMA_DIR) /
                                        (std::string(type_name) + ".msg"));
}

template <typename T>
void expect_struct_matches_its_text(std::set<std::string>& defined, std::set<std::string>& reached) {
    SCOPED_TRACE(std::string(T::kTypeName));
    const std::string text = definition_text(T::kTypeName);
    ASSERT_FALSE(text.empty());
    const Definitions structs = described<T>();
    const Definitions parsed = parse_definitions(text, definition_name<T>());
    EXPECT_THAT(differences(structs, parsed), ::testing::IsEmpty());
    for (const auto& [name, fields] : parsed) defined.insert(name);
    for (const auto& [name, fields] : structs) reached.insert(name);
}

TEST(MessageDefinitions, EveryStructIsItsTextFieldByField) {
    std::set<std::string> defined;
    std::set<std::string> reached;
    std::apply(
        [&](auto... message) { (expect_struct_matches_its_text<decltype(message)>(defined, reached), ...); },
        AllMessages{});
    // A text may leave out a definition that another text holds, but every type a struct reaches
    // is held to a definition somewhere.
    for (const std::string& name : reached)
        EXPECT_EQ(defined.count(name), 1u) << name << " is defined by no text";
}

// A change of any kind to a definition is caught.
TEST(MessageDefinitions, AChangedDefinitionIsADifference) {
    struct Case {
        const char* name;
        std::string_view type_name;
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"a field renamed", DmaBuffer::kTypeName, "uint32 stride", "uint32 pitch"},
        {"a type changed", Detect::kTypeName, "uint32 nanosec", "int32 nanosec"},
        {"a sequence made one value", Detect::kTypeName, "tavrolune_msgs/Box[] boxes",
         "tavrolune_msgs/Box boxes"},
        {"an array resized", CameraInfo::kTypeName, "float64[9]  k", "float64[8]  k"},
        {"two fields swapped", Detect::kTypeName,
         "string id # unique identifier of the track\n  int32 lifetime",
         "int32 lifetime # moved before the id\n  string id"},
        {"a nested type replaced", Detect::kTypeName, "tavrolune_msgs/Track track",
         "tavrolune_msgs/Date track"},
        {"a field added", Mask::kTypeName, "bool boxed", "bool boxed\nuint8 extra"},
        {"a field dropped", RadarInfo::kTypeName, "bool cube", ""},
        {"a default changed", TransformStamped::kTypeName, "float64 w 1", "float64 w 0"},
    };
    const auto differs = [](std::string_view type_name, const std::string& text) {
        const auto check = [&](auto message) {
            using T = decltype(message);
            if (T::kTypeName != type_name) return false;
            return !differences(described<T>(), parse_definitions(text, definition_name<T>())).empty();
        };
        return std::apply([&](auto... message) { return (check(message) || ...); }, AllMessages{});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = definition_text(c.type_name);
        ASSERT_FALSE(differs(c.type_name, text));
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        EXPECT_TRUE(differs(c.type_name, text));
    }
}

}  // namespace
}  // namespace tavrolune_msgs
