#pragma once

// What the start page showed of a replay, held to the recording it replayed: the tests of a
// replay started from the page (over stand-ins of the service manager's units, and over
// scripts/run-host's real ones) share these.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_websrv::testing {

// The page's text over the picture and in its heading, each time it changes, kept in
// window.seen ("over the picture | heading").
extern const char* const kWatchSourceTexts;

// Notes in window.reached every Detect that reaches the page's matching from now on, as [stamp,
// when], and in every entry of tavrolune.drawn from now on when it was drawn (`at`), in the page's
// milliseconds. The web server forwards the newest message of a topic when it gets round to it: on
// a loaded machine it sends on fewer Detects (and pictures) than were published. A replay goes
// round again, so a stamp's Detect may reach the page on one pass and not on the next.
extern const char* const kNoteReachedDetects;

// The Detects noted by kNoteReachedDetects, by stamp: when each reached the page.
std::multimap<std::int64_t, double> reached_detects(const nlohmann::json& noted);

// The Detects of a recording's frames that the service ran, by stamp in the page's unit (µs).
std::map<std::int64_t, tavrolune_msgs::Detect> recorded_detects(const std::filesystem::path& file);

// Every replayed picture the page drew (tavrolune.drawn entries) of a frame the service ran has
// that frame's boxes, label and place; one whose Detect did not reach the page on the pass of the
// replay that drew it (when `reached`, by reached_detects, is given) is counted apart. How many
// were judged, and how many were left out for that.
struct Judged {
    std::size_t judged = 0;
    std::size_t not_reached = 0;
};
Judged expect_drawn_with_their_boxes(
    const nlohmann::json& drawn, const std::map<std::int64_t, tavrolune_msgs::Detect>& recorded,
    const std::optional<std::multimap<std::int64_t, double>>& reached = std::nullopt);

// Going back to live from the replay, whose last picture shown was stamped `last_replayed_us`, to
// the live picture of `first_live_us`, was not counted as the pictures between never arriving:
// what the page counted missing over the replay and the switches (`missing_before` to
// `missing_after`) is far below that jump, though the server may have left some pictures out.
void expect_the_switch_not_counted_lost(std::int64_t missing_before, std::int64_t missing_after,
                                        std::int64_t last_replayed_us, std::int64_t first_live_us);

// The page said, while no picture came, that it was switching to the replay of `file`, then that it
// showed it; then that it was switching to live, and last that it showed live (`seen`, the texts
// kWatchSourceTexts kept).
void expect_the_switches_said(const nlohmann::json& seen, const std::string& file);

}  // namespace tavrolune_websrv::testing
