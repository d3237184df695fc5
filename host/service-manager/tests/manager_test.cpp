// The PC's service manager with real processes: services started with their environment, their
// output kept as their journal, one process however many start them at once, stopped with their
// whole session (and killed once their stop time is up), targets isolated to and started, starts
// that fail said so, the manager's environment in command lines, the manager ended by a service
// that ends by itself; and the program: its systemctl and sudo as the system's programs run them,
// and a run that ends when its client goes.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/service-manager/manager.hpp"
#include "host/service-manager/systemctl.hpp"
#include "tavrolune-core/src/process.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace service_manager_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A folder of units, the programs they run (shell scripts) and their environment files.
class TestUnits {
public:
    // Unit files go in "units" inside the temporary folder; scripts and other files sit beside it.
    TestUnits() { fs::create_directories(dir_.path() / "units"); }

    fs::path path(const std::string& name) const { return dir_.path() / name; }

    fs::path program(const std::string& name, const std::string& body) const {
        // The script body gets a shell line in front and is made executable, so an ExecStart can
        // run it directly.
        const fs::path file = dir_.write(name, "#!/bin/sh\n" + body);
        ::chmod(file.c_str(), 0755);
        return file;
    }
    void unit(const std::string& name, const std::string& text) const {
        (void)dir_.write("units/" + name, text);
    }
    // A service that runs `body` as its program, with `settings` added to its [Service] section.
    void service(const std::string& name, const std::string& body, const std::string& settings = "") const {
        // Each such service has a Description and a WantedBy line, so it is installable, and it
        // runs its own script.
        unit(name + ".service", "[Unit]\nDescription=The " + name +
                                    " service\n[Service]\nExecStart=" + program(name + ".sh", body).string() +
                                    "\n" + settings + "[Install]\nWantedBy=multi-user.target\n");
    }

    // A load failure is recorded as a test failure and gives null, which the tests then stop on
    // with ASSERT_TRUE.
    std::unique_ptr<Manager> manager(ManagerConfig config = {}) const {
        auto units = load_units(dir_.path() / "units", {});
        EXPECT_TRUE(units) << units.error().to_string();
        if (!units) return nullptr;
        return std::make_unique<Manager>(std::move(*units), std::move(config));
    }

private:
    tavrolune_testing::TempDir dir_;
};

std::string lines_of(const fs::path& file) { return tavrolune_testing::read_file(file); }

// Signal 0 only tests whether the process exists. The pid > 0 check keeps 0 and negative values,
// which kill reads as process groups, from ever being passed.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string active(Manager& manager, const std::string& unit) {
    // "--" keeps a unit name that starts with '-' from being parsed as an option; the reply is the
    // state line with its newline.
    return systemctl(manager, {"is-active", "--", unit}).out;
}

std::string property(Manager& manager, const std::string& unit, const std::string& key) {
    // The reply is "Key=value\n", with a trailing newline.
    return systemctl(manager, {"show", "--property=" + key, "--", unit}).out;
}

