#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// The services' settings files under /etc/default: KEY=value lines read into JSON for the
// browser, and rewritten with the values it sends.
namespace tavrolune_websrv {

// GET /config/{service}/details, system variant: the settings of /etc/default/<service> as a JSON
// object, keys in byte order; {} when the name is not plain or the file cannot be read as UTF-8.
Reply service_details_from_file(const ControlState& state, std::string_view service);
// The same route in the process variant: the web server's own topic and drawing options.
Reply service_details_from_args(const args::Args& settings);

// POST /config/{service}: the members of the body object rewrite the settings of
// /etc/default/<fileName>, and the service restarts when it is running (except the web server's
// own unit, and a running replay, which keeps its settings until the next replay; the reply says
// so). The name must be a plain file name and a unit name. Every value must be a text without a
// line end or NUL that the service's program takes (settings_rules), alone and with the rest of
// the new file; a directory it names must be one the system may use. A refused value is answered
// 400 "Invalid setting <KEY>: <reason>", and nothing is written or run.
Reply save_service_config(ControlState& state, const nlohmann::json& body);

// Whether the service manager reads a value back unchanged once it is written in double quotes:
// a line end or NUL inside would end or cut the value.
bool is_writable_setting_value(std::string_view value) noexcept;

// A settings line with a value in the service manager's double-quoted form: K in upper case
// (Unicode), " = ", the value in double quotes with '"', '\', '`' and '$' escaped.
std::string setting_line(std::string_view key, std::string_view value);
// A member name as its line is written: in upper case.
std::string upper_key(std::string_view key);
// Whether the line a member writes sets a directory of the service (the recorder's storage, the
// web server's document root), whose value must then be a directory the system may use.
bool names_directory(std::string_view service, std::string_view key);

// Whether `line` sets the member name `key`: optional white space, the key compared under Unicode
// case folding, optional white space, then "=". The key is taken literally.
bool line_sets_key(std::string_view line, std::string_view key);

// The new text of a settings file: every line that one of the object's members sets (the members
// tried in byte order of their names) becomes that member's setting line, with a string value
// written as it is and any other value as the empty text; every other line stays. Each line ends
// in a line feed. Members that no line sets are not added.
std::string rewrite_settings(std::string_view text, const nlohmann::json& members);

// Replaces a file with new content atomically: a temporary file beside it with the old file's
// mode and owner, flushed to disk, then renamed over it. A link is kept and its target replaced.
// The file must exist; nothing is created in its place when any step fails.
tavrolune::Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace tavrolune_websrv
