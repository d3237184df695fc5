#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/process.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// The commands the control routes run and the children they keep: the variables every command
// gets, the reaping of children that nobody waits for, the recorder's child slot, and the
// process-wide state that holds them.
namespace tavrolune_websrv {

// Variables that every command the web server starts gets on top of its environment (the
// recording to replay). The server's own environment is never changed: other threads read it.
// Thread-safe.
class ChildEnvironment {
public:
    void set(const std::string& name, std::string value);
    std::vector<std::pair<std::string, std::string>> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> variables_;
};

// Takes children that nobody will wait for and reaps each as it ends, so that none stays a
// zombie. One thread of its own, "reaper", started with the first child and waiting on the
// children's process descriptors; joined when the reaper is destroyed (children still running
// then are left to run). Thread-safe.
class Reaper {
public:
    Reaper() = default;
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // When the thread or its wake-up cannot be made, the error is logged and the child kept: a
    // later adoption that starts the thread reaps it.
    void adopt(tavrolune::process::Child child);
    // Children adopted and not yet reaped.
    std::size_t waiting() const;

private:
    tavrolune::Result<void> start_locked();
    void run();
    void wake();

    mutable std::mutex mutex_;
    std::vector<tavrolune::process::Child> children_;
    tavrolune::UniqueFd wakeup_;  // an eventfd, made with the thread and kept as long as it runs
    bool stopping_ = false;
    std::jthread thread_;
};

// The child that the last recorder start left, behind a lock held only to swap it. A child
// replaced or cleared out of the slot goes to the reaper; nothing signals or waits for it.
class ChildSlot {
public:
    explicit ChildSlot(Reaper& reaper) : reaper_(reaper) {}

    void put(tavrolune::process::Child child);
    std::optional<tavrolune::process::Child> take();
    void clear();
    // Whether the slot holds a child, and its pid (for tests and logs).
    std::optional<pid_t> pid() const;
    // Whether the slot holds a child that has not ended. The child is not reaped: whoever takes
    // it out still learns how it ended.
    bool runs() const;

private:
    void release(std::optional<tavrolune::process::Child> child);

    Reaper& reaper_;
    mutable std::mutex mutex_;
    std::optional<tavrolune::process::Child> child_;
};

// What the control routes share across the whole server.
struct ControlState {
    explicit ControlState(SystemRoot system_root = {}, const std::vector<std::string>& further_units = {})
        : root(std::move(system_root)), units(further_units) {}

    const SystemRoot root;
    // The only units, targets and settings files the routes act on.
    const SystemUnits units;
    ChildEnvironment environment;
    Reaper reaper;
    ChildSlot recorder_child{reaper};
    // Held by the process variant's start and stop of the recorder for their whole step, so that
    // a start's check, launch and store are one step, and a stop is not taken apart by a start.
    std::mutex recorder_steps;
};

// A command of the control routes: looked up on the root's search path, with the child
// environment, and with extra variables of its own.
tavrolune::process::Command control_command(const ControlState& state, tavrolune::process::Command command,
                                            std::vector<std::pair<std::string, std::string>> variables = {});

// The three ways of running one (see tavrolune::process); the service manager's commands come
// from tavrolune::service_manager.
tavrolune::Result<tavrolune::process::Child> launch(const ControlState& state,
                                                    tavrolune::process::Command command);
tavrolune::Result<int> run_status(const ControlState& state, tavrolune::process::Command command);
tavrolune::Result<tavrolune::process::Output> run_output(const ControlState& state,
                                                         tavrolune::process::Command command);

// A command's standard output as the service manager's answers are read: decoded as UTF-8 with
// invalid bytes replaced, trimmed of white space.
std::string answer_text(const tavrolune::process::Output& output);

// The service manager's is-active for the unit: whether its answer is exactly "active"; the error when it
// cannot be run.
tavrolune::Result<bool> unit_is_active(const ControlState& state, const std::string& unit);

// A command line as logs show it: each word in double quotes with escapes, variables first:
// STORAGE="." "tavrolune-recorder" "--all-topics".
std::string command_line_form(const tavrolune::process::Command& command,
                              const std::vector<std::pair<std::string, std::string>>& shown_variables = {});

}  // namespace tavrolune_websrv
