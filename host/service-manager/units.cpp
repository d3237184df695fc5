/*
 * Reads a directory of unit files into UnitFile records keyed by unit name. load_units lists the
 * directory and passes each .service.in template through replace_defines, which fills @NAME@
 * placeholders from the caller's defines. parse_unit then walks the text line by line, remembers
 * the current [section], and dispatches each key on "section/key" to fill the record or reject the
 * file. unit_name gives names their suffix, both for directory entries and for the words of Wants
 * and Conflicts. split_command cuts ExecStart into words at parse time, while expand_command is
 * applied later with an environment, so the stored exec_start still holds its variables.
 */
#include "host/service-manager/units.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/text.hpp"

namespace service_manager_host {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// Size cap handed to read_file for each unit file, 64 KiB.
constexpr std::size_t kMaxUnitFileBytes = 64 * 1024;

// Newline is not counted as a blank; callers that also split or trim at newlines test for it
// separately.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

// An all-blank line trims to empty, and parse_unit then skips it.
std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Runs of white space give no empty words. This is used for the Wants and Conflicts lists and for
// splitting the value of a bare $NAME.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view word : tavrolune::split_white_space(text)) out.emplace_back(word);
    return out;
}

Error line_error(const std::string& unit, std::size_t line, const std::string& what) {
    return Error{ErrorKind::InvalidArgument, unit + " line " + std::to_string(line) + ": " + what};
}

// Only these exact lowercase spellings are taken, so "Yes" or an empty value gives nothing and the
// caller reports the line.
std::optional<bool> boolean(std::string_view text) {
    for (const std::string_view yes : {"1", "yes", "true", "on"})
        if (text == yes) return true;
    for (const std::string_view no : {"0", "no", "false", "off"})
        if (text == no) return false;
    return std::nullopt;
}

// A time span as unit files write it: a whole number with "ms", "s", "sec", "min" or no unit
// (seconds); "infinity" is no limit.
std::optional<std::optional<std::chrono::milliseconds>> time_span(std::string_view text) {
    // There are two levels of empty: an outer nullopt means the text is not a time, and an empty
    // inner value means infinity (no limit).
    if (text == "infinity") return std::optional<std::chrono::milliseconds>{};
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Capping the value at one billion keeps even the minute case in range, at most 6e13 ms.
    // from_chars takes no sign and no fraction, so "-1" fails, and "1.5s" leaves ".5s" as an
    // unknown unit.
    if (ec != std::errc{} || end == text.data() || value > 1'000'000'000) return std::nullopt;
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    const auto ms = static_cast<std::chrono::milliseconds::rep>(value);
    if (unit == "ms") return std::chrono::milliseconds(ms);
    // No suffix means seconds, so "90" and "90s" both give 90000 ms.
    if (unit.empty() || unit == "s" || unit == "sec") return std::chrono::milliseconds(ms * 1000);
    if (unit == "min") return std::chrono::milliseconds(ms * 60'000);
    return std::nullopt;
}

// Replaces each @NAME@ whose NAME is made of uppercase letters, digits and underscores with its
// define. Text between @ signs that is not such a name is copied, and its closing @ is tried as
// the next opening one. A lone @ without a partner is copied as is. Only the first name without a
// define is reported through missing, and its placeholder is dropped from the output.
std::string replace_defines(std::string_view text, const std::map<std::string, std::string>& defines,
                            std::string& missing) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('@', at);
        const std::size_t close = open == std::string_view::npos ? open : text.find('@', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        const bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!word) {
            // Example: "a@b@C@" copies "a@b" and resumes at the second @, so @C@ is still
            // replaced.
            out.append(text.substr(at, close - at));
            at = close;
            continue;
        }
        out.append(text.substr(at, open - at));
        if (const auto value = defines.find(name); value != defines.end()) {
            out += value->second;
        } else if (missing.empty()) {
            missing = name;
        }
        at = close + 1;
    }
    return out;
}

}  // namespace

