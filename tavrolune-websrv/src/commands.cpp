/*
 * Runs the control routes' commands and keeps their children from becoming zombies.
 * ChildEnvironment holds extra variables under a lock; control_command copies them into each
 * command, lets the caller's variables replace same-named ones and sets the root's search path,
 * and the three run helpers go through it. The Reaper keeps adopted children in a list that its
 * thread polls through their process descriptors plus an eventfd; adopt and the destructor write
 * to that eventfd so the poll is rebuilt. ChildSlot swaps one child under its own lock and passes
 * any displaced child to the reaper.
 */
#include "tavrolune-websrv/src/commands.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_websrv {

using tavrolune::Result;
namespace process = tavrolune::process;

void ChildEnvironment::set(const std::string& name, std::string value) {
    std::lock_guard lock(mutex_);
    variables_[name] = std::move(value);
}

// The map keeps names sorted, so the copy lists the variables in name order.
std::vector<std::pair<std::string, std::string>> ChildEnvironment::snapshot() const {
    std::lock_guard lock(mutex_);
    return {variables_.begin(), variables_.end()};
}

// A reaper that never adopted a child has no thread and nothing to stop.
Reaper::~Reaper() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The wake makes the blocked poll return so that run sees stopping_ and leaves.
    wake();
    thread_.join();
}

// Called with mutex_ held, so two adoptions cannot both start a thread; a second call does nothing
// once the thread runs.
Result<void> Reaper::start_locked() {
    if (thread_.joinable()) return {};
    if (!wakeup_) {
        wakeup_ = tavrolune::UniqueFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
        if (!wakeup_) return tavrolune::last_os_error("eventfd for the reaper");
    }
    // If the thread cannot start, the eventfd is kept and the next adoption tries the thread
    // again.
    TAVROLUNE_TRY(thread_,
                  tavrolune::start_named_thread("reaper", [this](const std::stop_token&) { run(); }));
    return {};
}

void Reaper::adopt(process::Child child) {
    if (child.reaped()) return;
    Result<void> started;
    {
        std::lock_guard lock(mutex_);
        children_.push_back(std::move(child));
        // The child is stored before the start is tried, so a failed start still leaves it in the
        // list.
        started = start_locked();
    }
    if (!started) {
        tavrolune::log::error(kLogTarget, "Failed to watch child process: {}", started.error().to_string());
        return;
    }
    // Without this wake the running poll would not watch the new child's descriptor until some
    // other event.
    wake();
}

std::size_t Reaper::waiting() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

void Reaper::wake() {
    // Each write adds one to the eventfd's counter; several wakes before a read still leave a
    // single readable event.
    const std::uint64_t one = 1;
    (void)::write(wakeup_.get(), &one, sizeof one);
}

void Reaper::run() {
    std::vector<pollfd> fds;
    while (true) {
        // The descriptor list is rebuilt on every pass, with the eventfd always at index 0.
        fds.assign(1, pollfd{wakeup_.get(), POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (const process::Child& child : children_) fds.push_back(pollfd{child.pidfd(), POLLIN, 0});
        }
        // A poll failure other than an interruption ends the thread, and the children still listed
        // are no longer reaped.
        if (tavrolune::retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) return;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)::read(wakeup_.get(), &count, sizeof count);
        }
        // A descriptor turns readable once its process has ended; only the reaper touches the
        // children it holds, so the list can be walked with the lock held.
        std::lock_guard lock(mutex_);
        // A child is dropped when try_wait fails or reports that the child ended; a child still
        // running stays for the next pass.
        std::erase_if(children_, [](process::Child& child) {
            auto ended = child.try_wait();
            return !ended || ended->has_value();
        });
    }
}

void ChildSlot::put(process::Child child) {
    std::optional<process::Child> old;
    {
        std::lock_guard lock(mutex_);
        // The old child is released only after the slot's lock is dropped, so the reaper's lock is
        // never taken while this one is held.
        old = std::exchange(child_, std::move(child));
    }
    release(std::move(old));
}

std::optional<process::Child> ChildSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::nullopt);
}

void ChildSlot::clear() { release(take()); }

std::optional<pid_t> ChildSlot::pid() const {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

bool ChildSlot::runs() const {
    std::lock_guard lock(mutex_);
    if (!child_ || child_->reaped()) return false;
    // A process descriptor turns readable once its process ends, so a zero-timeout poll that
    // returns 0 means the child still runs.
    if (child_->pidfd() >= 0) {
        pollfd ended{child_->pidfd(), POLLIN, 0};
        return tavrolune::retry_on_eintr([&] { return ::poll(&ended, 1, 0); }) == 0;
    }
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, and si_pid stays 0 while it has not ended; a failed
    // waitid counts as not running.
    if (::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

void ChildSlot::release(std::optional<process::Child> child) {
    if (child) reaper_.adopt(std::move(*child));
}

process::Command control_command(const ControlState& state, process::Command command,
                                 std::vector<std::pair<std::string, std::string>> variables) {
    command.environment = state.environment.snapshot();
    // A caller's variable replaces an inherited one of the same name: a child variable REPLAY=a
    // and a caller's REPLAY=b leave only REPLAY=b.
    for (auto& variable : variables) {
        std::erase_if(command.environment, [&](const auto& v) { return v.first == variable.first; });
        command.environment.emplace_back(std::move(variable.first), std::move(variable.second));
    }
    command.search_path = state.root.search_path;
    return command;
}

Result<process::Child> launch(const ControlState& state, process::Command command) {
    return process::launch(control_command(state, std::move(command)));
}

Result<int> run_status(const ControlState& state, process::Command command) {
    return process::status(control_command(state, std::move(command)));
}

Result<process::Output> run_output(const ControlState& state, process::Command command) {
    return process::output(control_command(state, std::move(command)));
}

std::string answer_text(const process::Output& output) {
    const std::string text = tavrolune::utf8_lossy(output.standard_output);
    return std::string(tavrolune::trim_white_space(text));
}

Result<bool> unit_is_active(const ControlState& state, const std::string& unit) {
    TAVROLUNE_TRY(const process::Output output,
                  run_output(state, tavrolune::service_manager::command("is-active", {unit})));
    // The output is trimmed first, so "active\n" counts as active, while "inactive" or
    // "activating" does not.
    return answer_text(output) == "active";
}

std::string command_line_form(const process::Command& command,
                              const std::vector<std::pair<std::string, std::string>>& shown_variables) {
    std::string out;
    // Each variable is followed by one space and the program comes next; every argument is
    // preceded by one space.
    for (const auto& [name, value] : shown_variables) out += name + "=" + tavrolune::quote_text(value) + " ";
    out += tavrolune::quote_text(command.program);
    for (const std::string& arg : command.args) out += " " + tavrolune::quote_text(arg);
    return out;
}

}  // namespace tavrolune_websrv
