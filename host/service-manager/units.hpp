#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/service_manager.hpp"

// What the PC's service manager reads: the board's unit files (services and targets, the
// services written as the install writes them, from their templates), the environment files
// they name, and their command lines with the variables those hold.
namespace service_manager_host {

// The settings of one unit file that this manager applies. A setting it does not know is an
// error of the file, but Restart= and RestartSec= are taken and left: here a live unit that ends
// by itself ends the whole system instead (see --end-with).
struct UnitFile {
    std::string name;  // "camera.service", "live.target"
    std::filesystem::path path;
    std::string description;
    // Services: the program and its arguments as written, each variable still unexpanded.
    std::vector<std::string> exec_start;
    // The environment file, and whether a missing one is let pass ("-" before the path).
    std::optional<std::string> environment_file;
    bool environment_file_optional = false;
    std::vector<std::string> wants;      // unit names, suffixed
    std::vector<std::string> conflicts;  // unit names, suffixed
    bool allow_isolate = false;
    std::optional<std::chrono::milliseconds> timeout_stop;
    std::optional<std::uint64_t> limit_nofile;
    // Whether the unit can be enabled (it has an [Install] section).
    bool installable = false;

    bool is_target() const { return name.ends_with(".target"); }
};

// A unit name as a request gives it, with its suffix: "camera" is "camera.service". Nothing for
// a name no unit could have (empty, a path, a leading "-", characters outside the unit-name set).
std::optional<std::string> unit_name(std::string_view given);

// Every unit of `directory`: files named <unit>.service, <unit>.target, and <unit>.service.in,
// whose @NAME@ words are replaced by the values of `defines` (an @NAME@ without a value is an
// error). Other files are left alone. InvalidArgument, naming the file and line, for a line this
// reader cannot take.
tavrolune::Result<std::map<std::string, UnitFile>> load_units(
    const std::filesystem::path& directory, const std::map<std::string, std::string>& defines);

// One unit file's text, as load_units reads it (after the @NAME@ replacement).
tavrolune::Result<UnitFile> parse_unit(std::string name, std::string_view text);

// Environment files are read as the board's service manager reads them, by the reading in
// tavrolune-core that the web server's check of a settings file shares.
using tavrolune::service_manager::Environment;
using tavrolune::service_manager::is_variable_name;
using tavrolune::service_manager::parse_environment;
using tavrolune::service_manager::set_variable;
using tavrolune::service_manager::variable;

// The words of a command line as unit files write them: split at blanks, with double quotes
// (backslash escapes inside) and single quotes holding blanks.
tavrolune::Result<std::vector<std::string>> split_command(std::string_view line);

// The command's words with their variables put in, as the board's service manager does: a word
// that is exactly "$NAME" becomes the value's blank-separated words (none when unset or blank);
// "${NAME}" inside a word is replaced by the value as it is (nothing when unset), so the word
// stays one word.
std::vector<std::string> expand_command(const std::vector<std::string>& words,
                                        const Environment& environment);

}  // namespace service_manager_host
