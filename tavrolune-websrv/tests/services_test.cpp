/*
 * Tests the service endpoints and the settings-file entry points against a FakeSystem that records
 * every program it is asked to run and answers with scripted output and exit codes. Each case
 * checks the Reply, the log lines caught by a Capture, and the exact argument vectors recorded, so
 * a change in how a name or action reaches systemctl shows up here. The hostile-name table drives
 * one loop through every entry point, proving that a refused name produces no recorded call at
 * all.
 */
#include "tavrolune-websrv/src/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/service_config.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

using nlohmann::json;
using tavrolune::log::Level;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;

// Text that replies and logs carry when a program the FakeSystem was not given is run, as in the
// no-sudo cases below.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

// Names a request may carry that must never reach the service manager: options, paths, patterns,
// several words, other lines.
const std::string kHostileNames[] = {
    "-h",
    "--no-block",
    "-",
    "/etc/passwd",
    "../x",
    ".",
    "..",
    "a b",
    "a\nb",
    "a\tb",
    "*",
    "ssh*",
    "a?",
    "[ab]",
    "$(id)",
    "`id`",
    "a;b",
    "a|b",
    "",
    std::string(256, 'a'),
    "@x",
    "\xc3\xa9",
    std::string("a\0b", 3),
    // Well-formed names of units and targets that are not the system's own.
    "sshd",
    "ssh.service",
    "systemd-journald",
    "emergency",
    "rescue",
    "multi-user",
    "multi-user.target",
    "live.target",
    "camera.socket",
    "camera@x",
    "Camera",
};

