#include "tavrolune-bus/src/owned_mutex.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus {

namespace {

// Locks in a row by one thread that make it the owner.
constexpr std::uint32_t kStreak = 1024;
// Locks of the owner that one taking from it must be worth (a system call that interrupts every
// running thread of the process, some microseconds, against some nanoseconds saved per lock), and
// how far the takings may run behind before the owner is retired, or ahead, so that a long
// stream does not excuse a later run of takings.
constexpr std::int64_t kLocksPerTaking = 256;
constexpr std::int64_t kDebtLimit = 16 * kLocksPerTaking;
constexpr std::int64_t kCreditLimit = 64 * kLocksPerTaking;
// Waits for the owner to leave: busy at first, as its hold is short, then yielding the processor
// (it may have been preempted inside).
constexpr int kBusyWaits = 128;

long membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }

#if defined(__SANITIZE_THREAD__)
#define TAVROLUNE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVROLUNE_THREAD_SANITIZER 1
#endif
#endif

// Whether this process may make its running threads pass a barrier; asked once, and tried once,
// so that a kernel or a system call filter that refuses it leaves the lock a plain mutex. The
// registration is the process's, kept by a forked child.
bool process_barrier_available() {
#if defined(TAVROLUNE_THREAD_SANITIZER)
    // The thread sanitizer cannot see what the barrier orders: the lock stays a plain mutex.
    return false;
#else
    static const bool available = [] {
        const long commands = membarrier(MEMBARRIER_CMD_QUERY);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
               membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
    }();
    return available;
#endif
}

void relax_processor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void OwnedMutex::lock_slow() {
    inner_.lock();
    const auto self = std::this_thread::get_id();
    const auto owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id{}) {
        if (last_ != self) {
            last_ = self;
            streak_ = 0;
        }
        // The owner to be lets the lock go without the inner mutex from its unlock on.
        if (++streak_ >= kStreak && !retired_.load(std::memory_order_relaxed) && process_barrier_available())
            owner_.store(self, std::memory_order_relaxed);
        hold_ = Hold::Inner;
        return;
    }
    if (owner == self || retired_.load(std::memory_order_relaxed)) {
        // No one holds it without the inner mutex: the owner is this thread, or retired.
        hold_ = Hold::Inner;
        return;
    }
    // Taken from the owner: once every running thread has passed a barrier, the owner either
    // sees this wish, or its mark of being inside is seen here.
    wanted_.store(true, std::memory_order_relaxed);
    const long barrier = membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    TAVROLUNE_ASSERT(barrier == 0, "the process barrier failed after it had worked");
    for (int spins = 0; inside_.load(std::memory_order_acquire);) {
        if (spins < kBusyWaits) {
            ++spins;
            relax_processor();
        } else {
            std::this_thread::yield();
        }
    }
    // Only now is the owner outside, done with what it writes here.
    hold_ = Hold::Inner;
    const auto saved = static_cast<std::int64_t>(owner_locks_ - owner_locks_seen_);
    owner_locks_seen_ = owner_locks_;
    credit_ = std::min(credit_ + saved, kCreditLimit) - kLocksPerTaking;
    if (credit_ < -kDebtLimit) retired_.store(true, std::memory_order_relaxed);
}

void OwnedMutex::unlock_slow() {
    // The owner may take the lock without the inner mutex again, unless it is retired.
    if (owner_.load(std::memory_order_relaxed) != std::thread::id{} &&
        !retired_.load(std::memory_order_relaxed))
        wanted_.store(false, std::memory_order_release);
    inner_.unlock();
}

}  // namespace tavrolune_bus
