#include "tavrolune-websrv/src/service_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/settings_rules.hpp"
#include "tavrolune-websrv/src/storage.hpp"

namespace tavrolune_websrv {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// The code points of a UTF-8 text; a byte that does not decode stands for itself as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
    return out;
}

char32_t fold(char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

Result<std::string> link_target(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved{::realpath(path.c_str(), nullptr), &std::free};
    if (!resolved) return tavrolune::last_os_error("resolve ", path);
    return std::string(resolved.get());
}

Result<void> write_all(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        const ssize_t n =
            tavrolune::retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
        if (n < 0) return tavrolune::last_os_error("write ", path);
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return tavrolune::ok();
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const noexcept { return path_; }
    void kept() noexcept { path_.clear(); }

private:
    std::string path_;
};

// What became of the service once its settings were saved.
enum class Restart : std::uint8_t {
    Restarted,
    NotRunning,
    Kept,  // running, and left to take the settings when it next starts
};

// Runs "systemctl" "restart" for a running service, except the web server's own unit (which
// would end this request) and a running replay (which plays on; the next replay takes the
// settings). The error, when the service manager cannot be run, has the text that is logged.
Result<Restart> restart_if_active(ControlState& state, const std::string& service) {
    const auto failure = [](std::string_view what, const Error& cause) {
        return Error{cause.kind, std::string(what) + tavrolune::os_error_text(cause)};
    };
    auto status = run_output(state, tavrolune::service_manager::command("is-active", {service}));
    if (!status) return failure("Error checking service status: ", status.error());
    const std::string answer = answer_text(*status);
    tavrolune::log::debug(kLogTarget, "{} service is {}", service, tavrolune::escape_controls(answer));
    if (answer != "active") return Restart::NotRunning;
    if (service == "webui" || service == "replay") return Restart::Kept;
    auto restarted = run_output(state, tavrolune::service_manager::command("restart", {service}));
    if (!restarted) return failure("Error restarting service: ", restarted.error());
    return Restart::Restarted;
}

// A refused member, as the reply and the log name it: the variable its line sets, and why.
Reply refused_setting(std::string_view key, std::string_view reason) {
    const std::string name = tavrolune::escape_controls(upper_key(key));
    tavrolune::log::error(kLogTarget, "Refused the value of {}: {}", name,
                          tavrolune::escape_controls(reason));
    return Reply::bare(400, "Invalid setting " + name + ": " + tavrolune::escape_controls(reason));
}

// The variable a member's line sets, as the service manager reads the line; nothing for a key
// that names no variable.
std::optional<std::string> member_variable(std::string_view key) {
    const auto read = tavrolune::service_manager::parse_environment(setting_line(key, ""));
    if (read.empty()) return std::nullopt;
    return read.front().first;
}

// The refusal of a member's value before the file is read: a value that is no text, holds a line
// end or NUL, names a directory the system may not use, or that the service's program refuses
// by itself.
std::optional<Reply> member_refusal(std::string_view service, std::string_view key,
                                    const nlohmann::json& value) {
    if (!value.is_string()) return refused_setting(key, "the value is not a text");
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_writable_setting_value(text)) return refused_setting(key, "the value holds a line end or NUL");
    if (names_directory(service, key)) {
        if (auto usable = check_usable_directory(text); !usable)
            return refused_setting(key, usable.error().to_string());
    }
    if (const auto variable = member_variable(key)) {
        if (const auto refused = settings_rules::value_refusal(service, *variable, text))
            return refused_setting(key, *refused);
    }
    return std::nullopt;
}

// The refusal of the whole new file by the service's program: values it takes one by one but
// not together, or lines this save leaves as they were (a file refused already).
std::optional<Reply> file_refusal(std::string_view service, std::string_view new_text) {
    const auto refused =
        settings_rules::settings_refusal(service, tavrolune::service_manager::parse_environment(new_text));
    if (!refused) return std::nullopt;
    tavrolune::log::error(kLogTarget, "Refused the settings of {}: {}", service,
                          tavrolune::escape_controls(*refused));
    return Reply::bare(
        400, "Invalid settings of " + std::string(service) + ": " + tavrolune::escape_controls(*refused));
}

}  // namespace

