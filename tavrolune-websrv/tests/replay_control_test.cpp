/*
 * Tests the server's replay controls against fake programs that record each command, its arguments
 * and its environment, and the log lines each call leaves. Starting a replay asks the unit's state
 * first, then sets the unit's environment and starts it through sudo. Stopping a replay always
 * runs the stop. The two status readers either ask the unit or check the process named in a pid
 * file. A recording is only accepted if it lies inside the configured storage directory.
 */
#include "tavrolune-websrv/src/replay_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

using tavrolune::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// The error text the cases expect when a program they run is not present.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

// {"status":<status>,"message":<message>,"current_file":<file or null>} for plain texts.
Reply replay_json(int code, const std::string& status, const std::string& message,
                  const std::optional<std::string>& file = std::nullopt) {
    return Reply::json(code, "{\"status\":\"" + status + "\",\"message\":\"" + message +
                                 "\",\"current_file\":" + (file ? "\"" + *file + "\"" : std::string("null")) +
                                 "}");
}

// Builds a storage directory holding one recording, plus a recording and a symlink to it that both
// resolve outside that directory.
class StartReplay : public ::testing::Test {
protected:
    StartReplay() {
        fs::create_directories(storage);
        tmp.write("storage/a.mcap", "x");
        tmp.write("outside.mcap", "x");
        fs::create_symlink(tmp.path() / "outside.mcap", storage / "link.mcap");
        settings.storage_path = storage.string();
    }
    tavrolune_testing::TempDir tmp;
    // This is declared after tmp so that tmp exists when this is initialised from its path.
    fs::path storage = tmp.path() / "storage";
    args::Args settings;
};

TEST_F(StartReplay, OutcomesOfTheStateQueryAndTheStart) {
    const std::string s = storage.string();
    // The recorded calls list each sudo command and then the systemctl command it runs, so a
    // started replay leaves five entries.
    const Calls query = {{"systemctl", "is-active", "--", "replay"}};
    const Calls started = {{"systemctl", "is-active", "--", "replay"},
                           {"sudo", "systemctl", "set-environment", "--", "MCAP_FILE=" + s + "/a.mcap"},
                           {"systemctl", "set-environment", "--", "MCAP_FILE=" + s + "/a.mcap"},
                           {"sudo", "systemctl", "start", "--", "replay"},
                           {"systemctl", "start", "--", "replay"}};
    struct Case {
        std::string name;
        std::vector<std::string> programs;
        std::string active_answer;
        // When left unset, start gets no scripted answer, and the cases expect it to succeed.
        std::optional<int> start_exit;
        Reply expected;
        Calls calls;
        std::optional<std::string> logged;
    };
    const Case cases[] = {
        {"started",
         {"systemctl", "sudo"},
         "inactive\n",
         std::nullopt,
         replay_json(200, "success", "Replay service started successfully", "a.mcap"),
         started,
         "Replay service started successfully with file: " + s + "/a.mcap"},
        {"activating counts as not active",
         {"systemctl", "sudo"},
         "activating\n",
         std::nullopt,
         replay_json(200, "success", "Replay service started successfully", "a.mcap"),
         started,
         std::nullopt},
        {"already running",
         {"systemctl", "sudo"},
         " active\n",
         std::nullopt,
         replay_json(400, "error", "Replay service is already running"),
         query,
         std::nullopt},
        {"start exits 1",
         {"systemctl", "sudo"},
         "inactive\n",
         1,
         replay_json(500, "error", "Failed to start replay service"),
         started,
         "Failed to start replay service: ExitStatus(unix_wait_status(256))"},
        {"no sudo",
         {"systemctl"},
         "failed\n",
         std::nullopt,
         replay_json(500, "error", "Error starting replay service: " + kNoSuchFile),
         query,
         "Error starting replay service: " + kNoSuchFile},
        {"no systemctl",
         {"sudo"},
         "",
         std::nullopt,
         replay_json(500, "error", "Error checking service status: " + kNoSuchFile),
         {},
         "Error checking replay service status: " + kNoSuchFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system(c.programs);
        // Every case answers the query with exit code 3, so only the printed text decides the
        // outcome; " active\n" still counts as running despite its leading space and newline.
        system.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, c.active_answer, "", 3);
        if (c.start_exit)
            system.fakes().reply_to("systemctl", {"start", "--", "replay"}, "", "", *c.start_exit);
        tavrolune::log::Capture capture;
        // With sudo missing, only the query is recorded and the failure reply carries the error
        // text. With systemctl missing, nothing is recorded, and the reply and the log word the
        // error differently.
        EXPECT_EQ(start_replay(system.state(), settings, s, "a.mcap"), c.expected);
        EXPECT_EQ(system.calls(), c.calls);
        if (c.logged) {
            EXPECT_TRUE(
                capture.contains(c.logged->starts_with("Replay") ? Level::Info : Level::Error, *c.logged));
        }
        // The path is logged in every case, even when the query never runs, so it is built before
        // any command.
        EXPECT_TRUE(capture.contains(Level::Debug, "Attempting to play MCAP file: " + s + "/a.mcap"));
    }
}