TEST(Manager, RunsAServiceWithItsEnvironmentAndKeepsWhatItWrites) {
    TestUnits t;
    (void)t.program("default", "");
    // The quoted value keeps its two inner spaces, and the script prints them unchanged.
    std::ofstream(t.path("greeter.env")) << "GREETING=\"hello  world\"\nFILE=/from/file\n";
    t.service("greeter",
              "echo \"greeting=$GREETING path=$PATH\"\necho \"Recording to $FILE/y.mcap\"\necho $$ >> " +
                  t.path("pids").string() + "\nexec sleep 600\n",
              "EnvironmentFile=" + t.path("greeter.env").string() + "\n");
    ManagerConfig config;
    // This search path must reach the service as its PATH, as the printout check below expects.
    config.search_path = "/first:/usr/bin:/bin";
    auto manager = t.manager(config);
    ASSERT_TRUE(manager);
    // The file's value wins over the manager's own.
    manager->set_environment("FILE", "/from/manager");
    const Reply started = systemctl(*manager, {"start", "--", "greeter"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(active(*manager, "greeter"), "active\n");
    std::string printout;
    // The script's output reaches the journal only after it runs, so the test polls status until
    // the last echo appears.
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            printout = systemctl(*manager, {"status", "--", "greeter"}).out;
            return printout.find("Recording to /from/file/y.mcap") != std::string::npos;
        },
        10s));
    EXPECT_THAT(printout, HasSubstr("greeting=hello  world path=/first:/usr/bin:/bin"));
    EXPECT_THAT(printout, HasSubstr("Active: active (running)"));
    const std::string pid_line = property(*manager, "greeter", "MainPID");
    // The number follows "MainPID="; it is 0 if the service is not running.
    const pid_t pid = std::stoi(pid_line.substr(pid_line.find('=') + 1));
    EXPECT_TRUE(alive(pid));

    const Reply stopped = systemctl(*manager, {"stop", "--", "greeter"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(active(*manager, "greeter"), "inactive\n");
    // Stopped by SIGTERM: killed (2) by signal 15. MainPID drops to 0 once the process has ended.
    EXPECT_EQ(systemctl(*manager, {"show", "-p", "ExecMainCode,ExecMainStatus,MainPID", "greeter"}).out,
              "ExecMainCode=2\nExecMainStatus=15\nMainPID=0\n");
    // Any nonzero exit timestamp shows that the end was recorded.
    EXPECT_NE(property(*manager, "greeter", "ExecMainExitTimestampMonotonic"),
              "ExecMainExitTimestampMonotonic=0\n");
    // As on the board, the journal of the last run stays in the printout once it has stopped.
    printout = systemctl(*manager, {"status", "greeter"}).out;
    EXPECT_THAT(printout, HasSubstr("Recording to /from/file/y.mcap"));
    EXPECT_THAT(printout, HasSubstr("Active: inactive (dead)"));
}

TEST(Manager, StartsAServiceOnceHoweverManyAskAtOnce) {
    TestUnits t;
    t.service("recorder", "echo $$ >> " + t.path("pids").string() + "\nexec sleep 600\n");
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    // Every slot starts at -1, so a thread that never wrote its status would show up in the check
    // below.
    std::vector<int> statuses(20, -1);
    {
        // The jthreads join when this block ends, so every status is final before it is checked.
        std::vector<std::jthread> askers;
        for (int& status : statuses)
            askers.emplace_back([&] { status = systemctl(*manager, {"start", "--", "recorder"}).status; });
    }
    EXPECT_THAT(statuses, ::testing::Each(0));
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return !lines_of(t.path("pids")).empty(); }, 10s));
    const std::string pids = lines_of(t.path("pids"));
    // Each process start appends one line, so one newline means one process for all twenty starts.
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
    EXPECT_EQ(systemctl(*manager, {"stop", "recorder"}).status, 0);
    // stoi reads the leading number and ignores the newline after it.
    EXPECT_FALSE(alive(std::stoi(pids)));
}

TEST(Manager, IsolatesToATargetAndStartsOneWithItsWantsWithoutItsConflicts) {
    TestUnits t;
    for (const char* name : {"a", "b", "c"}) t.service(name, "exec sleep 600\n");
    t.unit("one.target", "[Unit]\nDescription=One\nWants=a.service b.service\nAllowIsolate=yes\n");
    t.unit("two.target", "[Unit]\nDescription=Two\nWants=c.service\nConflicts=a.service\n");
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    ASSERT_EQ(systemctl(*manager, {"start", "c"}).status, 0);
    // Isolating to one.target starts its wants a and b and stops c, which it does not want.
    const Reply isolated = systemctl(*manager, {"isolate", "--", "one.target"});
    EXPECT_EQ(isolated.status, 0) << isolated.err;
    EXPECT_EQ(systemctl(*manager, {"is-active", "a", "b", "c", "one.target"}).out,
              "active\nactive\ninactive\nactive\n");
    // A target that is started, not isolated to: its conflicts go, the rest stays.
    EXPECT_EQ(systemctl(*manager, {"start", "two.target"}).status, 0);
    EXPECT_EQ(systemctl(*manager, {"is-active", "a", "b", "c"}).out, "inactive\nactive\nactive\n");
    // "two" becomes two.target, which has no AllowIsolate line, so it is refused with status 1; a
    // service is refused the same way.
    const Reply refused = systemctl(*manager, {"isolate", "two"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("may not be isolated"));
    EXPECT_THAT(systemctl(*manager, {"isolate", "a.service"}).err, HasSubstr("may not be isolated"));
}

TEST(Manager, KillsAServiceThatOutlivesItsStopTime) {
    TestUnits t;
    // The shell takes no SIGTERM; its sleeps are killed by it and come back.
    t.service("stubborn", "trap '' TERM\necho ready\nwhile :; do sleep 0.1; done\n", "TimeoutStopSec=1\n");
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    ASSERT_EQ(systemctl(*manager, {"start", "stubborn"}).status, 0);
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            return systemctl(*manager, {"status", "stubborn"}).out.find("ready") != std::string::npos;
        },
        10s));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(systemctl(*manager, {"stop", "stubborn"}).status, 0);
    // The stop call returns only after the kill, so it must take at least the one-second stop
    // time.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(active(*manager, "stubborn"), "failed\n");
    // 9 is the signal number of SIGKILL, and a service killed this way is reported as failed.
    EXPECT_EQ(property(*manager, "stubborn", "ExecMainStatus"), "ExecMainStatus=9\n");
}

