#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune_testing {

// A program under test (found on PATH when its name has no '/'), run as a process of its own with
// this process's environment changed by `environment` (a value of nothing removes the variable).
// Its standard output and standard error go to files, read at any time. A process still running
// when this is destroyed is killed. An undefined-behaviour sanitizer's report in its standard
// error is copied to this process's when this is destroyed.
class ProgramProcess {
public:
    using Environment = std::map<std::string, std::optional<std::string>>;

    ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment = {});
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // -1 when the program could not be started.
    pid_t pid() const noexcept { return pid_; }
    std::string out() const { return read_file(output_ / "stdout"); }
    std::string err() const { return read_file(output_ / "stderr"); }
    void signal(int signal) const;

    // The exit status once the process has ended within the timeout (128 + the signal number when
    // a signal ended it); nothing when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Waits (bounded) until standard output holds the text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 5000ms) const;

private:
    std::string program_;
    TempDir output_;
    pid_t pid_ = -1;
};

// Where a program under test writes the threads it still has when its main is about to return
// (the program frame's TAVROLUNE_THREADS_AT_EXIT): `environment()` goes into the program's, and
// `threads()` reads the names once it has ended, the main thread's first.
class ThreadsAtExit {
public:
    ProgramProcess::Environment environment() const;
    // Nothing when the program wrote no list: its main did not return (or it was never asked).
    std::optional<std::vector<std::string>> threads() const;

private:
    TempDir dir_;
};

}  // namespace tavrolune_testing
