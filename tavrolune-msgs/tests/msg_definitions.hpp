#pragma once

// A reader of ROS 2 message-definition texts (a type's own definition, then each definition it
// depends on after a line of '=' and a "MSG: package/Name" line), as far as the tests need them:
// the fields of every definition, in order, with their types resolved to full names.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrolune_msgs::testing {

struct FieldDefinition {
    // A primitive ("uint32", "string", "string<=8") or a full type name ("std_msgs/Header"),
    // followed by the array form: "[]", "[9]" or "[<=4]".
    std::string type;
    std::string name;
    std::string default_value;  // the text after the name, if any

    friend bool operator==(const FieldDefinition&, const FieldDefinition&) = default;
};

// Definitions by full name ("tavrolune_msgs/Box"); constants are left out.
using Definitions = std::map<std::string, std::vector<FieldDefinition>>;

// Reads a whole text whose own type is `own_name` ("tavrolune_msgs/Detect"). A type without a
// package takes that of the definition it appears in, except Header (std_msgs/Header).
Definitions parse_definitions(std::string_view text, const std::string& own_name);

// One line per field ("uint8[] mask", "float64 w = 1"), each definition after "MSG: <name>".
std::string definitions_text(const Definitions& definitions);

}  // namespace tavrolune_msgs::testing