TEST_F(StartReplay, TheStartedUnitGetsTheFileThroughItsEnvironment) {
    FakeSystem system;
    // The directory and the file name are joined with a plain "/". A trailing slash therefore ends
    // up as "…storage//a.mcap" in the variable.
    const std::string s = storage.string() + "/";  // a trailing slash gives a doubled one
    ASSERT_EQ(start_replay(system.state(), settings, s, "a.mcap").status, 200);
    const std::string expected = "MCAP_FILE=" + s + "/a.mcap";
    const auto environments = system.fakes().environments();
    ASSERT_EQ(environments.size(), 5u);
    // The first recorded environment belongs to the query; the remaining four are the sudo and
    // systemctl halves of set-environment and start.
    EXPECT_THAT(environments[0], IsEmpty());  // the query ran before the file was chosen
    for (std::size_t i = 1; i < environments.size(); ++i) EXPECT_THAT(environments[i], ElementsAre(expected));
    EXPECT_EQ(system.calls()[1].back(), expected);
    EXPECT_EQ(::getenv("MCAP_FILE"), nullptr);  // the server's own environment is left alone

    // Later commands of the server inherit the choice; a failed query does not change it.
    system.fakes().reply("systemctl", "replay", "active\n", "", 0);
    EXPECT_EQ(start_replay(system.state(), settings, storage.string(), "a.mcap").status, 400);
    // The variable is kept in the fake system's shared environment, not on the call, so the query
    // of the second start still carries it.
    EXPECT_THAT(system.fakes().environments().back(), ElementsAre(expected));
}

