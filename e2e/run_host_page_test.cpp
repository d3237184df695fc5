// The page in headless Chromium over scripts/run-host's real programs, run as the board's units by
// the PC's service manager (inside private process and network namespaces, with a /run of their
// own): a recording started and stopped with the page's button, named while it is written and
// listed once finished; the Services page with the units that run; a setting saved on a service's
// page, after which its program runs again with the value; a value the program refuses, posted
// straight to the server, answered 400 with its key, the file and the program left as they were;
// the recording replayed from the page, whose settings saved meanwhile leave it playing; and Back
// to live, after which the camera and detection service run again.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_host.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace run_host_page {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrolune_e2e::processes_named;
using tavrolune_testing::ProgramProcess;
using ::testing::HasSubstr;

const fs::path kArtifacts = TAVROLUNE_ARTIFACTS_DIR;

// What a page's wait allows: far beyond the few seconds a step takes on a quiet machine.
constexpr int kPageWait = 90000;

json step(const char* kind, const std::string& what, int timeout_ms = 0) {
    json s{{kind, what}};
    if (timeout_ms > 0) s["timeout"] = timeout_ms;
    return s;
}

// Opens `path` through the forwarder and goes through the steps (see run_page.mjs); the values
// printed, or null when a wait ran out or the browser failed.
json browse(std::uint16_t port, const std::string& path, const std::vector<json>& steps) {
    std::vector<std::string> arguments = {TAVROLUNE_RUN_PAGE,
                                          "https://127.0.0.1:" + std::to_string(port) + path};
    for (const json& s : steps) arguments.push_back(s.dump());
    ProgramProcess browser("node", arguments, {{"TAVROLUNE_NPM_DIR", TAVROLUNE_NPM_DIR}});
    const std::optional<int> status = browser.wait_exit(std::chrono::milliseconds(kPageWait * 4));
    EXPECT_EQ(status, 0) << path << ": " << browser.err();
    if (status != 0) return nullptr;
    return json::parse(browser.out(), nullptr, false);
}

// The one process whose name begins with `name`, once there is exactly one other than `not_this`.
std::optional<std::string> one_process(const std::string& name, const std::string& not_this = "") {
    std::optional<std::string> found;
    (void)tavrolune_testing::wait_until(
        [&] {
            const std::set<std::string> pids = processes_named(name);
            if (pids.size() != 1 || *pids.begin() == not_this) return false;
            found = *pids.begin();
            return true;
        },
        60s, 100ms);
    return found;
}

// The environment a process started with, one "NAME=value" a line.
std::string environment_of(const std::string& pid) {
    std::string text = tavrolune_testing::read_file("/proc/" + pid + "/environ");
    for (char& c : text)
        if (c == '\0') c = '\n';
    return text;
}

// Sets a field of a service's settings form as a person would and submits the form.
std::string edit_and_submit(const std::string& key, const std::string& value) {
    return "{ const c = document.getElementById('setting-" + key + "'); c.value = " + json(value).dump() +
           "; c.dispatchEvent(new Event('input')); c.dispatchEvent(new Event('change'));"
           " document.getElementById('settings').requestSubmit(); }";
}

// Saves one setting on its service's page; what the page then says, and what it posted.
json save_setting(std::uint16_t port, const std::string& unit, const std::string& key,
                  const std::string& value) {
    return browse(
        port, "/config/" + unit,
        {step("until", "document.querySelectorAll('#fields [name]').length > 3", kPageWait),
         step("do", edit_and_submit(key, value)), step("until", "tavrolune.lastReply !== null", kPageWait),
         step("print", "[tavrolune.lastOutcome, tavrolune.posted]")});
}

// Start and Stop on the start page: the page names the file while it is written and lists it,
// with its topics, once the recorder has finished it. The file's name.
std::optional<std::string> record_from_the_page(std::uint16_t port, const fs::path& folder) {
    const std::string record = "document.getElementById('record').click()";
    const json printed = browse(
        port, "/",
        {step("until", "document.getElementById('record').textContent === 'Start recording'", kPageWait),
         step("do", record),
         // The recorder names its file once it has looked for the topics (five seconds).
         step("until", "tavrolune.recording && typeof tavrolune.currentRecording === 'string'", kPageWait),
         step("print", "tavrolune.currentRecording"),
         step("do", "window.recorded = tavrolune.currentRecording"), step("do", record),
         step("until",
              "tavrolune.lastMessage === 'Recording stopped successfully' && !tavrolune.recording && "
              "(tavrolune.listing?.files ?? []).some((f) => f.name === window.recorded && "
              "Object.keys(f.topics).length > 0)",
              kPageWait),
         step("shot", (kArtifacts / "run_host_recorded.png").string())});
    EXPECT_TRUE(printed.is_array() && printed.size() == 1) << printed;
    if (!printed.is_array() || printed.size() != 1 || !printed[0].is_string()) return std::nullopt;
    const std::string name = printed[0];
    EXPECT_TRUE(fs::exists(folder / "recordings" / name)) << name;
    EXPECT_THAT(processes_named("tavrolune-recor"), ::testing::IsEmpty());
    return name;
}

// The Services page shows each unit as the service manager has it: the live ones running and
// started with the system, the recorder and the replay stopped.
void services_page(std::uint16_t port) {
    const json printed = browse(
        port, "/settings",
        {step("until", "tavrolune.services.length === 5", kPageWait),
         step("shot", (kArtifacts / "run_host_services.png").string()), step("print", "tavrolune.services")});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed;
    const auto unit = [](const char* service, const char* status, const char* enabled) {
        return json{{"service", service}, {"status", status}, {"enabled", enabled}};
    };
    EXPECT_EQ(printed[0],
              json::array({unit("camera", "running", "enabled"), unit("model", "running", "enabled"),
                           unit("recorder", "not running", "disabled"),
                           unit("replay", "not running", "disabled"), unit("webui", "running", "enabled")}));
}

