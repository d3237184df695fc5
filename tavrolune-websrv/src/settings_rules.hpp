#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/service_manager.hpp"

// What the programs of the system's units take in their settings files, asked of the programs'
// own rules: each program's option parser (its options, their variables, kinds, required ones
// and conflicts, and the checks its parser makes after them), the session configuration it
// builds from its bus options, and the variables its logger reads (LOG_LEVEL as a filter every
// directive of which the logger reads, LOG_STYLE as one of its styles) or, for the replay, its
// level option. The settings are read as the service manager hands them to the program, with
// the unit's own command line.
namespace tavrolune_websrv::settings_rules {

// Whether the rules know the program of `unit`: the system's own services (camera, model,
// recorder, replay, webui). Further units of the device are not checked.
bool knows(std::string_view unit);

// The arguments the unit's command line gives its program, with a recording named in place of
// the one the replay is started with. Empty for a unit the rules do not know.
std::vector<std::string> unit_arguments(std::string_view unit);

// Why the unit's program refuses to start with `settings` (the variables of its settings file),
// in the words of its own message; nothing when it takes them, or when the rules do not know it.
std::optional<std::string> settings_refusal(std::string_view unit,
                                            const tavrolune::service_manager::Environment& settings);

// Why the unit's program refuses `value` for `variable` alone: with no other setting, but for
// the variables it cannot start without, given a value it takes.
std::optional<std::string> value_refusal(std::string_view unit, std::string_view variable,
                                         std::string_view value);

}  // namespace tavrolune_websrv::settings_rules
