#include "tavrolune-core/src/stages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the stages of a test did, in order, from any thread.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A stage that runs until its stop, then notes that it ended.
auto until_stopped(Journal& journal, std::string name) {
    return [&journal, name = std::move(name)](const std::stop_token& stop) -> Result<void> {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait(lock, stop, [] { return false; });
        journal.add(name + " ended");
        return {};
    };
}

bool thread_listed(const std::string& name) {
    for (const std::string& n : tavrolune_testing::thread_names())
        if (n == name) return true;
    return false;
}

TEST(Stages, StopsAndJoinsTheLatestFirst) {
    Journal journal;
    Stages stages;
    for (const char* name : {"first", "second", "third"})
        ASSERT_TRUE(stages.start(name, until_stopped(journal, name),
                                 [&journal, name] { journal.add(std::string(name) + " woken"); }));
    EXPECT_TRUE(stages.finish());
    // Each stage has ended before the one started before it is asked to stop.
    EXPECT_THAT(journal.entries(), ElementsAre("third woken", "third ended", "second woken", "second ended",
                                               "first woken", "first ended"));
    EXPECT_TRUE(stages.stop_token().stop_requested());
}

TEST(Stages, WakeEndsAWaitTheTokenDoesNotReach) {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    Stages stages;
    ASSERT_TRUE(stages.start(
        "waiter",
        [&](const std::stop_token&) -> Result<void> {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return woken; });
            return {};
        },
        [&] {
            std::lock_guard lock(mutex);
            woken = true;
            changed.notify_all();
        }));
    EXPECT_TRUE(stages.finish());
}

// Which end a finished group gives, by what failed and when.
TEST(Stages, TheFirstFailureBeforeTheEndDecidesTheResult) {
    struct Case {
        std::string_view name;
        bool stage_fails_first;     // a stage fails by itself while the loop runs
        bool stage_fails_stopping;  // a stage fails when it is stopped
        bool loop_fails;            // the main loop ends with an error
        std::string_view expected;  // empty: success
    };
    const Case cases[] = {
        {"nothing fails", false, false, false, ""},
        {"a stage fails first", true, false, true, "stage failed"},
        {"the loop fails alone", false, false, true, "loop failed"},
        {"the loop fails, then a stage as it stops", false, true, true, "loop failed"},
        {"a stage fails as it stops", false, true, false, "stopping failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Stages stages;
        ASSERT_TRUE(stages.start("quiet", until_stopped(journal, "quiet")));
        if (c.stage_fails_first) {
            ASSERT_TRUE(stages.start("failing", [](const std::stop_token&) -> Result<void> {
                return Error{ErrorKind::Io, "stage failed"};
            }));
            // The group's stop is what a main loop waits on.
            ASSERT_TRUE(tavrolune_testing::wait_until([&] { return stages.stop_token().stop_requested(); }));
            EXPECT_TRUE(stages.failed());
        }
        if (c.stage_fails_stopping) {
            ASSERT_TRUE(stages.start("stopping", [](const std::stop_token& stop) -> Result<void> {
                while (!stop.stop_requested()) std::this_thread::yield();
                return Error{ErrorKind::Io, "stopping failed"};
            }));
        }
        const Result<void> loop =
            c.loop_fails ? Result<void>(Error{ErrorKind::Internal, "loop failed"}) : Result<void>();
        const Result<void> ended = stages.finish(loop);
        if (c.expected.empty()) {
            EXPECT_TRUE(ended);
        } else {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().message, c.expected);
        }
        EXPECT_THAT(journal.entries(), ElementsAre("quiet ended"));
    }
}

// In a child process of its own: the blocked signal stays there.
TEST(WatchSignalsDeathTest, ASignalReachesTheHandlerUntilTheGroupStopsTheWatcher) {
    EXPECT_EXIT(
        {
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<int> taken = 0;
            Stages stages;
            auto watched = watch_signals(stages, {SIGUSR1, SIGUSR2}, [&](int number) {
                if (number == SIGUSR2 && std::this_thread::get_id() != caller) ++taken;
            });
            if (!watched) std::_Exit(2);
            ::kill(::getpid(), SIGUSR2);  // without the block, its default action would end us
            if (!tavrolune_testing::wait_until([&] { return taken == 1; })) std::_Exit(3);
            if (!stages.finish()) std::_Exit(4);
            // The watcher is joined: nothing takes the signals any more, and they stay pending. (A
            // joined thread's task entry may stay listed for a moment while the kernel ends it.)
            ::kill(::getpid(), SIGUSR2);
            const bool gone = tavrolune_testing::wait_until([] { return !thread_listed("signals"); });
            std::_Exit(gone && taken == 1 ? 7 : 5);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tavrolune
