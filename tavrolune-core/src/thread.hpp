#pragma once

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

}  // namespace tavrolune
