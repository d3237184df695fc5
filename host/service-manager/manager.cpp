/*
 * Runs each service unit's program as a child process, keeps a bounded journal of each run's
 * output, and tracks the state of services and targets, all under one mutex. Starting a service
 * spawns its program with a pipe for its output and a pidfd, then hands both to a named watcher
 * thread that reads lines into the journal, reaps the program and records how it ended. Stopping
 * sends SIGTERM to every process group first, then waits for each run's end, sending SIGKILL at
 * its deadline. Every change notifies changed_, on which follow, await_stop and wait_for_end wait.
 * An end-with service ending unasked, or request_end, sets the status wait_for_end returns.
 */
#include "host/service-manager/manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <deque>

#include "host/service-manager/process.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace service_manager_host {

using namespace std::chrono_literals;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;
using tavrolune::UniqueFd;

namespace {

// The board's service manager gives a service 90 s to end after SIGTERM.
constexpr std::chrono::milliseconds kDefaultStopTime = 90s;
// A journal keeps the last lines of one run (a longer line is cut into pieces of kMaxLine).
constexpr std::size_t kJournalLines = 1000;
// How long output of a run's other processes is still read once its program has ended.
constexpr auto kOutputAfterEnd = 1s;
// An environment file read at start may hold at most 1 << 20 bytes (1 MiB).
constexpr std::size_t kMaxEnvironmentFileBytes = 1 << 20;

// Microseconds on the monotonic clock: 3 s and 250000000 ns give 3250000.
std::uint64_t monotonic_us() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// The ends the board's service manager takes for a clean stop: an exit with status 0, or the end
// that the stop signal itself (or a hang-up, an interrupt, a broken pipe) brings.
bool clean_end(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status) == 0;
    if (!WIFSIGNALED(wait_status)) return false;
    const int signal = WTERMSIG(wait_status);
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGPIPE;
}

}  // namespace

// The return after the switch covers a value outside the enumeration.
std::string_view active_state_name(ActiveState state) noexcept {
    switch (state) {
        case ActiveState::Active:
            return "active";
        case ActiveState::Inactive:
            return "inactive";
        case ActiveState::Failed:
            return "failed";
        case ActiveState::Deactivating:
            return "deactivating";
    }
    return "inactive";
}

// One run of a service's program. Guarded by the manager's lock.
struct Manager::Run {
    // Taken from generations_, which counts runs across all units, so a caller can tell its own
    // run from a later run of the same unit.
    std::uint64_t generation = 0;
    pid_t pid = 0;
    UniqueFd pidfd;
    std::vector<std::string> command;
    Clock::time_point started_at;
    std::uint64_t started_monotonic_us = 0;
    std::deque<std::pair<Clock::time_point, std::string>> journal;
    std::uint64_t first_line = 0;  // the number of journal.front() among the run's lines
    bool output_done = false;      // every line of the run is in the journal
    bool stop_requested = false;
    // Set when the stop begins; await_stop sends SIGKILL once it passes.
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    // Set when the deadline forced SIGKILL; a killed run counts as failed even if it then exited
    // with status 0.
    bool killed = false;
    // Set once, by ended, when the program has been reaped.
    std::optional<RunEnd> end;
};

struct Manager::Unit {
    UnitFile file;
    std::shared_ptr<Run> run;  // the current run, or the last one
    // Set when a start fails and cleared by the next successful spawn; while set the unit is
    // Failed.
    std::optional<std::string> start_failure;
    std::optional<Clock::time_point> changed_at;
    bool enabled = false;
    // Targets have no run: start and isolate set this, stop_together clears it.
    bool target_active = false;
};

// A unit is enabled only if its name is in the config's enabled set; names there that match no
// unit are ignored.
Manager::Manager(std::map<std::string, UnitFile> units, ManagerConfig config) : config_(std::move(config)) {
    for (auto& [name, file] : units) {
        auto unit = std::make_unique<Unit>();
        unit->file = std::move(file);
        unit->enabled = config_.enabled.contains(name);
        units_.emplace(name, std::move(unit));
    }
}

