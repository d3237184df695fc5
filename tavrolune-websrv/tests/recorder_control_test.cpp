/*
 * Tests the recorder controls behind the web server's routes in two forms. The service form runs
 * systemctl, through sudo for start and stop, against fake programs that FakeSystem puts on the
 * search path, and checks the commands recorded, the replies and the log lines; the status
 * printout is also parsed for the file being recorded. The process form launches a recorder script
 * as a child kept in the state's recorder_child, with a pid file under the state's root. Those
 * tests run in a private process namespace, so the only recorders in /proc are the test's own.
 */
#include "tavrolune-websrv/src/recorder_control.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "testing/src/pidns.hpp"

namespace tavrolune_websrv {
namespace {

namespace fs = std::filesystem;
using tavrolune::log::Level;
using ::testing::ElementsAre;
using Calls = std::vector<std::vector<std::string>>;

// Fills in "error" as the status when a call gives none; the success constants below pass
// "started" or "stopped".
Reply recorder_json(int code, const std::string& message, const std::string& status = "error") {
    return message_json(code, message, status);
}
const Reply kStarted = recorder_json(200, "Recording started successfully", "started");
const Reply kStopped = recorder_json(200, "Recording stopped successfully", "stopped");
// The text that follows the failure messages below whenever a faked program is missing from the
// search path.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

TEST(RecorderService, StartLaunchesThenVerifiesAndKeepsTheStartCommand) {
    FakeSystem system;
    tavrolune::log::Capture capture;
    EXPECT_EQ(start_recorder_service(system.state()), kStarted);
    // The kept child is the start command's process, and the log line names its pid.
    const auto pid = system.state().recorder_child.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(capture.contains(Level::Info, "Recorder started with PID: " + std::to_string(*pid)));
    // The start command runs on its own; the verification waits.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return system.calls().size() == 3; }));
    const Calls expected = {{"sudo", "systemctl", "start", "--", "recorder"},
                            {"systemctl", "start", "--", "recorder"},
                            {"systemctl", "is-active", "--", "recorder"}};
    EXPECT_THAT(system.calls(), ::testing::UnorderedElementsAreArray(expected));

    // A second start replaces the kept command; the first is reaped, not left a zombie.
    const pid_t first = *pid;
    ASSERT_EQ(start_recorder_service(system.state()).status, 200);
    EXPECT_NE(system.state().recorder_child.pid(), first);
    // The reaper has nothing left waiting once the replaced command has been collected.
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return system.state().reaper.waiting() == 0; }));
    // kill with signal 0 still succeeds for a zombie, so its failure shows that the first child
    // was reaped, not merely ended.
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return ::kill(first, 0) != 0; }));
}

TEST(RecorderService, StartFailures) {
    {
        // The list names the programs faked on the search path. Without sudo the launch itself
        // fails with ENOENT; the reply is a 500, and the message is logged at Info.
        FakeSystem system({"systemctl"});  // no sudo
        tavrolune::log::Capture capture;
        EXPECT_EQ(start_recorder_service(system.state()),
                  recorder_json(500, "Failed to start recorder: " + kNoSuchFile));
        EXPECT_TRUE(capture.contains(Level::Info, "Failed to start recorder: " + kNoSuchFile));
        EXPECT_FALSE(system.state().recorder_child.pid());
        // Nothing could be run, so no call is recorded.
        EXPECT_TRUE(system.calls().empty());
    }
    {
        FakeSystem system({"sudo"});                          // sudo, but no systemctl for the verification
        // The fake sudo answers any command line holding "recorder" with empty output and exit 0.
        system.fakes().reply("sudo", "recorder", "", "", 0);  // the start command "works"
        tavrolune::log::Capture capture;
        EXPECT_EQ(start_recorder_service(system.state()),
                  recorder_json(500, "Failed to verify recorder status: " + kNoSuchFile));
        // Unlike the launch failure above, a failed verification is logged at Error.
        EXPECT_TRUE(capture.contains(Level::Error, "Failed to verify recorder status: " + kNoSuchFile));
        EXPECT_FALSE(system.state().recorder_child.pid());  // nothing kept whose command was killed
    }
}

