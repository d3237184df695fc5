#pragma once

// The message-definition texts, embedded when the program is built: each type's ROS 2 definition
// followed by the definitions it uses, as MCAP's "ros2msg" schema encoding concatenates them.

#include <array>
#include <cstddef>
#include <map>
#include <string_view>

namespace tavrolune_recorder {

struct SchemaEntry {
    std::string_view key;   // "schemas/" + package + "/msg/" + type + ".msg"
    std::string_view text;  // the definition, byte for byte as its file holds it
};

inline constexpr std::size_t kSchemaCount = 20;
extern const std::array<SchemaEntry, kSchemaCount> kSchemaEntries;

// Key to definition text, one entry per file. Keys are exact and case-sensitive; the Marker entry is
// "schemas/visualization_msgs/Marker.msg", without the "msg/" level. The views point at constants
// of the program.
using SchemaMap = std::map<std::string_view, std::string_view>;
SchemaMap schema_map();

}  // namespace tavrolune_recorder