// live_run appends ".target" to the requested name and isolates to it through sudo. A nonzero exit
// gives a 500 and logs the raw wait status, and a missing sudo gives a 500 carrying the operating
// system text.
TEST(LiveRun, IsolatesToTheTargetUnit) {
    struct Case {
        std::string name;
        std::string target;
        std::vector<std::string> programs;
        std::optional<int> exit;
        Reply expected;
        std::string logged;
    };
    const Case cases[] = {
        {"isolated",
         "live",
         {"systemctl", "sudo"},
         std::nullopt,
         message_json(200, "System isolated to live.target", "success"),
         "System successfully isolated to live.target"},
        {"the replay's target",
         "replay",
         {"systemctl", "sudo"},
         std::nullopt,
         message_json(200, "System isolated to replay.target", "success"),
         "replay.target"},
        {"exit 1",
         "replay",
         {"systemctl", "sudo"},
         1,
         message_json(500, "Failed to isolate system to replay.target", "error"),
         "Failed to isolate system: ExitStatus(unix_wait_status(256))"},
        {"no sudo",
         "live",
         {"systemctl"},
         std::nullopt,
         message_json(500, "Error isolating system: " + kNoSuchFile, "error"),
         "Error isolating system: " + kNoSuchFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system(c.programs);
        // The scripted reply is keyed on sudo and the full target name. Exit 1 is reported as wait
        // status 256, the code shifted up eight bits.
        if (c.exit) system.fakes().reply("sudo", c.target + ".target", "", "", *c.exit);
        tavrolune::log::Capture capture;
        EXPECT_EQ(live_run(system.state(), c.target), c.expected);
        EXPECT_TRUE(capture.contains(Level::Debug,
                                     "Attempting to isolate system to target: " + c.target + ".target"));
        EXPECT_TRUE(capture.contains(c.logged));
        // A call is compared only when sudo is present. The "--" before the target keeps a name
        // starting with a dash from being read as an option.
        if (c.programs.size() == 2) {
            EXPECT_EQ(system.calls()[0],
                      (std::vector<std::string>{"sudo", "systemctl", "isolate", "--", c.target + ".target"}));
        }
    }
}

// Non-string entries (5, null) are skipped and percent escapes are decoded before use. An entry
// whose escape does not decode (%zz) is echoed as given, with both fields "unknown" and no call.
// Each kept name costs two calls, is-active then is-enabled, in request order.
TEST(ServiceStatus, OneEntryPerNamedUnitInRequestOrder) {
    FakeSystem system;
    // After this both names reach systemctl, as the expected calls show; "gone" has no scripted
    // reply and comes back "not running" with "unknown" enabled state.
    system.renew_state({"my-unit", "gone"});
    system.fakes().reply_to("systemctl", {"is-active", "--", "camera"}, "active\n", "", 0);
    system.fakes().reply_to("systemctl", {"is-enabled", "--", "camera"}, "enabled\n", "", 0);
    system.fakes().reply_to("systemctl", {"is-active", "--", "model"}, "active\n", "", 0);
    system.fakes().reply_to("systemctl", {"is-enabled", "--", "model"}, "static\n", "", 0);
    system.fakes().reply_to("systemctl", {"is-active", "--", "my-unit"}, "inactive\n", "", 3);
    // The blank and newline are trimmed, so this maps to "disabled", whereas "static" above maps
    // to "unknown".
    system.fakes().reply_to("systemctl", {"is-enabled", "--", "my-unit"}, " disabled\n", "", 1);
    const json body = {{"services", {"camera", 5, nullptr, "model", "my%2Dunit", "gone", "%zz"}}};
    EXPECT_EQ(service_status(system.state(), body),
              Reply::json(200, R"([{"enabled":"enabled","service":"camera","status":"running"},)"
                               R"({"enabled":"unknown","service":"model","status":"running"},)"
                               R"({"enabled":"disabled","service":"my-unit","status":"not running"},)"
                               R"({"enabled":"unknown","service":"gone","status":"not running"},)"
                               R"({"enabled":"unknown","service":"%zz","status":"unknown"}])"));
    const Calls expected = {
        {"systemctl", "is-active", "--", "camera"},  {"systemctl", "is-enabled", "--", "camera"},
        {"systemctl", "is-active", "--", "model"},   {"systemctl", "is-enabled", "--", "model"},
        {"systemctl", "is-active", "--", "my-unit"}, {"systemctl", "is-enabled", "--", "my-unit"},
        {"systemctl", "is-active", "--", "gone"},    {"systemctl", "is-enabled", "--", "gone"}};
    EXPECT_EQ(system.calls(), expected);

    // A missing, empty or non-array "services", or a body that is not an object, yields an empty
    // list with 200 rather than an error.
    for (const json& nothing : {json::parse(R"({"services":[]})"), json::object(), json::array({"camera"}),
                                json::parse(R"({"services":"camera"})"), json(3)}) {
        SCOPED_TRACE(nothing.dump());
        EXPECT_EQ(service_status(system.state(), nothing), Reply::json(200, "[]"));
    }

    // With no systemctl each query fails, and the unit is reported with both fields "unknown"
    // instead of failing the request.
    FakeSystem missing({"sudo"});
    EXPECT_EQ(service_status(missing.state(), {{"services", {"camera"}}}),
              Reply::json(200, R"([{"enabled":"unknown","service":"camera","status":"unknown"}])"));
}

// Only stop, start, enable and disable are accepted, matched case-sensitively and without
// trimming, so "Start", "stop " and "restart" get 400. A success reply appends "d" to the action
// word, and exit 5 shows as wait status 1280, that is 5 × 256.
TEST(UpdateService, ActionsAndTheirReplies) {
    struct Case {
        std::string name;
        std::string service;
        std::string action;
        std::vector<std::string> programs;
        std::optional<int> exit;
        Reply expected;
    };
    const Case cases[] = {
        {"stop",
         "camera",
         "stop",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(200, "Service 'camera' stopd successfully.")},
        {"start",
         "recorder",
         "start",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(200, "Service 'recorder' startd successfully.")},
        {"enable",
         "webui",
         "enable",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(200, "Service 'webui' enabled successfully.")},
        {"disable",
         "model.service",
         "disable",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(200, "Service 'model.service' disabled successfully.")},
        {"exit 5",
         "replay",
         "start",
         {"systemctl", "sudo"},
         5,
         Reply::bare(500, "Failed to start service 'replay': ExitStatus(unix_wait_status(1280))")},
        {"no sudo",
         "camera",
         "stop",
         {"systemctl"},
         std::nullopt,
         Reply::bare(500, "Failed to run systemctl stop camera: " + kNoSuchFile)},
        {"capital",
         "camera",
         "Start",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(400, "Invalid action")},
        {"restart",
         "camera",
         "restart",
         {"systemctl", "sudo"},
         std::nullopt,
         Reply::bare(400, "Invalid action")},
        {"blank", "camera", "stop ", {"systemctl", "sudo"}, std::nullopt, Reply::bare(400, "Invalid action")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system(c.programs);
        if (c.exit) system.fakes().reply("sudo", c.service, "", "", *c.exit);
        tavrolune::log::Capture capture;
        EXPECT_EQ(update_service(system.state(), c.service, c.action), c.expected);
        // A 500 logs its reply text at error level.
        if (c.expected.status == 500) {
            EXPECT_TRUE(capture.contains(Level::Error, c.expected.body));
        } else {
            // An empty text matches any line, so this asserts that nothing at all was logged at
            // error level.
            EXPECT_FALSE(capture.contains(Level::Error, ""));
        }
        if (c.expected.status == 200) {
            EXPECT_EQ(system.calls()[0],
                      (std::vector<std::string>{"sudo", "systemctl", c.action, "--", c.service}));
        }
        // The action is checked before anything runs, so a refused action leaves the call list
        // empty.
        if (c.expected.status == 400) {
            EXPECT_THAT(system.calls(), IsEmpty());
        }
    }
}

// Each hostile name is refused by update_service, live_run and save_service_config with 400.
// service_details_from_file answers with an empty object, and service_status echoes the name with
// "unknown" fields, all without a recorded call.
TEST(HostileUnitNames, NothingRunsForThem) {
    for (const std::string& name : kHostileNames) {
        // Keeps the newline, tab and NUL names readable in a failure trace.
        SCOPED_TRACE(tavrolune::escape_controls(name));
        FakeSystem system;
        EXPECT_EQ(update_service(system.state(), name, "stop"), Reply::bare(400, "Invalid service name"));
        EXPECT_EQ(live_run(system.state(), name), message_json(400, "Invalid target name", "error"));
        EXPECT_EQ(service_status(system.state(), {{"services", {name}}}).body,
                  "[{\"enabled\":\"unknown\",\"service\":" + tavrolune::json_quote(name) +
                      ",\"status\":\"unknown\"}]");
        // Nor do they name a settings file to read or write.
        system.root().write_default(name == "sshd" ? "sshd" : "ssh", "PORT=22\n");
        EXPECT_EQ(save_service_config(system.state(), {{"fileName", name}, {"port", "2222"}}),
                  Reply::bare(400, "Invalid fileName"));
        EXPECT_EQ(service_details_from_file(system.state(), name), Reply::json(200, "{}"));
        EXPECT_THAT(system.calls(), IsEmpty());
    }
    // Escapes decode before the check: an option spelled with them is refused too.
    FakeSystem system;
    // These decode to "-h", "a/b" and "..", so none may show a running status or record a call.
    EXPECT_THAT(service_status(system.state(), {{"services", {"%2Dh", "a%2Fb", "%2E%2E"}}}).body,
                ::testing::Not(::testing::HasSubstr("running")));
    EXPECT_THAT(system.calls(), IsEmpty());
}

}  // namespace
}  // namespace tavrolune_websrv
