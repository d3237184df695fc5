#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/result.hpp"

// The frame of every program's main: the options are parsed, the program's body runs, its error is
// told once where the program's users look for it, and main returns the status the program gives
// each kind of end. No end is an abort: an exception that escapes the body is reported like an
// error the body returned. The body owns its threads (tavrolune::Stages) and joins them before it
// returns; `end_now` is the one end that does not wait for them.
namespace tavrolune::program {

// How a program ends after its options were parsed. A command line the parser refuses ends it
// with status 2, a help or version request with 0, before the body runs.
struct Ending {
    int success_status = 0;  // the body returned
    int failure_status = 1;  // the body returned an error, or an exception escaped it
    // Tells the error once, in the program's own words.
    std::function<void(const Error&)> report;
};

// Ends the process at once with `status`, from any thread: what is buffered for the standard
// streams goes out, and nothing else runs (no thread is stopped or joined, no destructor runs; the
// kernel takes back descriptors, mappings and connections). For the stop signals on which a
// program ends without an orderly stop.
[[noreturn]] void end_now(int status);

// The environment variable that names a file to which the frame writes, when the body has
// returned, the threads the process still has, one name a line. For tests that check that a
// program joined every thread before its main returned.
inline constexpr const char* kThreadsAtExitVariable = "TAVROLUNE_THREADS_AT_EXIT";

// Writes the line and a line end to standard error.
void print_line(std::string_view line);
// A report that writes error.to_string() to standard error.
void print_error(const Error& error);
// A report that logs error.to_string() at error level under `target`: for a program whose
// failures are lines of its log.
std::function<void(const Error&)> log_error(std::string target);

namespace detail {
// The status of a refused command line or of a help or version request, after its text is shown.
int show_outcome(const options::Outcome& outcome);
// Reports an error the body ended with, and gives the status of that end.
int end(const Ending& ending, const Result<void>& ended);
// With kThreadsAtExitVariable set, writes the process's threads to the file it names; a thread
// that was joined a moment ago is waited for (a bounded while) until the kernel has let it go.
void note_threads();
// Runs `step` with SIGPIPE ignored (a peer or reader that goes away is the write's error, never
// the end of the program) and the last-resort catch.
int guarded(const Ending& ending, const std::function<int()>& step) noexcept;
}  // namespace detail

// Parses the process's arguments and environment with the program's `parse`, then runs
// `body(Args) -> Result<void>` and ends as `ending` says. Returns the exit status for main.
template <typename Args, typename Body>
int run(int argc, const char* const* argv,
        options::Parsed<Args> (*parse)(const std::vector<std::string>&, const options::Environment&),
        const Ending& ending, Body body) {
    return detail::guarded(ending, [&]() -> int {
        options::Parsed<Args> parsed =
            parse(options::process_arguments(argc, argv), options::Environment::process());
        if (!parsed.outcome.parsed()) return detail::show_outcome(parsed.outcome);
        const Result<void> ended = body(std::move(parsed.args));
        detail::note_threads();
        return detail::end(ending, ended);
    });
}

}  // namespace tavrolune::program
