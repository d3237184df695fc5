#include "tavrolune-websrv/src/recorder_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

namespace tavrolune_websrv {

using namespace std::chrono_literals;
using tavrolune::Result;
namespace process = tavrolune::process;
namespace log = tavrolune::log;

namespace {

constexpr std::string_view kRunning = "Recorder is running";
constexpr std::string_view kNotRunning = "Recorder is not running";
// How long a start waits for a recorder that cannot start (a bad setting, no bus) to end, before
// it takes it for running.
constexpr std::chrono::milliseconds kRecorderStartWait{200};

Reply started() { return message_reply(200, "Recording started successfully", "started"); }
Reply stopped() { return message_reply(200, "Recording stopped successfully", "stopped"); }

// How long a stop waits for the recorder to finish its file: it may wait up to 10 s on a silent
// topic, and then writes what it still holds.
constexpr std::chrono::seconds kRecorderEndWait{30};

// A stop whose recorder ended without a recording, or with a failure (it made no file, or could
// not finish one): the page says so instead of "stopped successfully".
Reply recording_failed(std::string_view why) {
    const std::string text = "Recording failed: " + std::string(why);
    log::error(kLogTarget, "{}", text);
    return message_reply(500, text, "error");
}

// The child's wait status once it has ended, waiting up to `limit`; nothing while it still runs.
std::optional<int> wait_for_end(process::Child& child, std::chrono::milliseconds limit) {
    if (child.pidfd() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{child.pidfd(), POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready > 0 || left.count() <= 0 || (ready < 0 && errno != EINTR)) break;
        }
    }
    auto ended = child.try_wait();
    if (!ended || !*ended) return std::nullopt;
    return **ended;
}

// The monotonic clock as the service manager counts it, in microseconds.
std::uint64_t monotonic_us() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// The exit status of the recorder unit's last run when that run ended at `since` (monotonic
// microseconds) or later; nothing when it ended before, or when the service manager cannot say.
std::optional<std::uint64_t> recorder_unit_exit(const ControlState& state, std::uint64_t since) {
    auto shown = run_output(
        state, tavrolune::service_manager::command(
                   "show", {"recorder"}, {"--property=ExecMainExitTimestampMonotonic,ExecMainStatus"}));
    if (!shown) return std::nullopt;
    std::optional<std::uint64_t> exited_at;
    std::optional<std::uint64_t> status;
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return std::stoull(std::string(text));
    };
    for_each_line(tavrolune::utf8_lossy(shown->standard_output), [&](std::string_view line) {
        line = tavrolune::trim_white_space(line);
        if (line.starts_with("ExecMainExitTimestampMonotonic=")) exited_at = number(line.substr(31));
        if (line.starts_with("ExecMainStatus=")) status = number(line.substr(15));
    });
    if (!exited_at || !status || *exited_at < since) return std::nullopt;
    return status;
}

Result<void> write_pid_file(const std::string& path, pid_t pid) {
    tavrolune::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!fd) return tavrolune::last_os_error("create ", path);
    const std::string text = std::to_string(pid);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return tavrolune::last_os_error("write ", path);
    return tavrolune::ok();
}

}  // namespace

Reply start_recorder_service(ControlState& state) {
    auto child = launch(state, tavrolune::service_manager::as_superuser(
                                   tavrolune::service_manager::command("start", {"recorder"})));
    if (!child) {
        const std::string text = "Failed to start recorder: " + tavrolune::os_error_text(child.error());
        log::info(kLogTarget, "{}", text);
        return message_reply(500, text, "error");
    }
    const pid_t pid = child->pid();
    state.recorder_child.put(std::move(*child));
    auto verified = run_status(state, tavrolune::service_manager::command("is-active", {"recorder"}));
    if (!verified) {
        const std::string text =
            "Failed to verify recorder status: " + tavrolune::os_error_text(verified.error());
        log::error(kLogTarget, "{}", text);
        if (auto start = state.recorder_child.take()) {
            (void)start->signal(SIGKILL);
            state.reaper.adopt(std::move(*start));
        }
        return message_reply(500, text, "error");
    }
    log::info(kLogTarget, "Recorder started with PID: {}", pid);
    return started();
}

