#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// Outside commands: the service manager, sudo, ps, rm. A command is a program looked up on the
// search path and its arguments, each one word: nothing goes through a shell, so no argument can
// change what runs. Children get the caller's environment and working directory. Callers put
// "--" before names they were given, so that a name cannot be read as an option.
//
// Three ways to run one: launch (not waited for), status (waited for, standard streams
// inherited, only the wait status read) and output (waited for, standard input empty, standard
// output and standard error captured). None has a time-out.
namespace tavrolune::process {

// A program and its arguments (without the program name, which is argv[0]).
struct Command {
    std::string program;
    std::vector<std::string> args;
    // Variables the child gets on top of the caller's environment, replacing any of the same
    // name. Setting them here instead of in the caller's environment keeps that environment
    // untouched while other threads read it.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // Where the program is looked up, and the PATH of the child; nothing: the caller's PATH.
    std::optional<std::string> search_path = std::nullopt;
};

// A child that runs on its own. It is signalled through a process descriptor, so a signal never
// reaches another process that took over the number after the child was reaped. Destroying a
// Child that was not waited for leaves the process running; it is reaped by nobody but init once
// this process ends. Move-only; not thread-safe.
class Child {
public:
    Child(Child&& other) noexcept = default;
    Child& operator=(Child&& other) noexcept = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    pid_t pid() const noexcept { return pid_; }
    // Sends the signal through the process descriptor. NotFound once the child has been reaped.
    Result<void> signal(int signal) const;
    // Waits for the child to end and reaps it; the raw wait status (as waitpid reports it).
    Result<int> wait();
    // Reaps the child if it has ended, without waiting: its raw wait status, or nothing while it
    // runs.
    Result<std::optional<int>> try_wait();
    // Whether the child has been reaped.
    bool reaped() const noexcept { return pid_ <= 0; }
    // The process descriptor, readable once the child has ended (for poll); -1 once reaped.
    int pidfd() const noexcept { return pidfd_.get(); }

private:
    friend Result<Child> launch(const Command& command);
    Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// What a command captured, with its raw wait status.
struct Output {
    int status = 0;
    std::string standard_output;
    std::string standard_error;
};

// Starts the command with the caller's standard streams. The error, when it cannot be started
// (no such program, not executable), carries the errno of the failed exec.
Result<Child> launch(const Command& command);
// Runs the command to its end with the caller's standard streams; its raw wait status.
Result<int> status(const Command& command);
// Runs the command to its end with an empty standard input, capturing its standard output and
// standard error.
Result<Output> output(const Command& command);

// Whether a raw wait status is a normal exit with status 0.
bool succeeded(int wait_status) noexcept;

// The outcome as a detailed record, for logs: Output { status: 256, stdout: "...", stderr: [255, 1] }.
// Each stream shows as a quoted text with escapes when it is valid UTF-8, otherwise as the list of
// its byte values.
std::string output_form(const Output& output);

}  // namespace tavrolune::process