TEST(RecorderService, StopAndStatus) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    // When the unit's last run ended, as the service manager tells it: an hour from now (so after
    // the stop), or at its start (a run before this one).
    const std::string later = std::to_string((now.tv_sec + 3600) * 1'000'000LL);
    // Builds the two-property printout of systemctl show that the stop reads after stopping.
    const auto ended = [](const std::string& at, int status) {
        return "ExecMainExitTimestampMonotonic=" + at + "\nExecMainStatus=" + std::to_string(status) + "\n";
    };
    struct Case {
        std::string name;
        std::optional<int> stop_exit;  // nothing: no sudo
        std::string shown;             // what the service manager says of the run
        Reply expected;
        std::string logged;
    };
    const std::string failed = "Recording failed: the recorder ended with exit status: 1";
    // An exit time after the stop with status 1 turns the stop into a 500. The same status at time
    // 1 belongs to an earlier run and is ignored. Exit 5 appears as the raw wait status 1280,
    // which is 5 × 256.
    const Case cases[] = {
        {"stopped", 0, "", kStopped, "Recorder service stopped"},
        {"the run it stopped ended well", 0, ended(later, 0), kStopped, "Recorder service stopped"},
        {"the run it stopped made no recording", 0, ended(later, 1), recorder_json(500, failed), failed},
        {"a run before it had failed", 0, ended("1", 1), kStopped, "Recorder service stopped"},
        {"exit 5", 5, "",
         Reply::bare(500, "Failed to stop recorder service: ExitStatus(unix_wait_status(1280))"),
         "Failed to stop recorder service: ExitStatus(unix_wait_status(1280))"},
        {"no sudo", std::nullopt, "",
         Reply::bare(500, "Failed to run systemctl stop recorder: " + kNoSuchFile),
         "Failed to run systemctl stop recorder: " + kNoSuchFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without sudo only systemctl is faked, so the stop command can't be launched at all.
        FakeSystem system(c.stop_exit ? std::vector<std::string>{"systemctl", "sudo"}
                                      : std::vector<std::string>{"systemctl"});
        if (c.stop_exit) {
            // Started first so that a child is kept, which a successful stop must then drop.
            ASSERT_EQ(start_recorder_service(system.state()).status, 200);
            system.fakes().reply("sudo", "recorder", "", "", *c.stop_exit);
        }
        // reply_to answers only the exact show arguments, whose output decides whether the stopped
        // run failed.
        system.fakes().reply_to(
            "systemctl",
            {"show", "--property=ExecMainExitTimestampMonotonic,ExecMainStatus", "--", "recorder"}, c.shown,
            "", 0);
        tavrolune::log::Capture capture;
        EXPECT_EQ(stop_recorder_service(system.state()), c.expected);
        if (c.stop_exit) {
            // The kept child is dropped only when the stop command exits 0.
            EXPECT_EQ(!system.state().recorder_child.pid(), *c.stop_exit == 0);
        }
        // Success is logged at Info, any failure at Error.
        EXPECT_TRUE(capture.contains(c.expected.status == 200 ? Level::Info : Level::Error, c.logged));
    }

    struct Status {
        std::string printed;
        std::string expected;
    };
    // Only "active" counts, after the surrounding whitespace is trimmed. Case matters,
    // "activating" is not running, and empty output is not running.
    const Status statuses[] = {
        {"active\n", "Recorder is running"},     {"  active \n", "Recorder is running"},
        {"Active\n", "Recorder is not running"}, {"activating\n", "Recorder is not running"},
        {"", "Recorder is not running"},         {"inactive\n", "Recorder is not running"},
    };
    FakeSystem system;
    for (const Status& s : statuses) {
        SCOPED_TRACE(s.printed);
        system.fakes().reply("systemctl", "recorder", s.printed, "", 3);  // the exit status is not looked at
        EXPECT_EQ(recorder_status_service(system.state()), Reply::bare(200, s.expected));
    }
    // With systemctl absent the check itself fails, with a 500 that carries the ENOENT text.
    FakeSystem missing({"sudo"});
    EXPECT_EQ(recorder_status_service(missing.state()),
              Reply::bare(500, "Error checking service status: " + kNoSuchFile));
}

