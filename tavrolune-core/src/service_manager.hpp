#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/process.hpp"

// The service manager as the programs run it: its program, the form of its commands, and the
// program that runs a command with the superuser's rights. These names are written here alone.
namespace tavrolune::service_manager {

// "systemctl <verb> <options...> -- <names...>": the "--" keeps a unit name from ever being taken
// for an option.
process::Command command(std::string_view verb, std::vector<std::string> names,
                         std::vector<std::string> options = {});

// The command run through "sudo", as the commands that change the system's state are:
// "sudo systemctl stop -- recorder", "sudo rm -rf -- <path>".
process::Command as_superuser(process::Command command);

}  // namespace tavrolune::service_manager
