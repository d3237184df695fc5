#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrolune_testing {

using namespace std::chrono_literals;

// Polls pred until it holds or the deadline passes; returns its last answer. Every wait in the
// tests is bounded this way instead of sleeping a fixed time.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 2000ms,
                std::chrono::milliseconds poll = 2ms);

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes the bytes to a file in the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Collects what callbacks on other threads deliver (bus samples, log lines), for a test to look
// at. The sink shares the inbox's storage, so a callback that fires after the inbox is gone does
// no harm.
template <typename T>
class Inbox {
public:
    std::function<void(T)> sink() const {
        return [state = state_](T item) {
            std::lock_guard lock(state->mutex);
            state->items.push_back(std::move(item));
        };
    }
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // A copy of everything received so far, oldest first.
    std::vector<T> items() const {
        std::lock_guard lock(state_->mutex);
        return state_->items;
    }
    T front() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.front();
    }
    // Waits (bounded) until at least `count` items have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 2000ms) const {
        return wait_until([&] { return size() >= count; }, timeout);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<T> items;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The processors the calling thread may run on, in order.
std::vector<int> allowed_cpus();
// Narrows the calling thread (and the threads and processes it starts from then on) to `cpus`.
bool pin_this_thread(const std::vector<int>& cpus);

// The names of the threads of this process (or of process `pid`), as the kernel shows them.
std::vector<std::string> thread_names(pid_t pid = 0);

// Whether this build runs under AddressSanitizer. Freed memory waits in its quarantine and every
// allocation has red zones and shadow pages beside it, so a process's resident memory and page
// faults tell nothing of the code's own there: a test skips its checks of them, saying so with
// kAsanMemoryReason.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
inline constexpr std::string_view kAsanMemoryReason =
    "memory figures say nothing under AddressSanitizer (its quarantine and shadow memory)";

// What UndefinedBehaviorSanitizer writes before each finding ("file:line:column: runtime error: ...").
inline constexpr std::string_view kUndefinedBehaviourMark = ": runtime error: ";

}  // namespace tavrolune_testing
