#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tavrolune-core/src/result.hpp"

// Stopping the live services whose topics the replay is about to publish, through the service
// manager. Which unit serves a topic is fixed by the table, looked up with the first path
// component of the recorded topic. The program never starts a service again.
namespace tavrolune_replay::services {

inline constexpr std::string_view kLogTarget = "tavrolune_replay::services";

// The value for components that no unit serves.
inline constexpr std::string_view kNoService = "NONE";

using ServiceTable = std::map<std::string, std::string, std::less<>>;

// The fixed table from first topic component to unit name.
ServiceTable load_table();

// The unit that serves a recorded topic: one leading "rt/" (or else one "/") is removed, the
// component is the text up to the next "/", looked up exactly; kNoService when it is not in the
// table.
std::string service_for_topic(const ServiceTable& table, std::string_view topic);

// The distinct units serving the topics, without kNoService.
std::set<std::string> units_for_topics(const ServiceTable& table, const std::set<std::string>& topics);

// Stops every unit serving the topics, each on a thread of its own running "systemctl stop --
// <unit>" without a shell, and returns when every stop has ended. A failed stop is logged, never
// returned: a unit that could not be stopped does not stop the replay. The error is the operating
// system's when a thread cannot be started (the stops already under way are waited for first).
tavrolune::Result<void> stop_services(const ServiceTable& table, const std::set<std::string>& topics);

// One stop: runs the service manager once and logs the outcome.
void stop_service(const std::string& unit);

}  // namespace tavrolune_replay::services
