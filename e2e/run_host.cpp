/*
 * Helpers for end-to-end tests that drive the run_host script under bash, inside a private /run
 * and network namespace. run_host builds the script's environment and arguments; serving and
 * finished_recording wait on what a started script produces; finish stops a script that overruns
 * its time. other_processes, processes_named and namespaces read /proc and /run/netns to see what
 * a run left behind, and send_post sends empty POST requests to the served page.
 */
#include "e2e/run_host.hpp"

#include <sys/mount.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tavrolune-recorder/tests/recording.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolune_testing::ProgramProcess;
using ::testing::HasSubstr;

// Each ASSERT returns from this function alone on failure, so callers see it only through the
// test's failure state; the /run mount comes before entering the namespace.
void enter_private_system() {
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
}

std::optional<std::string> units_unavailable() {
    if (!tavrolune_testing::kAddressSanitizer) return std::nullopt;
    return "the units find no host library under AddressSanitizer (its dlopen hides their run path)";
}

std::vector<std::string> other_processes() {
    // Reaps this process's exited children first, so that they no longer appear in /proc and are
    // not listed.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only numeric entries are processes; "1" is left out.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == "1") continue;
        const std::string comm = tavrolune_testing::read_file(entry.path() / "comm");
        // A process that exits between the listing and the read gives an empty comm and is
        // skipped.
        if (!comm.empty()) out.push_back(name + " " + comm);
    }
    return out;
}

std::set<std::string> processes_named(const std::string& name) {
    std::set<std::string> out;
    for (const std::string& process : other_processes()) {
        const auto space = process.find(' ');
        // Matches the name as a prefix of the text after the space: "tavrolune" matches "12
        // tavrolune-camera". Gives the pids alone.
        if (process.compare(space + 1, name.size(), name) == 0) out.insert(process.substr(0, space));
    }
    return out;
}

std::vector<std::string> namespaces() {
    std::vector<std::string> out;
    // With no /run/netns folder the list is empty.
    if (fs::exists("/run/netns"))
        for (const auto& entry : fs::directory_iterator("/run/netns")) out.push_back(entry.path().filename());
    return out;
}

std::optional<tavrolune_websrv::testing::Reply> send_post(std::uint16_t port, const std::string& path) {
    auto client = tavrolune_websrv::testing::Client::connect(port, tavrolune_websrv::testing::http11_tls());
    // An empty request: Content-Length is 0, and a failed connect or send gives nothing.
    if (!client ||
        !client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"))
        return std::nullopt;
    return client->read_reply(false, 10s);
}

std::unique_ptr<ProgramProcess> run_host(const Run& run, const fs::path& folder,
                                         std::optional<std::uint16_t> port) {
    ProgramProcess::Environment environment = {
        {"RUN_HOST_NO_BUILD", "1"},
        {"TAVROLUNE_BUILD_DIR", kBuild.string()},
        {"RUN_HOST_DIR", folder.string()},
        {"RUN_SECONDS", std::nullopt},
        {"CAMERA", std::nullopt},
        {"LOG_STYLE", "never"},
        {"PORT", port ? std::optional<std::string>(std::to_string(*port)) : std::nullopt}};
    // Entries of the Run replace the defaults of the same name, so a test can set RUN_SECONDS or
    // CAMERA.
    for (const auto& [name, value] : run.environment) environment[name] = value;
    std::vector<std::string> arguments = {TAVROLUNE_RUN_HOST};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    return std::make_unique<ProgramProcess>("/bin/bash", arguments, environment);
}

std::optional<int> finish(ProgramProcess& script, std::chrono::seconds timeout) {
    // The result is the first wait's: a script that outran the timeout gives nothing even if it
    // exits after SIGTERM.
    std::optional<int> status = script.wait_exit(timeout);
    if (!status) {
        script.signal(SIGTERM);  // the script then stops what it started
        (void)script.wait_exit(30s);
    }
    return status;
}

std::unique_ptr<ProgramProcess> serving(const fs::path& folder, std::uint16_t port) {
    auto script = run_host({}, folder, port);
    const std::string address = "https://127.0.0.1:" + std::to_string(port) + "/";
    // The script's "open" line comes first; only then is the page polled until it answers 200.
    EXPECT_TRUE(script->wait_for_output("open " + address, 30s)) << script->err();
    std::optional<tavrolune_websrv::testing::Reply> page;
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            page = tavrolune_websrv::testing::get(port, tavrolune_websrv::testing::http11_tls(), "/");
            return page && page->status == 200;
        },
        30s, 100ms))
        << script->err();
    if (page) {
        EXPECT_THAT(page->body, HasSubstr("<title>Tavrolune</title>"));
    }
    return script;
}

std::optional<fs::path> finished_recording(const fs::path& recordings) {
    std::optional<fs::path> found;
    (void)tavrolune_testing::wait_until(
        [&] {
            if (!fs::exists(recordings)) return false;
            for (const auto& entry : fs::directory_iterator(recordings)) {
                // A file counts as finished once its recording reads with a summary; the first
                // such file is returned, or nothing after 30 s.
                if (tavrolune_recorder::testing::read_recording(entry.path().string()).summary) {
                    found = entry.path();
                    return true;
                }
            }
            return false;
        },
        30s, 100ms);
    return found;
}

}  // namespace tavrolune_e2e
