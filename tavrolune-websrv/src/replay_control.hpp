#pragma once

#include <string>

#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// Playing a recording through the service-manager unit `replay`, ending it, and asking whether a
// replay runs.
namespace tavrolune_websrv {

// POST /replay with PlaybackParams { directory, file }: the recording must lie inside the storage
// directory; the unit gets its path through MCAP_FILE.
Reply start_replay(ControlState& state, const args::Args& settings, const std::string& directory,
                   const std::string& file);
// POST /replay-end.
Reply end_replay(ControlState& state);
// GET /replay-status: the unit's state (system variant) or the process named by replay.pid.
Reply replay_status_service(ControlState& state);
Reply replay_status_process(ControlState& state);

// A process id as the pid file holds it: an optional sign and decimal digits, in the range of a
// signed 32-bit number, after the white space around it is trimmed.
std::optional<std::int32_t> parse_pid(std::string_view text);

}  // namespace tavrolune_websrv