TEST(CurrentRecording, FirstRecordingToLineOfTheStatusPrintout) {
    struct Case {
        std::string name;
        std::string printout;
        std::optional<std::string> file;
    };
    // A journal-style line; everything before the marker is ignored.
    const std::string prefix =
        "Dec 16 board tavrolune-recorder[812]: [2026-12-16T05:35:17Z INFO  tavrolune_recorder] ";
    // The file is what follows "Recording to " on the first line with text after it, up to the
    // line end or a second marker, minus everything through the last '/'. So "/media/data/" gives
    // "", a trailing '\r' is not kept, and no marker at all gives nothing.
    const Case cases[] = {
        {"full path",
         "recorder.service\n" + prefix + "Recording to /media/data/host_2024_01_02_03_04_05.mcap\n",
         "host_2024_01_02_03_04_05.mcap"},
        {"cut short", prefix + "Recording to /media/data/host_2024_01\xE2\x80\xA6\n", "host_2024_01"},
        {"nothing after it, then a later line",
         prefix + "Recording to\n" + prefix + "Recording to /d/b.mcap\n", "b.mcap"},
        {"no directory", "Recording to data.mcap", "data.mcap"},
        {"ends in a slash", "Recording to /media/data/\n", ""},
        {"topmost wins", "Recording to /a/first.mcap\r\nRecording to /a/second.mcap\n", "first.mcap"},
        {"up to a second marker", "Recording to /a/x.mcap Recording to /b/y.mcap\n", "x.mcap"},
        {"quote and backslash", "Recording to /d/a\"b\\c.mcap\n", "a\"b\\c.mcap"},
        {"no such line", "recorder.service - Recorder\n   Active: inactive (dead)\n", std::nullopt},
        {"case matters", "recording to /a/x.mcap\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recording_from_status(c.printout), c.file);
    }

    FakeSystem system;
    // Exit status 3 from systemctl status is not treated as a failure; only the printout decides.
    system.fakes().reply("systemctl", "recorder", prefix + "Recording to /d/a\"b.mcap\n", "", 3);
    // The quote in the file name is escaped in the JSON answer.
    EXPECT_EQ(current_recording(system.state()),
              Reply::json(200, "{\"filename\":\"a\\\"b.mcap\",\"status\":\"recording\"}"));
    EXPECT_THAT(system.calls(), ElementsAre(ElementsAre("systemctl", "status", "--", "recorder")));
    // Exit 4 with no marker still gives a 200, with a null filename.
    system.fakes().reply("systemctl", "recorder", "nothing\n", "", 4);
    EXPECT_EQ(current_recording(system.state()),
              Reply::json(200, "{\"filename\":null,\"status\":\"not_recording\"}"));
    // Only sudo is faked, so systemctl status can't run; the result is a 500, logged at Error.
    FakeSystem missing({"sudo"});
    tavrolune::log::Capture capture;
    EXPECT_EQ(current_recording(missing.state()),
              recorder_json(500, "Error checking recorder status: " + kNoSuchFile));
    EXPECT_TRUE(capture.contains(Level::Error, "Error checking recorder status: " + kNoSuchFile));
}

// A stand-in recorder: a shell script keeps its own name in the process table (the kernel names
// a script's process after the script) while it waits, and ends on SIGINT.
const std::string kSleepingRecorder =
    "#!/bin/sh\n"
    "printf '%s' \"$STORAGE\" > \"$0.storage\"\n"
    "trap 'echo interrupted > \"$0.done\"; exit 0' INT\n"
    "while :; do sleep 0.05; done\n";

// Runs the body in a private process namespace, where the only recorders are the test's own.
void in_private_process_table(const std::function<void()>& body) {
    // GTEST_SKIP here returns only from this helper; the calling tests have nothing after the
    // call, so they end skipped.
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    // The body runs in a child process whose gtest failures the parent can't see, so the child
    // reports them through its exit code: 0 when clean, 1 with failures.
    auto code = tavrolune_testing::run_in_private_pidns([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    // code holds an error when the namespace or its child couldn't be run.
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

TEST(RecorderProcess, StartFindsTheLaunchedRecorderAndStopInterruptsIt) {
    in_private_process_table([] {
        FakeSystem system;
        system.add_program("tavrolune-recorder", kSleepingRecorder);
        // The script's path; the script writes its .storage and .done files next to itself.
        const std::string script = (system.fakes().bin() / "tavrolune-recorder").string();
        args::Args settings;
        settings.storage_path = "/data/rec";
        ::setenv("STORAGE", "/inherited", 1);
        // Before any start there is no child, so nothing runs.
        EXPECT_EQ(recorder_pid_status(system.state()), "Recorder is not running");

        tavrolune::log::Capture capture;
        EXPECT_EQ(start_recorder_process(system.state(), settings), kStarted);
        // The debug line shows the environment and the arguments the recorder is launched with.
        EXPECT_TRUE(capture.contains(Level::Debug,
                                     "Starting recorder with command: STORAGE=\"/data/rec\" "
                                     "\"tavrolune-recorder\" \"--all-topics\""));
        const auto pid = system.state().recorder_child.pid();
        ASSERT_TRUE(pid);
        // The pid file bears the program's name; a file named recorder.pid must not appear.
        const std::string pid_file = system.state().root.run_file("tavrolune-recorder.pid");
        EXPECT_EQ(tavrolune_testing::read_file(pid_file), std::to_string(*pid));
        EXPECT_FALSE(std::filesystem::exists(system.state().root.run_file("recorder.pid")));
        // Waits until the script has written its file before reading it.
        ASSERT_TRUE(
            tavrolune_testing::wait_until([&] { return std::filesystem::exists(script + ".storage"); }));
        EXPECT_EQ(tavrolune_testing::read_file(script + ".storage"), "/data/rec");  // not the inherited one

        EXPECT_EQ(recorder_status_process(system.state()), Reply::text(200, "Recorder is running"));
        // A second start while the child runs is refused with 400 and launches nothing.
        EXPECT_EQ(start_recorder_process(system.state(), settings),
                  recorder_json(400, "Recorder is already running"));

        // The reply comes once the recorder has ended.
        EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
        // The .done file comes from the script's INT trap, so it shows the stop sent SIGINT.
        EXPECT_EQ(tavrolune_testing::read_file(script + ".done"), "interrupted\n");
        EXPECT_FALSE(std::filesystem::exists(pid_file));
        EXPECT_FALSE(system.state().recorder_child.pid());
        // kill with 0 fails only once the process is gone and reaped.
        EXPECT_TRUE(tavrolune_testing::wait_until([&] { return ::kill(*pid, 0) != 0; }));  // reaped
        EXPECT_EQ(recorder_status_process(system.state()), Reply::text(200, "Recorder is not running"));
    });
}

// The stop answers with the way the recorder it interrupted ended.
TEST(RecorderProcess, StopAnswersWithHowTheRecorderEnded) {
    in_private_process_table([] {
        struct Case {
            const char* name;
            const char* on_interrupt;
            Reply expected;
        };
        // Each script exits its own way on SIGINT. Only exit 0 is a success; exit 1 becomes a 500
        // with its status, and a SIGKILL to itself is reported by signal number and name.
        const Case cases[] = {
            {"its file finished", "exit 0", kStopped},
            {"no recording made", "exit 1",
             recorder_json(500, "Recording failed: the recorder ended with exit status: 1")},
            {"killed", "kill -9 $$",
             recorder_json(500, "Recording failed: the recorder ended with signal: 9 (SIGKILL)")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeSystem system;
            system.add_program("tavrolune-recorder", std::string("#!/bin/sh\ntrap '") + c.on_interrupt +
                                                         "' INT\nwhile :; do sleep 0.05; done\n");
            ASSERT_EQ(start_recorder_process(system.state(), args::Args{}), kStarted);
            tavrolune::log::Capture capture;
            EXPECT_EQ(stop_recorder_process(system.state()), c.expected);
            // The success debug line is logged only for a 200.
            EXPECT_EQ(capture.contains(Level::Debug, "All recorder processes stopped successfully"),
                      c.expected.status == 200);
            EXPECT_FALSE(system.state().recorder_child.pid());
        }
    });
}

// Only the recorder this server started is its own: another one, of another user or program,
// even one named exactly like it, is not reported as running, does not keep a start from
// launching, and is not stopped.
TEST(RecorderProcess, ARecorderThisServerDidNotStartIsNotItsOwn) {
    in_private_process_table([] {
        FakeSystem system;
        system.add_program("tavrolune-recorder", kSleepingRecorder);
        tavrolune_testing::TempDir elsewhere;
        // A copy of the same script outside the fake bin directory, launched directly rather than
        // through the server's state.
        const fs::path other_script = elsewhere.write("tavrolune-recorder", kSleepingRecorder);
        fs::permissions(other_script, fs::perms::owner_all);
        auto other = tavrolune::process::launch({other_script.string(), {}});
        ASSERT_TRUE(other);
        ASSERT_TRUE(
            tavrolune_testing::wait_until([&] { return fs::exists(other_script.string() + ".storage"); }));
        const std::string pid_file = system.state().root.run_file("tavrolune-recorder.pid");
        tavrolune_testing::TempDir scratch;
        // Plants the other recorder's pid in the server's pid file.
        fs::copy_file(scratch.write("pid", std::to_string(other->pid())), pid_file);

        // That pid is not the server's own child, so the status says not running and removes the
        // pid file.
        EXPECT_EQ(recorder_status_process(system.state()), Reply::text(200, "Recorder is not running"));
        EXPECT_FALSE(fs::exists(pid_file));
        // With no child of its own, the stop answers as stopped; the other process is not
        // signalled.
        EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
        EXPECT_EQ(start_recorder_process(system.state(), args::Args{}), kStarted);
        const auto own = system.state().recorder_child.pid();
        ASSERT_TRUE(own);
        EXPECT_NE(*own, other->pid());
        // The new child's pid replaces the planted one.
        EXPECT_EQ(tavrolune_testing::read_file(pid_file), std::to_string(*own));
        EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
        EXPECT_EQ(
            tavrolune_testing::read_file((system.fakes().bin() / "tavrolune-recorder").string() + ".done"),
            "interrupted\n");
        // The other script wrote no .done file and still answers kill 0, so it was never
        // interrupted.
        EXPECT_FALSE(fs::exists(other_script.string() + ".done"));  // the other one runs on
        EXPECT_EQ(::kill(other->pid(), 0), 0);
        (void)other->signal(SIGKILL);
        (void)other->wait();
    });
}

// A recorder that ended by itself is not running: the status says so, and the next start
// launches another.
TEST(RecorderProcess, ARecorderThatEndedByItselfIsNotRunning) {
    in_private_process_table([] {
        FakeSystem system;
        // Each recorder ends once a file named after its pid appears.
        tavrolune_testing::TempDir flags;
        // $$ in the script is the recorder's own pid, so each recorder waits for a flag file of
        // its own.
        system.add_program("tavrolune-recorder", "#!/bin/sh\nwhile [ ! -e " + flags.path().string() +
                                                     "/end-$$ ]; do sleep 0.05; done\nexit 0\n");
        ASSERT_EQ(start_recorder_process(system.state(), args::Args{}), kStarted);
        const auto first = system.state().recorder_child.pid();
        ASSERT_TRUE(first);
        EXPECT_EQ(recorder_pid_status(system.state()), "Recorder is running");
        // Ends the first recorder only.
        flags.write("end-" + std::to_string(*first), "");
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] { return recorder_pid_status(system.state()) != "Recorder is running"; }));
        EXPECT_EQ(recorder_pid_status(system.state()), "Recorder is not running");
        // Noticing the end also removes the pid file.
        EXPECT_FALSE(fs::exists(system.state().root.run_file("tavrolune-recorder.pid")));
        EXPECT_EQ(start_recorder_process(system.state(), args::Args{}), kStarted);
        const auto second = system.state().recorder_child.pid();
        ASSERT_TRUE(second);
        EXPECT_NE(*second, *first);
        // A stop after the end answers with how it ended.
        flags.write("end-" + std::to_string(*second), "");
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] { return recorder_pid_status(system.state()) != "Recorder is running"; }));
        // The second recorder already exited 0, so the stop answers as for a clean end.
        EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
    });
}

