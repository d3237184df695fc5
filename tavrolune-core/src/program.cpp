#include "tavrolune-core/src/program.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

int reported(const Ending& ending, const Error& error) {
    if (ending.report) ending.report(error);
    return ending.failure_status;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator task("/proc/self/task", ec), end; !ec && task != end;
         task.increment(ec)) {
        std::ifstream comm(task->path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

int end(const Ending& ending, const Result<void>& ended) {
    if (!ended) return reported(ending, ended.error());
    return ending.success_status;
}

void note_threads() {
    const char* path = std::getenv(kThreadsAtExitVariable);
    if (path == nullptr) return;
    // A joined thread has told its joiner it ended before the kernel takes it off the process's
    // list of tasks; that takes moments, so a thread still listed after this long is running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> names = thread_names();
    while (names.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        names = thread_names();
    }
    std::ofstream out(path);
    for (const std::string& name : names) out << name << '\n';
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
        return ending.failure_status;
    }
}

}  // namespace detail

void end_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tavrolune::program
