#pragma once

#include <cstddef>
#include <functional>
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
// The most names one status request may carry, and the most bytes of its body: a request with
// more names is refused (400 "Too many services") before any command runs.
constexpr std::size_t kMostStatusNames = 64;
constexpr std::size_t kStatusBodyLimit = 65536;

// POST /config/service/status: {"services": [names...]}; each name percent-decoded. Each unit is
// asked about once per request, however often it is named; once `abandoned` says the client has
// left, no further command runs and the reply goes nowhere.
Reply service_status(ControlState& state, const nlohmann::json& body,
                     const std::function<bool()>& abandoned = {});
// POST /config/services/update with ServiceAction { service, action }.
Reply update_service(ControlState& state, const std::string& service, const std::string& action);

}  // namespace tavrolune_websrv