// Many starts at once launch one recorder; the others hear that it runs. One stop ends it.
TEST(RecorderProcess, ParallelStartsLaunchOneRecorderAndOneStopEndsIt) {
    in_private_process_table([] {
        FakeSystem system;
        system.add_program("tavrolune-recorder", kSleepingRecorder);
        const std::string script = (system.fakes().bin() / "tavrolune-recorder").string();
        // One slot per thread, and each thread writes only its own slot.
        std::vector<Reply> replies(20);
        {
            // jthreads join when the block ends, so every reply is filled in before counting.
            std::vector<std::jthread> starts;
            for (Reply& reply : replies)
                starts.emplace_back([&] { reply = start_recorder_process(system.state(), args::Args{}); });
        }
        EXPECT_EQ(std::count(replies.begin(), replies.end(), kStarted), 1);
        EXPECT_EQ(
            std::count(replies.begin(), replies.end(), recorder_json(400, "Recorder is already running")),
            19);
        // The processes of this namespace that run the recorder's script. Its shell forks for
        // every sleep, and a forked child runs the script too until it has made its exec: a
        // process whose parent runs the script is such a child, not another recorder.
        const auto recorders = [&] {
            std::map<std::string, std::string> parents;  // pid -> parent pid
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string cmdline = tavrolune_testing::read_file(entry.path() / "cmdline");
                // The script's full path in cmdline marks a process that runs it.
                if (cmdline.find(script) == std::string::npos) continue;
                // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
                const std::string stat = tavrolune_testing::read_file(entry.path() / "stat");
                // Parsing after the last ')' keeps a name with spaces or parentheses from shifting
                // the fields; the state and the parent pid are the first two after it.
                std::istringstream fields(stat.substr(stat.rfind(')') + 1));
                std::string state;
                std::string parent;
                fields >> state >> parent;
                parents[entry.path().filename().string()] = parent;
            }
            // Counts the processes whose parent does not run the script: the recorders themselves,
            // not their forked children.
            return static_cast<std::size_t>(std::count_if(
                parents.begin(), parents.end(), [&](const auto& p) { return !parents.contains(p.second); }));
        };
        EXPECT_EQ(recorders(), 1u);
        EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
        // Polled, because forked children may still be ending after the stop has answered.
        EXPECT_TRUE(tavrolune_testing::wait_until([&] { return recorders() == 0; }));
    });
}

