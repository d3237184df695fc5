#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune_testing {

// Stand-ins for system programs (systemctl, sudo, ps, rm) in a folder of their own, to be put
// first on the search path of the program under test. Each records every call, its name and its
// arguments word by word, and answers with the reply set for its last argument (standard output,
// standard error, exit status), or with nothing and status 0. The fake sudo records its call and
// then runs the rest of its arguments as a command, found on the same search path, so that
// "sudo systemctl stop camera" shows as two calls. Calls from concurrent processes are recorded
// whole, one line each.
class FakeCommands {
public:
    // Installs fakes of the named programs.
    explicit FakeCommands(const std::vector<std::string>& programs = {"systemctl", "sudo"});

    // The folder holding the fakes.
    const std::filesystem::path& bin() const noexcept { return bin_; }
    // The search path with the fakes first: bin() followed by the current PATH.
    std::string search_path() const;

    // What `program` answers when its last argument is `last_argument`.
    void reply(const std::string& program, const std::string& last_argument,
               const std::string& standard_output, const std::string& standard_error, int exit_status) const;

    // Every call so far, in the order they were recorded: the program name, then its arguments.
    std::vector<std::vector<std::string>> calls() const;

private:
    TempDir dir_;
    std::filesystem::path bin_;
};

}  // namespace tavrolune_testing
