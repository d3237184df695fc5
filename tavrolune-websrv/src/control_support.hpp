#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/log_target.hpp"

// What the control routes share: their reply, the fixed places of the system they work on, the
// texts of failed operations and commands, the checks that a name from a request is safe to use,
// and compact JSON.
namespace tavrolune_websrv {

// The answer of a control route. A reply without a content type is sent without that header.
struct Reply {
    int status = 200;
    std::optional<std::string> content_type;
    std::string body;

    // "application/json"
    static Reply json(int status, std::string body);
    // Plain text without a Content-Type header.
    static Reply bare(int status, std::string body);
    // "text/plain; charset=utf-8"
    static Reply text(int status, std::string body);

    bool operator==(const Reply&) const = default;
};

// The JSON reply most control routes give: {"message":..,"status":..}, keys in byte order.
Reply message_reply(int status, std::string_view message, std::string_view state);

// Where the system's fixed files live and where commands are looked up. The program always uses
// the real places; tests point them at a temporary tree and at fake commands. No option changes
// them.
struct SystemRoot {
    std::string etc_default = "/etc/default";
    std::string var_run = "/var/run";
    std::string proc = "/proc";
    // The search path of the commands and of the children they start; nothing: the server's own.
    std::optional<std::string> search_path;

    std::string default_file(std::string_view name) const { return etc_default + "/" + std::string(name); }
    std::string run_file(std::string_view name) const { return var_run + "/" + std::string(name); }
};

// A command's raw wait status in its debug form: "ExitStatus(unix_wait_status(256))".
std::string status_text(int wait_status);
// A command's end as it reads: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

// A service or file name used as one path component: not empty, no "/" or NUL, neither "." nor
// "..".
bool is_plain_file_name(std::string_view name) noexcept;
// A unit or target name that the service manager takes as one unit and never as an option, a
// path or a pattern: 1 to 255 bytes of letters, digits and ":-_.\@", beginning with neither "-"
// nor "@", and with a name before its last "." (so not ".", ".." or ".target").
bool is_unit_name(std::string_view name) noexcept;

// The units and targets of this system, the only ones a request may name: its own programs'
// units (camera, model, recorder, replay, webui), its live and replay targets (live.target,
// replay.target), and the further units and targets (a name ending in ".target") that the
// server's options name. A unit may be named with or without its ".service" suffix; a target by
// its name without ".target".
class SystemUnits {
public:
    explicit SystemUnits(const std::vector<std::string>& further = {});
    bool unit(std::string_view name) const;
    bool target(std::string_view name) const;
    // A unit by the plain name its settings file bears (no suffix).
    bool settings_file(std::string_view name) const;

private:
    std::set<std::string, std::less<>> units_;
    std::set<std::string, std::less<>> targets_;
};

// A JSON number in the shortest form that reads back to the same double, whole values with
// ".0"; null for a value that is not finite.
std::string json_number(double value);

// The settings, process-id and environment files the server reads hold a few lines; a file far
// larger is none of them.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{1} << 20;

// Reads a whole file, a regular one of at most kMaxTextFileBytes, as UTF-8 text. InvalidArgument
// "stream did not contain valid UTF-8" for other bytes; the errors of tavrolune::read_file
// otherwise.
tavrolune::Result<std::string> read_text_file(const std::string& path);

// Reads a file as read_text_file does and hands over its lines as for_each_line splits them: a
// line ends at a line feed, a carriage return before it is dropped, the last line needs none. Each
// line handed over must be UTF-8 (else the error of read_text_file); `line` returns false to stop.
tavrolune::Result<void> read_lines(const std::string& path,
                                   const std::function<bool(std::string_view)>& line);

// Joins a base path and a relative part with one "/" (none when the base is empty or ends in
// one).
std::string join_path(std::string_view base, std::string_view part);

// The extension of a path's last component: the text after its last ".", or nothing for a
// component without one, whose only "." comes first, or that is "..". Slashes and "." components
// at the end do not count as the last component.
std::optional<std::string_view> path_extension(std::string_view path) noexcept;

// The characters that a backslash stands before inside the double quotes of a settings value,
// where the service manager (like a shell) reads the pair as the character itself.
bool is_quoted_escape(char c) noexcept;

// The value of a KEY=value line that splits into exactly two pieces at "=": trimmed of Unicode
// white space, then stripped of every double quote at either end; nothing for a line of another
// shape. Single quotes and white space inside the quotes stay. A value that begins with a double
// quote is read as the service manager reads it: a backslash before '"', '\', '`' or '$' stands
// for that character (and an escaped quote at the end stays).
std::optional<std::string> setting_value(std::string_view line);

// A settings value with every double quote taken out, except that inside double quotes a
// backslash before '"', '\', '`' or '$' stands for that character, as the service manager reads
// it. Without a backslash that is every double quote removed.
std::string without_double_quotes(std::string_view value);

// The lines of a text, split as read_lines splits a file.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& line);

}  // namespace tavrolune_websrv
