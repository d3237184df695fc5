#include "testing/src/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

extern char** environ;

namespace tavrolune_testing {

ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const Environment& environment)
    : program_(program) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> env_words;
    env_words.reserve(variables.size());
    for (const auto& [name, value] : variables) env_words.push_back(name + '=' + value);
    std::vector<char*> envp;
    envp.reserve(env_words.size() + 1);
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::string out_path = (output_ / "stdout").string();
    const std::string err_path = (output_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program starts with no blocked signal and default actions, as from a shell.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // GCC's UndefinedBehaviorSanitizer, built beside AddressSanitizer, writes its report to standard
    // error whatever log path it is given, and this program's goes to a file that dies with this
    // object. It goes on to the test's own standard error, where the test's log keeps it.
    const std::string errors = err();
    if (errors.find(kUndefinedBehaviourMark) != std::string::npos) {
        std::fprintf(stderr, "%s reported undefined behaviour:\n%s", program_.c_str(), errors.c_str());
    }
}

void ProgramProcess::signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    std::optional<int> code;
    wait_until(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        },
        timeout);
    return code;
}

bool ProgramProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout, 5ms);
}

ProgramProcess::Environment ThreadsAtExit::environment() const {
    return {{"TAVROLUNE_THREADS_AT_EXIT", (dir_ / "threads").string()}};
}

std::optional<std::vector<std::string>> ThreadsAtExit::threads() const {
    if (!std::filesystem::exists(dir_ / "threads")) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream lines(read_file(dir_ / "threads"));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

}  // namespace tavrolune_testing
