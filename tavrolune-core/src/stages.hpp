#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/thread.hpp"

// The threads of a program's run, owned as one group.
namespace tavrolune {

// A program's stages: each runs `body(std::stop_token) -> Result<void>` on a named thread of its
// own, started with the values it needs. The group stops them in the reverse order of starting,
// joining each before it stops the one started before it, so that a stage may use what every
// earlier stage serves for as long as it runs.
//
// The first stage that ends with an error requests the group's stop (`stop_token()`): the
// program's main loop ends on it, and `finish` then stops and joins the rest and gives that error.
// A stage that waits on something its token does not reach (a queue, a socket, a signal) is
// started with a `wake` that ends the wait; it is called once, after the stage's stop is requested,
// on the thread that finishes the group.
//
// `start`, `finish` and destruction belong to one thread, the one that runs the main loop; the
// stages themselves may end, fail and read the group's token from any thread.
class Stages {
public:
    Stages() = default;
    Stages(const Stages&) = delete;
    Stages& operator=(const Stages&) = delete;
    // Finishes the group when nothing did, leaving its result unread.
    ~Stages();

    // Starts the stage on a thread named `name` (at most kMaxThreadName bytes). A thread that
    // cannot be created is the operating system's error, and the stage is not part of the group.
    template <typename Body>
    Result<void> start(std::string name, Body body, std::function<void()> wake = {}) {
        TAVROLUNE_TRY(
            std::jthread thread,
            start_named_thread(std::move(name), [this, body = std::move(body)](std::stop_token stop) mutable {
                Result<void> ended = body(std::move(stop));
                if (!ended) failed(std::move(ended).error());
            }));
        stages_.push_back(Stage{std::move(thread), std::move(wake)});
        return {};
    }

    // Requested once a stage has failed or the group finishes.
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }
    // Whether a stage has ended with an error.
    bool failed() const;

    // Stops and joins every stage, the latest first; the group is empty afterwards. The result is
    // the error of the first stage that failed before this call; else `ended` (the main loop's
    // end) when it is an error; else the first error a stage ended with while it was stopped.
    Result<void> finish(Result<void> ended = {});

private:
    struct Stage {
        std::jthread thread;
        std::function<void()> wake;
    };

    void failed(Error error);

    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::optional<Error> first_failure_;  // guarded by mutex_
    bool failed_before_finish_ = false;   // guarded by mutex_
    bool finishing_ = false;              // guarded by mutex_
    std::vector<Stage> stages_;           // last: joined before the members they use go
};

// Blocks the signals in the calling thread, and so in every thread it starts from then on, and
// starts the stage "signals", which takes each one delivered to the process and calls
// `on_signal(number)` there until the group stops it. Call it before any other thread exists (the
// group's first stage, so that it is stopped last and a signal is still taken while the others
// stop), or those threads still take the signals their own way. `on_signal` may end the process
// at once. The error is the operating system's, when the signals cannot be blocked or the thread
// not started.
Result<void> watch_signals(Stages& stages, std::initializer_list<int> signals,
                           std::function<void(int)> on_signal);

}  // namespace tavrolune
