#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune_testing {

// Stand-ins for system programs (systemctl, sudo, ps, rm) in a folder of their own, to be put
// first on the search path of the program under test. Each records every call, its name and its
// arguments word by word, and answers with the reply set for its whole argument list, else with
// the one set for its last argument (standard output, standard error, exit status), or with
// nothing and status 0. The fake sudo records its call and
// then runs the rest of its arguments as a command, found on the same search path, so that
// "sudo systemctl stop camera" shows as two calls. Calls from concurrent processes are recorded
// whole, one line each.
class FakeCommands {
public:
    // Installs fakes of the named programs. Each call also records the values of the named
    // environment variables (see environments()).
    explicit FakeCommands(const std::vector<std::string>& programs = {"systemctl", "sudo"},
                          const std::vector<std::string>& recorded_variables = {});

    // The folder holding the fakes.
    const std::filesystem::path& bin() const noexcept { return bin_; }
    // The search path with the fakes first: bin() followed by the current PATH.
    std::string search_path() const;

    // What `program` answers when its last argument is `last_argument`.
    void reply(const std::string& program, const std::string& last_argument,
               const std::string& standard_output, const std::string& standard_error, int exit_status) const;

    // What `program` answers when called with exactly these arguments (up to 100 bytes of them).
    void reply_to(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& standard_output, const std::string& standard_error,
                  int exit_status) const;

    // Every call so far, in the order they were recorded: the program name, then its arguments.
    std::vector<std::vector<std::string>> calls() const;
    // For every call, in the same order, "NAME=value" for each recorded variable that was set.
    std::vector<std::vector<std::string>> environments() const;

private:
    TempDir dir_;
    std::filesystem::path bin_;
};

}  // namespace tavrolune_testing