// Each case is refused before any command runs, and the environment stays empty. The cases are: a
// missing file, a symlink leading out of storage, ".." in either the file or the directory, the
// storage directory's parent, an empty directory with a relative path, and a name with an embedded
// NUL byte.
TEST_F(StartReplay, RecordingsOutsideTheStorageOrMissingAreNotFound) {
    const std::string s = storage.string();
    struct Case {
        std::string directory;
        std::string file;
    };
    const Case cases[] = {
        {s, "missing.mcap"},
        {s, "link.mcap"},
        {s, "../outside.mcap"},
        {s + "/..", "outside.mcap"},
        {tmp.path().string(), "outside.mcap"},
        {"", "etc/passwd"},
        {s, std::string("a.mcap\0x", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " / " + c.file);
        FakeSystem system;
        EXPECT_EQ(start_replay(system.state(), settings, c.directory, c.file),
                  replay_json(404, "error", "File not found"));
        EXPECT_THAT(system.calls(), IsEmpty());
        EXPECT_THAT(system.state().environment.snapshot(), IsEmpty());
    }
    FakeSystem system;
    // The copy keeps the storage path; only the source of the settings changes.
    args::Args from_file = settings;
    from_file.system = true;  // no settings file: no storage directory, nothing may be played
    EXPECT_EQ(start_replay(system.state(), from_file, s, "a.mcap"),
              replay_json(404, "error", "File not found"));
    EXPECT_THAT(system.calls(), IsEmpty());
}

TEST(EndReplay, StopsWhateverTheUnitsState) {
    struct Case {
        std::string name;
        std::vector<std::string> programs;
        std::optional<int> exit;
        Reply expected;
    };
    const Case cases[] = {
        {"stopped",
         {"systemctl", "sudo"},
         std::nullopt,
         replay_json(200, "success", "Replay service stopped successfully")},
        {"exit 5", {"systemctl", "sudo"}, 5, replay_json(500, "error", "Failed to stop replay service")},
        {"no sudo",
         {"systemctl"},
         std::nullopt,
         replay_json(500, "error", "Error stopping replay service: " + kNoSuchFile)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system(c.programs);
        // Exit code 5 is expected in the log as wait status 1280, which is 5 shifted left by eight
        // bits.
        if (c.exit) system.fakes().reply("sudo", "replay", "", "", *c.exit);
        tavrolune::log::Capture capture;
        EXPECT_EQ(end_replay(system.state()), c.expected);
        if (c.exit) {
            EXPECT_TRUE(capture.contains(
                Level::Error, "Failed to stop replay service: ExitStatus(unix_wait_status(1280))"));
        }
        // The command list is only checked for the successful stop; it is the sudo call followed
        // by the systemctl call it runs.
        if (c.programs.size() == 2 && !c.exit) {
            EXPECT_EQ(system.calls(), (Calls{{"sudo", "systemctl", "stop", "--", "replay"},
                                             {"systemctl", "stop", "--", "replay"}}));
        }
    }
}

TEST(ReplayStatus, ServiceVariantAsksTheUnit) {
    FakeSystem system;
    system.fakes().reply("systemctl", "replay", "active\n", "", 0);
    EXPECT_EQ(replay_status_service(system.state()), Reply::bare(200, "Replay is running"));
    // The inactive answer exits 3 and is still a 200 reply, because the state text decides the
    // outcome.
    system.fakes().reply("systemctl", "replay", "inactive\n", "", 3);
    EXPECT_EQ(replay_status_service(system.state()), Reply::bare(200, "Replay is not running"));
    // Without systemctl, the reply is a bare 500 text rather than JSON.
    FakeSystem missing({"sudo"});
    EXPECT_EQ(replay_status_service(missing.state()),
              Reply::bare(500, "Error checking service status: " + kNoSuchFile));
}

TEST(ReplayStatus, ProcessVariantFollowsThePidFile) {
    const Reply running = message_json(200, "Replay is running", "running");
    const Reply not_running = message_json(200, "Replay is not running", "not_running");
    const Reply invalid = message_json(500, "Invalid PID in PID file", "error");
    struct Case {
        std::string name;
        // file_stays is false exactly where there was no file, or where ps reports the process
        // gone and the pid file is removed.
        std::optional<std::string> file;  // nothing: no pid file
        std::optional<int> ps_exit;       // nothing: ps is not asked
        Reply expected;
        bool file_stays;
    };
    const Case cases[] = {
        {"no pid file", std::nullopt, std::nullopt, not_running, false},
        {"running", "1234\n", 0, running, true},
        {"gone", "1234", 1, not_running, false},
        {"plus and zeros", "  +0042 ", 0, running, true},
        {"negative", "-7", 0, running, true},
        {"empty", "", std::nullopt, invalid, true},
        {"letters", "12a", std::nullopt, invalid, true},
        {"two numbers", "1 2", std::nullopt, invalid, true},
        {"two signs", "+-3", std::nullopt, invalid, true},
        {"too large", "2147483648", std::nullopt, invalid, true},
        {"not UTF-8", "\xff", std::nullopt,
         message_json(500, "Error reading PID file: stream did not contain valid UTF-8", "error"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        const std::string pid_file = system.state().root.run_file("replay.pid");
        if (c.file) {
            tavrolune_testing::TempDir scratch;
            // The content is written to a scratch file and copied into the run directory, so bytes
            // such as "\xff" arrive unchanged.
            fs::copy_file(scratch.write("pid", *c.file), pid_file);
        }
        // The fake ps is keyed on the parsed number, so "  +0042 " is expected to run as "ps -p
        // 42".
        const std::string pid = c.file ? std::to_string(parse_pid(*c.file).value_or(0)) : "";
        if (c.ps_exit) system.fakes().reply("ps", pid, "", "", *c.ps_exit);
        EXPECT_EQ(replay_status_process(system.state()), c.expected);
        EXPECT_EQ(fs::exists(pid_file), c.file_stays);
        if (c.ps_exit) {
            EXPECT_EQ(system.calls(), (Calls{{"ps", "-p", pid}}));
        } else {
            EXPECT_THAT(system.calls(), IsEmpty());
        }
    }
    EXPECT_EQ(parse_pid("  +0042 "), 42);
    EXPECT_EQ(parse_pid("-2147483648"), -2147483648);

    FakeSystem system({"systemctl"});  // no ps
    tavrolune_testing::TempDir scratch;
    fs::copy_file(scratch.write("pid", "5"), system.state().root.run_file("replay.pid"));
    EXPECT_EQ(replay_status_process(system.state()),
              message_json(500, "Error checking process status: " + kNoSuchFile, "error"));
    fs::remove(system.state().root.run_file("replay.pid"));
    // A directory in place of the pid file makes the read fail with os error 21 instead of being
    // treated as no file.
    fs::create_directory(system.state().root.run_file("replay.pid"));
    EXPECT_EQ(replay_status_process(system.state()),
              message_json(500, "Error reading PID file: Is a directory (os error 21)", "error"));
}

}  // namespace
}  // namespace tavrolune_websrv
