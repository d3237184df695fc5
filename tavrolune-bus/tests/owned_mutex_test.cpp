#include "tavrolune-bus/src/owned_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

using tavrolune_bus::OwnedMutex;

// Two fields written one after the other under the lock: a holder that finds them apart was let
// in while another was between the two writes.
struct Guarded {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t torn = 0;
    volatile int delay = 0;

    void write(std::uint64_t v) {
        if (first != second) ++torn;
        first = v;
        // Gives another holder, were it let in, the time to see the pair apart.
        for (int i = 0; i < 20; ++i) delay = i;
        second = v;
    }
};

// Takes `m` enough times in a row for the calling thread to own it.
void become_owner(OwnedMutex& m, Guarded& g) {
    for (int i = 0; i < 2048; ++i) {
        std::lock_guard lock{m};
        g.write(0);
    }
}

TEST(OwnedMutex, ItsOwnerAndAThreadTakingItNowAndThenNeverHoldItTogether) {
    OwnedMutex m;
    Guarded g;
    std::atomic<std::uint64_t> owner_locks{0};
    std::atomic<bool> done{false};
    bool owned = false;
    std::thread owner([&] {
        become_owner(m, g);
        owned = m.owned_by_caller();
        for (std::uint64_t i = 1; !done.load(); ++i) {
            std::lock_guard lock{m};
            g.write(i);
            owner_locks.store(i, std::memory_order_relaxed);
        }
    });
    // Each taking comes after the owner has taken it a thousand times more: worth its cost, so the
    // owner stays, and each one takes the lock from it.
    for (int taken = 0; taken < 300; ++taken) {
        const std::uint64_t next = owner_locks.load() + 1000;
        while (owner_locks.load() < next) std::this_thread::yield();
        std::lock_guard lock{m};
        g.write(UINT64_MAX - static_cast<std::uint64_t>(taken));
    }
    done = true;
    owner.join();
    EXPECT_EQ(g.torn, 0u);
    if (!owned) GTEST_SKIP() << "no process barrier here: the lock stayed a plain mutex";
    EXPECT_FALSE(m.retired());
}

TEST(OwnedMutex, RetiresItsOwnerWhenOthersTakeItOftenAndStillKeepsEveryoneApart) {
    OwnedMutex m;
    Guarded g;
    std::atomic<int> stage{0};  // 1: the owner is made, 2: it is retired
    bool owned = false;
    std::thread owner([&] {
        become_owner(m, g);
        owned = m.owned_by_caller();
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        // Retired, the owner takes the inner mutex like everyone else.
        for (std::uint64_t i = 0; i < 20000; ++i) {
            std::lock_guard lock{m};
            g.write(i);
        }
    });
    while (stage.load() != 1) std::this_thread::yield();
    // The owner takes it no more meanwhile: every taking costs a barrier and saves nothing.
    for (int i = 0; i < 100 && !m.retired(); ++i) {
        std::lock_guard lock{m};
        g.write(1);
    }
    const bool retired = m.retired();
    stage = 2;
    for (std::uint64_t i = 0; i < 20000; ++i) {
        std::lock_guard lock{m};
        g.write(i);
    }
    owner.join();
    EXPECT_EQ(g.torn, 0u);
    if (!owned) GTEST_SKIP() << "no process barrier here: the lock stays a plain mutex";
    EXPECT_TRUE(retired);
}

}  // namespace
