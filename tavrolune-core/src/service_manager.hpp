#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/process.hpp"

// The service manager as the programs run it: its program, the form of its commands, the program
// that runs a command with the superuser's rights, and how it reads a unit's environment file.
// These names are written here alone.
namespace tavrolune::service_manager {

// "systemctl <verb> <options...> -- <names...>": the "--" keeps a unit name from ever being taken
// for an option.
process::Command command(std::string_view verb, std::vector<std::string> names,
                         std::vector<std::string> options = {});

// The command run through "sudo", as the commands that change the system's state are:
// "sudo systemctl stop -- recorder", "sudo rm -rf -- <path>".
process::Command as_superuser(process::Command command);

// The variables a unit gets, in the order they were first set.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The assignments of an environment file as the service manager reads them: a line
// "KEY=value" with blanks allowed around the key and after "=", comments on lines that begin
// with "#" or ";", and a value unquoted (backslash escapes, blanks inside kept, trailing blanks
// dropped), in single quotes (literal) or in double quotes (a backslash before '"', '\', '`' or
// '$' stands for that character, before a line end joins the lines). A key that is no variable
// name is left out. Later assignments replace earlier ones in place.
Environment parse_environment(std::string_view text);

// Sets `name` in the environment, replacing an earlier value in place.
void set_variable(Environment& environment, const std::string& name, std::string value);
// The value of `name`, nothing when it is unset.
std::optional<std::string> variable(const Environment& environment, std::string_view name);
// Whether `name` can name an environment variable: a letter or "_", then letters, digits and "_".
bool is_variable_name(std::string_view name) noexcept;

}  // namespace tavrolune::service_manager
