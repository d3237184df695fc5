/*
 * Maps recorded topics to the service-manager units that publish them live, and stops those units
 * before a replay. load_table gives the fixed mapping. service_for_topic strips one prefix and
 * looks up the first path component. units_for_topics gathers the distinct units and drops
 * kNoService. stop_services starts one stop_service per unit, each on its own stage, and waits for
 * all of them in finish.
 */
#include "tavrolune-replay/src/services.hpp"

#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/process.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_replay::services {

namespace log = tavrolune::log;

ServiceTable load_table() {
    return {
        {"camera", "camera"}, {"radar", "radarpub"}, {"imu", "imu"},
        {"gps", "navsat"},    {"lidar", "lidarpub"}, {"local_time", "local_time"},
        {"fusion", "fusion"}, {"model", "model"},    {"tf_static", std::string(kNoService)},
    };
}

std::string service_for_topic(const ServiceTable& table, std::string_view topic) {
    std::string_view rest = topic;
    if (rest.starts_with("rt/")) {
        rest.remove_prefix(3);
    } else if (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    // For "rt/camera/h264" the rest is "camera/h264" and the component is "camera". A topic with
    // no further "/" uses all of the rest, because find gives npos and substr then takes
    // everything.
    const std::string_view component = rest.substr(0, rest.find('/'));
    const auto it = table.find(component);
    return it == table.end() ? std::string(kNoService) : it->second;
}

std::set<std::string> units_for_topics(const ServiceTable& table, const std::set<std::string>& topics) {
    std::set<std::string> units;
    for (const std::string& topic : topics) {
        std::string unit = service_for_topic(table, topic);
        log::debug(kLogTarget, "topic {} refers to service {}", topic, unit);
        // The set keeps each unit once, so two camera topics lead to a single stop of "camera".
        if (unit != kNoService) units.insert(std::move(unit));
    }
    return units;
}

void stop_service(const std::string& unit) {
    log::debug(kLogTarget, "Stopping service {}", unit);
    auto ran = tavrolune::process::output(tavrolune::service_manager::command("stop", {unit}));
    if (!ran) {
        log::warn(kLogTarget, "Error when stopping service {}: {}", unit,
                  tavrolune::os_error_text(ran.error()));
    } else {
        // A run that finished but wrote to standard error is raised to a warning; its output is
        // logged at either level.
        const log::Level level = ran->standard_error.empty() ? log::Level::Debug : log::Level::Warn;
        log::log(level, kLogTarget, "Output when stopping service {}: {}", unit,
                 tavrolune::process::output_form(*ran));
    }
    // Logged after every attempt, failed or not, because a failure is only reported in the lines
    // above.
    log::info(kLogTarget, "Stopped service {}", unit);
}

tavrolune::Result<void> stop_services(const ServiceTable& table, const std::set<std::string>& topics) {
    // One stage a unit, all at once; every stop has ended when this returns, on either path.
    tavrolune::Stages stops;
    for (const std::string& unit : units_for_topics(table, topics)) {
        TAVROLUNE_TRY_VOID(
            stops.start("stop_service", [unit](const std::stop_token&) -> tavrolune::Result<void> {
                stop_service(unit);
                return {};
            }));
    }
    return stops.finish();
}

}  // namespace tavrolune_replay::services