// Refuses a name that is empty, longer than 255 characters, starts with a dash or a dot (which
// also catches "../x" and bare suffixes), or has a character outside letters, digits and :-_.\@. A
// name without a known suffix gets .service.
std::optional<std::string> unit_name(std::string_view given) {
    if (given.empty() || given.size() > 255 || given.front() == '-' || given.front() == '.')
        return std::nullopt;
    const bool plain = std::all_of(given.begin(), given.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
               c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    });
    if (!plain) return std::nullopt;
    if (given.ends_with(".service") || given.ends_with(".target")) {
        if (given == ".service" || given == ".target") return std::nullopt;
        return std::string(given);
    }
    return std::string(given) + ".service";
}

// quote holds the open quote character, or 0. Inside single quotes every character is literal,
// backslash included. Anywhere else, double quotes included, a backslash takes the next character
// literally. in_word lets an empty quoted pair such as "" still yield an empty word.
Result<std::vector<std::string>> split_command(std::string_view line) {
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= line.size())
                return Error{ErrorKind::InvalidArgument, "a command ends in a backslash"};
            word += line[++i];
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (is_blank(c) || c == '\n') {
            if (in_word) out.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // An unclosed quote fails the whole line instead of returning the words read so far.
    if (quote != 0) return Error{ErrorKind::InvalidArgument, "a quote of the command is not closed"};
    if (in_word) out.push_back(std::move(word));
    return out;
}

// A word that is exactly $NAME is replaced by the value's words. Any other word stays one word,
// and only $$ and ${NAME} inside it are replaced. A ${ without a closing brace or with an invalid
// name, and any other $, is copied unchanged.
std::vector<std::string> expand_command(const std::vector<std::string>& command,
                                        const Environment& environment) {
    std::vector<std::string> out;
    for (const std::string& word : command) {
        if (word.size() > 1 && word[0] == '$' && is_variable_name(std::string_view(word).substr(1))) {
            for (std::string& piece : words(variable(environment, word.substr(1)).value_or("")))
                out.push_back(std::move(piece));
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // $$ is tested first, so "$${X}" gives the literal "${X}" instead of the value.
            if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') {
                expanded += '$';
                ++i;
                continue;
            }
            if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '{') {
                const std::size_t close = word.find('}', i + 2);
                if (close != std::string::npos) {
                    const std::string name = word.substr(i + 2, close - i - 2);
                    if (is_variable_name(name)) {
                        expanded += variable(environment, name).value_or("");
                        // i jumps to the closing brace and the loop's ++i resumes after it, so
                        // "${X}${X}" with X=1 gives "11".
                        i = close;
                        continue;
                    }
                }
            }
            expanded += word[i];
        }
        out.push_back(std::move(expanded));
    }
    return out;
}

