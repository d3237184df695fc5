#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// A mutex that the thread taking it most (a publisher's, on its link) takes without an atomic
// step. Every lock and unlock of a std::mutex is a read-modify-write, and on a stream of small
// messages those two, paid on every put, cost as much as the rest of the put together.
//
// A thread that takes the lock many times in a row, no other thread taking it in between,
// becomes its owner, once and for good. The owner marks itself inside and checks that no one else
// wants the lock; every other thread takes the inner mutex, says that it wants the lock, and
// waits for the owner to be outside. What orders the owner's mark and its check against the other
// thread's is a barrier that the other thread makes every running thread of the process pass
// (membarrier): the other threads pay a system call for each time they take the lock from the
// owner, the owner pays nothing. Where the others take it often, so that the system calls cost more
// than the owner saves, the owner is retired for good and everyone takes the inner mutex, as with a
// plain mutex; so is it where the kernel has no such barrier.
//
// A thread taking the lock from the owner spins, then yields, while the owner is inside: holds
// are meant to be short, as a link's are (its writes happen outside the lock). As with a plain
// mutex, a child forked while another thread holds it must not take it.
//
// BasicLockable: std::unique_lock and std::condition_variable_any take it. Not recursive.
namespace tavrolune_bus {

class OwnedMutex {
public:
    OwnedMutex() = default;
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    void lock() {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            inside_.store(true, std::memory_order_relaxed);
            // Only the compiler is held back here: the barrier of a thread that wants the lock
            // orders this mark before the check below, as seen from that thread.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!wanted_.load(std::memory_order_acquire)) {
                hold_ = Hold::Owner;
                ++owner_locks_;
                return;
            }
            inside_.store(false, std::memory_order_release);
        }
        lock_slow();
    }

    void unlock() {
        if (hold_ == Hold::Owner) {
            inside_.store(false, std::memory_order_release);
            return;
        }
        unlock_slow();
    }

    // Whether the calling thread is the owner (for tests).
    bool owned_by_caller() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Whether the owner was retired (for tests).
    bool retired() const noexcept { return retired_.load(std::memory_order_relaxed); }

private:
    enum class Hold : std::uint8_t { Owner, Inner };

    void lock_slow();
    void unlock_slow();

    // The owner, once there is one; never another afterwards.
    std::atomic<std::thread::id> owner_{};
    // The owner holds the lock without the inner mutex.
    std::atomic<bool> inside_{false};
    // Another thread holds or is taking the lock: the owner takes the inner mutex. True while
    // there is no owner, and for good once it is retired.
    std::atomic<bool> wanted_{true};
    std::atomic<bool> retired_{false};
    std::mutex inner_;

    // Of whoever holds the lock.
    Hold hold_ = Hold::Inner;
    // The owner's locks without the inner mutex; written by the owner, read by a thread that
    // took the lock from it.
    std::uint64_t owner_locks_ = 0;
    // Under the inner mutex: the thread that took it last and how many times in a row, and what
    // taking the lock from the owner has cost against what the owner saved.
    std::thread::id last_;
    std::uint32_t streak_ = 0;
    std::uint64_t owner_locks_seen_ = 0;
    std::int64_t credit_ = 0;
};

}  // namespace tavrolune_bus