// The watchers are joined outside the lock, because each takes mutex_ for its last step and would
// block forever if the lock were held during the join.
Manager::~Manager() {
    shut_down();
    std::list<Watcher> watchers;
    {
        const std::lock_guard lock(mutex_);
        watchers = std::move(watchers_);
    }
    // Each watcher ends soon after its run has: the output of the run's other processes is read
    // for kOutputAfterEnd at most.
    watchers.clear();
}

bool Manager::has(const std::string& unit) const { return units_.contains(unit); }

const UnitFile* Manager::file(const std::string& unit) const {
    const auto it = units_.find(unit);
    return it == units_.end() ? nullptr : &it->second->file;
}

// The checks go in order: a target by its flag, a start failure before any run, then the run. A
// run stopped by SIGKILL at its deadline is Failed even if its exit status was 0.
ActiveState Manager::state_locked(const Unit& unit) const {
    if (unit.file.is_target()) return unit.target_active ? ActiveState::Active : ActiveState::Inactive;
    if (unit.start_failure) return ActiveState::Failed;
    if (!unit.run) return ActiveState::Inactive;
    const Run& run = *unit.run;
    if (!run.end) return run.stop_requested ? ActiveState::Deactivating : ActiveState::Active;
    const bool clean = clean_end(run.end->wait_status) && !run.killed;
    return clean ? ActiveState::Inactive : ActiveState::Failed;
}

Result<void> Manager::start(const std::string& name) {
    std::unique_lock lock(mutex_);
    const auto it = units_.find(name);
    if (it == units_.end()) return Error{ErrorKind::NotFound, "Unit " + name + " not found."};
    Unit& unit = *it->second;
    if (!unit.file.is_target()) return start_locked(lock, unit, std::nullopt);
    // A target: its conflicts go, what it wants comes, in the order it names them.
    std::vector<Unit*> conflicting;
    // Conflicting names that match no loaded unit are skipped.
    for (const std::string& other : unit.file.conflicts)
        if (const auto c = units_.find(other); c != units_.end()) conflicting.push_back(c->second.get());
    // Conflicts are stopped and waited for before anything the target wants is started.
    stop_together(lock, conflicting);
    for (const std::string& wanted : unit.file.wants) {
        const auto w = units_.find(wanted);
        // Wanted targets are skipped, not started in turn.
        if (w == units_.end() || w->second->file.is_target()) continue;
        // The first failed start returns at once: wanted units started before it keep running, and
        // the target is not marked active.
        TAVROLUNE_TRY_VOID(start_locked(lock, *w->second, std::nullopt));
    }
    unit.target_active = true;
    return tavrolune::ok();
}

// Unlike start, an active unit is refused rather than left running, and the new run's generation
// is returned so the caller can follow its output.
Result<std::uint64_t> Manager::run_with(const std::string& name, std::vector<std::string> arguments) {
    std::unique_lock lock(mutex_);
    const auto it = units_.find(name);
    if (it == units_.end() || it->second->file.is_target())
        return Error{ErrorKind::NotFound, "Unit " + name + " not found."};
    Unit& unit = *it->second;
    if (unit.run && !unit.run->end)
        return Error{ErrorKind::InvalidArgument, "Unit " + name + " is already active."};
    TAVROLUNE_TRY_VOID(start_locked(lock, unit, std::move(arguments)));
    return unit.run->generation;
}

