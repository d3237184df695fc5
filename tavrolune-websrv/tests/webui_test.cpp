// The browser application in a real browser (headless Chromium): each service's settings page
// saving exactly the setting edited and refusing, with the reason, a value its program would
// refuse; the pages without the service manager; the services' actions, stopping the web server
// only once confirmed; every page at desk and phone width in the light and the dark scheme,
// checked by axe-core and for sideways scrolling, small targets and controls the keyboard does
// not reach; and the live view on the camera and detection programs, whose drawn boxes must be
// those of the picture they are drawn on.
#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-websrv/tests/page_fixture.hpp"
#include "tavrolune-websrv/tests/replay_view.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

const fs::path kDefaults = TAVROLUNE_DEFAULTS_DIR;
// Screenshots of the pages stay in the build tree, for people to look at.
const fs::path kArtifacts = TAVROLUNE_ARTIFACTS_DIR;

// A unit's settings file as the board installs it.
std::string shipped_settings(const std::string& unit) {
    std::string text = tavrolune_testing::read_file(kDefaults / (unit + ".in"));
    text =
        std::regex_replace(text, std::regex("@TAVROLUNE_MODEL@"), "/usr/share/tavrolune/models/model.tflite");
    return std::regex_replace(text, std::regex("@TAVROLUNE_DOCROOT@"), "/usr/share/webui");
}

// The text with the line that sets `key` written as the server writes a saved setting.
std::string with_setting(const std::string& text, const std::string& key, const std::string& value) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out += (line.starts_with(key + "=") ? key + " = \"" + value + "\"" : line) + "\n";
    return out;
}

// Sets a field of the settings form as a person would and submits the form.
std::string edit_and_submit(const std::string& key, const std::string& value) {
    return "{ const c = document.getElementById('setting-" + key + "'); c.value = " + json(value).dump() +
           "; c.dispatchEvent(new Event('input')); c.dispatchEvent(new Event('change'));"
           " document.getElementById('settings').requestSubmit(); }";
}

struct SaveCase {
    std::string unit;
    std::string refused_key, refused_value, reason;  // a value the program refuses
    std::string saved_key, saved_value;              // then one it takes
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.unit; }

class ServicePage : public PageTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(ServicePage, SavesOnlyTheEditedSettingAndRefusesWhatItsProgramWouldNot) {
    SaveCase c = GetParam();
    // A directory the setting names must be one on the device.
    tavrolune_testing::TempDir directory;
    if (c.saved_value == "{dir}") c.saved_value = directory.path().string();
    const std::string original = shipped_settings(c.unit);
    fake_.root().write_default(c.unit, original);
    serve_system();
    const auto printed =
        steps("/config/" + c.unit,
              {{{"until", "document.querySelectorAll('#fields [name]').length > 3"}},
               {{"do", edit_and_submit(c.refused_key, c.refused_value)}},
               {{"until", "tavrolune.lastOutcome && !tavrolune.lastOutcome.ok"}},
               {{"print", "[tavrolune.lastOutcome.text, document.getElementById('why-" + c.refused_key +
                              "').textContent, document.getElementById('setting-" + c.refused_key +
                              "').getAttribute('aria-invalid'), tavrolune.posted]"}},
               {{"do", "document.getElementById('settings').reset()"}},
               {{"do", edit_and_submit(c.saved_key, c.saved_value)}},
               {{"until", "tavrolune.lastReply !== null"}},
               {{"print", "[tavrolune.posted, tavrolune.lastOutcome]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 2) << printed.dump();
    const json& refused = printed[0];
    EXPECT_THAT(refused[0].get<std::string>(), HasSubstr("Not saved: " + c.refused_key + " " + c.reason));
    EXPECT_THAT(refused[1].get<std::string>(), HasSubstr(c.reason));
    EXPECT_EQ(refused[2], "true");
    EXPECT_TRUE(refused[3].is_null()) << "posted " << refused[3];
    EXPECT_EQ(printed[1][0], json({{"fileName", c.unit}, {c.saved_key, c.saved_value}}));
    EXPECT_EQ(printed[1][1],
              json({{"ok", true}, {"text", "Configuration saved successfully and service status checked."}}));
    EXPECT_EQ(fake_.root().read_default(c.unit), with_setting(original, c.saved_key, c.saved_value));
}

INSTANTIATE_TEST_SUITE_P(
    EveryService, ServicePage,
    ::testing::Values(
        SaveCase{"camera", "CAMERA_SIZE", "1920", "needs at least 2 values", "MIRROR", "horizontal"},
        SaveCase{"model", "THRESHOLD", "high", "must be a decimal number", "MAX_BOXES", "20"},
        SaveCase{"recorder", "LOG_LEVEL", "a b", "\"a b\" is neither a level", "STORAGE", "{dir}"},
        SaveCase{"replay", "REPLAY_SPEED", "0", "must be a finite number greater than 0", "REPLAY_SPEED",
                 "2.5"},
        SaveCase{"webui", "LOG_LEVEL", "info,warn x", "\"warn x\" is neither a level", "DOCROOT", "{dir}"}),
    [](const ::testing::TestParamInfo<SaveCase>& p) { return p.param.unit; });

// Without the service manager the server answers every service's details with its own options:
// no page offers them for saving, and the web server's own page shows them as they are.
TEST_F(PageTest, WithoutTheServiceManagerNoServicePageOffersSettingsToSave) {
    args::Args a;
    a.bus.no_multicast_scouting = true;
    a.mirror = false;
    serve(a);
    for (const std::string unit : {"camera", "model", "recorder", "replay", "webui"}) {
        SCOPED_TRACE(unit);
        const auto page =
            run_page("/config/" + unit, "document.getElementById('about').textContent !== ''",
                     "({about: document.getElementById('about').textContent,"
                     " form: !document.getElementById('settings').hidden,"
                     " fields: document.querySelectorAll('#fields [name]').length,"
                     " options: Array.from(document.querySelectorAll('dl.options dt, dl.options dd'),"
                     " (e) => e.textContent)})");
        ASSERT_TRUE(page.is_object()) << page.dump();
        EXPECT_FALSE(page["form"].get<bool>());
        EXPECT_EQ(page["fields"], 0);
        if (unit == "webui") {
            EXPECT_THAT(page["about"].get<std::string>(), HasSubstr("its own options"));
            EXPECT_EQ(page["options"], json({"MASK_TOPIC", "/rt/model/mask_compressed", "DETECT_TOPIC",
                                             "/rt/model/boxes2d", "H264_TOPIC", "/rt/camera/h264", "DRAW_BOX",
                                             "true", "DRAW_BOX_TEXT", "true", "MIRROR", "false"}));
        } else {
            EXPECT_THAT(page["about"].get<std::string>(),
                        HasSubstr("kept by the service manager on the board, in /etc/default/" + unit));
            EXPECT_EQ(page["options"], json::array());
        }
    }
}

// The calls of `program` among the fakes' calls whose first argument is `verb`.
std::vector<std::vector<std::string>> calls_of(const FakeSystem& fake, const std::string& program,
                                               const std::string& verb) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fake.calls())
        if (call.size() >= 2 && call[0] == program && call[1] == verb) out.push_back(call);
    return out;
}

// The services with their state in words and the service manager's actions; stopping the web
// server itself is done only once the person confirms it.
TEST_F(PageTest, TheServicesPageActsOnServicesAndAsksBeforeStoppingTheWebServer) {
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "camera"}, "active\n", "", 0);
    fake_.fakes().reply_to("systemctl", {"is-enabled", "--", "camera"}, "enabled\n", "", 0);
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "webui"}, "active\n", "", 0);
    serve_system();
    const auto stop = [](const std::string& unit) {
        return "document.querySelector('button[aria-label=\"stop " + unit + "\"]').click()";
    };
    const auto printed =
        steps("/settings", {{{"until", "document.querySelectorAll('#services tr').length === 5"}},
                            {{"print",
                              "Array.from(document.querySelectorAll('#services tr'),"
                              " (tr) => Array.from(tr.cells, (td) => td.textContent).slice(0, 3))"}},
                            {{"do", stop("camera")}},
                            {{"until", "tavrolune.lastOutcome !== null"}},
                            {{"print", "tavrolune.lastOutcome"}},
                            {{"dialogs", "dismiss"}},
                            {{"do", "tavrolune.lastOutcome = null; " + stop("webui")}},
                            {{"print", "tavrolune.lastOutcome"}},
                            {{"dialogs", "accept"}},
                            {{"do", stop("webui")}},
                            {{"until", "tavrolune.lastOutcome !== null"}},
                            {{"print", "[tavrolune.lastOutcome, window.dialogs]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 4) << printed.dump();
    EXPECT_EQ(printed[0][0], json({"camera", "running", "starts with the device"}));
    EXPECT_EQ(printed[0][1], json({"model", "not running", "unknown"}));
    EXPECT_EQ(printed[1], json({{"ok", true}, {"text", "camera stopped."}}));
    EXPECT_TRUE(printed[2].is_null()) << printed[2];
    EXPECT_EQ(printed[3][0], json({{"ok", true}, {"text", "webui stopped."}}));
    ASSERT_EQ(printed[3][1].size(), 2u) << printed[3][1];
    for (const auto& asked : printed[3][1])
        EXPECT_THAT(asked.get<std::string>(), HasSubstr("Stop the web server?"));
    EXPECT_EQ(calls_of(fake_, "systemctl", "stop"),
              (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--", "camera"},
                                                     {"systemctl", "stop", "--", "webui"}}));
}

// A finished recording in `dir`: `messages` samples of `size` bytes on each topic over 10 s.
void write_recording(const fs::path& path, const std::vector<std::string>& topics, std::uint64_t messages,
                     std::size_t size) {
    tavrolune::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    ASSERT_TRUE(fd);
    auto writer =
        tavrolune_mcap::Writer::open(std::make_unique<tavrolune_mcap::FileSink>(std::move(fd), path), {});
    ASSERT_TRUE(writer);
    const std::string text = "uint8[] data\n";
    auto schema = writer->add_schema("test_msgs/msg/Bytes", "ros2msg",
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(schema);
    const std::vector<std::uint8_t> payload(size, 1);
    constexpr std::uint64_t kStart = 1'700'000'000'000'000'000;
    for (const std::string& topic : topics) {
        auto id = writer->add_channel(*schema, topic, "cdr");
        ASSERT_TRUE(id);
        for (std::uint64_t i = 0; i < messages; ++i) {
            const std::uint64_t t = kStart + 10'000'000'000 * i / (messages - 1);
            ASSERT_TRUE(writer->write({*id, static_cast<std::uint32_t>(i), t, t}, payload));
        }
    }
    ASSERT_TRUE(writer->finish());
}

// What a page's layout does wrong at its present size: how far it scrolls sideways, the
// controls that reach out of the window, the controls smaller than 24 × 24 px, text set smaller
// than 12 px, and the controls that the walk with the Tab key before it did not reach.
constexpr const char* kLayoutFaults = R"js((() => {
  const width = document.documentElement.clientWidth;
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const name = (e) => `${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') ?? e.textContent).trim().slice(0, 40)}"`;
  const controls = [...document.querySelectorAll('button, a, input, select, summary')].filter(shown);
  const text = [...document.querySelectorAll('body *')].filter((e) => shown(e) &&
    [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== ''));
  return {
    sideways: document.documentElement.scrollWidth - width,
    outside: controls.filter((e) => { const r = e.getBoundingClientRect(); return r.left < -0.5 || r.right > width + 0.5; }).map(name),
    small: controls.filter((e) => { const r = e.getBoundingClientRect(); return r.width < 24 || r.height < 24; }).map(name),
    tiny: text.filter((e) => parseFloat(getComputedStyle(e).fontSize) < 12).map(name),
    unreached: controls.filter((e) => !e.disabled && e.dataset.tabReached === undefined).map(name),
  };
})())js";

