// scripts/run-host over the programs of this build, inside private process and network namespaces
// (with a /run of their own, where the script's namespace is made): when a program ends first, the
// script ends with that program's status, in a timed run and in an open-ended one; a timed run
// whose time runs out ends with 0; a forwarder port that is taken is named before anything starts;
// an interrupted run ends with 130 once the page has been served through the forwarder on
// 127.0.0.1:PORT (the only address the script shows), with the recording it was making finished;
// `run-host replay` replays a recording into the running system through its replay unit, with the
// live camera and detection service stopped meanwhile and started again after. Every way out leaves
// no process and no namespace behind.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_host.hpp"
#include "tavrolune-recorder/tests/recording.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolune_e2e::enter_private_system;
using tavrolune_e2e::finish;
using tavrolune_e2e::finished_recording;
using tavrolune_e2e::kBuild;
using tavrolune_e2e::namespaces;
using tavrolune_e2e::other_processes;
using tavrolune_e2e::processes_named;
using tavrolune_e2e::Run;
using tavrolune_e2e::run_host;
using tavrolune_e2e::send_post;
using tavrolune_e2e::serving;
using tavrolune_testing::ProgramProcess;
using ::testing::HasSubstr;

constexpr const char* kMissingCamera = "/dev/video-that-is-not-there";