Result<void> Manager::start_locked(std::unique_lock<std::mutex>& lock, Unit& unit,
                                   std::optional<std::vector<std::string>> arguments) {
    (void)lock;
    if (ending_) return Error{ErrorKind::InvalidArgument, "the service manager is ending"};
    // A running unit counts as started, even when arguments were given.
    if (unit.run && !unit.run->end) return tavrolune::ok();  // it runs already
    reap_watchers();
    // PATH is set first, then the manager's variables from set_environment, then those of the
    // unit's environment file.
    Environment environment = {{"PATH", config_.search_path}};
    for (const auto& [key, value] : environment_) set_variable(environment, key, value);
    // Records the reason, drops the run so the unit reports Failed, and returns it as an Io error.
    const auto fail = [&](std::string why) -> Error {
        unit.start_failure = why;
        unit.changed_at = Clock::now();
        unit.run.reset();
        return Error{ErrorKind::Io, std::move(why)};
    };
    // A missing or unreadable environment file fails the start unless the unit marks it optional,
    // in which case it is skipped.
    if (unit.file.environment_file) {
        auto text = tavrolune::read_file<std::string>(*unit.file.environment_file, kMaxEnvironmentFileBytes);
        if (text) {
            for (auto& [key, value] : parse_environment(*text))
                set_variable(environment, key, std::move(value));
        } else if (!unit.file.environment_file_optional) {
            return fail("Failed to load environment files: " + text.error().to_string());
        }
    }
    std::vector<std::string> command = expand_command(unit.file.exec_start, environment);
    if (arguments) {
        // With arguments, only the program is kept: a command prog -a -b given {x} becomes prog x.
        command.resize(1);
        for (std::string& a : *arguments) command.push_back(std::move(a));
    }
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(tavrolune::last_os_error("make a pipe").to_string());
    UniqueFd output{pipe_ends[0]};
    UniqueFd output_write{pipe_ends[1]};
    // The read end is non-blocking, so drain stops at EAGAIN instead of blocking the watcher.
    if (::fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0)
        return fail(tavrolune::last_os_error("set the output non-blocking").to_string());
    auto pid = spawn(Exec(command, environment), output_write.get(), unit.file.limit_nofile);
    // The parent closes its write end at once, so the read end sees end of stream once the run's
    // processes have closed theirs.
    output_write.reset();
    if (!pid)
        return fail("Failed to execute " + command.front() + ": " + tavrolune::os_error_text(pid.error()));
    // The pidfd lets the watcher poll for this child's end and reap exactly this child.
    UniqueFd pidfd{::pidfd_open(*pid, 0)};
    if (!pidfd) {
        // Cannot happen for a child that nobody has reaped; it is ended rather than left unwatched.
        const Error why = tavrolune::last_os_error("pidfd_open pid ", *pid);
        ::kill(-*pid, SIGKILL);
        int ignored = 0;
        (void)tavrolune::retry_on_eintr([&] { return ::waitpid(*pid, &ignored, 0); });
        return fail(why.to_string());
    }
    auto run = std::make_shared<Run>();
    // The count goes up before use, so the first run is generation 1.
    run->generation = ++generations_;
    run->pid = *pid;
    run->pidfd = std::move(pidfd);
    run->command = std::move(command);
    run->started_at = Clock::now();
    run->started_monotonic_us = monotonic_us();
    unit.run = run;
    unit.start_failure.reset();
    unit.changed_at = run->started_at;
    // Shared with reap_watchers; the thread sets it under mutex_ as its last step, and
    // reap_watchers reads it under the same lock.
    auto done = std::make_shared<bool>(false);
    // From here the watcher owns the read end; it is closed here only if the thread cannot start.
    const int output_fd = output.release();
    auto thread = tavrolune::start_named_thread(
        "watch", [this, run, name = unit.file.name, output_fd, done](const std::stop_token&) {
            watch(run, name, output_fd);
            const std::lock_guard guard(mutex_);
            *done = true;
        });
    if (!thread) {
        // Without its watcher nothing would see the program end: it is stopped at once.
        ::close(output_fd);
        ::kill(-*pid, SIGKILL);
        int ignored = 0;
        (void)tavrolune::retry_on_eintr([&] { return ::waitpid(*pid, &ignored, 0); });
        return fail(thread.error().to_string());
    }
    watchers_.push_back({std::move(*thread), std::move(done)});
    changed_.notify_all();
    return tavrolune::ok();
}

void Manager::reap_watchers() {
    // Threads that have ended are joined at once (their last step was under this lock, which the
    // caller holds, so each has only to return).
    watchers_.remove_if([](const Watcher& w) { return *w.done; });
}

