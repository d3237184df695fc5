/*
 * Holds one monotonic timerfd set to the earliest due time of the queued deferrals. add arms it
 * only when nothing is pending, since entries arrive in due order. take_due empties the timer's
 * count, hands out the due entries whose links still exist, and rearms for the new front.
 */
#include "tavrolune-bus/src/deferred_writes.hpp"

#include <sys/timerfd.h>

#include <ctime>

namespace tavrolune_bus {

tavrolune::Result<void> DeferredWrites::open() {
    // steady_clock is CLOCK_MONOTONIC.
    timer_ = tavrolune::UniqueFd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    if (!timer_) return tavrolune::last_os_error("timerfd_create");
    return tavrolune::ok();
}

void DeferredWrites::arm(Clock::time_point at) {
    // An absolute time on CLOCK_MONOTONIC: 1.5 s since the epoch gives tv_sec 1 and tv_nsec
    // 500000000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // One nanosecond is long past, so the timer fires at once instead of being disarmed.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 disarms
    (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void DeferredWrites::add(std::weak_ptr<Link> link, std::uint64_t deferral, Clock::time_point due) {
    std::lock_guard lock{mutex_};
    due_.push_back({std::move(link), deferral, due});
    // A later add never needs to move the timer, because the front already falls due first.
    if (!armed_) {
        arm(due);
        armed_ = true;
    }
}

std::vector<DeferredWrites::Due> DeferredWrites::take_due() {
    std::uint64_t expirations = 0;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
    std::vector<Due> out;
    const auto now = Clock::now();
    std::lock_guard lock{mutex_};
    while (!due_.empty() && due_.front().due <= now) {
        // Entries whose link has gone are dropped without a write.
        if (auto link = due_.front().link.lock()) out.push_back({std::move(link), due_.front().deferral});
        due_.pop_front();
    }
    armed_ = !due_.empty();
    if (armed_) arm(due_.front().due);
    return out;
}

}  // namespace tavrolune_bus
