/*
 * Builds the replies, status texts, name checks and small parsers that the control routes share.
 * SystemUnits is filled once by its constructor and only read afterwards, since its other methods
 * are const. read_text_file and read_lines cap a file at kMaxTextFileBytes and check it for UTF-8.
 * read_lines splits a file through for_each_line, so a file and an in-memory text break into the
 * same lines. setting_value and without_double_quotes both use is_quoted_escape, so they unescape
 * the same four characters.
 */
#include "tavrolune-websrv/src/control_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

namespace tavrolune_websrv {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// read_text_file and read_lines both return this text, so a caller sees one error for bad bytes
// whichever reader it used.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Whether the last character of a text is escaped: an odd run of backslashes stands before it.
bool last_is_escaped(std::string_view text) noexcept {
    std::size_t backslashes = 0;
    // The count starts at the character before the last one and walks left while it meets
    // backslashes. The caller passes a non-empty text. For the text a, \, \, " it counts 2, which
    // is even, so the quote is not escaped. For \, " it counts 1, so the quote is escaped.
    for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 1;
}

}  // namespace

Reply Reply::json(int status, std::string body) { return {status, "application/json", std::move(body)}; }
Reply Reply::bare(int status, std::string body) { return {status, std::nullopt, std::move(body)}; }
Reply Reply::text(int status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
}

Reply message_reply(int status, std::string_view message, std::string_view state) {
    return Reply::json(status, "{\"message\":" + tavrolune::json_quote(message) +
                                   ",\"status\":" + tavrolune::json_quote(state) + "}");
}

std::string status_text(int wait_status) {
    return "ExitStatus(unix_wait_status(" + std::to_string(wait_status) + "))";
}

std::string exit_status_text(int wait_status) {
    // A wait status whose exit code is 1 gives "exit status: 1".
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        std::string out = "signal: " + std::to_string(signal);
        // The name is added only when sigabbrev_np returns one; an unknown number leaves the bare
        // "signal: N".
        if (const char* name = ::sigabbrev_np(signal)) out += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(wait_status)) out += " (core dumped)";
        return out;
    }
    // A status that is neither an exit nor a signal, such as a stop, falls back to the raw debug
    // form.
    return status_text(wait_status);
}

// The two-character view keeps the NUL in the search set; a plain "/\0" literal would end at the
// NUL.
bool is_plain_file_name(std::string_view name) noexcept {
    // A NUL would cut the name short where the system reads it.
    return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           name != "." && name != "..";
}

