/*
 * Builds the execve arrays before forking, because the child of a threaded process may only make
 * async-signal-safe calls. It then starts the child with signals reset, in a new session, with
 * input from /dev/null and both outputs on the given descriptor. An exec failure comes back as an
 * errno through a close-on-exec pipe, so a failed exec is returned as an error rather than as a
 * pid. LineSplitter turns the bytes read from that output into journal lines.
 */
#include "host/service-manager/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tavrolune-core/src/fd.hpp"

namespace service_manager_host {

using tavrolune::Result;
using tavrolune::UniqueFd;

// argv and envp hold pointers into the strings of words and variables, so those strings must stay
// untouched for as long as the arrays are used; both arrays end in the null pointer execve
// expects.
Exec::Exec(std::vector<std::string> command, const Environment& environment) : words(std::move(command)) {
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
}

Result<pid_t> spawn(const Exec& exec, int output, std::optional<std::uint64_t> nofile) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return tavrolune::last_os_error("make a pipe");
    UniqueFd report_read{report[0]};
    UniqueFd report_write{report[1]};
    UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (!null) return tavrolune::last_os_error("open /dev/null");
    const pid_t pid = ::fork();
    if (pid < 0) return tavrolune::last_os_error("fork for ", exec.words.front());
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
        ::setsid();
        if (nofile) {
            const rlimit limit{*nofile, *nofile};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The chain stops at the first step that fails, and errno from that step is what gets
        // reported; execve does no PATH search, so words.front() must already be a path.
        if (::chdir("/") == 0 && ::dup2(null.get(), 0) == 0 && ::dup2(output, 1) == 1 &&
            ::dup2(output, 2) == 2)
            ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        const int err = errno;
        (void)!::write(report_write.get(), &err, sizeof err);
        ::_exit(127);
    }
    // Closing the parent's copy of the write end lets the read below see end of file once the
    // child's copy closes, either on a successful exec (close-on-exec) or on its exit.
    report_write.reset();
    int err = 0;
    const ssize_t n = tavrolune::retry_on_eintr([&] { return ::read(report_read.get(), &err, sizeof err); });
    // A full errno means the exec failed, so the child, which exits with 127, is reaped here and
    // no pid is returned; zero bytes means the program is running.
    if (n == static_cast<ssize_t>(sizeof err)) {
        int ignored = 0;
        (void)tavrolune::retry_on_eintr([&] { return ::waitpid(pid, &ignored, 0); });
        return tavrolune::os_error("execute " + exec.words.front(), err);
    }
    return pid;
}

std::vector<std::string> LineSplitter::add(std::string_view bytes) {
    std::vector<std::string> lines;
    for (const char c : bytes) {
        if (c == '\n') {
            lines.push_back(std::move(partial_));
            partial_.clear();
            continue;
        }
        partial_ += c;
        // A piece is pushed as soon as it reaches kMaxLine, so a 40000-byte line gives pieces of
        // 16384, 16384 and 7232 bytes.
        if (partial_.size() >= kMaxLine) {
            lines.push_back(std::move(partial_));
            partial_.clear();
        }
    }
    return lines;
}

std::vector<std::string> LineSplitter::rest() {
    // Returns no line when the stream ended on a line feed.
    if (partial_.empty()) return {};
    std::vector<std::string> lines{std::move(partial_)};
    partial_.clear();
    return lines;
}

}  // namespace service_manager_host
