#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrolune_testing {

// A program run as a child process, with its standard output and error in files of a temporary
// directory the caller owns. Ended with SIGTERM (the service manager's stop signal) when it is
// destroyed while still running. `environment` entries are set on top of this process's
// environment, or removed from it where they hold nothing.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& output_dir,
                 const std::map<std::string, std::optional<std::string>>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // The exit status (128 + the signal for a signalled end) once the process has ended within the
    // timeout; nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then the exit status; a process still running after the timeout is killed.
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    pid_t pid_ = -1;
    std::filesystem::path stdout_;
    std::filesystem::path stderr_;
};

}  // namespace tavrolune_testing