// Any section/key pair missing from the chain below is an error, so a setting this manager would
// not apply fails the file instead of being dropped.
Result<UnitFile> parse_unit(std::string name, std::string_view text) {
    UnitFile unit;
    unit.name = std::move(name);
    std::string section;
    std::size_t number = 0;
    std::size_t start = 0;
    // The <= lets the last line be read even without a trailing newline. A text ending in "\n"
    // gives one extra empty line, which is skipped.
    while (start <= text.size()) {
        const std::size_t line_end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, line_end - start));
        start = line_end + 1;
        ++number;
        // Comment markers are tested after trimming, so indented comments are skipped too.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // "[Unit" fails here, and "[Service]" sets section to "Service". Keys that come before
            // any header are looked up as "/key" and so are refused.
            if (line.back() != ']') return line_error(unit.name, number, "a section name is not closed");
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return line_error(unit.name, number, "no \"=\" in the line");
        const std::string key(trim(line.substr(0, eq)));
        const std::string value(trim(line.substr(eq + 1)));
        const std::string where = section + "/" + key;
        // Each blank-separated word must pass unit_name and is stored with its suffix. Repeated
        // Wants or Conflicts lines add to their lists.
        const auto suffixed = [&](std::vector<std::string>& list) -> Result<void> {
            for (const std::string& word : words(value)) {
                auto named = unit_name(word);
                if (!named) return line_error(unit.name, number, "\"" + word + "\" names no unit");
                list.push_back(std::move(*named));
            }
            return tavrolune::ok();
        };
        if (where == "Unit/Description") {
            unit.description = value;
        } else if (where == "Unit/Wants") {
            TAVROLUNE_TRY_VOID(suffixed(unit.wants));
        } else if (where == "Unit/Conflicts") {
            TAVROLUNE_TRY_VOID(suffixed(unit.conflicts));
        } else if (where == "Unit/After" || where == "Unit/Before" || where == "Unit/Requires") {
            // The order is that of the lists that name the units; the system's own targets (the
            // network, multi-user) are always reached here.
        } else if (where == "Unit/AllowIsolate") {
            const auto allowed = boolean(value);
            if (!allowed) return line_error(unit.name, number, "AllowIsolate takes yes or no");
            unit.allow_isolate = *allowed;
        } else if (where == "Service/ExecStart") {
            // A repeated ExecStart is refused rather than replacing or adding to the first.
            if (!unit.exec_start.empty()) return line_error(unit.name, number, "a second ExecStart");
            auto command = split_command(value);
            if (!command) return line_error(unit.name, number, command.error().to_string());
            // Only the first word is checked for an absolute path. The words keep their variables,
            // since expand_command runs later.
            if (command->empty() || !command->front().starts_with('/'))
                return line_error(unit.name, number, "ExecStart must begin with an absolute path");
            unit.exec_start = std::move(*command);
        } else if (where == "Service/EnvironmentFile") {
            // A leading "-" marks the file as optional and is cut from the path; a later
            // EnvironmentFile line overwrites an earlier one.
            unit.environment_file_optional = value.starts_with('-');
            unit.environment_file = value.substr(unit.environment_file_optional ? 1 : 0);
        } else if (where == "Service/TimeoutStopSec") {
            const auto span = time_span(value);
            if (!span) return line_error(unit.name, number, "TimeoutStopSec takes a time such as 90s");
            unit.timeout_stop = *span;
        } else if (where == "Service/LimitNOFILE") {
            std::uint64_t limit = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
            if (ec != std::errc{} || end != value.data() + value.size())
                return line_error(unit.name, number, "LimitNOFILE takes a number");
            unit.limit_nofile = limit;
        } else if (where == "Service/Restart" || where == "Service/RestartSec") {
        } else if (where == "Install/WantedBy") {
            // Any WantedBy value, even an empty one, marks the unit installable; the targets it
            // names are not kept.
            unit.installable = true;
        } else {
            return line_error(unit.name, number, "this service manager does not know " + where);
        }
    }
    // Targets need no command. For a service without ExecStart, the error cites the last line
    // counted.
    if (!unit.is_target() && unit.exec_start.empty()) return line_error(unit.name, number, "no ExecStart");
    return unit;
}

Result<std::map<std::string, UnitFile>> load_units(const std::filesystem::path& directory,
                                                   const std::map<std::string, std::string>& defines) {
    std::error_code ec;
    // The error_code form turns a missing or unreadable directory into an OS error instead of an
    // exception.
    std::filesystem::directory_iterator entries(directory, ec);
    if (ec) return tavrolune::os_error("read the units of " + directory.string(), ec.value());
    std::map<std::string, UnitFile> units;
    for (const auto& entry : entries) {
        const std::string file = entry.path().filename().string();
        std::string name = file;
        const bool templated = file.ends_with(".service.in");
        // Cutting ".in" loads "replay.service.in" as "replay.service".
        if (templated) name.resize(name.size() - 3);
        if (!name.ends_with(".service") && !name.ends_with(".target")) continue;
        // Files whose name unit_name refuses are skipped silently rather than failing the load.
        if (!unit_name(name)) continue;
        TAVROLUNE_TRY(const std::string text,
                      tavrolune::read_file<std::string>(entry.path(), kMaxUnitFileBytes));
        std::string missing;
        // Only templates go through replace_defines; @...@ in a plain unit file is parsed as
        // written.
        const std::string written = templated ? replace_defines(text, defines, missing) : text;
        if (!missing.empty())
            return Error{ErrorKind::InvalidArgument, file + " needs a value for @" + missing + "@"};
        TAVROLUNE_TRY(UnitFile unit, parse_unit(name, written));
        unit.path = entry.path();
        // emplace does not replace, so if both x.service and x.service.in exist, the one the
        // directory lists first is kept.
        units.emplace(name, std::move(unit));
    }
    return units;
}

}  // namespace service_manager_host
