/*
 * Answers a systemctl command line against a Manager and builds the reply text and exit status for
 * each verb. `systemctl` first runs `parse`, which fills a Request with the verb, the unit names,
 * the `-p` properties, `-q` and `-n`. It then dispatches on the verb. Name-taking verbs pass
 * through `units_of` before calling the Manager. The status and show verbs read a UnitStatus
 * snapshot and format it through `status_text`, `property` and the small formatters above them.
 * Any refusal is returned as a Reply with text on err and a nonzero status, and nothing further is
 * done.
 */
#include "host/service-manager/systemctl.hpp"

#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "tavrolune-core/src/text.hpp"

namespace service_manager_host {

namespace {

using tavrolune::ErrorKind;

// Everything `parse` reads from the arguments; `names` holds every word after the verb, with no
// unit suffix added yet.
struct Request {
    std::string verb;
    std::vector<std::string> names;
    std::vector<std::string> properties;
    bool quiet = false;
    // Default number of journal lines `status` prints; `-n 0` prints none.
    std::size_t lines = 10;
};

// "Thu 2024-12-19 00:10:00 UTC" for the state, "Dec 19 00:10:00" for journal lines.
std::string local_time(Clock::time_point at, bool for_journal) {
    // Converts to local wall-clock time; `%Z` then names the local zone, not always UTC.
    const std::time_t t = Clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[64];
    // strftime returns 0 if the text does not fit, so the result would be empty rather than cut
    // off.
    const std::size_t n = for_journal ? std::strftime(text, sizeof text, "%b %d %H:%M:%S", &tm)
                                      : std::strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &tm);
    return std::string(text, n);
}

// "5s", "3min 12s", "2h 5min", "4 days 2h", as the board's systemctl says how long ago.
std::string ago(Clock::time_point at) {
    // Clamped at 0 so a time point slightly in the future still prints "0s" rather than a negative
    // count.
    const auto seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at).count());
    if (seconds < 60) return std::to_string(seconds) + "s";
    // E.g. 192 seconds gives "3min 12s"; each band drops the smaller unit of the band below.
    if (seconds < 3600) return std::to_string(seconds / 60) + "min " + std::to_string(seconds % 60) + "s";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "min";
    return std::to_string(seconds / 86400) + " days " + std::to_string(seconds % 86400 / 3600) + "h";
}