Reply stop_recorder_service(ControlState& state) {
    const std::uint64_t asked = monotonic_us();
    auto ran = run_status(state, tavrolune::service_manager::as_superuser(
                                     tavrolune::service_manager::command("stop", {"recorder"})));
    if (!ran) {
        const std::string text =
            "Failed to run systemctl stop recorder: " + tavrolune::os_error_text(ran.error());
        log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    if (!process::succeeded(*ran)) {
        const std::string text = "Failed to stop recorder service: " + status_text(*ran);
        log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    state.recorder_child.clear();
    log::info(kLogTarget, "Recorder service stopped");
    // The run this stop ended tells how it went; an earlier run's end is not this stop's.
    if (const auto exit = recorder_unit_exit(state, asked); exit && *exit != 0)
        return recording_failed("the recorder ended with exit status: " + std::to_string(*exit));
    return stopped();
}

Reply recorder_status_service(ControlState& state) {
    auto active = unit_is_active(state, "recorder");
    if (!active)
        return Reply::bare(500, "Error checking service status: " + tavrolune::os_error_text(active.error()));
    return Reply::bare(200, std::string(*active ? kRunning : kNotRunning));
}

std::string recorder_pid_status(const ControlState& state) {
    const std::string pid_file = state.root.run_file("tavrolune-recorder.pid");
    const auto pid = state.recorder_child.pid();
    if (!pid || !state.recorder_child.runs()) {
        ::unlink(pid_file.c_str());
        return std::string(kNotRunning);
    }
    if (auto written = write_pid_file(pid_file, *pid); !written)
        log::debug(kLogTarget, "Failed to write PID file: {}", tavrolune::os_error_text(written.error()));
    return std::string(kRunning);
}

Reply start_recorder_process(ControlState& state, const args::Args& settings) {
    // One start at a time: the check, the launch and the store of the child are one step.
    std::lock_guard step(state.recorder_steps);
    const std::string status = recorder_pid_status(state);
    log::debug(kLogTarget, "Current recorder status: {}", status);
    if (status == kRunning) return message_reply(400, "Recorder is already running", "error");
    state.recorder_child.clear();  // a recorder that ended by itself

    const std::vector<std::pair<std::string, std::string>> storage = {{"STORAGE", settings.storage_path}};
    const process::Command command =
        control_command(state, {"tavrolune-recorder", {"--all-topics"}}, storage);
    log::debug(kLogTarget, "Starting recorder with command: {}", command_line_form(command, storage));
    auto child = process::launch(command);
    if (!child) {
        const std::string text = "Failed to start recorder: " + tavrolune::os_error_text(child.error());
        log::error(kLogTarget, "{}", text);
        return message_reply(500, text, "error");
    }
    log::debug(kLogTarget, "Recorder process started with PID: {}", child->pid());
    // A recorder that refuses its settings or cannot reach the bus ends at once.
    const auto ended = wait_for_end(*child, kRecorderStartWait);
    if (ended) {
        const std::string text = "Recorder process exited with status: " + status_text(*ended);
        log::error(kLogTarget, "{}", text);
        state.reaper.adopt(std::move(*child));
        return message_reply(500, text, "error");
    }
    state.recorder_child.put(std::move(*child));
    (void)recorder_pid_status(state);
    return started();
}

Reply stop_recorder_process(ControlState& state) {
    // The recorder's end once it was told to stop: nothing when this server has none, or when
    // it was not told.
    std::optional<std::optional<int>> ended;
    {
        std::lock_guard step(state.recorder_steps);
        if (auto child = state.recorder_child.take()) {
            log::debug(kLogTarget, "Attempting to stop recorder process with PID: {}", child->pid());
            // Signalled through its descriptor: the number cannot have passed to another process,
            // since nobody reaps the child while this step holds it. One that ended already
            // answers at once.
            (void)child->signal(SIGINT);
            ended = wait_for_end(*child, kRecorderEndWait);
            state.reaper.adopt(std::move(*child));
        }
        const std::string pid_file = state.root.run_file("tavrolune-recorder.pid");
        struct stat st {};
        if (::stat(pid_file.c_str(), &st) == 0 && ::unlink(pid_file.c_str()) != 0) {
            const int err = errno;
            log::error(kLogTarget, "Failed to remove PID file: {}", tavrolune::os_error_text(err));
        }
    }
    if (!ended) std::this_thread::sleep_for(2s);  // nothing to wait for: the recorders' usual pause
    if (ended && !*ended)
        return recording_failed("the recorder had not ended " + std::to_string(kRecorderEndWait.count()) +
                                " s after the stop");
    if (ended && !process::succeeded(**ended))
        return recording_failed("the recorder ended with " + exit_status_text(**ended));
    log::debug(kLogTarget, "All recorder processes stopped successfully");
    return stopped();
}

Reply recorder_status_process(const ControlState& state) {
    return Reply::text(200, recorder_pid_status(state));
}

std::optional<std::string> recording_from_status(std::string_view printout) {
    constexpr std::string_view kMarker = "Recording to ";
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    std::optional<std::string> found;
    for_each_line(printout, [&](std::string_view line) {
        if (found || line.find("Recording to") == std::string_view::npos) return;
        const std::size_t first = line.find(kMarker);
        if (first == std::string_view::npos) return;
        std::string_view piece = line.substr(first + kMarker.size());
        piece = piece.substr(0, piece.find(kMarker));
        piece = tavrolune::trim_white_space(piece);
        if (const std::size_t slash = piece.rfind('/'); slash != std::string_view::npos)
            piece.remove_prefix(slash + 1);
        std::string name(piece);
        for (std::size_t at = name.find(kEllipsis); at != std::string::npos; at = name.find(kEllipsis))
            name.erase(at, kEllipsis.size());
        found = std::string(tavrolune::trim_white_space(name));
    });
    return found;
}

Reply current_recording(const ControlState& state) {
    auto printout = run_output(state, tavrolune::service_manager::command("status", {"recorder"}));
    if (!printout) {
        const std::string text =
            "Error checking recorder status: " + tavrolune::os_error_text(printout.error());
        log::error(kLogTarget, "{}", text);
        return message_reply(500, text, "error");
    }
    const auto name = recording_from_status(tavrolune::utf8_lossy(printout->standard_output));
    if (!name) return Reply::json(200, R"({"filename":null,"status":"not_recording"})");
    return Reply::json(200, "{\"filename\":" + tavrolune::json_quote(*name) + ",\"status\":\"recording\"}");
}

}  // namespace tavrolune_websrv