Reply service_details_from_file(const ControlState& state, std::string_view service) {
    std::string text;
    if (is_plain_file_name(service) && state.units.settings_file(service))
        text = read_text_file(state.root.default_file(service)).value_or(std::string());
    std::map<std::string, std::string> entries;  // key -> JSON value, in byte order of the keys
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = tavrolune::trim_white_space(raw);
        if (line.empty() || line.front() == '#') return;
        const std::size_t at = line.find('=');
        if (at == std::string_view::npos) return;
        const std::string key(tavrolune::trim_white_space(line.substr(0, at)));
        const std::string value = without_double_quotes(tavrolune::trim_white_space(line.substr(at + 1)));
        const auto words = tavrolune::split_white_space(value);
        if (words.size() < 2) {
            entries[key] = tavrolune::json_quote(value);
            return;
        }
        std::string array = "[";
        for (const std::string_view word : words)
            array += (array.size() > 1 ? "," : "") + tavrolune::json_quote(word);
        entries[key] = array + "]";
    });
    std::string body = "{";
    for (const auto& [key, value] : entries)
        body += (body.size() > 1 ? "," : "") + tavrolune::json_quote(key) + ":" + value;
    return Reply::json(200, body + "}");
}

Reply service_details_from_args(const args::Args& settings) {
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    return Reply::json(200, "{\"MASK_TOPIC\":" + tavrolune::json_quote(settings.mask) +
                                ",\"DETECT_TOPIC\":" + tavrolune::json_quote(settings.detect) +
                                ",\"H264_TOPIC\":" + tavrolune::json_quote(settings.h264) + ",\"DRAW_BOX\":" +
                                flag(settings.draw_box) + ",\"DRAW_BOX_TEXT\":" + flag(settings.draw_labels) +
                                ",\"MIRROR\":" + flag(settings.mirror) + "}");
}

