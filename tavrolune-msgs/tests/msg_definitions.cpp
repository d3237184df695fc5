/*
 * Parses ROS 2 message-definition text line by line into a map from full type name to its ordered
 * fields, and prints such a map back as text. parse_definitions tracks the current definition,
 * starting at own_name and switching at each "MSG:" line. Each field line becomes a
 * FieldDefinition whose type resolve_type completes with the current definition's package.
 * Comments, blank lines, separators and constants are skipped, and definitions_text prints in the
 * map's name order rather than text order.
 */
#include "tavrolune-msgs/tests/msg_definitions.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace tavrolune_msgs::testing {

namespace {

// Names that resolve_type keeps as they are instead of giving them a package; a bound such as
// "<=8" is removed before the lookup.
constexpr std::array<std::string_view, 15> kPrimitives = {"bool",   "byte",  "char",   "float32", "float64",
                                                          "int8",   "uint8", "int16",  "uint16",  "int32",
                                                          "uint32", "int64", "uint64", "string",  "wstring"};

// Strips spaces and tabs at both ends, and returns an empty view for an all-blank text.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// "tavrolune_msgs/Detect" gives "tavrolune_msgs", and a name with no slash is returned whole.
std::string package_of(const std::string& name) { return name.substr(0, name.find('/')); }

// "pkg/msg/Name" and "pkg/Name" name the same type.
std::string full_name(std::string_view type, const std::string& package) {
    // Only a name without any slash takes the given package; otherwise the part before the first
    // slash and the part after the last are joined, so "pkg/msg/Name" gives "pkg/Name".
    const auto slash = type.find('/');
    if (slash == std::string_view::npos) {
        if (type == "Header") return "std_msgs/Header";
        return package + "/" + std::string(type);
    }
    const std::string_view last = type.substr(type.rfind('/') + 1);
    return std::string(type.substr(0, slash)) + "/" + std::string(last);
}

// "uint8[]" → base "uint8", array "[]"; "string<=8[<=4]" → "string<=8", "[<=4]".
std::string resolve_type(std::string_view type, const std::string& package) {
    const auto bracket = type.find('[');
    const std::string_view array = bracket == std::string_view::npos ? "" : type.substr(bracket);
    std::string_view base = type.substr(0, bracket);
    // "string<=8" gives bare "string", which is found among the primitives, so base keeps its
    // bound; "Box[3]" gives "pkg/Box[3]", where pkg is the current definition's package.
    const std::string_view bare = base.substr(0, base.find("<="));
    const bool primitive = std::find(kPrimitives.begin(), kPrimitives.end(), bare) != kPrimitives.end();
    return (primitive ? std::string(base) : full_name(base, package)) + std::string(array);
}

bool is_separator(std::string_view line) {
    return line.size() >= 3 && line.find_first_not_of('=') == std::string_view::npos;
}

}  // namespace

Definitions parse_definitions(std::string_view text, const std::string& own_name) {
    Definitions out;
    std::string current = own_name;
    // Creates the own type's entry so that it exists even when it has no fields.
    out[current];
    std::istringstream in{std::string(text)};
    std::string raw;
    while (std::getline(in, raw)) {
        // Drops the carriage return of CRLF texts, because trim only removes spaces and tabs.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (is_separator(line)) continue;
        // A prefix test: rfind from position 0 can only match at the start.
        if (line.rfind("MSG:", 0) == 0) {
            current = full_name(trim(line.substr(4)), "");
            out[current];
            continue;
        }
        const auto space = line.find_first_of(" \t");
        // A line with a type but no name is skipped.
        if (space == std::string_view::npos) continue;
        const std::string_view type = line.substr(0, space);
        std::string_view rest = trim(line.substr(space));
        const auto hash = rest.find('#');
        const auto equals = rest.find('=');
        // "uint8 UINT8=1" gives rest "UINT8=1", whose '=' comes before any '#', so the line is
        // dropped.
        if (equals != std::string_view::npos && (hash == std::string_view::npos || equals < hash))
            continue;  // a constant: NAME=VALUE, whose value may hold a '#'
        // "float64 w 1 # weight" gives rest "w 1", so the name is "w" and the default is "1".
        if (hash != std::string_view::npos) rest = trim(rest.substr(0, hash));
        const auto name_end = rest.find_first_of(" \t");
        FieldDefinition field;
        field.type = resolve_type(type, package_of(current));
        field.name = std::string(rest.substr(0, name_end));
        if (name_end != std::string_view::npos)
            field.default_value = std::string(trim(rest.substr(name_end)));
        out[current].push_back(std::move(field));
    }
    return out;
}

std::string definitions_text(const Definitions& definitions) {
    std::string out;
    // Prints in the map's sorted name order, so two texts with the same definitions in a different
    // order print the same.
    for (const auto& [name, fields] : definitions) {
        out += "MSG: " + name + "\n";
        for (const FieldDefinition& f : fields) {
            out += f.type + " " + f.name;
            // " = " and the default are written only when a default is present.
            if (!f.default_value.empty()) out += " = " + f.default_value;
            out += "\n";
        }
    }
    return out;
}

}  // namespace tavrolune_msgs::testing
