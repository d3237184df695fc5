#include "tavrolune-core/src/thread.hpp"

#include <pthread.h>
#include <signal.h>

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

}  // namespace tavrolune
