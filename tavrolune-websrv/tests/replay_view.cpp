/*
 * Helpers for browser tests of a replay started from the start page. Two scripts are injected into
 * the page: one keeps each change of the overlay and heading texts, and the other stamps when each
 * Detect reaches the page's matching and when each entry is drawn. The C++ side reads the notes
 * back as stamp-keyed maps. It also decodes the Detects a recording holds, keyed in the page's
 * microseconds. It then checks every drawn replay picture against its recorded boxes, and checks
 * the switch texts and the missing-picture count around the change back to live.
 */
#include "tavrolune-websrv/tests/replay_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tavrolune-recorder/tests/recording.hpp"

namespace tavrolune_websrv::testing {

using nlohmann::json;

// A hidden overlay contributes an empty first half. A text is only pushed when it differs from the
// last one, so window.seen lists distinct consecutive states.
const char* const kWatchSourceTexts = R"js((() => {
  window.seen = [];
  const note = () => {
    const over = document.getElementById('no-video');
    const text = `${over.hidden ? '' : over.textContent} | ${document.getElementById('source').textContent}`;
    if (window.seen.at(-1) !== text) window.seen.push(text);
  };
  for (const id of ['stage', 'source'])
    new MutationObserver(note).observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true });
  note();
})())js";

// The original detect is kept bound to sync so the wrapper can forward any arguments. push is
// replaced on the drawn array itself, so only entries pushed after injection get `at`.
const char* const kNoteReachedDetects = R"js((() => {
  window.reached = [];
  const sync = tavrolune.sync;
  const detect = sync.detect.bind(sync);
  sync.detect = (stamp, ...rest) => {
    window.reached.push([stamp, performance.now()]);
    return detect(stamp, ...rest);
  };
  tavrolune.drawn.push = function (...entries) {
    for (const entry of entries) entry.at = performance.now();
    return Array.prototype.push.apply(this, entries);
  };
})())js";

// This is a multimap because one stamp can reach the page once per pass of the replay.
std::multimap<std::int64_t, double> reached_detects(const json& noted) {
    std::multimap<std::int64_t, double> out;
    for (const json& n : noted) out.emplace(n[0].get<std::int64_t>(), n[1].get<double>());
    return out;
}

std::map<std::int64_t, tavrolune_msgs::Detect> recorded_detects(const std::filesystem::path& file) {
    const auto recording = tavrolune_recorder::testing::read_recording(file.string());
    std::map<std::int64_t, tavrolune_msgs::Detect> out;
    const auto topic = recording.topics.find("/model/boxes2d");
    if (topic == recording.topics.end()) return out;
    for (const auto& payload : topic->second.payloads) {
        auto detect = tavrolune_msgs::decode<tavrolune_msgs::Detect>(payload);
        // Payloads that fail to decode, and Detects whose model_time is zero, are skipped. Among
        // the rest, a later payload with the same stamp replaces an earlier one.
        if (!detect || detect->model_time == tavrolune_msgs::Time{0, 0}) continue;
        const auto& t = detect->header.stamp;
        // Widening to 64 bits before multiplying avoids overflow. For example, sec 12 and nanosec
        // 345678901 give 12345678 µs.
        out[std::int64_t{t.sec} * 1'000'000 + t.nanosec / 1000] = std::move(*detect);
    }
    return out;
}

Judged expect_drawn_with_their_boxes(const json& drawn,
                                     const std::map<std::int64_t, tavrolune_msgs::Detect>& recorded,
                                     const std::optional<std::multimap<std::int64_t, double>>& reached) {
    // A picture's Detect counts as reached on the pass that drew it when it came this near the
    // drawing: beyond the page's longest hold (1.5 s) and its decoding, short of the same stamp on
    // the next or last pass (the recordings replayed last five seconds and more).
    constexpr double kSamePassMs = 3000;
    // An entry drawn before the script was injected has no `at` and so counts as not reached.
    const auto reached_near = [&](std::int64_t stamp, const json& d) {
        if (!d.contains("at")) return false;
        const double at = d["at"].get<double>();
        const auto [from, to] = reached->equal_range(stamp);
        return std::any_of(from, to, [&](const auto& r) { return std::abs(r.second - at) <= kSamePassMs; });
    };
    Judged out;
    for (const json& d : drawn) {
        const auto found = recorded.find(d["picture"].get<std::int64_t>());
        if (found == recorded.end()) {
            // Not a frame the service ran: nothing is drawn over it, or the empty answer the
            // service gives while it loads its model, stamped as the picture; never another
            // picture's Detect.
            EXPECT_TRUE(d["detect"].is_null() || (d["detect"] == d["picture"] && d["boxes"].empty())) << d;
            continue;
        }
        // Reach is only checked when notes were given; otherwise every recorded picture is judged.
        if (reached && !reached_near(found->first, d)) {
            ++out.not_reached;
            continue;
        }
        ++out.judged;
        EXPECT_EQ(d["detect"], d["picture"]) << "a replayed picture drawn without its Detect: " << d;
        const auto& boxes = found->second.boxes;
        EXPECT_EQ(d["boxes"].size(), boxes.size()) << d;
        // The check stops at the first mismatch, so the loop below never indexes boxes that are
        // not there.
        if (d["detect"] != d["picture"] || d["boxes"].size() != boxes.size()) return out;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // Each drawn box is [label, centre x, centre y], compared within 1e-3.
            EXPECT_EQ(d["boxes"][i][0], boxes[i].label) << d;
            EXPECT_NEAR(d["boxes"][i][1].get<double>(), boxes[i].center_x, 1e-3) << d;
            EXPECT_NEAR(d["boxes"][i][2].get<double>(), boxes[i].center_y, 1e-3) << d;
        }
    }
    return out;
}

void expect_the_switch_not_counted_lost(std::int64_t missing_before, std::int64_t missing_after,
                                        std::int64_t last_replayed_us, std::int64_t first_live_us) {
    constexpr std::int64_t kPeriodUs = 33'333;  // the camera's 30 pictures a second
    // The gap is measured in camera periods. For example, a 5 s gap gives 5,000,000 / 33,333 = 150
    // pictures, which passes the 120 floor and allows at most 74 newly counted missing.
    const std::int64_t jump = (first_live_us - last_replayed_us) / kPeriodUs;
    ASSERT_GT(jump, 120) << "the live pictures are less than four seconds after the replayed ones";
    EXPECT_LT(missing_after - missing_before, jump / 2)
        << "counted missing from " << missing_before << " to " << missing_after << ", a jump of " << jump
        << " pictures";
}

void expect_the_switches_said(const json& seen_texts, const std::string& file) {
    std::vector<std::string> seen;
    for (const json& text : seen_texts) seen.push_back(text.get<std::string>());
    // The overlay text only has to start with the given words, because it goes on after the colon;
    // the heading must match exactly.
    const auto shown = [&](const std::string& over, const std::string& heading) {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& t) {
            return t.starts_with(over) && t.ends_with(" | " + heading);
        });
    };
    EXPECT_TRUE(
        shown("Switching to the replay of " + file + ": ", "(switching to the replay of " + file + ")"))
        << json(seen).dump(1);
    EXPECT_TRUE(shown("", "(the replay of " + file + ")")) << json(seen).dump(1);
    EXPECT_TRUE(shown("Switching to live: ", "(switching to live)")) << json(seen).dump(1);
    // The last state must have a hidden overlay (an empty first half) and the live heading.
    EXPECT_TRUE(!seen.empty() && seen.back() == " | (live)") << json(seen).dump(1);
}

}  // namespace tavrolune_websrv::testing
