#pragma once

#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"
#include "testing/src/fake_commands.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv {

// Readable failures: a reply as its status, content type and body.
inline void PrintTo(const Reply& reply, std::ostream* out) {
    *out << reply.status << " " << (reply.content_type ? *reply.content_type : "(no content type)") << " "
         << reply.body;
}

// {"message":<message>,"status":<status>} written out, for texts without characters that JSON
// escapes.
inline Reply message_json(int code, const std::string& message, const std::string& status) {
    return Reply::json(code, "{\"message\":\"" + message + "\",\"status\":\"" + status + "\"}");
}

// Runs the check in a forked child that has changed to an unprivileged user (nobody), for the
// failures that root never meets. Nothing when the user cannot be changed here.
inline std::optional<bool> as_another_user(const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

// A temporary tree standing in for /etc/default and /var/run, and the root that points there.
class TestRoot {
public:
    TestRoot() {
        std::filesystem::create_directories(tmp_.path() / "etc/default");
        std::filesystem::create_directories(tmp_.path() / "var/run");
        root_.etc_default = (tmp_.path() / "etc/default").string();
        root_.var_run = (tmp_.path() / "var/run").string();
    }
    const SystemRoot& root() const noexcept { return root_; }
    SystemRoot& root() noexcept { return root_; }
    const std::filesystem::path& dir() const noexcept { return tmp_.path(); }
    // Writes /etc/default/<name> and returns its path.
    std::filesystem::path write_default(const std::string& name, const std::string& content) const {
        return tmp_.write("etc/default/" + name, content);
    }
    std::string read_default(const std::string& name) const {
        return tavrolune_testing::read_file(tmp_.path() / "etc/default" / name);
    }

private:
    tavrolune_testing::TempDir tmp_;
    SystemRoot root_;
};

// Fakes of the system programs the control routes run, alone on the search path with the few
// tools the fakes use themselves, so that a program left out is missing as on a device without
// it, and a real systemctl is never reached.
class FakeSystem {
public:
    explicit FakeSystem(const std::vector<std::string>& programs = {"systemctl", "sudo", "ps", "rm"})
        : fakes_(programs, {"MCAP_FILE", "STORAGE"}) {
        std::filesystem::create_directories(tools_.path() / "bin");
        for (const char* tool : {"cat", "od", "tr", "sleep", "rm", "mkdir"}) {
            if (std::filesystem::exists(tools_.path() / "bin" / tool)) continue;
            for (const char* dir : {"/usr/bin/", "/bin/"}) {
                if (!std::filesystem::exists(std::string(dir) + tool)) continue;
                std::filesystem::create_symlink(std::string(dir) + tool, tools_.path() / "bin" / tool);
                break;
            }
        }
        root_.root().search_path = fakes_.bin().string() + ":" + (tools_.path() / "bin").string();
        state_ = std::make_unique<ControlState>(root_.root());
    }

    const tavrolune_testing::FakeCommands& fakes() const noexcept { return fakes_; }
    TestRoot& root() noexcept { return root_; }
    ControlState& state() noexcept { return *state_; }
    // Another state over the same root, e.g. after the root was changed, with the further units
    // that the options would name.
    void renew_state(const std::vector<std::string>& further_units = {}) {
        state_ = std::make_unique<ControlState>(root_.root(), further_units);
    }
    // A program of the test's own, first on the search path.
    void add_program(const std::string& name, const std::string& script) const {
        const auto path = fakes_.bin() / name;
        tools_.write("script", script);
        std::filesystem::copy_file(tools_.path() / "script", path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }
    std::vector<std::vector<std::string>> calls() const { return fakes_.calls(); }

private:
    tavrolune_testing::FakeCommands fakes_;
    tavrolune_testing::TempDir tools_;
    TestRoot root_;
    std::unique_ptr<ControlState> state_;
};

}  // namespace tavrolune_websrv