TEST_F(PageTest, EveryPageWorksAtPhoneAndDeskWidthsInBothSchemesWithoutAccessibilityFaults) {
    tavrolune_testing::TempDir storage;
    write_recording(storage.path() / "board_2024_05_01_13_45_07.mcap", {"/camera/h264", "/model/boxes2d"},
                    300, 2600);
    write_recording(storage.path() / "board_2024_05_02_08_00_00.mcap", {"/camera/info"}, 10, 100);
    fake_.root().write_default("recorder", "STORAGE=\"" + storage.path().string() + "\"\n");
    fake_.root().write_default("replay", shipped_settings("replay"));
    fake_.root().write_default("camera", shipped_settings("camera"));
    fake_.root().write_default("webui", shipped_settings("webui"));
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "camera"}, "active\n", "", 0);
    serve_system();

    struct Page {
        std::string path, ready, prepare;
    };
    const std::vector<Page> pages = {
        {"/",
         "document.querySelectorAll('#files li.recording').length === 2 && "
         "!document.getElementById('storage').textContent.startsWith('…') && "
         "!document.getElementById('speed-field').hidden",
         "document.querySelectorAll('details').forEach((d) => { d.open = true; })"},
        {"/settings", "document.querySelectorAll('#services tr').length === 5", ""},
        {"/config/camera", "document.querySelectorAll('#fields [name]').length > 3",
         "{ const c = document.getElementById('setting-CAMERA_SIZE'); c.value = '1920';"
         " c.dispatchEvent(new Event('input')); }"},
        {"/config/webui", "document.querySelectorAll('#fields [name]').length > 3", ""},
    };
    struct Look {
        int width, height;
        std::string scheme;
    };
    const std::vector<Look> looks = {{1280, 800, "light"},
                                     {1280, 800, "dark"},
                                     {390, 844, "light"},
                                     {390, 844, "dark"},
                                     {360, 740, "light"}};
    const json axe_rules = {"wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"};
    std::vector<json> plan;
    std::vector<std::string> labels;
    for (const Page& page : pages) {
        plan.push_back({{"goto", page.path}});
        for (const Look& look : looks) {
            plan.push_back({{"viewport", {look.width, look.height}}});
            plan.push_back({{"scheme", look.scheme}});
            plan.push_back({{"until", page.ready}});
            if (!page.prepare.empty()) plan.push_back({{"do", page.prepare}});
            plan.push_back({{"tab", 200}});
            plan.push_back({{"print", kLayoutFaults}});
            plan.push_back({{"axe", axe_rules}});
            labels.push_back(page.path + " at " + std::to_string(look.width) + " px, " + look.scheme);
            std::string shot = page.path == "/" ? "start" : page.path.substr(1);
            std::replace(shot.begin(), shot.end(), '/', '-');
            plan.push_back({{"shot", (kArtifacts / ("page-" + shot + "-" + std::to_string(look.width) + "-" +
                                                    look.scheme + ".png"))
                                         .string()}});
        }
    }
    const auto printed = steps("/", plan);
    ASSERT_TRUE(printed.is_array() && printed.size() == 2 * labels.size()) << printed.dump();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        const json& layout = printed[2 * i];
        EXPECT_LE(layout["sideways"].get<double>(), 0.0);
        EXPECT_EQ(layout["outside"], json::array());
        EXPECT_EQ(layout["small"], json::array());
        EXPECT_EQ(layout["tiny"], json::array());
        EXPECT_EQ(layout["unreached"], json::array());
        EXPECT_EQ(printed[2 * i + 1], json::array()) << printed[2 * i + 1].dump(2);
    }
}

