#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// Units named by the browser: the system isolated to a target, units queried, started, stopped,
// enabled and disabled. Every name is checked against the unit-name grammar before it reaches
// the service manager, and follows "--" there.
namespace tavrolune_websrv {

// POST /live-run with IsolateParams { target }.
Reply live_run(ControlState& state, const std::string& target);
// POST /config/service/status: {"services": [names...]}; each name percent-decoded.
Reply service_status(ControlState& state, const nlohmann::json& body);
// POST /config/services/update with ServiceAction { service, action }.
Reply update_service(ControlState& state, const std::string& service, const std::string& action);

}  // namespace tavrolune_websrv