std::string host_name() {
    char name[256] = {};
    // One byte less than the buffer is passed and the buffer starts zeroed, so the name stays
    // terminated even if it is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

std::string program_name(const std::vector<std::string>& command) {
    if (command.empty()) return "?";
    const std::string& path = command.front();
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole word is kept;
    // "/usr/bin/sleep" gives "sleep".
    return path.substr(path.rfind('/') + 1);
}

std::string sub_state(const UnitStatus& s) {
    switch (s.state) {
        case ActiveState::Active:
            // A target has no process, so an active one reports "active" where a service reports
            // "running".
            return s.file->is_target() ? "active" : "running";
        case ActiveState::Deactivating:
            return "stop-sigterm";
        case ActiveState::Failed:
            return "failed";
        case ActiveState::Inactive:
            return "dead";
    }
    // Reached only if the state holds a value outside the enumerators.
    return "dead";
}

std::string unit_file_state(const UnitStatus& s) {
    // Units without an install section are "static" whatever `enabled` holds.
    if (!s.file->installable) return "static";
    return s.enabled ? "enabled" : "disabled";
}

// How the main process ended, as status shows it: "code=exited, status=1/FAILURE".
std::string end_form(int wait_status) {
    if (WIFEXITED(wait_status)) {
        const int code = WEXITSTATUS(wait_status);
        return "code=exited, status=" + std::to_string(code) + (code == 0 ? "/SUCCESS" : "/FAILURE");
    }
    // Any end that is not an exit is read as a signal; sigabbrev_np gives the name without its SIG
    // prefix, and the number is printed when it returns null.
    const int signal = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(signal);
    return std::string(WCOREDUMP(wait_status) ? "code=dumped" : "code=killed") +
           ", signal=" + (name != nullptr ? name : std::to_string(signal));
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // Single spaces between words, none at either end.
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string status_text(const std::string& name, const UnitStatus& s, std::size_t lines) {
    // One of three marks: one for active, one for failed, and one for every other state.
    const char* mark = s.state == ActiveState::Active   ? "\u25cf"
                       : s.state == ActiveState::Failed ? "\u00d7"
                                                        : "\u25cb";
    std::string out = std::string(mark) + " " + name + " - " + s.file->description + "\n";
    out += "     Loaded: loaded (" + s.file->path.string() + "; " + unit_file_state(s) + ")\n";
    std::string active = std::string(active_state_name(s.state)) + " (" + sub_state(s) + ")";
    // A failed start outranks the end of a process: no process ran, so the result is "resources".
    // Otherwise a signal end gives "signal" and any other end gives "exit-code".
    if (s.state == ActiveState::Failed)
        active = s.start_failure ? "failed (Result: resources)"
                                 : (s.end && WIFSIGNALED(s.end->wait_status) ? "failed (Result: signal)"
                                                                             : "failed (Result: exit-code)");
    if (s.changed_at)
        active += " since " + local_time(*s.changed_at, false) + "; " + ago(*s.changed_at) + " ago";
    out += "     Active: " + active + "\n";
    if (s.start_failure) out += "     Reason: " + *s.start_failure + "\n";
    // A pid of 0 means no process was ever started, so no process lines are printed. Once the
    // process has ended, both lines show how it ended.
    if (s.pid != 0) {
        if (!s.end) {
            // The program name is cut to 15 characters in this line only.
            out += "   Main PID: " + std::to_string(s.pid) + " (" + program_name(s.command).substr(0, 15) +
                   ")\n";
        } else {
            out += "    Process: " + std::to_string(s.pid) + " ExecStart=" + joined(s.command) + " (" +
                   end_form(s.end->wait_status) + ")\n";
            out += "   Main PID: " + std::to_string(s.pid) + " (" + end_form(s.end->wait_status) + ")\n";
        }
    }
    if (!s.journal.empty() && lines > 0) {
        out += "\n";
        // Every journal line carries this one prefix, built from the current pid and command.
        const std::string prefix =
            " " + host_name() + " " + program_name(s.command) + "[" + std::to_string(s.pid) + "]: ";
        const std::size_t first = s.journal.size() > lines ? s.journal.size() - lines : 0;
        for (std::size_t i = first; i < s.journal.size(); ++i)
            out += local_time(s.journal[i].first, true) + prefix + s.journal[i].second + "\n";
    }
    return out;
}

std::optional<std::string> property(const std::string& name, const UnitStatus& s, const std::string& key) {
    // MainPID is nonzero only while the process runs; ExecMainPID keeps the last pid after it
    // ends.
    const bool running = s.pid != 0 && !s.end;
    if (key == "Id") return name;
    if (key == "Description") return s.file->description;
    if (key == "LoadState") return "loaded";
    if (key == "ActiveState") return std::string(active_state_name(s.state));
    if (key == "SubState") return sub_state(s);
    if (key == "UnitFileState") return unit_file_state(s);
    if (key == "FragmentPath") return s.file->path.string();
    if (key == "MainPID") return std::to_string(running ? s.pid : 0);
    if (key == "ExecMainPID") return std::to_string(s.pid);
    if (key == "ExecMainStartTimestampMonotonic") return std::to_string(s.started_monotonic_us);
    if (key == "ExecMainExitTimestampMonotonic") return std::to_string(s.end ? s.end->monotonic_us : 0);
    if (key == "ExecMainCode") {
        if (!s.end) return "0";
        // Exited gives 1, killed gives 2 and dumped core gives 3. The test expects 2 and 15 after
        // a stop by SIGTERM.
        return WIFEXITED(s.end->wait_status) ? "1" : WCOREDUMP(s.end->wait_status) ? "3" : "2";
    }
    if (key == "ExecMainStatus") {
        if (!s.end) return "0";
        return std::to_string(WIFEXITED(s.end->wait_status) ? WEXITSTATUS(s.end->wait_status)
                                                            : WTERMSIG(s.end->wait_status));
    }
    // An unknown key yields nothing, and `show` then leaves it out of its output instead of
    // failing.
    return std::nullopt;
}

// Keys that `show` prints, in this order, when no `-p` is given; each one has a branch in
// `property`.
const std::vector<std::string> kProperties = {"Id",
                                              "Description",
                                              "LoadState",
                                              "ActiveState",
                                              "SubState",
                                              "UnitFileState",
                                              "FragmentPath",
                                              "MainPID",
                                              "ExecMainPID",
                                              "ExecMainStartTimestampMonotonic",
                                              "ExecMainExitTimestampMonotonic",
                                              "ExecMainCode",
                                              "ExecMainStatus"};

// Returns a Reply only to refuse. On success it returns nullopt with `request` filled. Options may
// come before, between or after the words.
std::optional<Reply> parse(const std::vector<std::string>& arguments, Request& request) {
    std::vector<std::string> words;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // After "--", anything starting with '-' is kept as a word; `units_of` then rejects such
        // names. A lone "-" and an empty argument are words as well.
        if (options_ended || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
            continue;
        }
        // "--name=value" yields the text after '='. Any other spelling takes the next argument and
        // advances `i` past it. When no argument follows, it yields nullopt.
        const auto value = [&](std::string_view long_name) -> std::optional<std::string> {
            if (a.starts_with(std::string(long_name) + "=")) return a.substr(long_name.size() + 1);
            if (i + 1 < arguments.size()) return arguments[++i];
            return std::nullopt;
        };
        if (a == "--") {
            options_ended = true;
        } else if (a == "--no-pager" || a == "--full" || a == "-l" || a == "--no-ask-password") {
        } else if (a == "--quiet" || a == "-q") {
            request.quiet = true;
        } else if (a == "-p" || a.starts_with("--property")) {
            const auto list = value("--property");
            if (!list) return Reply{"", "Option " + a + " needs a value.\n", 1};
            std::size_t start = 0;
            // Splits on commas and skips empty pieces: "A,,B" gives A and B. An empty list adds
            // nothing. `start` passes the end after the last piece, which ends the loop.
            while (start <= list->size()) {
                const std::size_t comma = std::min(list->find(',', start), list->size());
                if (comma > start) request.properties.push_back(list->substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "-n" || a.starts_with("--lines")) {
            const auto count = value("--lines");
            std::size_t n = 0;
            // from_chars rejects empty, signed and non-numeric text, so "-n -1" and "-n abc" both
            // refuse with status 1.
            if (!count || std::from_chars(count->data(), count->data() + count->size(), n).ec != std::errc{})
                return Reply{"", "Failed to parse lines '" + count.value_or("") + "'\n", 1};
            request.lines = n;
        } else {
            return Reply{"", "systemctl: unrecognized option '" + a + "'\n", 1};
        }
    }
    // The first word is the verb; the rest become names, whether or not the verb takes any.
    if (words.empty()) return Reply{"", "This service manager needs a command verb.\n", 1};
    request.verb = words.front();
    request.names.assign(words.begin() + 1, words.end());
    return std::nullopt;
}

// The names of a request with their suffixes; the error reply for a name no unit could have.
std::optional<Reply> units_of(const Request& request, std::vector<std::string>& out,
                              const std::string& default_suffix = ".service") {
    // Stops at the first invalid name with status 1. Units before it may already be in `out`, but
    // the caller returns the refusal.
    for (const std::string& given : request.names) {
        std::string name = given;
        // Only for isolate: a bare name becomes a target; names already ending in .target or
        // .service stay as given.
        if (default_suffix == ".target" && !name.ends_with(".target") && !name.ends_with(".service"))
            name += ".target";
        // A bare name such as "nope" comes back as "nope.service", as the tests show.
        auto unit = unit_name(name);
        if (!unit) return Reply{"", "Unit name " + given + " is not valid.\n", 1};
        out.push_back(std::move(*unit));
    }
    if (out.empty()) return Reply{"", "Too few arguments.\n", 1};
    return std::nullopt;
}

Reply start_units(Manager& manager, const std::vector<std::string>& units, const std::string& verb) {
    Reply reply;
    // Units start in order and the loop stops at the first failure. Units started before it stay
    // started and later ones are never tried.
    for (const std::string& unit : units) {
        auto started = manager.start(unit);
        if (started) continue;
        if (started.error().kind == ErrorKind::NotFound) {
            reply.err += "Failed to " + verb + " " + unit + ": Unit " + unit + " not found.\n";
            reply.status = 5;
        } else if (started.error().kind == ErrorKind::Io) {
            reply.err += "Job for " + unit + " failed because the control process exited with error code.\n" +
                         "See \"systemctl status " + unit + "\" for details.\n";
            reply.status = 1;
        } else {
            reply.err += "Failed to " + verb + " " + unit + ": " + started.error().message + "\n";
            reply.status = 1;
        }
        return reply;
    }
    return reply;
}

Reply stop_units(Manager& manager, const std::vector<std::string>& units, const std::string& verb) {
    // All units are stopped in one call. On failure only the units the manager does not have are
    // named, and the status is 5 whatever the error was.
    auto stopped = manager.stop(units);
    if (stopped) return {};
    Reply reply;
    for (const std::string& unit : units)
        if (!manager.has(unit))
            reply.err += "Failed to " + verb + " " + unit + ": Unit " + unit + " not loaded.\n";
    reply.status = 5;
    return reply;
}

}  // namespace

Reply systemctl(Manager& manager, const std::vector<std::string>& arguments) {
    Request request;
    if (auto refused = parse(arguments, request)) return *refused;
    const std::string& verb = request.verb;
    std::vector<std::string> units;

    // Restart stops only the units the manager has and ignores the stop result. It then starts
    // every unit, so an unknown one still gets the "not found" reply from `start_units`.
    if (verb == "start" || verb == "stop" || verb == "restart") {
        if (auto refused = units_of(request, units)) return *refused;
        if (verb == "start") return start_units(manager, units, verb);
        if (verb == "stop") return stop_units(manager, units, verb);
        std::vector<std::string> known;
        for (const std::string& unit : units)
            if (manager.has(unit)) known.push_back(unit);
        (void)manager.stop(known);
        return start_units(manager, units, verb);
    }
    if (verb == "isolate") {
        if (auto refused = units_of(request, units, ".target")) return *refused;
        // Exactly one target, after the ".target" suffix rule.
        if (units.size() != 1) return {"", "isolate takes one target.\n", 1};
        auto isolated = manager.isolate(units.front());
        if (isolated) return {};
        return {"", "Failed to start " + units.front() + ": " + isolated.error().message + "\n",
                isolated.error().kind == ErrorKind::NotFound ? 5 : 1};
    }
    if (verb == "is-active") {
        if (auto refused = units_of(request, units)) return *refused;
        // Status 3 unless at least one unit is active. A unit the manager lacks counts as inactive
        // rather than an error. `-q` drops the lines but keeps the status.
        Reply reply{"", "", 3};
        for (const std::string& unit : units) {
            const auto s = manager.status(unit);
            const ActiveState state = s ? s->state : ActiveState::Inactive;
            if (!request.quiet) reply.out += std::string(active_state_name(state)) + "\n";
            if (state == ActiveState::Active) reply.status = 0;
        }
        return reply;
    }
    if (verb == "is-enabled") {
        if (auto refused = units_of(request, units)) return *refused;
        // Status 1 unless some known unit is "enabled" or "static". Unknown units only add to err.
        Reply reply{"", "", 1};
        for (const std::string& unit : units) {
            const auto s = manager.status(unit);
            if (!s) {
                reply.err += "Failed to get unit file state for " + unit + ": No such file or directory\n";
                continue;
            }
            const std::string state = unit_file_state(*s);
            if (!request.quiet) reply.out += state + "\n";
            if (state != "disabled") reply.status = 0;
        }
        return reply;
    }
    if (verb == "enable" || verb == "disable") {
        if (auto refused = units_of(request, units)) return *refused;
        Reply reply;
        for (const std::string& unit : units) {
            const UnitFile* file = manager.file(unit);
            // A missing unit file ends the command at once. Any notes gathered for earlier units
            // are dropped, and units already processed stay changed.
            if (file == nullptr)
                return {"", "Failed to " + verb + " unit: Unit file " + unit + " does not exist.\n", 1};
            // A unit that cannot be installed is noted but does not change the status. The
            // set_enabled result is not checked.
            if (!file->installable) {
                reply.err += "The unit files have no installation config (WantedBy=), so " + verb +
                             " does nothing for " + unit + ".\n";
                continue;
            }
            (void)manager.set_enabled(unit, verb == "enable");
        }
        return reply;
    }
    if (verb == "status") {
        if (auto refused = units_of(request, units)) return *refused;
        Reply reply;
        for (const std::string& unit : units) {
            const auto s = manager.status(unit);
            if (!s) {
                reply.err += "Unit " + unit + " could not be found.\n";
                // Unknown units set 4, which overrides an earlier 3. A later inactive unit keeps
                // 4, because 3 is set only while the status is still 0.
                reply.status = 4;
                continue;
            }
            // A blank line separates the blocks of consecutive found units.
            if (!reply.out.empty()) reply.out += "\n";
            reply.out += status_text(unit, *s, request.lines);
            if (s->state != ActiveState::Active && reply.status == 0) reply.status = 3;
        }
        return reply;
    }
    if (verb == "show") {
        if (auto refused = units_of(request, units)) return *refused;
        Reply reply;
        const std::vector<std::string>& keys = request.properties.empty() ? kProperties : request.properties;
        for (const std::string& unit : units) {
            if (!reply.out.empty()) reply.out += "\n";
            const auto s = manager.status(unit);
            if (!s) {
                // An unknown unit still gets a short block on out and status 0, whatever `-p` asks
                // for.
                reply.out += "Id=" + unit + "\nLoadState=not-found\nActiveState=inactive\n";
                continue;
            }
            for (const std::string& key : keys)
                if (const auto value = property(unit, *s, key)) reply.out += key + "=" + *value + "\n";
        }
        return reply;
    }
    if (verb == "set-environment") {
        if (request.names.empty()) return {"", "Too few arguments.\n", 1};
        // Every assignment is checked before any is applied, so one bad word leaves the
        // environment unchanged.
        for (const std::string& assignment : request.names) {
            const std::size_t eq = assignment.find('=');
            if (eq == std::string::npos || !is_variable_name(assignment.substr(0, eq)) ||
                !tavrolune::is_valid_utf8(assignment))
                return {"", "Not a valid environment variable assignment: " + assignment + "\n", 1};
        }
        for (const std::string& assignment : request.names) {
            const std::size_t eq = assignment.find('=');
            // Splits at the first '=', so "A=b=c" sets A to "b=c"; the value may be empty.
            manager.set_environment(assignment.substr(0, eq), assignment.substr(eq + 1));
        }
        return {};
    }
    if (verb == "unset-environment") {
        for (const std::string& name : request.names)
            manager.unset_environment(name.substr(0, name.find('=')));
        return {};
    }
    if (verb == "show-environment") {
        Reply reply;
        // Lines come in the order the manager's environment iterates.
        for (const auto& [name, value] : manager.environment()) reply.out += name + "=" + value + "\n";
        return reply;
    }
    return {"", "Unknown command verb '" + verb + "'.\n", 1};
}

}  // namespace service_manager_host