struct ReplayCase {
    std::string name;
    bool replay_runs;
    std::string speed;
    bool ok;                  // whether the page says it went well,
    std::string said;         // and what it says
    std::string speed_saved;  // REPLAY_SPEED as saved, or empty when the file is left as it was
    bool started;             // whether the replay unit was started
};

void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class ReplayControls : public PageTest, public ::testing::WithParamInterface<ReplayCase> {};

// A replay from the recordings list at the speed asked for: the speed is saved into the
// replay's settings only when it is one the replay takes and no replay runs (a save restarts
// the service that runs); the page says what the server answered.
TEST_P(ReplayControls, StartsAReplayAtTheSpeedAskedForWithoutTouchingOneThatRuns) {
    const ReplayCase& c = GetParam();
    tavrolune_testing::TempDir storage;
    write_recording(storage.path() / "board_2024_05_01_13_45_07.mcap", {"/camera/h264"}, 30, 100);
    fake_.root().write_default("recorder", "STORAGE=\"" + storage.path().string() + "\"\n");
    const std::string settings = shipped_settings("replay");
    fake_.root().write_default("replay", settings);
    if (c.replay_runs) fake_.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, "active\n", "", 0);
    serve_system();
    const std::string replay_button = "document.querySelector('#files button[aria-label^=\"Replay \"]')";
    const auto printed = steps(
        "/", {{{"until", replay_button + " !== null && !document.getElementById('speed-field').hidden" +
                             " && tavrolune.replaying !== undefined"}},
              {{"do", "tavrolune.lastOutcome = undefined; document.getElementById('replay-speed').value = " +
                          json(c.speed).dump() + "; " + replay_button + ".click();"}},
              {{"until", "tavrolune.lastOutcome !== undefined"}},
              {{"print", "[tavrolune.lastOutcome, document.getElementById('replay-message').textContent]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed.dump();
    EXPECT_EQ(printed[0][0], json({{"ok", c.ok}, {"text", c.said}}));
    EXPECT_EQ(printed[0][1], c.said);
    EXPECT_EQ(fake_.root().read_default("replay"),
              c.speed_saved.empty() ? settings : with_setting(settings, "REPLAY_SPEED", c.speed_saved));
    EXPECT_TRUE(calls_of(fake_, "systemctl", "restart").empty());
    EXPECT_EQ(calls_of(fake_, "systemctl", "start").size(), c.started ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, ReplayControls,
    ::testing::Values(
        ReplayCase{"another_speed", false, "2.5", true, "Replay service started successfully", "2.5", true},
        ReplayCase{"while_a_replay_runs", true, "2.5", false, "Replay service is already running", "", false},
        ReplayCase{"one_the_replay_refuses", false, "0", false,
                   "The speed must be a finite number greater than 0; nothing was started.", "", false}),
    [](const ::testing::TestParamInfo<ReplayCase>& p) { return p.param.name; });

// A size below 1 GB as the page writes it: bytes, or kB and MB with one decimal below 10 and whole
// above (rounded half up, as the page rounds).
std::string page_size(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const bool mega = bytes >= 1024 * 1024;
    const double value = static_cast<double>(bytes) / (mega ? 1048576.0 : 1024.0);
    char text[32];
    if (value < 10)
        std::snprintf(text, sizeof text, "%.1f", value);
    else
        std::snprintf(text, sizeof text, "%ld", std::lround(value));
    return std::string(text) + (mega ? " MB" : " kB");
}

// The recordings newest first, with their sizes and topics; the file the recorder writes can be
// downloaded but neither replayed nor deleted; a recording is deleted only once the person
// confirms it, and the page says what the server answered.
TEST_F(PageTest, TheRecordingsComeNewestFirstAndTheFileBeingWrittenIsOnlyForDownload) {
    tavrolune_testing::TempDir storage;
    const fs::path dir = fs::canonical(storage.path());
    write_recording(dir / "z_older.mcap", {"/camera/info"}, 10, 100);
    // The listing gives creation times in whole seconds: the next files are made a second later.
    const auto next_second =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + 1s + 50ms;
    ASSERT_TRUE(
        tavrolune_testing::wait_until([&] { return std::chrono::system_clock::now() >= next_second; }, 3s));
    write_recording(dir / "a_newer.mcap", {"/camera/h264", "/model/boxes2d"}, 300, 6000);
    storage.write("c_written.mcap", "\x89MCAP0\r\n");  // no summary yet
    const std::string newer_size = page_size(fs::file_size(dir / "a_newer.mcap"));
    const std::string older_size = page_size(fs::file_size(dir / "z_older.mcap"));
    fake_.root().write_default("recorder", "STORAGE=\"" + dir.string() + "\"\n");
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "recorder"}, "active\n", "", 0);
    fake_.fakes().reply_to(
        "systemctl", {"status", "--", "recorder"},
        "board tavrolune-recorder[7]: Recording to " + (dir / "c_written.mcap").string() + "\n", "", 0);
    serve_system();
    const std::string items = "Array.from(document.querySelectorAll('#files li.recording'), (li) => ";
    const std::string remove =
        "tavrolune.lastOutcome = undefined; document.querySelector("
        "'#files li[data-name=\"a_newer.mcap\"] button.danger').click()";
    const auto printed = steps(
        "/",
        {{{"until",
           "tavrolune.beingWritten === 'c_written.mcap' && " + items +
               "li.querySelector('.size').textContent).filter((t) => /under| to /.test(t)).length === 1"}},
         {{"print",
           items + "({name: li.dataset.name, size: li.querySelector('.size').textContent,"
                   " topics: (li.querySelector('summary') ?? li.querySelector('.note')).textContent,"
                   " actions: Array.from(li.querySelectorAll('.actions > *'), (e) => e.textContent)}))"}},
         {{"dialogs", "dismiss"}},
         {{"do", remove}},
         {{"print", "[tavrolune.lastOutcome ?? null, window.dialogs.length]"}},
         {{"dialogs", "accept"}},
         {{"do", remove}},
         {{"until", "tavrolune.lastOutcome !== undefined && " + items + "li).length === 2"}},
         {{"print", "[tavrolune.lastOutcome, " + items + "li.dataset.name), window.dialogs]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 3) << printed.dump();
    EXPECT_EQ(printed[0],
              json::parse(R"([
        {"name": "c_written.mcap", "size": "under 1 MB", "topics": "being written", "actions": ["Download"]},
        {"name": "a_newer.mcap", "size": )" +
                          json(newer_size).dump() +
                          R"(, "topics": "2 topics", "actions": ["Download", "Replay", "Delete"]},
        {"name": "z_older.mcap", "size": )" +
                          json(older_size).dump() +
                          R"(, "topics": "1 topic", "actions": ["Download", "Replay", "Delete"]}])"));
    EXPECT_EQ(printed[1], json({nullptr, 1}));
    EXPECT_EQ(printed[2][0], json({{"ok", true}, {"text", "File deleted successfully"}}));
    EXPECT_EQ(printed[2][1], json({"c_written.mcap", "z_older.mcap"}));
    for (const json& asked : printed[2][2])
        EXPECT_EQ(asked, "Delete the recording a_newer.mcap? It cannot be brought back.");
    EXPECT_FALSE(fs::exists(dir / "a_newer.mcap"));
    EXPECT_TRUE(fs::exists(dir / "z_older.mcap") && fs::exists(dir / "c_written.mcap"));
    EXPECT_EQ(calls_of(fake_, "sudo", "rm"),
              (std::vector<std::vector<std::string>>{
                  {"sudo", "rm", "-rf", "--", (dir / "a_newer.mcap").string()}}));
}

// Once the recorder has stopped, the file its log still names (the service manager's status
// shows a stopped unit's last lines) is a finished recording like the others: it can be replayed
// and deleted, and no file is said to be recorded.
TEST_F(PageTest, TheFileAStoppedRecorderLastWroteCanBeReplayedAndDeleted) {
    tavrolune_testing::TempDir storage;
    const fs::path dir = fs::canonical(storage.path());
    write_recording(dir / "last.mcap", {"/camera/h264"}, 30, 600);
    fake_.root().write_default("recorder", "STORAGE=\"" + dir.string() + "\"\n");
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "recorder"}, "inactive\n", "", 3);
    fake_.fakes().reply_to("systemctl", {"status", "--", "recorder"},
                           "board tavrolune-recorder[7]: Recording to " + (dir / "last.mcap").string() +
                               "\nboard systemd[1]: recorder.service: Deactivated successfully.\n",
                           "", 3);
    serve_system();
    // Listed again once the recorder's state is known.
    const std::string item = "document.querySelector('#files li.recording')";
    const auto printed = steps(
        "/", {{{"until",
                "document.getElementById('recorder-status').textContent === 'Recorder is not running' && " +
                    item + " !== null"}},
              {{"do", item + ".dataset.before = 'yes'; document.getElementById('refresh').click()"}},
              {{"until", item + " !== null && " + item + ".dataset.before === undefined"}},
              {{"print",
                "[document.getElementById('current-recording').textContent, tavrolune.beingWritten,"
                " Array.from(document.querySelectorAll('#files li.recording .actions > *'), (e) => "
                "e.textContent)]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed.dump();
    EXPECT_EQ(printed[0], json({"none", nullptr, json({"Download", "Replay", "Delete"})}));
}

// Back to live ends the replay that runs and isolates the system to the live target, saying
// what the server answered to each. The click waits for the recordings list too: here it answers
// with an error, and shown after the click, its outcome would be taken for the click's.
TEST_F(PageTest, BackToLiveEndsTheReplayAndRunsTheLiveTarget) {
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, "active\n", "", 0);
    serve_system();
    const auto printed =
        steps("/", {{{"until", "tavrolune.replaying === true && tavrolune.listing !== undefined"}},
                    {{"do",
                      "tavrolune.lastOutcome = undefined;"
                      " document.getElementById('back-to-live').click()"}},
                    {{"until", "tavrolune.lastOutcome !== undefined"}},
                    {{"print", "tavrolune.lastOutcome"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed.dump();
    EXPECT_EQ(
        printed[0],
        json({{"ok", true}, {"text", "Replay service stopped successfully System isolated to live.target"}}));
    EXPECT_EQ(calls_of(fake_, "systemctl", "stop"),
              (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--", "replay"}}));
    EXPECT_EQ(calls_of(fake_, "systemctl", "isolate"),
              (std::vector<std::vector<std::string>>{{"systemctl", "isolate", "--", "live.target"}}));
}

struct EndCase {
    std::string name;
    std::string button;                           // the id of what the person clicks
    std::string unit;                             // the unit that runs
    std::string ready;                            // when the page knows it runs
    std::string asked;                            // what the page asks first
    std::vector<std::vector<std::string>> calls;  // the service manager's calls once it is confirmed
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndingControls : public PageTest, public ::testing::WithParamInterface<EndCase> {};

// What ends a recording or a replay is done only once the person confirms it: said no to,
// nothing is asked of the server; confirmed, it is, and the page says what the server answered
// (here the unit the fake reports running still runs after a stop).
TEST_P(EndingControls, EndOnlyOnceThePersonConfirms) {
    const EndCase& c = GetParam();
    // A folder of recordings that can be listed: the listing of one that cannot is said as an
    // outcome too, and one pushed while a recording runs would be taken for the click's.
    tavrolune_testing::TempDir storage;
    fake_.root().write_default("recorder", "STORAGE=\"" + storage.path().string() + "\"\n");
    fake_.fakes().reply_to("systemctl", {"is-active", "--", c.unit}, "active\n", "", 0);
    serve_system();
    const std::string click =
        "tavrolune.lastOutcome = undefined; document.getElementById('" + c.button + "').click()";
    const auto printed = steps("/", {{{"until", c.ready + " && tavrolune.listing !== undefined"}},
                                     {{"dialogs", "dismiss"}},
                                     {{"do", click}},
                                     {{"until", "window.dialogs?.length === 1"}},
                                     {{"print", "tavrolune.lastOutcome ?? null"}},
                                     {{"dialogs", "accept"}},
                                     {{"do", click}},
                                     {{"until", "tavrolune.lastOutcome !== undefined"}},
                                     {{"print", "[tavrolune.lastOutcome.text, window.dialogs]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 2) << printed.dump();
    EXPECT_TRUE(printed[0].is_null()) << printed[0];
    EXPECT_NE(printed[1][0], "") << "the page says what the server answered";
    EXPECT_EQ(printed[1][1], json({c.asked, c.asked}));
    std::vector<std::vector<std::string>> made;
    for (const auto& call : fake_.calls())
        if (call.size() >= 2 && call[0] == "systemctl" && (call[1] == "stop" || call[1] == "isolate"))
            made.push_back(call);
    EXPECT_EQ(made, c.calls);
}

INSTANTIATE_TEST_SUITE_P(RecordingAndReplay, EndingControls,
                         ::testing::Values(EndCase{"stop_recording",
                                                   "record",
                                                   "recorder",
                                                   "tavrolune.recording === true",
                                                   "Stop recording?",
                                                   {{"systemctl", "stop", "--", "recorder"}}},
                                           EndCase{"stop_replay",
                                                   "replay-end",
                                                   "replay",
                                                   "tavrolune.replaying === true",
                                                   "Stop the replay?",
                                                   {{"systemctl", "stop", "--", "replay"}}},
                                           EndCase{"back_to_live",
                                                   "back-to-live",
                                                   "replay",
                                                   "tavrolune.replaying === true",
                                                   "Go back to live, ending the replay?",
                                                   {{"systemctl", "stop", "--", "replay"},
                                                    {"systemctl", "isolate", "--", "live.target"}}}),
                         [](const ::testing::TestParamInfo<EndCase>& p) { return p.param.name; });

// A bus endpoint on loopback with a free port.
std::string loopback_endpoint() {
    return "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
}

// A session that listens at `listen` (when given) and connects to `connect`, without scouting.
tavrolune::Result<tavrolune_bus::Session> test_session(const std::string& listen,
                                                       const std::vector<std::string>& connect) {
    tavrolune_bus::Config config;
    config.multicast_enabled = false;
    if (!listen.empty()) config.listen_endpoints = std::vector<std::string>{listen};
    config.connect_endpoints = connect;
    return tavrolune_bus::Session::open(std::move(config));
}

bool is_key_picture(const std::vector<std::uint8_t>& data) {
    for (std::size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 5) return true;
    return false;
}

// The camera program's H.264 pictures from a key picture up to the `groups`-th key picture after
// it, and where the key pictures are.
struct Groups {
    std::vector<tavrolune_msgs::CompressedVideo> pictures;
    std::vector<std::size_t> keys;
};

Groups camera_groups(std::size_t groups) {
    Groups out;
    const std::string camera_at = loopback_endpoint();
    tavrolune_testing::ProgramProcess camera(
        TAVROLUNE_CAMERA_BIN, {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size",
                               "640 480", "--h264", "--listen", camera_at, "--no-multicast-scouting"});
    auto session = test_session("", {camera_at});
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) return out;
    auto video = session->declare_subscriber("rt/camera/h264", 1 << 12);
    EXPECT_TRUE(video);
    if (!video) return out;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (out.keys.size() <= groups) {
        auto sample = video->recv_until(deadline);
        EXPECT_TRUE(sample) << "after " << out.pictures.size() << " pictures: " << camera.err();
        if (!sample) return out;
        auto picture = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(sample->payload.span());
        EXPECT_TRUE(picture);
        if (!picture) return out;
        const bool key = is_key_picture(picture->data);
        if (key) out.keys.push_back(out.pictures.size());
        if (!out.keys.empty() && out.keys.size() <= groups) out.pictures.push_back(std::move(*picture));
    }
    out.keys.pop_back();
    return out;
}

// The camera's stream, four groups of pictures each led by a key picture, published again and
// again with some pictures taken out: a picture within the first group, the key picture of the
// third and a picture within the fourth. The page decodes no picture from a lost one to the next
// key picture, decodes the others, and counts what it left out.
TEST_F(PageTest, NoPictureIsDecodedBetweenALostOneAndTheNextKeyPicture) {
    const Groups camera = camera_groups(4);
    ASSERT_EQ(camera.keys.size(), 4u);
    const std::size_t n = camera.pictures.size();
    const std::set<std::size_t> lost = {5, camera.keys[2], camera.keys[3] + 12};
    // The pictures that can be decoded: up to each lost one, and from the next key picture on.
    std::vector<bool> decodable(n, true);
    for (const std::size_t gone : lost) {
        const auto next_key = std::upper_bound(camera.keys.begin(), camera.keys.end(), gone);
        for (std::size_t i = gone; i < (next_key == camera.keys.end() ? n : *next_key); ++i)
            decodable[i] = false;
    }

    constexpr std::int64_t kPeriodNs = 1'000'000'000 / 30;
    constexpr std::int64_t kBaseNs = 500'000'000'000;
    const std::string ours = loopback_endpoint();
    auto session = test_session(ours, {});
    ASSERT_TRUE(session) << session.error().to_string();
    auto publisher = session->declare_publisher("rt/camera/h264");
    ASSERT_TRUE(publisher);
    std::atomic<bool> done{false};
    std::thread publishing([&] {
        const auto encoding = tavrolune_bus::Encoding::cdr(tavrolune_msgs::CompressedVideo::kTypeName);
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t index = 0; !done; ++index) {
            const auto i = static_cast<std::size_t>(index) % n;
            next += std::chrono::nanoseconds(kPeriodNs);
            if (lost.contains(i)) continue;
            tavrolune_msgs::CompressedVideo picture = camera.pictures[i];
            picture.timestamp = tavrolune_msgs::Time::from_nanoseconds(
                static_cast<std::uint64_t>(kBaseNs + index * kPeriodNs));
            const auto payload = tavrolune_msgs::encode(picture);
            if (payload) (void)publisher->put(*payload, encoding);
            std::this_thread::sleep_until(next);
        }
    });
    args::Args a;
    a.bus.connect = {ours};
    serve(a);
    // Three rounds of what can be shown.
    const auto shows = std::count(decodable.begin(), decodable.end(), true);
    // What reaches the page: the server forwards a topic's newest message when it gets round to it,
    // and on a loaded machine leaves out pictures of its own.
    const std::string note_arrivals =
        "window.arrived = []; const picture = tavrolune.sync.picture.bind(tavrolune.sync);"
        " tavrolune.sync.picture = (stamp, ...rest) => { window.arrived.push(stamp); return picture(stamp, "
        "...rest); };";
    const auto printed =
        steps("/", {{{"do", note_arrivals}},
                    {{"until", "tavrolune.video.shown >= 3 * " + std::to_string(shows)}, {"timeout", 120000}},
                    {{"print",
                      "({video: tavrolune.video, shown: tavrolune.drawn.map((d) => d.picture), arrived: "
                      "window.arrived})"}}});
    done = true;
    publishing.join();
    ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed.dump();
    const json& video = printed[0]["video"];
    const json& shown = printed[0]["shown"];
    ASSERT_FALSE(shown.empty());
    // Each picture by its place in the published sequence.
    const auto place_of = [&](const json& stamp) {
        return (stamp.get<std::int64_t>() * 1000 - kBaseNs + kPeriodNs / 2) / kPeriodNs;
    };
    std::set<std::int64_t> arrived;
    for (const json& stamp : printed[0]["arrived"]) arrived.insert(place_of(stamp));
    ASSERT_FALSE(arrived.empty());
    std::set<std::int64_t> places;
    for (const json& stamp : shown) {
        const std::int64_t place = place_of(stamp);
        places.insert(place);
        const auto i = static_cast<std::size_t>(place) % n;
        EXPECT_TRUE(decodable[i]) << "picture " << i << " of the groups (keys at " << camera.keys[1] << ", "
                                  << camera.keys[2] << ", " << camera.keys[3] << ") was decoded";
    }
    // The rounds of the sequence the page saw whole: in each, the pictures shown from a key picture
    // on run without a hole up to the next lost one (when the server leaves a picture out too,
    // nothing more is shown up to the next key picture); most of those that came with every
    // picture before them since their key picture are shown.
    std::size_t expected = 0, seen = 0;
    const auto whole = static_cast<std::int64_t>(n);
    for (std::int64_t round = std::max(*places.begin(), *arrived.begin()) / whole + 1;
         (round + 1) * whole <= *places.rbegin(); ++round) {
        bool hole = false, unbroken = true;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t place = round * whole + static_cast<std::int64_t>(i);
            if (std::find(camera.keys.begin(), camera.keys.end(), i) != camera.keys.end()) {
                hole = false;
                unbroken = true;
            }
            if (!decodable[i]) continue;
            const bool here = places.contains(place);
            EXPECT_FALSE(here && hole) << "picture " << i << " of round " << round << " shown after a hole";
            hole = hole || !here;
            unbroken = unbroken && arrived.contains(place);
            if (!unbroken) continue;
            ++expected;
            seen += here ? 1 : 0;
        }
    }
    ASSERT_GT(expected, 0u);
    EXPECT_GE(seen * 10, expected * 6) << seen << " of " << expected << "; video " << video;
    const auto undecodable = static_cast<std::size_t>(std::count(decodable.begin(), decodable.end(), false));
    EXPECT_GE(video["gaps"].get<std::size_t>(), lost.size()) << video;
    EXPECT_GE(video["skipped"].get<std::size_t>(), undecodable - lost.size()) << video;
    EXPECT_GE(video["missing"].get<std::size_t>(), lost.size()) << video;
    EXPECT_EQ(video["errors"], 0) << video;
    std::cout << seen << " of " << expected << " decodable pictures of whole rounds shown; video " << video
              << "\n";
}

// The stamp of a message in the page's unit, microseconds.
std::int64_t micros(const tavrolune_msgs::Time& t) {
    return std::int64_t{t.sec} * 1'000'000 + t.nanosec / 1000;
}

// The live programs and a replay, started and stopped as the service manager's units would be
// by the calls the web server makes of it (here of the fakes): starting the replay stops the
// camera and the detection service and runs the replay program on the file the web server named
// (MCAP_FILE); stopping it ends the program; isolating to the live target starts the camera and
// the detection service again.
class Units {
public:
    Units(FakeSystem& fake, std::string camera_at, std::string model_at, std::string replay_at)
        : fake_(fake),
          camera_at_(std::move(camera_at)),
          model_at_(std::move(model_at)),
          replay_at_(std::move(replay_at)) {
        start_live();
    }

    // Acts on the calls made since the last time.
    void follow() {
        const auto calls = fake_.calls();
        const auto environments = fake_.fakes().environments();
        for (; done_ < calls.size(); ++done_) {
            const auto& call = calls[done_];
            if (call == std::vector<std::string>{"systemctl", "start", "--", "replay"}) {
                stop(camera_);
                stop(model_);
                std::string file;
                for (const std::string& variable : environments[done_])
                    if (variable.starts_with("MCAP_FILE=")) file = variable.substr(10);
                replay_ = std::make_unique<tavrolune_testing::ProgramProcess>(
                    TAVROLUNE_REPLAY_BIN,
                    std::vector<std::string>{file, "--topics", "/camera/h264 /model/boxes2d /model/info",
                                             "--listen", replay_at_, "--no-multicast-scouting"});
                fake_.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, "active\n", "", 0);
            } else if (call == std::vector<std::string>{"systemctl", "stop", "--", "replay"}) {
                stop(replay_);
                fake_.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, "inactive\n", "", 3);
            } else if (call == std::vector<std::string>{"systemctl", "isolate", "--", "live.target"}) {
                if (!camera_) start_live();
            }
        }
    }

    std::string logs() const {
        std::string out;
        for (const auto* p : {&camera_, &model_, &replay_})
            if (*p) out += (*p)->err();
        return out;
    }

private:
    void start_live() {
        camera_ = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_CAMERA_BIN,
            std::vector<std::string>{"--camera", "synthetic:boxes", "--camera-size", "640 480",
                                     "--stream-size", "640 480", "--h264", "--listen", camera_at_,
                                     "--no-multicast-scouting"});
        model_ = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_MODEL_BIN,
            std::vector<std::string>{"-m", std::string(TAVROLUNE_MODELS_DIR) + "/scene-yolov8-i8.tflite",
                                     "--engine", "cpu", "--connect", camera_at_, "--listen", model_at_,
                                     "--no-multicast-scouting"});
    }
    static void stop(std::unique_ptr<tavrolune_testing::ProgramProcess>& p) {
        if (!p) return;
        p->signal(SIGTERM);
        EXPECT_TRUE(p->wait_exit(10s));
        p.reset();
    }

    FakeSystem& fake_;
    std::string camera_at_, model_at_, replay_at_;
    std::unique_ptr<tavrolune_testing::ProgramProcess> camera_, model_, replay_;
    std::size_t done_ = 0;
};

// A replay from the page after live and back to live, on the real programs: the page, open for
// a while before, says it is switching while no picture comes and then which source and file it
// shows; every replayed picture that has a Detect in the recording is drawn with that Detect's
// boxes; and neither switch is counted as pictures that never arrived.
TEST_F(PageTest, AReplayFromThePageIsDrawnWithItsBoxesAndTheSwitchesAreSaid) {
    const std::string camera_at = loopback_endpoint(), model_at = loopback_endpoint(),
                      replay_at = loopback_endpoint();
    Units units(fake_, camera_at, model_at, replay_at);
    // A recording of the live programs, five seconds.
    tavrolune_testing::TempDir storage;
    const fs::path dir = fs::canonical(storage.path());
    {
        tavrolune_testing::ProgramProcess recorder(
            TAVROLUNE_RECORDER_BIN,
            {"--duration", "5", "--connect", camera_at, "--connect", model_at, "--no-multicast-scouting",
             "rt/camera/h264", "rt/model/boxes2d", "rt/model/info"},
            {{"STORAGE", dir.string()}});
        ASSERT_EQ(recorder.wait_exit(120s), 0) << recorder.err() << units.logs();
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const auto recorded = recorded_detects(files[0]);
    ASSERT_GT(recorded.size(), 30u) << "Detects recorded";

    fake_.root().write_default("recorder", "STORAGE=\"" + dir.string() + "\"\n");
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "replay"}, "inactive\n", "", 3);
    serve_system({camera_at, model_at, replay_at});
    const auto step = [](const char* kind, const std::string& what, int timeout_ms = 0) {
        json s{{kind, what}};
        if (timeout_ms > 0) s["timeout"] = timeout_ms;
        return s.dump();
    };
    const std::string replayed = "tavrolune.drawn.filter((d) => d.picture < window.firstLive)";
    std::vector<std::string> arguments = {(kSource / "tests/browser/run_page.mjs").string(), base() + "/"};
    for (std::string s : {
             // Live for ten seconds, more than the matching keeps of a stream.
             step("until",
                  "tavrolune.overlay.withBoxes >= 30 && performance.now() >= 10000 && "
                  "document.querySelector('#files button[aria-label=\"Replay " +
                      name + "\"]') !== null",
                  120000),
             step("do", kWatchSourceTexts),
             step("do", kNoteReachedDetects),
             step("do",
                  "window.firstLive = Math.min(...tavrolune.drawn.map((d) => d.picture));"
                  " window.lastLive = Math.max(...tavrolune.drawn.map((d) => d.picture));"
                  " window.before = {...tavrolune.video};"
                  " document.querySelector('#files button[aria-label=\"Replay " +
                      name + "\"]').click()"),
             step("until",
                  "tavrolune.source.kind === 'replay' && !tavrolune.source.switching && " + replayed +
                      ".length >= 90",
                  120000),
             step("print", "({drawn: " + replayed +
                               ", video: tavrolune.video, before: window.before, reached: window.reached})"),
             step("do", "document.getElementById('back-to-live').click()"),
             step("until",
                  "tavrolune.source.kind === 'live' && !tavrolune.source.switching && "
                  "tavrolune.drawn.filter((d) => d.picture > window.lastLive).length >= 30",
                  120000),
             step("print",
                  "({video: tavrolune.video, streams: tavrolune.sync.counts.streams, seen: window.seen,"
                  " firstLive: Math.min(...tavrolune.drawn.filter((d) => d.picture > window.lastLive)"
                  ".map((d) => d.picture))})"),
         })
        arguments.push_back(std::move(s));
    tavrolune_testing::ProgramProcess browser("node", arguments, {{"TAVROLUNE_NPM_DIR", kNpm.string()}});
    std::optional<int> browsed;
    while (!(browsed = browser.wait_exit(100ms))) units.follow();
    ASSERT_EQ(browsed, 0) << browser.err() << units.logs();
    const json printed = json::parse(browser.out(), nullptr, false);
    ASSERT_TRUE(printed.is_array() && printed.size() == 2) << browser.out();

    // Every replayed picture of a frame the service ran then has that frame's boxes, when its
    // Detect reached the page; most of them did (the web server, behind on a loaded machine, passes
    // on a topic's newest message and leaves the others out: a tenth of them in a full run).
    const auto drawn =
        expect_drawn_with_their_boxes(printed[0]["drawn"], recorded, reached_detects(printed[0]["reached"]));
    EXPECT_GE(drawn.judged, 60u);
    EXPECT_LE(drawn.not_reached * 3, drawn.judged)
        << drawn.not_reached << " Detects of replayed pictures did not reach the page";
    std::cout << printed[0]["drawn"].size() << " replayed pictures shown, " << drawn.judged
              << " of them of frames the service ran, each with its boxes; " << drawn.not_reached
              << " more whose Detect the web server did not send on\n";
    // Neither switch counted as pictures that never arrived, and the page said what it was
    // switching to while no picture came, then what it showed.
    std::int64_t last_replayed = 0;
    for (const json& d : printed[0]["drawn"])
        last_replayed = std::max(last_replayed, d["picture"].get<std::int64_t>());
    expect_the_switch_not_counted_lost(printed[0]["before"]["missing"], printed[1]["video"]["missing"],
                                       last_replayed, printed[1]["firstLive"]);
    EXPECT_GE(printed[1]["streams"].get<int>(), 2);
    expect_the_switches_said(printed[1]["seen"], name);
}

// What the overlay shows of the last picture drawn, when it holds a mask and three boxes that
// stand apart: per box, its label; of the 24 × 24 overlay pixels round its centre, how many show
// its class's mask colour as the mask's stripes are drawn (four fifths covering) and how many
// are clear between them; the overlay's pixel on its left edge halfway down; the picture's pixel
// at its centre; and the colours of its mask and box. Null otherwise. Run where nothing else runs
// in between (a wait's condition), so that the overlay shows that very picture.
constexpr const char* kMasksUnderBoxes = R"js(() => {
  const last = tavrolune.drawn.at(-1);
  const boxes = last?.boxes ?? [];
  const apart = (p, q) => Math.abs(p[1] - q[1]) > (p[3] + q[3]) / 2 + 0.03 || Math.abs(p[2] - q[2]) > (p[4] + q[4]) / 2 + 0.03;
  if (!window.format || last.mask === null || boxes.length !== 3 || !boxes.every((p) => boxes.every((q) => p === q || apart(p, q))))
    return null;
  const overlay = document.getElementById('overlay');
  const video = document.getElementById('video');
  const over = overlay.getContext('2d').getImageData(0, 0, overlay.width, overlay.height);
  const picture = video.getContext('2d').getImageData(0, 0, video.width, video.height);
  const at = (image, x, y) => Array.from(image.data.subarray((y * image.width + x) * 4, (y * image.width + x) * 4 + 4));
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const near = (a, b, by) => a.every((v, i) => Math.abs(v - b[i]) <= by);
  const mirror = tavrolune.settings.mirror;
  return boxes.map(([label, cx, cy, w]) => {
    const shownX = mirror ? 1 - cx : cx;
    const x = Math.round(shownX * overlay.width);
    const y = Math.round(cy * overlay.height);
    const mask = rgb(format.maskColour(label, tavrolune.labels));
    let striped = 0;
    let clear = 0;
    for (let dy = -12; dy < 12; dy += 1)
      for (let dx = -12; dx < 12; dx += 1) {
        const p = at(over, x + dx, y + dy);
        if (p[3] === 0) clear += 1;
        else if (near(p, [...mask, 204], 4)) striped += 1;
      }
    return {
      label, striped, clear, edge: at(over, Math.round((shownX - w / 2) * overlay.width), y),
      picture: at(picture, mirror ? picture.width - 1 - x : x, y), mask,
      box: rgb(format.labelColour(label, tavrolune.labels)),
    };
  });
})js";

// How many of the overlay's pixels show each class's mask colour (the scene's three classes), once
// each shows in 2000 or more; null before.
constexpr const char* kMasksOfEveryClass = R"js(() => {
  if (!window.format || tavrolune.labels.length !== 3) return null;
  const overlay = document.getElementById('overlay');
  const data = overlay.getContext('2d').getImageData(0, 0, overlay.width, overlay.height).data;
  const colours = tavrolune.labels.map((l) => [1, 3, 5].map((i) => parseInt(format.maskColour(l, tavrolune.labels).slice(i, i + 2), 16)));
  const counts = colours.map(() => 0);
  for (let p = 0; p < data.length; p += 4)
    colours.forEach((c, k) => {
      if (data[p + 3] > 0 && c.every((v, j) => Math.abs(v - data[p + j]) <= 3)) counts[k] += 1;
    });
  return counts.every((n) => n >= 2000) ? counts : null;
})js";

// The live view at phone width on the camera program's synthetic scene, the web server
// connected to the camera and to the detection service, first on a detection package, then on
// a segmentation one. The page keeps what it drew over each shown picture; each drawing is judged
// against the Detects this test took off the bus itself: the boxes drawn over a picture are those
// of the Detect of that picture's stamp, the drawn Detect's stamp is within one frame period of
// the picture's (95th percentile), and a mask is drawn only with its picture's Detect. How many
// pictures get their boxes depends on how fast this machine runs the service, so the page is
// only asked to draw enough of them.
TEST_F(PageTest, TheLiveViewDrawsEachPicturesOwnBoxesAndMaskOverIt) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const auto endpoint = [] {
        return "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    };
    const std::string camera_at = endpoint();
    tavrolune_testing::ProgramProcess camera(
        TAVROLUNE_CAMERA_BIN, {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size",
                               "640 480", "--h264", "--listen", camera_at, "--no-multicast-scouting"});
    // The detection service connects to the camera program once, at its start: the camera is up first.
    {
        tavrolune_bus::Config config;
        ASSERT_TRUE(config.insert_json5("connect/endpoints", "[\"" + camera_at + "\"]"));
        ASSERT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
        auto session = tavrolune_bus::Session::open(std::move(config));
        ASSERT_TRUE(session) << session.error().to_string();
        auto frames = session->declare_subscriber("rt/camera/dma");
        ASSERT_TRUE(frames);
        ASSERT_TRUE(frames->recv_for(60s)) << camera.err();
    }

    // The list shows the Detect of the picture shown last, which a loaded machine may have drawn
    // without one: where a phase lists detections, its rows are taken when they list something.
    struct Phase {
        std::string package, enough;
        bool lists;
        const char* probe = nullptr;  // what the overlay shows, once it shows it (kMasksUnderBoxes)
    };
    for (const Phase& phase :
         {Phase{"scene-yolov8-i8.tflite", "tavrolune.overlay.withBoxes >= 60", true},
          Phase{"scene-segment-i8.tflite", "tavrolune.overlay.withMask >= 30", false, kMasksOfEveryClass},
          Phase{"scene-yolov8seg-i8.tflite",
                "tavrolune.overlay.withMask >= 30 && tavrolune.overlay.withBoxes >= 30", false,
                kMasksUnderBoxes}}) {
        SCOPED_TRACE(phase.package);
        const std::string model_at = endpoint();
        tavrolune_testing::ProgramProcess model(
            TAVROLUNE_MODEL_BIN,
            {"-m", std::string(TAVROLUNE_MODELS_DIR) + "/" + phase.package, "--engine", "cpu", "--connect",
             camera_at, "--listen", model_at, "--no-multicast-scouting"});
        tavrolune_bus::Config config;
        ASSERT_TRUE(config.insert_json5("connect/endpoints", "[\"" + model_at + "\"]"));
        ASSERT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
        auto session = tavrolune_bus::Session::open(std::move(config));
        ASSERT_TRUE(session) << session.error().to_string();
        auto detections = session->declare_subscriber("rt/model/boxes2d", 1 << 15);
        auto infos = session->declare_subscriber("rt/model/info", 1 << 15);
        ASSERT_TRUE(detections && infos);
        // The Detects the service published, by stamp, and the stamps of the frames it ran.
        std::map<std::int64_t, tavrolune_msgs::Detect> on_bus;
        std::set<std::int64_t> frames;
        const auto take = [&] {
            for (const auto& sample : detections->take_all()) {
                auto detect = tavrolune_msgs::decode<tavrolune_msgs::Detect>(sample.payload.span());
                if (detect) on_bus[micros(detect->header.stamp)] = std::move(*detect);
            }
            for (const auto& sample : infos->take_all()) {
                auto info = tavrolune_msgs::decode<tavrolune_msgs::ModelInfo>(sample.payload.span());
                if (info && info->model_name != "Loading Model...") frames.insert(micros(info->header.stamp));
            }
        };
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] {
                take();
                return !frames.empty();
            },
            120s))
            << camera.err() << "\nmodel:\n"
            << model.out() << model.err();

        // A server of this phase's own, whose sessions connect to both programs.
        args::Args a;
        a.bus.connect = {camera_at, model_at};
        server_.reset();
        serve(a);
        const std::string name = phase.package.substr(0, phase.package.find('.'));
        const std::string listed =
            phase.lists ? " && (window.listedRows = Array.from(document.querySelectorAll('#detections tr'),"
                          " (tr) => Array.from(tr.cells, (td) => td.textContent))).length > 0"
                        : "";
        const std::string probed =
            phase.probe ? " && (window.probe = (" + std::string(phase.probe) + ")()) !== null" : "";
        const auto printed =
            steps("/", {{{"viewport", {390, 844}}},
                        {{"do", "import('/js/format.js').then((f) => { window.format = f; })"}},
                        {{"until", phase.enough + listed + probed}, {"timeout", 120000}},
                        {{"shot", (kArtifacts / ("live-" + name + "-390.png")).string()}},
                        {{"print",
                          "({video: tavrolune.video, overlay: tavrolune.overlay, drawn: tavrolune.drawn,"
                          " labelPx: parseInt(document.getElementById('overlay').getContext('2d').font"
                          ".replace(/^\\d+ /, '')) * document.getElementById('overlay').clientWidth /"
                          " document.getElementById('overlay').width, list: window.listedRows ?? [],"
                          " probe: window.probe ?? null})"}}});
        take();
        ASSERT_TRUE(printed.is_array() && printed.size() == 1) << printed.dump() << model.err();
        const json& page = printed[0];
        EXPECT_EQ(page["video"]["errors"], 0) << page["video"];

        std::vector<double> offsets;
        std::size_t with_boxes = 0;
        std::size_t answered = 0;  // pictures the service ran
        std::size_t with_own = 0;  // of those, drawn with their Detect or mask
        for (const json& d : page["drawn"]) {
            const auto picture = d["picture"].get<std::int64_t>();
            if (frames.contains(picture)) {
                ++answered;
                if (!d["detect"].is_null() || !d["mask"].is_null()) ++with_own;
            }
            if (!d["mask"].is_null()) {
                const auto mask = d["mask"].get<std::int64_t>();
                offsets.push_back(std::abs(static_cast<double>(mask - picture)));
                EXPECT_TRUE(frames.contains(mask)) << "drawn over " << picture << ": the mask of a frame "
                                                   << mask << " that the service never ran";
            }
            if (d["detect"].is_null()) continue;
            const auto drawn = d["detect"].get<std::int64_t>();
            offsets.push_back(std::abs(static_cast<double>(drawn - picture)));
            const auto found = on_bus.find(drawn);
            if (found == on_bus.end()) {
                ADD_FAILURE() << "drawn over " << picture << ": a Detect of " << drawn
                              << " that the bus never carried";
                continue;
            }
            const auto& boxes = found->second.boxes;
            ASSERT_EQ(d["boxes"].size(), boxes.size()) << d;
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const json& b = d["boxes"][i];
                EXPECT_EQ(b[0], boxes[i].label);
                EXPECT_NEAR(b[1].get<double>(), boxes[i].center_x, 1e-3);
                EXPECT_NEAR(b[2].get<double>(), boxes[i].center_y, 1e-3);
                EXPECT_NEAR(b[3].get<double>(), boxes[i].width, 1e-3);
                EXPECT_NEAR(b[4].get<double>(), boxes[i].height, 1e-3);
            }
            if (!boxes.empty()) ++with_boxes;
        }
        ASSERT_FALSE(offsets.empty());
        std::sort(offsets.begin(), offsets.end());
        const double p95 = offsets[(offsets.size() * 95) / 100];
        EXPECT_LE(p95, 1e6 / 30) << "95th percentile of drawn Detect stamps against their pictures, µs";
        if (page["overlay"]["withBoxes"].get<int>() > 0) {
            EXPECT_GE(with_boxes, 1u);
            EXPECT_GE(page["labelPx"].get<double>(), 12.0) << "labels drawn smaller than 12 px on screen";
            // The list holds the detections of a picture shown lately: label, score, track (the
            // service does not track here).
            std::set<std::string> labels;
            for (const json& d : page["drawn"])
                for (const json& b : d["boxes"]) labels.insert(b[0].get<std::string>());
            if (phase.lists) {
                ASSERT_FALSE(page["list"].empty());
            }
            for (const json& row : page["list"]) {
                ASSERT_EQ(row.size(), 4u) << row;
                EXPECT_TRUE(labels.contains(row[0].get<std::string>())) << row;
                EXPECT_THAT(row[1].get<std::string>(), ::testing::MatchesRegex("[0-9]+%")) << row;
                EXPECT_EQ(row[2], "not tracked") << row;
            }
        }
        if (phase.probe) {
            ASSERT_EQ(page["probe"].size(), 3u) << page["probe"];
        }
        if (phase.probe == kMasksOfEveryClass) {
            // Each class's mask is seen, in its own colour.
            for (const json& count : page["probe"]) EXPECT_GE(count.get<int>(), 2000) << page["probe"];
        } else if (phase.probe == kMasksUnderBoxes) {
            // Where a box stands apart, its class's mask is seen inside it (in stripes, in a colour
            // far from the thing's own) and its outline over the mask.
            for (const json& box : page["probe"]) {
                SCOPED_TRACE(box.dump());
                EXPECT_GE(box["striped"].get<int>(), 24 * 24 / 4);
                EXPECT_GE(box["clear"].get<int>(), 24 * 24 / 4);
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(box["edge"][c].get<int>(), box["box"][c].get<int>(), 3);
                EXPECT_EQ(box["edge"][3], 255);
                double apart = 0;
                for (int c = 0; c < 3; ++c)
                    apart += std::pow(box["mask"][c].get<double>() - box["picture"][c].get<double>(), 2);
                EXPECT_GT(std::sqrt(apart), 150.0) << "the mask's colour is near the thing's";
            }
        }
        // Every picture from the first key picture on is decoded and shown, unless the decoder
        // fell a second behind or a picture never came.
        const json& video = page["video"];
        if (video["backlogs"] == 0 && video["gaps"] == 0) {
            EXPECT_EQ(video["skipped"], 0) << video;
        }
        std::cout << name << ": " << page["drawn"].size() << " pictures shown, " << answered
                  << " of them run by the service, " << with_own
                  << " of those drawn with their own Detect or mask; p95 offset of what was drawn " << p95
                  << " µs; video " << video.dump() << "; overlay " << page["overlay"].dump() << "\n";
        model.signal(SIGTERM);
        EXPECT_TRUE(model.wait_exit(10s));
    }
}
}  // namespace
}  // namespace tavrolune_websrv::testing