TEST(Manager, EndsWithAServiceThatEndsByItselfButNotWithOneThatIsStopped) {
    TestUnits t;
    t.service("stays", "exec sleep 600\n");
    t.service("quits", "echo bye\nexit 3\n");
    ManagerConfig config;
    // The manager ends when either of these units ends on its own; a stop that was asked for does
    // not count.
    config.end_with = {"stays.service", "quits.service"};
    auto manager = t.manager(config);
    ASSERT_TRUE(manager);
    ASSERT_EQ(systemctl(*manager, {"start", "stays"}).status, 0);
    ASSERT_EQ(systemctl(*manager, {"stop", "stays"}).status, 0);
    ASSERT_EQ(systemctl(*manager, {"start", "quits"}).status, 0);
    // The first end decides: had the stop ended the manager, it would be the other unit's.
    const auto [status, unit] = manager->wait_for_end();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(unit, "quits.service");
    EXPECT_EQ(active(*manager, "quits"), "failed\n");
}

TEST(Manager, SaysWhyAStartFailedWithoutItsEnvironmentFileOrItsProgram) {
    TestUnits t;
    t.service("needs", "exec sleep 600\n", "EnvironmentFile=" + t.path("missing.env").string() + "\n");
    // The '-' before the path makes the file optional, so this start succeeds without it.
    t.service("optional", "exec sleep 600\n", "EnvironmentFile=-" + t.path("missing.env").string() + "\n");
    // This unit names a program that does not exist and has no Description.
    t.unit("lost.service", "[Service]\nExecStart=" + t.path("no-such-program").string() + "\n");
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    for (const char* unit : {"needs", "lost"}) {
        SCOPED_TRACE(unit);
        const Reply started = systemctl(*manager, {"start", unit});
        EXPECT_EQ(started.status, 1);
        // Both failures are Io errors, which systemctl words as a failed job with status 1.
        EXPECT_THAT(started.err, HasSubstr("Job for " + std::string(unit) + ".service failed"));
        EXPECT_EQ(active(*manager, unit), "failed\n");
    }
    EXPECT_THAT(systemctl(*manager, {"status", "needs"}).out, HasSubstr("Failed to load environment files"));
    EXPECT_THAT(systemctl(*manager, {"status", "lost"}).out, HasSubstr("Failed to execute"));
    EXPECT_EQ(systemctl(*manager, {"start", "optional"}).status, 0);
    EXPECT_EQ(active(*manager, "optional"), "active\n");
}

TEST(Manager, PutsItsEnvironmentIntoCommandLinesAsOneWord) {
    TestUnits t;
    t.unit("player.service",
           "[Service]\nExecStart=" + t.program("player.sh", "echo \"[$1] [$2]\"\n").string() +
               " --file ${MCAP_FILE}\n");
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(systemctl(*manager, {"set-environment", "--", "MCAP_FILE=/a b.mcap"}).status, 0);
    EXPECT_EQ(systemctl(*manager, {"show-environment"}).out, "MCAP_FILE=/a b.mcap\n");
    // A word with no '=' is refused and leaves the environment unchanged.
    EXPECT_EQ(systemctl(*manager, {"set-environment", "--", "no assignment"}).status, 1);
    ASSERT_EQ(systemctl(*manager, {"start", "player"}).status, 0);
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            return systemctl(*manager, {"status", "player"}).out.find("[--file] [/a b.mcap]") !=
                   std::string::npos;
        },
        10s));
    // It ended by itself with status 0: inactive, not failed.
    EXPECT_TRUE(
        tavrolune_testing::wait_until([&] { return active(*manager, "player") == "inactive\n"; }, 10s));
}

