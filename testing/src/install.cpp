/*
 * Runs `cmake --install` of the build tree in one of two ways. install_tree goes through the
 * process helper with DESTDIR set. install_confined forks a child that moves into a mount
 * namespace of its own and makes every listed mount read-only except the build tree and the
 * writable folder, then execs cmake. Its mount points and its argument and environment arrays are
 * all built before the fork. The child's stdout and stderr go into a pipe that the parent reads to
 * end of file before waiting, and that text comes back in the error when cmake fails.
 */
#include "testing/src/install.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavrolune-core/src/process.hpp"

// The current environment is copied into the child's, with DESTDIR replaced.
extern char** environ;

namespace tavrolune_testing {

namespace {

// The mount points of this mount namespace, but those of the kernel's own file systems, which
// an install does not write; points with escaped characters in their names are left out too.
std::vector<std::string> mount_points() {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The fifth field of a mountinfo line is the mount point; lines with fewer fields are
        // skipped.
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        if (point.find('\\') != std::string::npos) continue;
        bool kernel = false;
        for (const char* own : {"/proc", "/sys", "/dev"}) {
            const std::size_t n = std::strlen(own);
            // The prefix must end at a path boundary: "/dev" and "/dev/shm" match, "/devices" does
            // not.
            if (point.compare(0, n, own) == 0 && (point.size() == n || point[n] == '/')) kernel = true;
        }
        if (!kernel) points.push_back(point);
    }
    return points;
}

// Exit status 125 marks a failed setup step; the perror text reaches the pipe, so it shows in the
// returned output.
[[noreturn]] void fail(const char* what) {
    std::perror(what);
    ::_exit(125);
}

}  // namespace

tavrolune::Result<void> install_tree(const std::filesystem::path& destdir) {
    TAVROLUNE_TRY(const auto ran, tavrolune::process::output(
                                      {TAVROLUNE_CMAKE_COMMAND,
                                       {"--install", TAVROLUNE_BUILD_TREE, "--prefix", "/usr", "--strip"},
                                       {{"DESTDIR", destdir.string()}}}));
    if (!tavrolune::process::succeeded(ran.status))
        return tavrolune::Error{tavrolune::ErrorKind::Internal,
                                "cmake --install: " + tavrolune::process::output_form(ran)};
    return tavrolune::ok();
}

tavrolune::Result<void> install_confined(const std::filesystem::path& prefix,
                                         const std::optional<std::filesystem::path>& destdir) {
    // The folder must exist before the fork, since the child bind-mounts it onto itself.
    const std::string writable = destdir ? destdir->string() : prefix.string();
    std::error_code ec;
    std::filesystem::create_directories(writable, ec);
    if (ec)
        return tavrolune::Error{tavrolune::ErrorKind::Io, "cannot make " + writable + ": " + ec.message()};
    // Everything the child needs is made before the fork: it only makes system calls.
    const std::vector<std::string> points = mount_points();
    const std::string build = TAVROLUNE_BUILD_TREE;
    const std::string prefix_text = prefix.string();
    std::vector<std::string> words = {TAVROLUNE_CMAKE_COMMAND, "--install", build, "--prefix", prefix_text};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // An inherited DESTDIR is dropped, so the install runs with the given destdir or with
        // none.
        if (std::strncmp(*variable, "DESTDIR=", 8) != 0) variables.emplace_back(*variable);
    }
    if (destdir) variables.push_back("DESTDIR=" + destdir->string());
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tavrolune::os_error("pipe2", errno);
    // Flushing first keeps buffered stdio text from being written once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return tavrolune::os_error("fork", err);
    }
    if (child == 0) {
        // dup2 copies lose close-on-exec while the pipe's own ends keep it, so after exec only
        // stdout and stderr hold the write end.
        if (::dup2(pipe_fds[1], STDOUT_FILENO) < 0 || ::dup2(pipe_fds[1], STDERR_FILENO) < 0) fail("dup2");
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare a mount namespace");
        // Nothing done here reaches the machine's own mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
        // A bind of a path onto itself makes a mount of its own, so the read-only remount of the
        // mount holding it does not reach it.
        for (const std::string* keep : {&writable, &build}) {
            if (::mount(keep->c_str(), keep->c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                fail(keep->c_str());
        }
        for (const std::string& point : points) {
            // A kept path that is itself a mount point stays writable.
            if (point == writable || point == build) continue;
            // MS_BIND with MS_REMOUNT changes only this mount's read-only flag, leaving the file
            // system's other options as they are.
            if (::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                fail(point.c_str());
        }
        ::execve(argv[0], argv.data(), envp.data());
        fail(argv[0]);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return tavrolune::os_error("waitpid", errno);
    }
    // The raw wait status is reported, so exit code 1 shows as "status 256".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return tavrolune::Error{tavrolune::ErrorKind::Internal, "cmake --install --prefix " + prefix_text +
                                                                    " (status " + std::to_string(status) +
                                                                    "): " + output};
    return tavrolune::ok();
}

}  // namespace tavrolune_testing
