// The page of scripts/run-host's system, in headless Chromium, through the whole round: the live
// view with its boxes, a recording made and stopped with the page's buttons (the stop confirmed),
// then, with the page open for thirty seconds, a replay of that recording started from the page
// (the service manager stops the live camera and detection service for it) and back to live.
// Every replayed picture of a frame the detection service ran when recording is drawn with that
// frame's boxes, when its Detect reached the page (nearly all do); the page says what it switches
// to while no picture comes, then what it shows; neither switch counts as pictures that never
// arrived; interrupted, the script leaves nothing.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run_host.hpp"
#include "tavrolune-websrv/tests/replay_view.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace run_host_replay_page {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kShots = TAVROLUNE_ARTIFACTS_DIR;

// Each of the page's waits: far beyond what a step takes on a quiet machine (seconds), as the
// whole system and the browser share the machine with other work.
constexpr int kWait = 120000;

std::string step(const char* kind, const std::string& what, int timeout_ms = 0) {
    json s{{kind, what}};
    if (timeout_ms > 0) s["timeout"] = timeout_ms;
    return s.dump();
}

// The steps of the browser (see tavrolune-websrv/tests/browser/run_page.mjs). Printed: the live
// view's counts; the recording's name; the pictures drawn while replaying, with the counts
// before and after; the counts back on live, with the texts seen.
std::vector<std::string> page_steps() {
    const std::string replay_button = "document.querySelector('#files button[aria-label^=\"Replay \"]')";
    // Shown since the replay was asked for, of stamps before the last live picture: the replay's.
    const std::string replayed = "tavrolune.drawn.filter((d) => d.picture <= window.lastLive)";
    return {
        step("until", "tavrolune.video.decoded >= 30 && tavrolune.overlay.withBoxes >= 10", kWait),
        step("print", "({video: tavrolune.video, overlay: tavrolune.overlay})"),
        // About five seconds recorded (all of it while the recorder looks for topics), stopped
        // with the page's button, whose question is accepted.
        step("do", "document.getElementById('record').click()"),
        step("until", "tavrolune.recording", kWait),
        step("do", "window.recordedFrom = tavrolune.video.decoded"),
        step("until", "tavrolune.video.decoded >= window.recordedFrom + 150", kWait),
        step("do", "document.getElementById('record').click()"),
        step("until",
             "!tavrolune.recording && (tavrolune.listing?.files ?? []).some((f) => "
             "Object.keys(f.topics).length "
             "> 0) && " +
                 replay_button + " !== null",
             kWait),
        step("print", "({dialogs: window.dialogs ?? [], replay: " + replay_button +
                          "?.getAttribute('aria-label') ?? null, recording: tavrolune.recording, listing: "
                          "tavrolune.listing, said: tavrolune.lastMessage})"),
        // The page has been open thirty seconds, the matching's whole memory of stamps and more.
        step("until", "performance.now() >= 30000", kWait),
        step("do", tavrolune_websrv::testing::kWatchSourceTexts),
        step("do",
             "window.lastLive = Math.max(...tavrolune.drawn.map((d) => d.picture));"
             " window.before = {...tavrolune.video}; window.streamsBefore = tavrolune.sync.counts.streams;"
             " tavrolune.drawn = [];"),
        step("do", tavrolune_websrv::testing::kNoteReachedDetects),
        step("do", replay_button + ".click()"),
        step("until",
             "tavrolune.source.kind === 'replay' && !tavrolune.source.switching && " + replayed +
                 ".length >= 90",
             kWait),
        step("shot", (kShots / "run_host_replay.png").string()),
        step("print", "({drawn: " + replayed +
                          ", video: tavrolune.video, before: window.before, reached: window.reached})"),
        step("do", "document.getElementById('back-to-live').click()"),
        step("until",
             "tavrolune.source.kind === 'live' && !tavrolune.source.switching && "
             "tavrolune.drawn.filter((d) => d.picture > window.lastLive && d.detect !== null).length >= 30",
             kWait),
        step("shot", (kShots / "run_host_back_to_live.png").string()),
        step("print",
             "({video: tavrolune.video, streams: tavrolune.sync.counts.streams - window.streamsBefore, seen: "
             "window.seen, dialogs: window.dialogs, firstLive: Math.min(...tavrolune.drawn.filter((d) => "
             "d.picture > window.lastLive).map((d) => d.picture))})"),
    };
}

