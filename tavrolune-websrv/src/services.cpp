/*
 * Handles the browser's requests about the system's units: isolating to a target, reporting the
 * status of named units, and starting, stopping, enabling or disabling one. Each handler checks
 * the name with is_unit_name and against the units the system knows (state.units) before it builds
 * a service-manager command. Commands that change the system run as superuser through run_status,
 * and the status queries go through run_output. Two failures are told apart: a command that could
 * not be run (500 with the OS error text) and one that ran but failed (500 with status_text).
 * Replies that carry JSON are put together as text.
 */
#include "tavrolune-websrv/src/services.hpp"

#include <map>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/server/http.hpp"

namespace tavrolune_websrv {

namespace process = tavrolune::process;
namespace log = tavrolune::log;

namespace {

// Builds one status object, with keys in alphabetical order. Each field stays "unknown" unless its
// query answers. Status becomes "running" or "not running" only when unit_is_active gives a value.
// Enabled takes is-enabled's trimmed answer only when that answer is exactly "enabled" or
// "disabled"; any other answer leaves it "unknown".
std::string status_entry(ControlState& state, const std::string& unit) {
    std::string status = "unknown";
    std::string enabled = "unknown";
    // A name that is not one of the system's units is reported as if the service manager could
    // not be asked.
    if (is_unit_name(unit) && state.units.unit(unit)) {
        if (auto active = unit_is_active(state, unit)) status = *active ? "running" : "not running";
        if (auto answer = run_output(state, tavrolune::service_manager::command("is-enabled", {unit}))) {
            const std::string text = answer_text(*answer);
            if (text == "enabled" || text == "disabled") enabled = text;
        }
    }
    // The unit name comes from the request, so it goes through json_quote like the other fields.
    return "{\"enabled\":" + tavrolune::json_quote(enabled) + ",\"service\":" + tavrolune::json_quote(unit) +
           ",\"status\":" + tavrolune::json_quote(status) + "}";
}

}  // namespace

Reply live_run(ControlState& state, const std::string& target) {
    // A target "multi-user" becomes the unit "multi-user.target". Both the bare name and the
    // suffixed unit must pass the grammar, and the bare name must be one of the system's targets.
    const std::string unit = target + ".target";
    // The name is still unchecked at this point, so control characters are escaped before it is
    // logged.
    log::debug(kLogTarget, "Attempting to isolate system to target: {}", tavrolune::escape_controls(unit));
    if (!is_unit_name(target) || !is_unit_name(unit) || !state.units.target(target)) {
        log::error(kLogTarget, "Refused to isolate system to {}: not a target of this system",
                   tavrolune::escape_controls(unit));
        return message_reply(400, "Invalid target name", "error");
    }
    auto ran = run_status(state, tavrolune::service_manager::as_superuser(
                                     tavrolune::service_manager::command("isolate", {unit})));
    // Here the command could not be started at all. A command that ran but exited badly is handled
    // below.
    if (!ran) {
        const std::string text = "Error isolating system: " + tavrolune::os_error_text(ran.error());
        log::error(kLogTarget, "{}", text);
        return message_reply(500, text, "error");
    }
    if (!process::succeeded(*ran)) {
        log::error(kLogTarget, "Failed to isolate system: {}", status_text(*ran));
        return message_reply(500, "Failed to isolate system to " + unit, "error");
    }
    log::info(kLogTarget, "System successfully isolated to {}", unit);
    return message_reply(200, "System isolated to " + unit, "success");
}

// A body that is not an object, or that has no "services" array, gives an empty list and the reply
// "[]". Entries that are not strings are skipped and do not count toward kMostStatusNames. The
// limit is checked before each push, so the 65th string is what triggers the 400, and no command
// has run by then.
Reply service_status(ControlState& state, const nlohmann::json& body,
                     const std::function<bool()>& abandoned) {
    std::vector<std::string> units;
    if (body.is_object()) {
        const auto services = body.find("services");
        if (services != body.end() && services->is_array()) {
            for (const nlohmann::json& name : *services) {
                if (!name.is_string()) continue;
                if (units.size() == kMostStatusNames) {
                    log::warn(kLogTarget, "Refused a status request of more than {} services",
                              kMostStatusNames);
                    return Reply::bare(400, "Too many services");
                }
                units.push_back(
                    tavrolune::utf8_lossy(server::percent_decode(name.get_ref<const std::string&>())));
            }
        }
    }
    // Repeated names reuse the first entry. They still appear in the reply once per mention, in
    // request order.
    std::map<std::string, std::string, std::less<>> asked;  // unit -> its entry
    std::string list = "[";
    for (const std::string& unit : units) {
        auto entry = asked.find(unit);
        if (entry == asked.end()) {
            // Abandonment is tested only before a new unit is queried, because a cached repeat
            // costs no command.
            if (abandoned && abandoned()) {
                log::debug(kLogTarget, "Status request given up: its client has left");
                return Reply::json(200, "[]");  // nobody reads it
            }
            entry = asked.emplace(unit, status_entry(state, unit)).first;
        }
        // A comma is added once anything follows the opening "[", so the first entry has no
        // separator.
        list += (list.size() > 1 ? "," : "") + entry->second;
    }
    return Reply::json(200, list + "]");
}

Reply update_service(ControlState& state, const std::string& service, const std::string& action) {
    // The action is checked against the four allowed verbs before the name, so an unknown action
    // gets 400 whatever the name is.
    if (action != "start" && action != "stop" && action != "enable" && action != "disable")
        return Reply::bare(400, "Invalid action");
    if (!is_unit_name(service) || !state.units.unit(service)) {
        log::error(kLogTarget, "Refused to {} {}: not a unit of this system", action,
                   tavrolune::escape_controls(service));
        return Reply::bare(400, "Invalid service name");
    }
    auto ran = run_status(state, tavrolune::service_manager::as_superuser(
                                     tavrolune::service_manager::command(action, {service})));
    if (!ran) {
        const std::string text = "Failed to run systemctl " + action + " " + service + ": " +
                                 tavrolune::os_error_text(ran.error());
        log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    if (!process::succeeded(*ran)) {
        const std::string text = "Failed to " + action + " service '" + service + "': " + status_text(*ran);
        log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    return Reply::bare(200, "Service '" + service + "' " + action + "d successfully.");
}

}  // namespace tavrolune_websrv