// Polls the output and the pidfd together; after the program ends it keeps reading until end of
// stream or for kOutputAfterEnd, whichever comes first.
void Manager::watch(std::shared_ptr<Run> run, std::string unit, int output_fd) {
    UniqueFd output{output_fd};
    LineSplitter split;
    char buffer[8192];
    // Reads until EAGAIN (true: more may come) or until end of stream or an error (false).
    const auto drain = [&]() -> bool {  // false once the stream has ended
        for (;;) {
            const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n > 0) {
                add_lines(*run, split.add(std::string_view(buffer, static_cast<std::size_t>(n))));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;
        }
    };
    bool open = true;     // the output may still bring lines
    bool running = true;  // the program has not ended
    std::chrono::steady_clock::time_point read_until;
    for (;;) {
        // While the program runs, poll waits without a timeout; afterwards only for what is left
        // of the reading window.
        int wait = -1;
        if (!running) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                read_until - std::chrono::steady_clock::now());
            if (!open || left.count() <= 0) break;
            wait = static_cast<int>(left.count());
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (open) fds[count++] = {output.get(), POLLIN, 0};
        if (running) fds[count++] = {run->pidfd.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, wait);
        // A poll error other than EINTR leaves the loop, possibly with running still true.
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interrupted poll goes back to recompute the window.
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // Hang-up also sets revents, and drain then finds end of stream.
            if (fds[i].fd == output.get()) {
                open = open && drain();
                continue;
            }
            // What the program wrote before it ended comes first in the journal.
            if (open) open = drain();
            ended(*run, unit);
            running = false;
            read_until = std::chrono::steady_clock::now() + kOutputAfterEnd;
        }
    }
    // A last piece without a newline becomes a line of its own.
    add_lines(*run, split.rest());
    if (running) {
        // The poll failed: the end is waited for here, and the program reaped under the lock once
        // it has come.
        siginfo_t info{};
        (void)tavrolune::retry_on_eintr(
            [&] { return ::waitid(P_PIDFD, static_cast<id_t>(run->pidfd.get()), &info, WEXITED | WNOWAIT); });
        ended(*run, unit);
    }
    // output_done is set last, under the lock, so follow reports a run's end only after all its
    // lines are in the journal.
    const std::lock_guard lock(mutex_);
    run->output_done = true;
    changed_.notify_all();
}

// echo runs before the lock is taken, so writing to stdout never holds mutex_; past kJournalLines
// each new line drops the oldest, so the 1001st line makes first_line 1.
void Manager::add_lines(Run& run, std::vector<std::string> lines) {
    if (lines.empty()) return;
    if (config_.echo)
        for (const std::string& line : lines) config_.echo(line);
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (std::string& line : lines) {
        run.journal.emplace_back(now, std::move(line));
        if (run.journal.size() > kJournalLines) {
            run.journal.pop_front();
            ++run.first_line;
        }
    }
    changed_.notify_all();
}

