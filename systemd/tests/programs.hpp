#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrolune-core/src/options.hpp"

namespace tavrolune_units_testing {

// What the tests know of a program: its options (through its own parser), and the variables it
// reads outside them, with the value each takes when unset (nothing: the device must choose).
struct Program {
    std::function<std::string()> help;
    std::function<tavrolune::options::Outcome(const std::vector<std::string>&,
                                              const tavrolune::options::Environment&)>
        parse;
    std::map<std::string, std::optional<std::string>> other_variables;
    // Options the settings file gives a value of the device's own instead of the default.
    std::set<std::string> chosen;
    // Options that the unit sets otherwise, so the file leaves them out.
    std::set<std::string> left_out;
};

// The five programs by name.
const std::map<std::string, Program>& programs();

// The options of a program that have a variable, with their default text when they have one.
std::map<std::string, std::optional<std::string>> option_variables(const std::string& help);

// The possible values the help gives for the option of `variable`, if it gives any.
std::vector<std::string> possible_values(const std::string& help, const std::string& variable);

}  // namespace tavrolune_units_testing