bool is_writable_setting_value(std::string_view value) noexcept {
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string upper_key(std::string_view key) {
    std::string upper;
    icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    return upper;
}

bool names_directory(std::string_view service, std::string_view key) {
    // The web server takes any line that begins with STORAGE for the recorder's directory.
    const std::string written(tavrolune::trim_white_space(upper_key(key)));
    return (service == "recorder" && written.starts_with("STORAGE")) ||
           (service == "webui" && written == "DOCROOT");
}

std::string setting_line(std::string_view key, std::string_view value) {
    const std::string upper = upper_key(key);
    // A '$' or '`' unescaped would not be read literally by a shell that sources the file.
    std::string quoted;
    for (const char c : value) {
        if (is_quoted_escape(c)) quoted += '\\';
        quoted += c;
    }
    return upper + " = \"" + quoted + "\"\n";
}

bool line_sets_key(std::string_view line, std::string_view key) {
    const std::vector<char32_t> l = code_points(line);
    const std::vector<char32_t> k = code_points(key);
    std::size_t blanks = 0;
    while (blanks < l.size() && tavrolune::is_white_space(l[blanks])) ++blanks;
    // The key may itself begin with white space, so it is tried after every count of the blanks
    // that lead the line.
    for (std::size_t start = 0; start <= blanks && start + k.size() <= l.size(); ++start) {
        std::size_t j = 0;
        while (j < k.size() && fold(l[start + j]) == fold(k[j])) ++j;
        if (j < k.size()) continue;
        std::size_t at = start + k.size();
        while (at < l.size() && tavrolune::is_white_space(l[at])) ++at;
        if (at < l.size() && l[at] == U'=') return true;
    }
    return false;
}

std::string rewrite_settings(std::string_view text, const nlohmann::json& members) {
    std::string out;
    out.reserve(text.size());
    for_each_line(text, [&](std::string_view line) {
        for (const auto& [key, value] : members.items()) {
            if (!line_sets_key(line, key)) continue;
            out += setting_line(key, value.is_string() ? value.get_ref<const std::string&>() : std::string());
            return;
        }
        out.append(line);
        out += '\n';
    });
    return out;
}

Reply save_service_config(ControlState& state, const nlohmann::json& body) {
    namespace log = tavrolune::log;
    const auto name = body.is_object() ? body.find("fileName") : body.end();
    if (!body.is_object() || name == body.end()) {
        log::error(kLogTarget, "fileName not found in JSON");
        return Reply::bare(400, "Missing fileName");
    }
    if (!name->is_string()) {
        log::error(kLogTarget, "fileName is not a string");
        return Reply::bare(400, "Invalid fileName");
    }
    const std::string& service = name->get_ref<const std::string&>();
    // The name is a file of /etc/default and a unit the service manager is asked about: one of
    // the system's own.
    if (!is_plain_file_name(service) || !is_unit_name(service) || !state.units.settings_file(service)) {
        log::error(kLogTarget, "Refused the settings of {}: not a service of this system",
                   tavrolune::escape_controls(service));
        return Reply::bare(400, "Invalid fileName");
    }
    for (const auto& [key, value] : body.items()) {
        if (key == "fileName") continue;
        if (auto refused = member_refusal(service, key, value)) return *std::move(refused);
    }

    const std::string path = state.root.default_file(service);
    log::debug(kLogTarget, "Configuration file path: {}", path);
    auto text = read_text_file(path);
    if (!text) {
        log::error(kLogTarget, "Error reading configuration file: {}",
                   tavrolune::os_error_text(text.error()));
        return Reply::bare(500, "Error reading configuration file");
    }
    const std::string new_text = rewrite_settings(*text, body);
    if (auto refused = file_refusal(service, new_text)) return *std::move(refused);
    if (auto saved = replace_file(path, new_text); !saved) {
        log::error(kLogTarget, "Error saving configuration: {}", tavrolune::os_error_text(saved.error()));
        return Reply::bare(500, "Error saving configuration");
    }
    auto restarted = restart_if_active(state, service);
    if (!restarted) {
        log::error(kLogTarget, "{}", restarted.error().to_string());
        return Reply::bare(500, "Error handling service status");
    }
    if (*restarted == Restart::Kept && service == "replay") {
        return Reply::bare(200,
                           "Configuration saved. The running replay keeps the settings it started with; the "
                           "next replay takes these.");
    }
    return Reply::bare(200, "Configuration saved successfully and service status checked.");
}

Result<void> replace_file(const std::string& path, std::string_view content) {
    TAVROLUNE_TRY(const std::string target, link_target(path));
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return tavrolune::last_os_error("stat ", target);
    const std::size_t slash = target.rfind('/');
    std::string pattern = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    tavrolune::UniqueFd fd{::mkostemp(pattern.data(), O_CLOEXEC)};
    if (!fd) return tavrolune::last_os_error("create a temporary file beside ", target);
    TemporaryFile temporary(pattern);
    TAVROLUNE_TRY_VOID(write_all(fd.get(), content, temporary.path()));
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 || ::fchmod(fd.get(), old.st_mode & 07777) != 0 ||
        ::fsync(fd.get()) != 0) {
        return tavrolune::last_os_error("prepare ", temporary.path());
    }
    fd.reset();
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return tavrolune::last_os_error("rename ", temporary.path(), " to ", target);
    temporary.kept();
    // The rename itself reaches the disk with the directory.
    tavrolune::UniqueFd dir{::open(target.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir) (void)::fsync(dir.get());
    return tavrolune::ok();
}

}  // namespace tavrolune_websrv