// What the browser printed, held to the recording in `recordings`.
void expect_the_round(const json& printed, const fs::path& recordings) {
    const json& live = printed[0];
    EXPECT_EQ(live["video"]["errors"], 0) << live;

    // The one recording, finished, its stop asked about first.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(recordings)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(printed[1]["replay"], "Replay " + name) << printed[1];
    EXPECT_THAT(printed[1]["dialogs"].dump(), ::testing::HasSubstr("Stop recording?")) << printed[1];
    const auto recorded = tavrolune_websrv::testing::recorded_detects(files[0]);
    EXPECT_GT(recorded.size(), 30u) << "Detects recorded";

    // Every replayed picture of a frame the service ran then has that frame's boxes, when its
    // Detect reached the page; most of them did (the web server, behind on a loaded machine, passes
    // on a topic's newest message and leaves the others out: a tenth of them in a full run).
    const auto drawn = tavrolune_websrv::testing::expect_drawn_with_their_boxes(
        printed[2]["drawn"], recorded, tavrolune_websrv::testing::reached_detects(printed[2]["reached"]));
    EXPECT_GE(drawn.judged, 60u);
    EXPECT_LE(drawn.not_reached * 3, drawn.judged)
        << drawn.not_reached << " Detects of replayed pictures did not reach the page";
    std::cout << printed[2]["drawn"].size() << " replayed pictures shown, " << drawn.judged
              << " of them of frames the service ran, each with its boxes; " << drawn.not_reached
              << " more whose Detect the web server did not send on\n";

    // Neither switch counted as pictures that never arrived; the page said what it was switching
    // to while no picture came, then what it showed.
    std::int64_t last_replayed = 0;
    for (const json& d : printed[2]["drawn"])
        last_replayed = std::max(last_replayed, d["picture"].get<std::int64_t>());
    tavrolune_websrv::testing::expect_the_switch_not_counted_lost(printed[2]["before"]["missing"],
                                                                  printed[3]["video"]["missing"],
                                                                  last_replayed, printed[3]["firstLive"]);
    EXPECT_GE(printed[3]["streams"].get<int>(), 2) << printed[3];
    tavrolune_websrv::testing::expect_the_switches_said(printed[3]["seen"], name);
    EXPECT_THAT(printed[3]["dialogs"].dump(),
                ::testing::HasSubstr("Go back to live, ending the replay of " + name + "?"))
        << printed[3];
    std::cout << "texts seen: " << printed[3]["seen"].dump() << "\n";
}

int replay_from_the_page() {
    tavrolune_e2e::enter_private_system();
    if (::testing::Test::HasFailure()) return 1;
    tavrolune_testing::TempDir folder;
    const std::uint16_t port = tavrolune_testing::free_tcp_port();
    auto script = tavrolune_e2e::serving(folder.path(), port);
    if (!::testing::Test::HasFailure()) {
        std::vector<std::string> arguments = {TAVROLUNE_RUN_PAGE,
                                              "https://127.0.0.1:" + std::to_string(port) + "/"};
        for (std::string& s : page_steps()) arguments.push_back(std::move(s));
        tavrolune_testing::ProgramProcess browser("node", arguments,
                                                  {{"TAVROLUNE_NPM_DIR", TAVROLUNE_NPM_DIR}});
        const std::optional<int> browsed = browser.wait_exit(600s);
        EXPECT_EQ(browsed, 0) << browser.err() << script->err();
        // Chromium's last processes may end a little after its driver; orphaned, they are this
        // namespace's first process's to reap, and are not the script's leftovers.
        EXPECT_TRUE(tavrolune_testing::wait_until(
            [] { return tavrolune_e2e::processes_named("chromium").empty(); }, 60s, 20ms))
            << "Chromium's processes outlived its driver";
        const json printed = json::parse(browser.out(), nullptr, false);
        EXPECT_TRUE(printed.is_array() && printed.size() == 4) << browser.out();
        if (!::testing::Test::HasFailure()) expect_the_round(printed, folder.path() / "recordings");
    }
    script->signal(SIGINT);
    EXPECT_EQ(tavrolune_e2e::finish(*script, 40s), 130) << script->err();
    EXPECT_THAT(tavrolune_e2e::other_processes(), ::testing::IsEmpty());
    EXPECT_THAT(tavrolune_e2e::namespaces(), ::testing::IsEmpty());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(RunHostReplayPage, ReplaysFromThePageOpenForThirtySecondsWithEveryDetectDrawnAndBackToLive) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::browser_unavailable()) GTEST_SKIP() << *why;
    const auto code = tavrolune_testing::run_in_private_pidns(replay_from_the_page);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace run_host_replay_page
