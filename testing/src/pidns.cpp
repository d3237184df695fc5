#include "testing/src/pidns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

[[noreturn]] void run_first_process(const std::function<int()>& body) {
    if (make_private_mounts().step != Failure::kNone) {
        std::perror("mount /proc in a private process namespace");
        ::_exit(125);
    }
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
}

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
    if (auto why = private_pidns_unavailable())
        return tavrolune::Error{tavrolune::ErrorKind::PermissionDenied, *why};
    std::fflush(nullptr);
    const pid_t outer = ::fork();
    if (outer < 0) return tavrolune::last_os_error("fork");
    if (outer == 0) {
        // A new process namespace takes the children made after it, not this process itself.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            std::perror("unshare process and mount namespaces");
            ::_exit(125);
        }
        const pid_t first = ::fork();
        if (first < 0) ::_exit(125);
        if (first == 0) run_first_process(body);
        ::_exit(exit_code(wait_for(first)));
    }
    return exit_code(wait_for(outer));
}

}  // namespace tavrolune_testing