TEST(Manager, AnswersForUnitsItDoesNotHaveAsTheBoardsSystemctlDoes) {
    TestUnits t;
    auto manager = t.manager();
    ASSERT_TRUE(manager);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    };
    // Each case pins the status and both texts exactly, so any change of wording fails the test.
    const Case cases[] = {
        {{"is-active", "--", "nope"}, 3, "inactive\n", ""},
        {{"start", "--", "nope"}, 5, "", "Failed to start nope.service: Unit nope.service not found.\n"},
        {{"stop", "--", "nope"}, 5, "", "Failed to stop nope.service: Unit nope.service not loaded.\n"},
        {{"status", "--", "nope"}, 4, "", "Unit nope.service could not be found.\n"},
        {{"is-enabled", "--", "nope"},
         1,
         "",
         "Failed to get unit file state for nope.service: No such file or directory\n"},
        {{"isolate", "--", "nope"}, 5, "", "Failed to start nope.target: Unit nope.target not found.\n"},
        {{"start", "--", "-x"}, 1, "", "Unit name -x is not valid.\n"},
        {{"start", "--", "../x"}, 1, "", "Unit name ../x is not valid.\n"},
        {{"frobnicate", "x"}, 1, "", "Unknown command verb 'frobnicate'.\n"},
        {{"start", "--now", "x"}, 1, "", "systemctl: unrecognized option '--now'\n"},
    };
    for (const Case& c : cases) {
        // Each case is labelled by its verb and its last argument, so a failure names the case it
        // came from.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const Reply reply = systemctl(*manager, c.arguments);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.out, c.out);
        EXPECT_EQ(reply.err, c.err);
    }
}

// The program, as scripts/run-host runs it.
class ServiceManagerProgram : public ::testing::Test {
protected:
    std::unique_ptr<tavrolune_testing::ProgramProcess> start(const std::vector<std::string>& more) {
        // The program is pointed at the test's units folder and a state folder; more arguments are
        // added after these.
        std::vector<std::string> arguments = {"--units", t_.path("units").string(), "--state",
                                              state().string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto manager =
            std::make_unique<tavrolune_testing::ProgramProcess>(TAVROLUNE_SERVICE_MANAGER, arguments);
        // The socket in the state folder appears once the program is ready, so callers may use it
        // as soon as this returns.
        EXPECT_TRUE(tavrolune_testing::wait_until([&] { return fs::exists(state() / "socket"); }, 10s))
            << manager->err();
        return manager;
    }
    fs::path state() const { return t_.path("state"); }
    // Runs one of the manager's commands as its units do: with its commands first on the search
    // path.
    tavrolune::process::Output command(const std::string& program, const std::vector<std::string>& arguments,
                                       std::vector<std::pair<std::string, std::string>> environment = {}) {
        // The manager's bin folder is appended after any caller entries, and it comes first in the
        // search path.
        environment.emplace_back("PATH", (state() / "bin").string() + ":/usr/bin:/bin");
        auto ran = tavrolune::process::output(
            {(state() / "bin" / program).string(), arguments, std::move(environment)});
        EXPECT_TRUE(ran) << ran.error().to_string();
        // A launch failure gives status -1 and empty texts, so later checks fail without crashing
        // the test.
        return ran ? *ran : tavrolune::process::Output{-1, "", ""};
    }

    TestUnits t_;
};

TEST_F(ServiceManagerProgram, AnswersThroughItsSystemctlAndSudoAndStopsEverythingAtItsEnd) {
    t_.service("server", "echo $$ > " + t_.path("server.pid").string() + "\nexec sleep 600\n");
    t_.service("show", "env\n");
    auto manager = start({"--start", "server"});
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return fs::exists(t_.path("server.pid")); }, 10s));
    const pid_t server = std::stoi(lines_of(t_.path("server.pid")));
    // sudo hands its command a fresh environment, as the board's does.
    const auto asked = command("sudo", {"systemctl", "is-active", "--", "server"}, {{"SECRET", "1"}});
    EXPECT_EQ(asked.standard_output, "active\n");
    EXPECT_TRUE(tavrolune::process::succeeded(asked.status)) << asked.standard_error;
    EXPECT_THAT(command("sudo", {"env"}, {{"SECRET", "1"}}).standard_output, Not(HasSubstr("SECRET")));
    // sudo refuses -E; 256 is the raw wait status of an exit with code 1.
    EXPECT_EQ(command("sudo", {"-E", "env"}).status, 256);
    // The units find the manager's commands first.
    EXPECT_EQ(command("systemctl", {"start", "show"}).status, 0);
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] {
            // The "show" service prints its environment, so its PATH must start with the manager's
            // bin folder.
            return command("systemctl", {"status", "show"})
                       .standard_output.find("PATH=" + (state() / "bin").string() + ":") != std::string::npos;
        },
        10s));
    // SIGTERM makes the program stop every service and remove its socket, then exit 0.
    manager->signal(SIGTERM);
    EXPECT_EQ(manager->wait_exit(30s), 0) << manager->err();
    EXPECT_FALSE(alive(server));
    EXPECT_FALSE(fs::exists(state() / "socket"));
}

