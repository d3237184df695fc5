#include "tavrolune-core/src/stages.hpp"

#include <signal.h>
#include <unistd.h>

namespace tavrolune {

namespace {

// The value a watcher's own stop request carries, queued to the process with the first of its
// signals: a signal queued by this very process with it ends the watcher instead of being handled.
constexpr int kStopWatching = 0x57a9e5;

bool is_stop_request(const siginfo_t& info) {
    return info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kStopWatching;
}

}  // namespace

Stages::~Stages() { (void)finish(); }

bool Stages::failed() const {
    std::lock_guard lock(mutex_);
    return first_failure_.has_value();
}

void Stages::failed(Error error) {
    {
        std::lock_guard lock(mutex_);
        if (first_failure_) return;
        first_failure_ = std::move(error);
        failed_before_finish_ = !finishing_;
    }
    stop_.request_stop();
}

Result<void> Stages::finish(Result<void> ended) {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    stop_.request_stop();
    for (auto stage = stages_.rbegin(); stage != stages_.rend(); ++stage) {
        stage->thread.request_stop();
        if (stage->wake) stage->wake();
        stage->thread.join();
    }
    stages_.clear();
    std::lock_guard lock(mutex_);
    if (first_failure_ && failed_before_finish_) return *first_failure_;
    if (!ended) return ended;
    if (first_failure_) return *first_failure_;
    return {};
}

Result<void> watch_signals(Stages& stages, std::initializer_list<int> signals,
                           std::function<void(int)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : signals) sigaddset(&set, number);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return os_error("block signals", err);
    const int first = *signals.begin();
    return stages.start(
        "signals",
        [set, on_signal = std::move(on_signal)](const std::stop_token& stop) -> Result<void> {
            for (;;) {
                siginfo_t info{};
                if (::sigwaitinfo(&set, &info) < 0) continue;  // EINTR: another signal's handler ran
                // Once the stop is asked for, any signal ends the wait: a signal of the same number
                // already pending takes the place of the queued request, which is then not kept.
                if (is_stop_request(info) || stop.stop_requested()) return {};
                on_signal(info.si_signo);
            }
        },
        // Every thread blocks the signals, so the one queued to the process reaches the watcher;
        // one queued before it waits stays pending until it does.
        [first] { (void)::sigqueue(::getpid(), first, sigval{.sival_int = kStopWatching}); });
}

}  // namespace tavrolune
