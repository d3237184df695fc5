#pragma once

#include <string>

#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// Starting, stopping and asking after the recorder: as the service-manager unit `recorder`
// (system variant) or as the web server's own child process (process variant), and the file it
// writes.
namespace tavrolune_websrv {

// System variant: POST /start, POST /stop, GET /recorder-status.
Reply start_recorder_service(ControlState& state);
Reply stop_recorder_service(ControlState& state);
Reply recorder_status_service(ControlState& state);

// Process variant: the recorder is this server's own child, and only it counts; a recorder that
// another user or program runs is neither reported, refused, nor stopped. The status is
// "Recorder is running" while the child of the last start has not ended (its pid then goes to
// tavrolune-recorder.pid), "Recorder is not running" otherwise (the pid file then goes). A start
// (refused while the child runs; launch; a wait for an early end; store) and a stop (SIGINT, then
// the wait for its end) each hold recorder_steps throughout, so parallel starts launch one
// recorder and a stop ends it.
std::string recorder_pid_status(const ControlState& state);
Reply start_recorder_process(ControlState& state, const args::Args& settings);
Reply stop_recorder_process(ControlState& state);
Reply recorder_status_process(const ControlState& state);

// GET /current-recording: the file named by the first "Recording to " line of the recorder
// unit's status printout.
Reply current_recording(const ControlState& state);

// The file name that a status printout's first "Recording to " line names (its last path
// component without "…"), or nothing without such a line.
std::optional<std::string> recording_from_status(std::string_view printout);

}  // namespace tavrolune_websrv