int early_ends() {
    enter_private_system();
    if (::testing::Test::HasFailure()) return 1;
    // What the camera does on its own with a device that is not there.
    ProgramProcess alone((kBuild / "bin/tavrolune-camera").string(), {"--camera", kMissingCamera});
    const std::optional<int> camera_status = alone.wait_exit(10s);
    EXPECT_TRUE(camera_status && *camera_status != 0) << alone.err();
    if (!camera_status) return 1;

    // A build whose programs are there but whose model package is not.
    tavrolune_testing::TempDir without_models;
    fs::create_directory_symlink(kBuild / "bin", without_models.path() / "bin");

    // A port something listens on already.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(taken, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    EXPECT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    EXPECT_EQ(::listen(taken, 1), 0);
    EXPECT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::string taken_port = std::to_string(ntohs(bound.sin_port));
    // A machine with nothing installed yet: no ss (iproute2), no apt, no compiler; run-host finds
    // its checkout with dirname alone, and would stop at once in install-deps if it got there.
    tavrolune_testing::TempDir bare;
    fs::create_symlink("/usr/bin/dirname", bare.path() / "dirname");

    struct Case {
        std::string name;
        Run run;
        int expected;
        std::string says;
    };
    const Case cases[] = {
        {"the forwarder's port is taken",
         {{}, {{"PORT", taken_port}, {"RUN_SECONDS", "60"}}},
         1,
         "port " + taken_port + " is taken"},
        {"the forwarder's port is taken on a machine that has nothing installed yet",
         {{}, {{"PORT", taken_port}, {"RUN_HOST_NO_BUILD", std::nullopt}, {"PATH", bare.path().string()}}},
         1,
         "port " + taken_port + " is taken"},
        {"the port is no number",
         {{}, {{"PORT", "8443x"}, {"RUN_SECONDS", "60"}}},
         1,
         "PORT must be a port number"},
        {"the camera fails in a timed run",
         {{}, {{"CAMERA", kMissingCamera}, {"RUN_SECONDS", "60"}}},
         *camera_status,
         "the camera publisher ended with status " + std::to_string(*camera_status)},
        {"the camera named as the argument fails in an open-ended run",
         {{kMissingCamera}, {}},
         *camera_status,
         "the camera publisher ended with status " + std::to_string(*camera_status)},
        {"the detection service fails",
         {{}, {{"TAVROLUNE_BUILD_DIR", without_models.path().string()}, {"RUN_SECONDS", "60"}}},
         1,
         "the detection service ended with status 1"},
        {"a timed run that runs out", {{}, {{"RUN_SECONDS", "1"}}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir folder;
        auto script = run_host(c.run, folder.path());
        const std::optional<int> status = finish(*script, 40s);
        EXPECT_EQ(status, c.expected) << script->out() << script->err();
        if (!c.says.empty()) {
            EXPECT_THAT(script->err(), HasSubstr(c.says));
        }
        EXPECT_THAT(other_processes(), ::testing::IsEmpty());
        EXPECT_THAT(namespaces(), ::testing::IsEmpty());
    }
    ::close(taken);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int interrupted_after_serving_the_page() {
    enter_private_system();
    if (::testing::Test::HasFailure()) return 1;
    tavrolune_testing::TempDir folder;
    const std::uint16_t port = tavrolune_testing::free_tcp_port();
    auto script = serving(folder.path(), port);
    // The web server's own line names this host, which cannot be reached outside the namespace.
    EXPECT_THAT(script->out() + script->err(), ::testing::Not(HasSubstr("To visualize navigate to")));
    EXPECT_TRUE(fs::exists(folder.path() / "tls/cert.pem"));
    // A recording runs when the script is interrupted: the recorder, the web server's child, is
    // stopped too and finishes its file.
    auto started = send_post(port, "/start");
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    const fs::path recordings = folder.path() / "recordings";
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] { return fs::exists(recordings) && !fs::is_empty(recordings); }, 30s, 100ms))
        << script->err();
    script->signal(SIGINT);
    EXPECT_EQ(finish(*script, 40s), 130) << script->err();
    EXPECT_THAT(other_processes(), ::testing::IsEmpty());
    EXPECT_THAT(namespaces(), ::testing::IsEmpty());
    for (const auto& entry : fs::directory_iterator(recordings)) {
        const auto recording = tavrolune_recorder::testing::read_recording(entry.path().string());
        EXPECT_TRUE(recording.summary) << entry.path() << ": " << recording.error;
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int replays_into_the_running_system() {
    enter_private_system();
    if (::testing::Test::HasFailure()) return 1;
    tavrolune_testing::TempDir folder;
    const std::uint16_t port = tavrolune_testing::free_tcp_port();
    auto script = serving(folder.path(), port);
    // A recording of the live system, made through the page's routes.
    auto started = send_post(port, "/start");
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    const fs::path recordings = folder.path() / "recordings";
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] { return fs::exists(recordings) && !fs::is_empty(recordings); }, 30s, 100ms));
    auto stopped = send_post(port, "/stop");
    EXPECT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "no answer");
    const std::optional<fs::path> recording = finished_recording(recordings);
    EXPECT_TRUE(recording) << script->err();
    const auto camera = processes_named("tavrolune-camer");
    const auto model = processes_named("tavrolune-model");
    EXPECT_EQ(camera.size(), 1u);
    EXPECT_EQ(model.size(), 1u);
    if (!recording || ::testing::Test::HasFailure()) {
        script->signal(SIGTERM);
        (void)finish(*script, 40s);
        return 1;
    }

    // Once through the recording, as the system's replay unit: the replay stops the units of the
    // camera and the detection service, whose topics it replays, and they run again after, as new
    // processes.
    ProgramProcess replay("/bin/bash", {TAVROLUNE_RUN_HOST, "replay", "-o", recording->string()},
                          {{"TAVROLUNE_BUILD_DIR", kBuild.string()}, {"LOG_STYLE", "never"}});
    EXPECT_EQ(replay.wait_exit(60s), 0) << replay.out() << replay.err();
    EXPECT_THAT(replay.out(), HasSubstr(recording->string() + " replays through the replay unit"));
    EXPECT_THAT(replay.out(), HasSubstr("the live camera and detection service run again"));
    std::set<std::string> camera_again, model_again;
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            camera_again = processes_named("tavrolune-camer");
            model_again = processes_named("tavrolune-model");
            return camera_again.size() == 1 && model_again.size() == 1;
        },
        30s, 100ms));
    EXPECT_NE(camera_again, camera);
    EXPECT_NE(model_again, model);
    EXPECT_THAT(processes_named("tavrolune-repla"), ::testing::IsEmpty());
    // The system runs on as before: the page, and a stop that ends everything.
    EXPECT_TRUE(tavrolune_websrv::testing::get(port, tavrolune_websrv::testing::http11_tls(), "/"));
    script->signal(SIGINT);
    EXPECT_EQ(finish(*script, 40s), 130) << script->err();
    EXPECT_THAT(other_processes(), ::testing::IsEmpty());
    EXPECT_THAT(namespaces(), ::testing::IsEmpty());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class RunHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
        if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
        if (auto why = tavrolune_e2e::units_unavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(RunHost, EndsWithTheStatusOfTheProgramThatEndsFirst) {
    const auto code = tavrolune_testing::run_in_private_pidns(early_ends);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

TEST_F(RunHost, ServesThePageThroughTheForwarderUntilInterrupted) {
    const auto code = tavrolune_testing::run_in_private_pidns(interrupted_after_serving_the_page);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

TEST_F(RunHost, ReplaysIntoTheRunningSystemWithTheLiveProgramsStoppedMeanwhile) {
    const auto code = tavrolune_testing::run_in_private_pidns(replays_into_the_running_system);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

}  // namespace