bool is_unit_name(std::string_view name) noexcept {
    // A leading "-" would let the service manager take the name as an option.
    if (name.empty() || name.size() > 255 || name.front() == '-' || name.front() == '@') return false;
    // A suffix needs a name before it: ".target" alone, "." and ".." are no units.
    const std::size_t dot = name.rfind('.');
    // rfind finds the second dot of "..", at index 1, so ".." needs its own test beside dot == 0.
    if (dot == 0 || name == "..") return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        // Any other byte, such as a space, "/" or "*", refuses the whole name.
        if (!letter && !digit && std::string_view(":-_.\\@").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The fixed units and targets come first, and further names that fail is_unit_name are skipped
// without notice. "x.target" adds target "x", "y.service" adds unit "y", and "z.socket" stays
// whole as a unit. The sets fold duplicates.
SystemUnits::SystemUnits(const std::vector<std::string>& further)
    : units_{"camera", "model", "recorder", "replay", "webui"}, targets_{"live", "replay"} {
    constexpr std::string_view kTarget = ".target";
    for (const std::string& name : further) {
        if (!is_unit_name(name)) continue;
        if (name.ends_with(kTarget)) {
            targets_.emplace(name.substr(0, name.size() - kTarget.size()));
        } else {
            constexpr std::string_view kService = ".service";
            units_.emplace(name.ends_with(kService) ? name.substr(0, name.size() - kService.size()) : name);
        }
    }
}

bool SystemUnits::unit(std::string_view name) const {
    constexpr std::string_view kService = ".service";
    // Only one suffix is removed, so both "camera" and "camera.service" match "camera".
    if (name.ends_with(kService)) name.remove_suffix(kService.size());
    return units_.contains(name);
}

// Targets are stored without their suffix, so "live" matches but "live.target" does not.
bool SystemUnits::target(std::string_view name) const { return targets_.contains(name); }

// No suffix is stripped here, so "camera.service" is refused while unit() would accept it.
bool SystemUnits::settings_file(std::string_view name) const { return units_.contains(name); }

std::string json_number(double value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return "null";
    return tavrolune::format_float_detailed(value);
}

Result<std::string> read_text_file(const std::string& path) {
    TAVROLUNE_TRY(std::string text, tavrolune::read_file<std::string>(path, kMaxTextFileBytes));
    if (!tavrolune::is_valid_utf8(text)) return Error{ErrorKind::InvalidArgument, std::string(kNotUtf8)};
    return text;
}

Result<void> read_lines(const std::string& path, const std::function<bool(std::string_view)>& line) {
    TAVROLUNE_TRY(const std::string text, tavrolune::read_file<std::string>(path, kMaxTextFileBytes));
    // Only the lines read need be UTF-8: reading ends where `line` says it has what it wanted.
    std::optional<Error> refused;
    bool go_on = true;
    for_each_line(text, [&](std::string_view piece) {
        // for_each_line cannot be stopped from inside, so these flags turn the remaining calls
        // into no-ops.
        if (!go_on || refused) return;
        if (!tavrolune::is_valid_utf8(piece)) {
            // `line` is never called after the first invalid line.
            refused = Error{ErrorKind::InvalidArgument, std::string(kNotUtf8)};
            return;
        }
        go_on = line(piece);
    });
    if (refused) return std::move(*refused);
    return tavrolune::ok();
}

std::string join_path(std::string_view base, std::string_view part) {
    std::string out(base);
    // join_path("/etc/default", "camera") gives "/etc/default/camera", and ("", "x") gives "x".
    // `part` is appended as it stands.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(part);
    return out;
}

std::optional<std::string_view> path_extension(std::string_view path) noexcept {
    // Trailing slashes and trailing "." components are removed in turn. "a/b.txt/./" becomes
    // "a/b.txt/." and then "a/b.txt", which gives "txt". A path of "." ends empty and has no
    // extension.
    while (true) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == "." || path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this test the dot at index 1 of ".." would give an empty extension.
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot, as in ".profile", is no extension. A name ending in "." yields an empty view.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_quoted_escape(char c) noexcept { return c == '"' || c == '\\' || c == '`' || c == '$'; }

std::optional<std::string> setting_value(std::string_view line) {
    const std::size_t at = line.find('=');
    // No "=" or more than one refuses the line, so "A=b=c" gives nothing.
    if (at == std::string_view::npos || line.find('=', at + 1) != std::string_view::npos) return std::nullopt;
    std::string_view value = tavrolune::trim_white_space(line.substr(at + 1));
    // The quote test is made before stripping, because stripping removes the very quote it looks
    // for.
    const bool quoted = !value.empty() && value.front() == '"';
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    // An escaped trailing quote stays only in a quoted value. KEY="a\"" trims to a\"", whose last
    // quote follows a quote and goes. That leaves a\", whose quote is escaped, so it stays and is
    // read below as a".
    while (!value.empty() && value.back() == '"' && !(quoted && last_is_escaped(value)))
        value.remove_suffix(1);
    if (!quoted) return std::string(value);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash before any other character is kept together with that character, so \n stays
        // two bytes.
        if (value[i] == '\\' && i + 1 < value.size() && is_quoted_escape(value[i + 1])) ++i;
        out += value[i];
    }
    return out;
}

std::string without_double_quotes(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escape is read only inside quotes. a"b\"c"d gives ab"cd, while outside quotes the
        // pair \" keeps the backslash and the quote toggles the state.
        if (quoted && c == '\\' && i + 1 < value.size() && is_quoted_escape(value[i + 1])) {
            out += value[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else {
            out += c;
        }
    }
    return out;
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& line) {
    // An empty text calls `line` never, and a text ending in "\n" gives no empty last line.
    // "a\n\nb" gives "a", "" and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view piece = text.substr(0, end);
        // A carriage return is dropped only before a line feed, so a last line without one keeps
        // its "\r".
        if (end != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        line(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace tavrolune_websrv
