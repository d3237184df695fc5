#include "testing/src/pidns.hpp"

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

[[noreturn]] void run_first_process(const std::function<int()>& body) {
    // Mounts made here stay here; then the process table of this namespace replaces the old one.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::perror("mount /proc in a private process namespace");
        ::_exit(125);
    }
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

std::optional<std::string> private_pidns_unavailable() {
    if (auto why = private_netns_unavailable(); why && why->find("CAP_SYS_ADMIN") != std::string::npos)
        return "a private process namespace needs CAP_SYS_ADMIN (run the tests as root)";
    return std::nullopt;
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
