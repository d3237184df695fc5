#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tavrolune-core/src/result.hpp"

// Threads that carry a name the kernel shows (ps, top, /proc/<pid>/task/<tid>/comm).
namespace tavrolune {

// The longest thread name the kernel keeps, without its terminating NUL.
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread (at most kMaxThreadName bytes, checked). A failure only leaves the
// inherited name; the thread works the same.
void name_this_thread(const std::string& name) noexcept;

// Starts `body(std::stop_token)` on a new thread named `name`; the thread names itself before the
// body runs. The body may own move-only values. The caller owns the thread: destroying it asks the
// body to stop and joins it. A thread that cannot be created is the operating system's error.
template <typename Body>
Result<std::jthread> start_named_thread(std::string name, Body body) {
    std::string what = "start thread " + name;
    try {
        return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
            name_this_thread(name);
            body(std::move(stop));
        });
    } catch (const std::system_error& e) {
        return os_error(std::move(what), e.code().value());
    }
}

// Blocks the signals in the calling thread, and so in every thread it starts from then on, and
// starts the thread "signals", which takes each one delivered to the process and calls
// `on_signal(number)` there. Call it before any other thread exists, or those threads still take
// the signals their own way. The thread runs until the process ends: it stands in for the
// signals' handlers for as long as they can arrive, and `on_signal` may end the process at once.
// The error is the operating system's, when the signals cannot be blocked or the thread not
// started.
Result<void> watch_signals(std::initializer_list<int> signals, std::function<void(int)> on_signal);

// The calling thread's scheduling as the kernel reports it: its policy (SCHED_OTHER, ...), nice
// value and slice in nanoseconds (the kernel's own or one asked for; 0 where the kernel reports none).
struct ThreadScheduling {
    std::uint32_t policy = 0;
    std::int32_t nice = 0;
    std::uint64_t slice = 0;
};
std::optional<ThreadScheduling> this_thread_scheduling() noexcept;

// For a thread that sleeps until an instant and then has a little to do on time (a pacer): while it
// lives, the calling thread asks the scheduler for short turns, so that when it wakes it takes its
// processor from a thread that has been running for a while (another thread of the program that
// decodes, say) instead of waiting for that one's turn to end. The kernels that take such a request
// (Linux 6.12 and later, a slice of 0.1 ms) run the thread promptly; the others keep their own
// slices. The thread's priority, and so its share of the processors, does not change. Going, it
// gives the thread the kernel's own slice again.
class PromptWakeups {
public:
    PromptWakeups() noexcept;
    ~PromptWakeups();
    PromptWakeups(const PromptWakeups&) = delete;
    PromptWakeups& operator=(const PromptWakeups&) = delete;

    // Whether the kernel took the request (it says nothing about what it makes of it).
    bool asked() const noexcept { return asked_; }

private:
    bool asked_ = false;
};

}  // namespace tavrolune
