/*
 * Starts, stops and reports on the replay service that plays one recording, and checks the process
 * named in a pid file. start_replay validates the path, refuses when the unit already runs, then
 * passes the file to the service manager's environment and starts the unit. Each of those steps
 * goes through run_replay_command, which turns a failure to run or an unsuccessful exit into a 500
 * reply. Most answers share one JSON shape from replay_response; the two status handlers answer as
 * bare text or through message_reply.
 */
#include "tavrolune-websrv/src/replay_control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/storage.hpp"

namespace tavrolune_websrv {

namespace process = tavrolune::process;
namespace log = tavrolune::log;

namespace {

// Example: replay_response(200, "success", "Replay service started successfully", "a.mcap") gives
// {"status":"success","message":"Replay service started successfully","current_file":"a.mcap"};
// without a file, current_file is null.
Reply replay_response(int status, std::string_view state, std::string_view message,
                      const std::optional<std::string>& current_file = std::nullopt) {
    return Reply::json(status, "{\"status\":" + tavrolune::json_quote(state) +
                                   ",\"message\":" + tavrolune::json_quote(message) + ",\"current_file\":" +
                                   (current_file ? tavrolune::json_quote(*current_file) : "null") + "}");
}

// Runs a state-changing replay command: nothing when it succeeded, else the reply.
std::optional<Reply> run_replay_command(ControlState& state, std::string_view verb, std::string name,
                                        std::string_view cannot_run, std::string_view failed) {
    auto ran = run_status(state, tavrolune::service_manager::as_superuser(
                                     tavrolune::service_manager::command(verb, {std::move(name)})));
    // A command that could not be run answers with the system's text; one that ran and failed
    // answers with the fixed text and logs its exit status only.
    if (!ran) {
        const std::string text = std::string(cannot_run) + tavrolune::os_error_text(ran.error());
        log::error(kLogTarget, "{}", text);
        return replay_response(500, "error", text);
    }
    if (!process::succeeded(*ran)) {
        log::error(kLogTarget, "{}: {}", failed, status_text(*ran));
        return replay_response(500, "error", failed);
    }
    return std::nullopt;
}

}  // namespace

Reply start_replay(ControlState& state, const args::Args& settings, const std::string& directory,
                   const std::string& file) {
    // The path is the two fields joined by "/" as they were sent; resolve_in_storage below checks
    // where it leads.
    const std::string path = directory + "/" + file;
    log::debug(kLogTarget, "Attempting to play MCAP file: {}", tavrolune::escape_controls(path));
    struct stat st {};
    // A NUL byte would cut short the path that stat sees, so such a path is refused first; a path
    // that does not exist answers 404 before storage is consulted.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return replay_response(404, "error", "File not found");
    // The replay runs as root: it plays only recordings of the storage directory.
    auto storage = storage_directory(settings, state.root);
    // A path outside storage gets the same 404 as a missing one, with the reason only in the log.
    if (!storage || !resolve_in_storage(*storage, path, false)) {
        log::error(kLogTarget, "Refused to play {}: not in the storage directory",
                   tavrolune::escape_controls(path));
        return replay_response(404, "error", "File not found");
    }

    auto active = unit_is_active(state, "replay");
    if (!active) {
        log::error(kLogTarget, "Error checking replay service status: {}",
                   tavrolune::os_error_text(active.error()));
        return replay_response(500, "error",
                               "Error checking service status: " + tavrolune::os_error_text(active.error()));
    }
    // A running replay is not restarted: the answer is 400 and nothing changes.
    if (*active) return replay_response(400, "error", "Replay service is already running");

    // The path is recorded in state.environment before either command runs.
    state.environment.set("MCAP_FILE", path);
    // sudo starts systemctl with a clean environment and the service manager would not pass
    // the caller's on anyway: the unit learns the file from the manager's own environment.
    if (auto failed = run_replay_command(state, "set-environment", "MCAP_FILE=" + path,
                                         "Error starting replay service: ", "Failed to start replay service"))
        return *failed;
    // start runs only when set-environment succeeded.
    if (auto failed = run_replay_command(state, "start", "replay",
                                         "Error starting replay service: ", "Failed to start replay service"))
        return *failed;
    log::info(kLogTarget, "Replay service started successfully with file: {}",
              tavrolune::escape_controls(path));
    // current_file in the answer is the file name as given, not the joined path.
    return replay_response(200, "success", "Replay service started successfully", file);
}

Reply end_replay(ControlState& state) {
    if (auto failed = run_replay_command(state, "stop", "replay",
                                         "Error stopping replay service: ", "Failed to stop replay service"))
        return *failed;
    log::info(kLogTarget, "Replay service stopped successfully");
    return replay_response(200, "success", "Replay service stopped successfully");
}

Reply replay_status_service(ControlState& state) {
    auto active = unit_is_active(state, "replay");
    if (!active)
        return Reply::bare(500, "Error checking service status: " + tavrolune::os_error_text(active.error()));
    return Reply::bare(200, *active ? "Replay is running" : "Replay is not running");
}

std::optional<std::int32_t> parse_pid(std::string_view text) {
    text = tavrolune::trim_white_space(text);
    // A leading "+" is dropped because from_chars does not accept one; "+-5" is refused, since
    // from_chars would still take the "-".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;  // one sign at most
    }
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole trimmed text must be the number: " 42\n" gives 42 and "-7" gives -7, while "12x",
    // an empty text and 3000000000 (out of range) give nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

Reply replay_status_process(ControlState& state) {
    const std::string pid_file = state.root.run_file("replay.pid");
    Reply not_running = message_reply(200, "Replay is not running", "not_running");
    struct stat st {};
    // No pid file means not running, with nothing more read.
    if (::stat(pid_file.c_str(), &st) != 0) return not_running;
    auto text = read_text_file(pid_file);
    if (!text)
        return message_reply(500, "Error reading PID file: " + tavrolune::os_error_text(text.error()),
                             "error");
    const auto pid = parse_pid(*text);
    if (!pid) return message_reply(500, "Invalid PID in PID file", "error");
    auto ps = run_output(state, {"ps", {"-p", std::to_string(*pid)}});
    if (!ps)
        return message_reply(500, "Error checking process status: " + tavrolune::os_error_text(ps.error()),
                             "error");
    // ps -p exits unsuccessfully when no process has that id; the stale pid file is then removed,
    // without checking whether that worked, and the answer is not running.
    if (!process::succeeded(ps->status)) {
        ::unlink(pid_file.c_str());
        return not_running;
    }
    return message_reply(200, "Replay is running", "running");
}

}  // namespace tavrolune_websrv
