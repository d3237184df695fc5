#include "tavrolune-core/src/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrolune {

void name_this_thread(const std::string& name) noexcept {
    TAVROLUNE_ASSERT(name.size() <= kMaxThreadName, "thread name longer than the kernel keeps");
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

Result<void> watch_signals(std::initializer_list<int> signals, std::function<void(int)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : signals) sigaddset(&set, number);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return os_error("block signals", err);
    TAVROLUNE_TRY(
        std::jthread watcher,
        start_named_thread("signals", [set, on_signal = std::move(on_signal)](const std::stop_token&) {
            for (;;) {
                int number = 0;
                if (::sigwait(&set, &number) == 0) on_signal(number);
            }
        }));
    // Never joined: the watcher outlives everything that could join it, since a signal can come
    // until the process ends, and a handler that ends the process at once does not unwind to it.
    watcher.detach();
    return {};
}

namespace {

// The kernel's scheduling attributes of a thread (sched_getattr, sched_setattr), first version.
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;  // a fair thread's requested slice, in nanoseconds
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    std::uint32_t util_min = 0;
    std::uint32_t util_max = 0;
};
constexpr std::uint64_t kResetOnFork = 0x01;

bool this_thread_attributes(SchedAttr& attr) noexcept {
    attr = {};
    return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

// Gives the calling thread its attributes with the slice asked for (0 for the kernel's own); false
// when the kernel refuses.
bool ask_for_slice(SchedAttr attr, std::uint64_t slice_ns) noexcept {
    attr.size = sizeof attr;
    attr.flags &= kResetOnFork;  // the policy, nice value and slice, nothing else
    attr.runtime = slice_ns;
    attr.deadline = 0;
    attr.period = 0;
    attr.util_min = 0;
    attr.util_max = 0;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

constexpr std::uint64_t kShortSlice = 100'000;  // the shortest a kernel takes, 0.1 ms

}  // namespace

std::optional<ThreadScheduling> this_thread_scheduling() noexcept {
    SchedAttr attr;
    if (!this_thread_attributes(attr)) return std::nullopt;
    return ThreadScheduling{attr.policy, attr.nice, attr.runtime};
}

PromptWakeups::PromptWakeups() noexcept {
    SchedAttr attr;
    // Only a thread of the ordinary policies has a slice to ask for.
    if (!this_thread_attributes(attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)) return;
    asked_ = ask_for_slice(attr, kShortSlice);
}

PromptWakeups::~PromptWakeups() {
    SchedAttr attr;
    if (asked_ && this_thread_attributes(attr)) (void)ask_for_slice(attr, 0);
}

}  // namespace tavrolune