TEST(RecorderProcess, StartFailures) {
    in_private_process_table([] {
        args::Args settings;
        {
            // No recorder program is faked, so the launch fails with ENOENT.
            FakeSystem system;  // no recorder on the search path
            EXPECT_EQ(start_recorder_process(system.state(), settings),
                      recorder_json(500, "Failed to start recorder: " + kNoSuchFile));
            EXPECT_FALSE(system.state().recorder_child.pid());
        }
        {
            FakeSystem system;  // a recorder that ends at once
            system.add_program("tavrolune-recorder", "#!/bin/sh\nexit 3\n");
            // Worked number: exit 3 appears as wait status 768, which is 3 × 256. The start sees
            // the recorder end at once and keeps no child.
            EXPECT_EQ(
                start_recorder_process(system.state(), settings),
                recorder_json(500, "Recorder process exited with status: ExitStatus(unix_wait_status(768))"));
            EXPECT_FALSE(system.state().recorder_child.pid());
        }
        {
            // A recorder whose process takes another name is still this server's child, and
            // /var/run not writable only loses the pid file.
            FakeSystem system;
            system.add_program("tavrolune-recorder", "#!/bin/sh\nexec sleep 30\n");
            // With var_run removed the pid file can't be written; the start still succeeds and
            // only logs this at Debug.
            std::filesystem::remove_all(system.state().root.var_run);
            tavrolune::log::Capture capture;
            EXPECT_EQ(start_recorder_process(system.state(), settings), kStarted);
            EXPECT_TRUE(capture.contains(Level::Debug, "Failed to write PID file: "));
            // The status comes from the kept child, so a process renamed by exec still counts as
            // running.
            EXPECT_EQ(recorder_status_process(system.state()), Reply::text(200, "Recorder is running"));
            const auto pid = system.state().recorder_child.pid();
            ASSERT_TRUE(pid);
            ::kill(*pid, SIGKILL);
            EXPECT_EQ(stop_recorder_process(system.state()),
                      recorder_json(500, "Recording failed: the recorder ended with signal: 9 (SIGKILL)"));
        }
    });
}

// No private process namespace is needed here, since nothing is launched.
TEST(RecorderProcess, StopWithoutAChildStillAnswersAfterTwoSeconds) {
    FakeSystem system;
    tavrolune::log::Capture capture;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_recorder_process(system.state()), kStopped);
    // Even with no child, the stop waits at least two seconds before it answers.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_FALSE(capture.contains("Attempting to stop"));
    EXPECT_TRUE(capture.contains(Level::Debug, "All recorder processes stopped successfully"));
    // The stop runs no command, so no call is recorded.
    EXPECT_TRUE(system.calls().empty());
}

}  // namespace
}  // namespace tavrolune_websrv
