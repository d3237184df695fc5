#include "tavrolune-core/src/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <optional>

#include "tavrolune-core/src/text.hpp"

extern char** environ;

namespace tavrolune::process {

namespace {

// The caller's environment with the settings put in, each replacing a variable of its name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : settings) replaced = replaced || key == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [key, value] : settings) {
        out.push_back(key);
        out.back() += '=';
        out.back() += value;
    }
    return out;
}

// The program's path as exec would find it on `search_path`: the first entry holding an
// executable file of that name (an empty entry is the working directory). NotFound when none
// holds one; PermissionDenied when one holds it but it cannot be executed.
Result<std::string> find_program(const std::string& program, std::string_view search_path) {
    if (program.find('/') != std::string::npos) return program;
    int err = ENOENT;
    while (true) {
        const std::size_t colon = search_path.find(':');
        const std::string_view dir = search_path.substr(0, colon);
        const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        search_path.remove_prefix(colon + 1);
    }
    return os_error("run " + program, err);
}

// posix_spawn's attributes and file actions, destroyed with the spawn.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
        // A child starts with no blocked signals and the default action for every signal: the
        // replay blocks SIGINT in all its threads and the programs ignore SIGPIPE, and neither
        // must leak into systemctl or sudo.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }

    // Starts the program found on the search path. The error carries the errno of the failed exec.
    Result<pid_t> spawn(const Command& command) {
        std::vector<std::string> words;
        words.reserve(command.args.size() + 1);
        words.push_back(command.program);
        words.insert(words.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);

        std::vector<std::pair<std::string, std::string>> settings = command.environment;
        if (command.search_path) settings.emplace_back("PATH", *command.search_path);
        std::vector<std::string> assignments;
        std::vector<char*> envp;
        char** env = environ;
        if (!settings.empty()) {
            assignments = child_environment(settings);
            for (std::string& a : assignments) envp.push_back(a.data());
            envp.push_back(nullptr);
            env = envp.data();
        }

        pid_t pid = -1;
        int err = 0;
        if (command.search_path) {
            // posix_spawnp looks the program up on the caller's PATH, so another search path is
            // walked here and the program started by its full path.
            TAVROLUNE_TRY(const std::string path, find_program(command.program, *command.search_path));
            err = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), env);
        } else {
            err = ::posix_spawnp(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), env);
        }
        if (err != 0) return os_error("run " + command.program, err);
        return pid;
    }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
};

Result<int> wait_for(pid_t pid, const std::string& program) {
    int status = 0;
    if (retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
        return last_os_error("wait for ", program);
    return status;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error("create pipe");
    return Pipe{UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

// Reads both pipes to their end, whichever the child writes first, so that a child filling one
// pipe never waits on a reader busy with the other.
Result<void> drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
    std::array<char, 4096> buffer{};
    while (out_fd || err_fd) {
        std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
        if (retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
            const int e = errno;
            return os_error("read command output", e);
        }
        const std::pair<UniqueFd*, std::string*> streams[] = {{&out_fd, &out}, {&err_fd, &err}};
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = retry_on_eintr([&] { return ::read(fds[i].fd, buffer.data(), buffer.size()); });
            if (n < 0) {
                const int e = errno;
                return os_error("read command output", e);
            }
            if (n == 0) {
                streams[i].first->reset();
                continue;
            }
            streams[i].second->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    return ok();
}

std::string stream_form(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return quote_text(bytes);
    std::vector<std::string> items;
    items.reserve(bytes.size());
    for (const char c : bytes) items.push_back(std::to_string(static_cast<unsigned char>(c)));
    return list_form(items);
}

}  // namespace

Result<void> Child::signal(int signal) const {
    if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) != 0)
        return last_os_error("signal ", signal, " to pid ", pid_);
    return ok();
}

Result<int> Child::wait() {
    if (pid_ <= 0) return Error{ErrorKind::InvalidArgument, "wait for a child that was already reaped"};
    auto status = wait_for(pid_, "pid " + std::to_string(pid_));
    if (status) {
        pid_ = -1;
        pidfd_.reset();
    }
    return status;
}

Result<std::optional<int>> Child::try_wait() {
    if (pid_ <= 0) return Error{ErrorKind::InvalidArgument, "wait for a child that was already reaped"};
    int status = 0;
    const pid_t got = retry_on_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (got < 0) return last_os_error("wait for pid ", pid_);
    if (got == 0) return std::optional<int>{};
    pid_ = -1;
    pidfd_.reset();
    return std::optional<int>{status};
}

Result<Child> launch(const Command& command) {
    SpawnSetup setup;
    TAVROLUNE_TRY(const pid_t pid, setup.spawn(command));
    // The child is not reaped before we wait for it, so the number still names it here.
    UniqueFd pidfd{::pidfd_open(pid, 0)};
    if (!pidfd) return last_os_error("pidfd_open pid ", pid);
    return Child{pid, std::move(pidfd)};
}

Result<int> status(const Command& command) {
    SpawnSetup setup;
    TAVROLUNE_TRY(const pid_t pid, setup.spawn(command));
    return wait_for(pid, command.program);
}

Result<Output> output(const Command& command) {
    TAVROLUNE_TRY(Pipe out, make_pipe());
    TAVROLUNE_TRY(Pipe err, make_pipe());
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), 2);
    TAVROLUNE_TRY(const pid_t pid, setup.spawn(command));
    // Only the child holds the writing ends now: the pipes end when it does.
    out.write.reset();
    err.write.reset();
    Output result;
    auto drained = drain(out.read, result.standard_output, err.read, result.standard_error);
    TAVROLUNE_TRY(result.status, wait_for(pid, command.program));
    if (!drained) return std::move(drained).error();
    return result;
}

bool succeeded(int wait_status) noexcept { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string output_form(const Output& output) {
    return RecordForm("Output")
        .number("status", std::int64_t{output.status})
        .field("stdout", stream_form(output.standard_output))
        .field("stderr", stream_form(output.standard_error))
        .str();
}

}  // namespace tavrolune::process
