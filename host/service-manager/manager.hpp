#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/service-manager/units.hpp"
#include "tavrolune-core/src/result.hpp"

// The units of the board run on a PC: each service's program as a process of this manager,
// started with its environment file and the manager's own environment, in a session of its own,
// its output kept as the unit's journal and passed on; stopped with SIGTERM to its whole session
// and SIGKILL once its stop time is up; targets started and isolated to. Every operation is
// thread-safe.
namespace service_manager_host {

using Clock = std::chrono::system_clock;

// A unit's state as the service manager names it.
enum class ActiveState { Active, Inactive, Failed, Deactivating };
std::string_view active_state_name(ActiveState state) noexcept;

// How a service's last run ended, once it has.
struct RunEnd {
    int wait_status = 0;  // raw, as waitpid reports it
    Clock::time_point at;
    std::uint64_t monotonic_us = 0;
};

// A snapshot of one unit.
struct UnitStatus {
    const UnitFile* file = nullptr;
    ActiveState state = ActiveState::Inactive;
    bool enabled = false;
    // The last run of a service, if it ever ran: its process, when it started, how it ended.
    pid_t pid = 0;
    std::vector<std::string> command;
    std::optional<Clock::time_point> started_at;
    std::uint64_t started_monotonic_us = 0;
    std::optional<RunEnd> end;
    // Why the last start failed before a process ran, if it did.
    std::optional<std::string> start_failure;
    // When the unit last changed between running and not.
    std::optional<Clock::time_point> changed_at;
    // The last lines of its journal, each with the time it was read, oldest first.
    std::vector<std::pair<Clock::time_point, std::string>> journal;
};

struct ManagerConfig {
    // Where the units' commands are looked up: PATH of every unit.
    std::string search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Units enabled from the start.
    std::set<std::string> enabled;
    // Services whose program ending by itself (not stopped through the manager) ends the manager
    // with that program's status.
    std::set<std::string> end_with;
    // Services stopped, one after the other, before the others when the manager ends.
    std::vector<std::string> stop_first;
    // Takes each line the units write, as it comes; called from the units' watcher threads,
    // never under the manager's lock.
    std::function<void(std::string_view line)> echo;
};

class Manager {
public:
    Manager(std::map<std::string, UnitFile> units, ManagerConfig config);
    // Stops every unit that runs.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Whether a unit of that (suffixed) name exists.
    bool has(const std::string& unit) const;
    const UnitFile* file(const std::string& unit) const;

    // Starts a service that does not run (nothing for one that runs), or a target: its wanted
    // units started, its conflicting ones stopped. NotFound for no such unit; Io when the start
    // failed (its environment file or its program), with the reason, which the journal also
    // holds; InvalidArgument once the manager is ending.
    tavrolune::Result<void> start(const std::string& unit);
    // Stops each service that runs and waits for it: SIGTERM to its session, SIGKILL once its stop
    // time is up. A target is only marked stopped. NotFound for a name with no unit (the others
    // are stopped still).
    tavrolune::Result<void> stop(const std::vector<std::string>& units);
    // Starts the target and stops every service it does not want. InvalidArgument for a target
    // that may not be isolated to, or a service.
    tavrolune::Result<void> isolate(const std::string& target);
    // Starts a service with these arguments in place of those of its command line, as a run of
    // the unit like any other; the number of the run. InvalidArgument when the unit runs.
    tavrolune::Result<std::uint64_t> run_with(const std::string& unit, std::vector<std::string> arguments);

    // The lines that the run `generation` of the unit wrote from line `from` on: waits until it
    // wrote more or has ended. `ended` with the raw wait status once it has ended and every line
    // was handed over.
    struct Lines {
        std::vector<std::string> lines;
        std::uint64_t next = 0;
        std::optional<int> ended;
    };
    Lines follow(const std::string& unit, std::uint64_t generation, std::uint64_t from);

    tavrolune::Result<UnitStatus> status(const std::string& unit) const;
    tavrolune::Result<void> set_enabled(const std::string& unit, bool enabled);

    // The manager's own environment, which every service gets below its environment file.
    void set_environment(const std::string& name, std::string value);
    void unset_environment(const std::string& name);
    Environment environment() const;

    // Asks the manager to end with `status` (the first ask decides).
    void request_end(int status);
    // Waits until the manager is asked to end (by request_end, or by a service of `end_with`
    // that ended by itself); its status, and the unit that ended it, if one did.
    std::pair<int, std::optional<std::string>> wait_for_end();
    // Stops every service: those of `stop_first` one after the other, then the rest together.
    // Starts are refused from then on.
    void shut_down();

private:
    struct Run;
    struct Unit;

    tavrolune::Result<void> start_locked(std::unique_lock<std::mutex>& lock, Unit& unit,
                                         std::optional<std::vector<std::string>> arguments);
    // Sends the stop signal to a running service; whether it was running.
    bool begin_stop_locked(Unit& unit);
    // Waits until the service's run has ended, with SIGKILL once its stop time is up.
    void await_stop(std::unique_lock<std::mutex>& lock, Unit& unit);
    void stop_together(std::unique_lock<std::mutex>& lock, const std::vector<Unit*>& units);
    void watch(std::shared_ptr<Run> run, std::string unit, int output);
    void add_lines(Run& run, std::vector<std::string> lines);
    void ended(Run& run, const std::string& unit);
    ActiveState state_locked(const Unit& unit) const;
    void reap_watchers();

    ManagerConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<Unit>> units_;
    Environment environment_;
    bool ending_ = false;
    std::optional<std::pair<int, std::optional<std::string>>> end_;
    std::uint64_t generations_ = 0;

    struct Watcher {
        std::jthread thread;
        std::shared_ptr<bool> done;  // set under the lock as the thread's last step
    };
    std::list<Watcher> watchers_;
};

}  // namespace service_manager_host
