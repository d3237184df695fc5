#pragma once

#include <string>
#include <vector>

#include "host/service-manager/manager.hpp"

// The systemctl command line on the PC's service manager: the verbs the system's programs run
// (start, stop, restart, isolate, enable, disable, is-active, is-enabled, status, show,
// set-environment) and two more for people (unset-environment, show-environment), answered with the texts and
// exit statuses of the board's systemctl.
namespace service_manager_host {

struct Reply {
    std::string out;
    std::string err;
    int status = 0;
};

// What `systemctl ARGUMENTS` answers. Thread-safe as the manager is.
Reply systemctl(Manager& manager, const std::vector<std::string>& arguments);

}  // namespace service_manager_host