TEST_F(ServiceManagerProgram, PassesOnARunsOutputAndStopsItWhenItsClientGoes) {
    t_.unit("echoer.service",
            "[Service]\nExecStart=" +
                t_.program("echoer.sh", "echo \"args: $*\"\necho $$ > " + t_.path("echoer.pid").string() +
                                            "\nexec sleep 600\n")
                    .string() +
                " --own\n");
    auto manager = start({});
    // The run's arguments take the place of the unit's own.
    tavrolune_testing::ProgramProcess client(
        TAVROLUNE_SERVICE_MANAGER, {"client", (state() / "socket").string(), "run", "echoer", "a b", "c"});
    EXPECT_TRUE(client.wait_for_output("args: a b c", 10s)) << client.err();
    EXPECT_EQ(command("systemctl", {"is-active", "echoer"}).standard_output, "active\n");
    // Starting a unit that a run already started succeeds with status 0.
    const auto again = command("systemctl", {"start", "echoer"});
    EXPECT_EQ(again.status, 0);
    const pid_t pid = std::stoi(lines_of(t_.path("echoer.pid")));
    // Killing the client stops the run's service, and the unit then reads inactive.
    client.signal(SIGKILL);
    (void)client.wait_exit(10s);
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return !alive(pid); }, 10s));
    EXPECT_EQ(command("systemctl", {"is-active", "echoer"}).standard_output, "inactive\n");
    // A run that ends by itself ends its client with the program's status.
    t_.unit("short.service",
            "[Service]\nExecStart=" + t_.program("short.sh", "echo \"$1\"\nexit 4\n").string() + "\n");
    // The new unit file is loaded only at start, so the manager is stopped and started again.
    manager->signal(SIGTERM);
    EXPECT_EQ(manager->wait_exit(30s), 0);
    manager = start({});
    tavrolune_testing::ProgramProcess short_run(
        TAVROLUNE_SERVICE_MANAGER, {"client", (state() / "socket").string(), "run", "short", "said"});
    // The client exits with the run's status 4 and passes on what the program printed.
    EXPECT_EQ(short_run.wait_exit(10s), 4);
    EXPECT_EQ(short_run.out(), "said\n");
}

TEST_F(ServiceManagerProgram, EndsWithTheStatusOfAServiceThatEndsAndNamesIt) {
    t_.service("camera", "exit 7\n");
    t_.service("model", "exec sleep 600\n");
    // camera exits 7 by itself and ends the program with that status; model is stopped along with
    // it.
    auto manager = start({"--end-with", "camera", "--start", "model", "--start", "camera"});
    EXPECT_EQ(manager->wait_exit(30s), 7) << manager->err();
    // The state folder's "ended" file names the unit that ended the program.
    EXPECT_EQ(lines_of(state() / "ended"), "camera.service");
    EXPECT_THAT(manager->err(), HasSubstr("camera.service ended by itself with status 7"));
}

}  // namespace
}  // namespace service_manager_host
