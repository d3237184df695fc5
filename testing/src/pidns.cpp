#include "testing/src/pidns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "testing/src/netns.hpp"

namespace tavrolune_testing {

namespace {

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// Waits for one child, however often the wait is interrupted.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 255 << 8;
    }
    return status;
}

// The step of making a private process namespace that failed, with its errno.
struct Failure {
    enum Step : int { kNone, kUnshare, kFork, kPrivateRoot, kProc } step = kNone;
    int error = 0;
};

// The first process's mounts: mounts made here stay here, then the process table of this
// namespace replaces the old one.
Failure make_private_mounts() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return {Failure::kPrivateRoot, errno};
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return {Failure::kProc, errno};
    return {};
}

// Set in the environment of the program run anew as a namespace's first process: the test whose
// body it runs.
constexpr const char* kBodyVariable = "TAVROLUNE_PIDNS_BODY";
// The status of a first process whose test ended without reaching the body (a skip or a failure
// there before the call).
constexpr int kBodyNotReached = 126;

// The test running now, as --gtest_filter names it; empty outside a test.
std::string current_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return {};
    return std::string(info->test_suite_name()) + "." + info->name();
}

// A message for the error paths between a fork and an exec, where only system calls are safe.
void say(const char* text) {
    const ssize_t written = ::write(2, text, std::strlen(text));
    (void)written;
}

// In a first process, the test ends where it never reached the body (a skip or a failure there
// before the call, or no such test at all), before anything prints its end: the caller would
// otherwise take a skipped body for a passed one, and the run's output for a skip. The body's own
// end (_exit) comes before either.
class BodyNotReached : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { end(); }
    void OnTestIterationEnd(const ::testing::UnitTest&, int) override { end(); }
    [[noreturn]] static void end() {
        std::fflush(nullptr);
        say("the test ended in its private process namespace before it reached the body\n");
        std::_Exit(kBodyNotReached);
    }
};

// The listeners' end events come in the reverse order of their appending: this one's before the
// result printer's.
[[maybe_unused]] const bool g_guarded = [] {
    if (std::getenv(kBodyVariable) == nullptr) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new BodyNotReached);
    return true;
}();

// Makes a private process namespace as run_in_private_pidns does, with nothing in it, and says
// which step failed. Only system calls run between the forks and the exits.
std::optional<std::string> probe_pidns() {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return "no pipe for the namespace probe: " + tavrolune::errno_text(errno);
    std::fflush(nullptr);
    const pid_t outer = ::fork();
    if (outer < 0) {
        ::close(answer[0]);
        ::close(answer[1]);
        return "no fork for the namespace probe: " + tavrolune::errno_text(errno);
    }
    if (outer == 0) {
        Failure failure;
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            failure = {Failure::kUnshare, errno};
        } else if (const pid_t first = ::fork(); first == 0) {
            failure = make_private_mounts();
        } else if (first < 0) {
            failure = {Failure::kFork, errno};
        } else {
            ::_exit(exit_code(wait_for(first)));
        }
        const ssize_t written = ::write(answer[1], &failure, sizeof failure);
        ::_exit(written == sizeof failure ? 0 : 1);
    }
    ::close(answer[1]);
    Failure failure;
    ssize_t got = 0;
    do {
        got = ::read(answer[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(answer[0]);
    (void)wait_for(outer);
    if (got != sizeof failure) return std::string("the namespace probe ended without an answer");
    const std::string error = tavrolune::errno_text(failure.error);
    switch (failure.step) {
        case Failure::kNone:
            return std::nullopt;
        case Failure::kUnshare:
            return "no private process and mount namespaces here: " + error;
        case Failure::kFork:
            return "no first process in a private process namespace: " + error;
        case Failure::kPrivateRoot:
            if (failure.error == EINVAL)
                return "\"/\" is not a mount point here (a plain chroot?), so a private process namespace "
                       "cannot keep its /proc to itself";
            return "\"/\" cannot be made private in a mount namespace of its own: " + error;
        case Failure::kProc:
            return "no /proc of its own in a private process namespace: " + error;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> private_pidns_unavailable() {
    if (auto why = private_netns_unavailable(); why && why->find("CAP_SYS_ADMIN") != std::string::npos)
        return "a private process namespace needs CAP_SYS_ADMIN (run the tests as root)";
    static const std::optional<std::string> probed = probe_pidns();
    return probed;
}

tavrolune::Result<int> run_in_private_pidns(const std::function<int()>& body) {
    const std::string test = current_test();
    if (const char* marked = std::getenv(kBodyVariable);
        marked != nullptr && !test.empty() && test == marked) {
        // This is the namespace's first process, the test's program run anew: the body runs here.
        ::unsetenv(kBodyVariable);
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    if (auto why = private_pidns_unavailable())
        return tavrolune::Error{tavrolune::ErrorKind::PermissionDenied, *why};
    if (test.empty())
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, "no test is running to run its body"};
    // Everything the exec needs is made before the fork: the forked process of a process with
    // threads may make only system calls.
    std::error_code error;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return tavrolune::Error{tavrolune::ErrorKind::Io, "/proc/self/exe: " + error.message()};
    const std::vector<std::string> arguments{program, "--gtest_filter=" + test,
                                             "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
    // GoogleTest's variables (shards, repeats, output files) are this run's, not the body's.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        if (!text.starts_with("GTEST_") && !text.starts_with(std::string(kBodyVariable) + "="))
            environment.emplace_back(text);
    }
    environment.push_back(std::string(kBodyVariable) + "=" + test);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t outer = ::fork();
    if (outer < 0) return tavrolune::last_os_error("fork");
    if (outer == 0) {
        // A new process namespace takes the children made after it, not this process itself.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            say("unshare process and mount namespaces failed\n");
            ::_exit(125);
        }
        const pid_t first = ::fork();
        if (first < 0) ::_exit(125);
        if (first == 0) {
            if (make_private_mounts().step != Failure::kNone) {
                say("mount /proc in a private process namespace failed\n");
                ::_exit(125);
            }
            ::execve(argv[0], argv.data(), envp.data());
            say("exec of the test's program in a private process namespace failed\n");
            ::_exit(127);
        }
        ::_exit(exit_code(wait_for(first)));
    }
    return exit_code(wait_for(outer));
}

}  // namespace tavrolune_testing
