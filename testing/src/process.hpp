#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune_testing {

// A program run as a child process for a test, found on PATH when the name has no '/'. Its
// standard output and error go to files of its own, readable while it runs. The environment is the
// test's with `environment` applied on top (a variable mapped to nothing is removed). A child still
// running when the object goes is ended with SIGTERM, then SIGKILL, and waited for.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when the program could not be started.
    pid_t pid() const noexcept { return pid_; }
    std::string out() const { return read_file(dir_ / "stdout"); }
    std::string err() const { return read_file(dir_ / "stderr"); }
    // Sends a signal while the child has not been waited for; false after.
    bool signal(int number) const;
    // The exit status (128 + the signal for a child that a signal ended) once it has ended within
    // the timeout; nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    TempDir dir_;
    pid_t pid_ = 0;
    std::optional<int> status_;
};

}  // namespace tavrolune_testing