void Manager::ended(Run& run, const std::string& unit) {
    std::unique_lock lock(mutex_);
    // Whichever of the watcher's two paths comes first records the end; a later call returns here.
    if (run.end) return;
    // The program is not reaped yet, so its number (which is also its session's) is nobody
    // else's: whatever it left in its session goes with it.
    ::kill(-run.pid, SIGKILL);
    siginfo_t info{};
    int wait_status = 0;
    if (tavrolune::retry_on_eintr(
            [&] { return ::waitid(P_PIDFD, static_cast<id_t>(run.pidfd.get()), &info, WEXITED); }) == 0) {
        // Rebuilds the status that WIFEXITED and WTERMSIG read: exit code 3 gives 0x300, SIGTERM
        // gives 15, and a core dump adds 0x80. If waitid fails, the status stays 0.
        wait_status = info.si_code == CLD_EXITED
                          ? (info.si_status & 0xff) << 8
                          : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    run.end = RunEnd{wait_status, Clock::now(), monotonic_us()};
    run.pidfd.reset();
    const auto it = units_.find(unit);
    // changed_at moves only if this run is still the unit's current run.
    if (it != units_.end() && it->second->run.get() == &run) it->second->changed_at = run.end->at;
    // Only an end nobody asked for, of an end-with unit, ends the manager, and only the first end
    // counts; the status is the exit code or 128 plus the signal, so SIGKILL gives 137.
    if (!run.stop_requested && config_.end_with.contains(unit) && !end_) {
        const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        end_ = {status, unit};
    }
    changed_.notify_all();
}

// Returns true while a run is alive; SIGTERM goes to its process group only once, so a repeated
// call neither resends it nor moves the deadline.
bool Manager::begin_stop_locked(Unit& unit) {
    if (!unit.run || unit.run->end) return false;
    Run& run = *unit.run;
    if (!run.stop_requested) {
        run.stop_requested = true;
        run.stop_deadline =
            std::chrono::steady_clock::now() + unit.file.timeout_stop.value_or(kDefaultStopTime);
        unit.changed_at = Clock::now();
        ::kill(-run.pid, SIGTERM);
        changed_.notify_all();
    }
    return true;
}

// The shared_ptr keeps the run being awaited even if a new run replaces unit.run meanwhile; after
// SIGKILL the wait goes on until the watcher records the end.
void Manager::await_stop(std::unique_lock<std::mutex>& lock, Unit& unit) {
    const std::shared_ptr<Run> run = unit.run;
    if (!run) return;
    while (!run->end) {
        if (run->stop_deadline && !run->killed) {
            if (changed_.wait_until(lock, *run->stop_deadline) == std::cv_status::timeout && !run->end) {
                run->killed = true;
                ::kill(-run->pid, SIGKILL);
            }
            continue;
        }
        // A run with no deadline, or one already killed, is waited for without a timeout.
        changed_.wait(lock);
    }
}

// Every SIGTERM goes out before any wait, so the units' stop times overlap instead of adding up;
// targets in the list are only marked inactive.
void Manager::stop_together(std::unique_lock<std::mutex>& lock, const std::vector<Unit*>& units) {
    std::vector<Unit*> stopping;
    for (Unit* unit : units) {
        if (unit->file.is_target()) {
            unit->target_active = false;
            continue;
        }
        if (begin_stop_locked(*unit)) stopping.push_back(unit);
    }
    for (Unit* unit : stopping) await_stop(lock, *unit);
}

// An unknown name is reported (only the first), but the known units are still stopped.
Result<void> Manager::stop(const std::vector<std::string>& names) {
    std::unique_lock lock(mutex_);
    std::vector<Unit*> units;
    std::optional<Error> missing;
    for (const std::string& name : names) {
        const auto it = units_.find(name);
        if (it == units_.end()) {
            if (!missing) missing = Error{ErrorKind::NotFound, "Unit " + name + " not loaded."};
            continue;
        }
        units.push_back(it->second.get());
    }
    stop_together(lock, units);
    if (missing) return *missing;
    return tavrolune::ok();
}

// Every unit other than the target and what it wants is stopped, other targets included, before
// the wanted services start.
Result<void> Manager::isolate(const std::string& name) {
    std::unique_lock lock(mutex_);
    const auto it = units_.find(name);
    if (it == units_.end()) return Error{ErrorKind::NotFound, "Unit " + name + " not found."};
    Unit& target = *it->second;
    if (!target.file.is_target() || !target.file.allow_isolate)
        return Error{ErrorKind::InvalidArgument, "Operation refused, unit may not be isolated."};
    const std::set<std::string> wanted(target.file.wants.begin(), target.file.wants.end());
    std::vector<Unit*> others;
    for (auto& [unit_name, unit] : units_)
        if (unit.get() != &target && !wanted.contains(unit_name)) others.push_back(unit.get());
    stop_together(lock, others);
    for (const std::string& w : target.file.wants) {
        const auto unit = units_.find(w);
        if (unit == units_.end() || unit->second->file.is_target()) continue;
        TAVROLUNE_TRY_VOID(start_locked(lock, *unit->second, std::nullopt));
    }
    target.target_active = true;
    return tavrolune::ok();
}

// Blocks until the journal holds lines numbered from `from` on, or the output is done; the caller
// passes out.next back in.
Manager::Lines Manager::follow(const std::string& name, std::uint64_t generation, std::uint64_t from) {
    std::unique_lock lock(mutex_);
    Lines out;
    out.next = from;
    const auto it = units_.find(name);
    if (it == units_.end()) return out;
    const std::shared_ptr<Run> run =
        it->second->run && it->second->run->generation == generation ? it->second->run : nullptr;
    // ended 0 tells the caller that this run is no longer the unit's current one.
    if (!run) {
        out.ended = 0;
        return out;
    }
    changed_.wait(lock, [&] { return run->first_line + run->journal.size() > from || run->output_done; });
    const std::uint64_t first = std::max(from, run->first_line);
    for (std::uint64_t i = first - run->first_line; i < run->journal.size(); ++i)
        out.lines.push_back(run->journal[i].second);
    out.next = run->first_line + run->journal.size();
    // The end is reported only once all output has been read and the program has been reaped.
    if (run->output_done && run->end) out.ended = run->end->wait_status;
    return out;
}

Result<UnitStatus> Manager::status(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto it = units_.find(name);
    if (it == units_.end()) return Error{ErrorKind::NotFound, "Unit " + name + " could not be found."};
    const Unit& unit = *it->second;
    UnitStatus status;
    // The pointer refers to the unit's own file, valid as long as the manager lives.
    status.file = &unit.file;
    status.state = state_locked(unit);
    status.enabled = unit.enabled;
    status.start_failure = unit.start_failure;
    status.changed_at = unit.changed_at;
    if (unit.run) {
        status.pid = unit.run->pid;
        status.command = unit.run->command;
        status.started_at = unit.run->started_at;
        status.started_monotonic_us = unit.run->started_monotonic_us;
        status.end = unit.run->end;
        status.journal.assign(unit.run->journal.begin(), unit.run->journal.end());
    }
    return status;
}

Result<void> Manager::set_enabled(const std::string& name, bool enabled) {
    const std::lock_guard lock(mutex_);
    const auto it = units_.find(name);
    if (it == units_.end()) return Error{ErrorKind::NotFound, "Unit file " + name + " does not exist."};
    // A unit that is not installable stays disabled, yet the call still succeeds.
    it->second->enabled = enabled && it->second->file.installable;
    return tavrolune::ok();
}

void Manager::set_environment(const std::string& name, std::string value) {
    const std::lock_guard lock(mutex_);
    set_variable(environment_, name, std::move(value));
}

void Manager::unset_environment(const std::string& name) {
    const std::lock_guard lock(mutex_);
    std::erase_if(environment_, [&](const auto& entry) { return entry.first == name; });
}

Environment Manager::environment() const {
    const std::lock_guard lock(mutex_);
    return environment_;
}

void Manager::request_end(int status) {
    const std::lock_guard lock(mutex_);
    // The first end asked for wins; later requests leave its status.
    if (!end_) end_ = {status, std::nullopt};
    changed_.notify_all();
}

std::pair<int, std::optional<std::string>> Manager::wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return end_.has_value(); });
    return *end_;
}

void Manager::shut_down() {
    std::unique_lock lock(mutex_);
    // From here every start fails, so nothing begins while units are being stopped.
    ending_ = true;
    // Each stop-first unit is stopped and waited for in turn before the rest are stopped together;
    // a second call finds every run ended and sends no signal.
    for (const std::string& name : config_.stop_first) {
        const auto it = units_.find(name);
        if (it != units_.end()) stop_together(lock, {it->second.get()});
    }
    std::vector<Unit*> all;
    for (auto& [name, unit] : units_) all.push_back(unit.get());
    stop_together(lock, all);
}

}  // namespace service_manager_host
