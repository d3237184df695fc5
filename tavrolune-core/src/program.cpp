#include "tavrolune-core/src/program.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune::program {

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void print_error(const Error& error) { print_line(error.to_string()); }

std::function<void(const Error&)> log_error(std::string target) {
    return [target = std::move(target)](const Error& error) { log::error(target, "{}", error.to_string()); };
}

namespace detail {

int show_outcome(const options::Outcome& outcome) {
    std::FILE* out = outcome.kind == options::Outcome::Kind::Error ? stderr : stdout;
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
    std::fflush(out);
    return outcome.exit_status();
}

namespace {

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

int reported(const Ending& ending, const Error& error) {
    if (ending.report) ending.report(error);
    if (ending.end_at_once) end_process(ending.failure_status);
    return ending.failure_status;
}

}  // namespace

int end(const Ending& ending, const Result<void>& ended) {
    if (!ended) return reported(ending, ended.error());
    if (ending.end_at_once) end_process(ending.success_status);
    return ending.success_status;
}

int guarded(const Ending& ending, const std::function<int()>& step) noexcept {
    std::signal(SIGPIPE, SIG_IGN);
    // The last resort: what escapes the body is told as its error, and the status is a failure's.
    try {
        try {
            return step();
        } catch (const std::exception& e) {
            return reported(ending,
                            Error{ErrorKind::Internal, std::string("unexpected exception: ") + e.what()});
        } catch (...) {
            return reported(ending, Error{ErrorKind::Internal, "unexpected exception"});
        }
    } catch (...) {
        // The report itself threw (no memory left for its text): the status still tells the failure.
        if (ending.end_at_once) end_process(ending.failure_status);
        return ending.failure_status;
    }
}

}  // namespace detail

}  // namespace tavrolune::program
