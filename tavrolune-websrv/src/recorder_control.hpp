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

// Process variant. The scan of the process table for the first process whose name holds
// "tavrolune-recor": "Recorder is running" when it runs or sleeps (its pid then goes to
// tavrolune-recorder.pid), "Recorder is not running" otherwise (the pid file then goes).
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