// A setting saved on the detection service's page: the file holds it, and the service runs again,
// as a new process, with it.
void a_setting_restarts_its_program(std::uint16_t port, const fs::path& folder) {
    const auto before = one_process("tavrolune-model");
    ASSERT_TRUE(before);
    const json printed = save_setting(port, "model", "THRESHOLD", "0.55");
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed;
    EXPECT_EQ(printed[0][0]["ok"], true) << printed;
    EXPECT_EQ(printed[0][1], json({{"fileName", "model"}, {"THRESHOLD", "0.55"}}));
    EXPECT_THAT(tavrolune_testing::read_file(folder / "default/model"), HasSubstr("THRESHOLD = \"0.55\"\n"));
    const auto after = one_process("tavrolune-model", *before);
    ASSERT_TRUE(after) << "the detection service did not run again";
    EXPECT_THAT(environment_of(*after), HasSubstr("\nTHRESHOLD=0.55\n"));
}

// A value the camera refuses, posted by the page's own origin past the page's checks.
void a_refused_value_changes_nothing(std::uint16_t port, const fs::path& folder) {
    const std::string settings = tavrolune_testing::read_file(folder / "default/camera");
    const auto camera = one_process("tavrolune-camer");
    ASSERT_TRUE(camera);
    const json printed = browse(
        port, "/settings",
        {step("print",
              "fetch('/config/camera', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
              "body: JSON.stringify({fileName: 'camera', CAMERA_SIZE: '1280x720'})})"
              ".then(async (r) => ({status: r.status, text: await r.text()}))")});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed;
    EXPECT_EQ(printed[0]["status"], 400);
    EXPECT_THAT(printed[0]["text"].get<std::string>(),
                ::testing::StartsWith("Invalid setting CAMERA_SIZE: invalid value \"1280x720\""));
    EXPECT_EQ(tavrolune_testing::read_file(folder / "default/camera"), settings);
    EXPECT_EQ(processes_named("tavrolune-camer"), std::set<std::string>{*camera});
}

// The recording replayed from the page; the replay's settings saved meanwhile leave it playing.
void replay_plays_on_through_a_save(std::uint16_t port, const fs::path& folder, const std::string& name) {
    const json started = browse(
        port, "/",
        {step("until", "(tavrolune.listing?.files ?? []).some((f) => f.name === " + json(name).dump() + ")",
              kPageWait),
         step("do",
              "document.querySelector(" + json("[aria-label=\"Replay " + name + "\"]").dump() + ").click()"),
         step("until", "tavrolune.replaying === true", kPageWait), step("print", "tavrolune.lastMessage")});
    ASSERT_TRUE(started.is_array() && started.size() == 1) << started;
    EXPECT_EQ(started[0], "Replay service started successfully");
    const auto replay = one_process("tavrolune-repla");
    ASSERT_TRUE(replay);
    const json saved = save_setting(port, "replay", "REPLAY_SPEED", "2");
    ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved;
    EXPECT_EQ(saved[0][0]["ok"], true) << saved;
    EXPECT_THAT(saved[0][0]["text"].get<std::string>(), HasSubstr("The running replay keeps the settings"));
    EXPECT_THAT(tavrolune_testing::read_file(folder / "default/replay"), HasSubstr("REPLAY_SPEED = \"2\"\n"));
    EXPECT_EQ(processes_named("tavrolune-repla"), std::set<std::string>{*replay});
}

// Back to live ends the replay; the camera and the detection service run again.
void back_to_live(std::uint16_t port) {
    const json printed = browse(
        port, "/",
        {step("until", "tavrolune.replaying === true", kPageWait),
         step("do", "document.getElementById('back-to-live').click()"),
         step("until", "tavrolune.lastOutcome?.ok && tavrolune.lastMessage.includes('live.target')",
              kPageWait),
         step("until", "tavrolune.replaying === false", kPageWait), step("print", "tavrolune.lastMessage")});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed;
    EXPECT_EQ(printed[0], "Replay service stopped successfully System isolated to live.target");
    EXPECT_TRUE(one_process("tavrolune-camer"));
    EXPECT_TRUE(one_process("tavrolune-model"));
    EXPECT_THAT(processes_named("tavrolune-repla"), ::testing::IsEmpty());
}

int the_page_drives_the_system() {
    tavrolune_e2e::enter_private_system();
    if (::testing::Test::HasFailure()) return 1;
    tavrolune_testing::TempDir folder;
    const std::uint16_t port = tavrolune_testing::free_tcp_port();
    auto script = tavrolune_e2e::serving(folder.path(), port);
    const auto name = record_from_the_page(port, folder.path());
    services_page(port);
    a_setting_restarts_its_program(port, folder.path());
    a_refused_value_changes_nothing(port, folder.path());
    if (name) {
        replay_plays_on_through_a_save(port, folder.path(), *name);
        back_to_live(port);
    }
    script->signal(SIGINT);
    EXPECT_EQ(tavrolune_e2e::finish(*script, 40s), 130) << script->err();
    EXPECT_THAT(tavrolune_e2e::other_processes(), ::testing::IsEmpty());
    EXPECT_THAT(tavrolune_e2e::namespaces(), ::testing::IsEmpty());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(RunHostPage, ThePageActsOnTheUnitsAndReportsThemTruly) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::browser_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_e2e::units_unavailable()) GTEST_SKIP() << *why;
    const auto code = tavrolune_testing::run_in_private_pidns(the_page_drives_the_system);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace run_host_page
