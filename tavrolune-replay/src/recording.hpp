#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-replay/src/video_decode.hpp"

namespace tavrolune_bus {
class Session;
}

// The recording as the replay reads it: the file mapped once, the set of its topics, the topics
// selected for replay, and the raw republishing of a recorded message on its bus key.
namespace tavrolune_replay::recording {

inline constexpr std::string_view kLogTarget = "tavrolune_replay";

// Recorded topics ("/camera/h264"), each once.
using TopicSet = std::set<std::string>;

// Opens the file read-only and maps all of it; the descriptor is closed again either way. The
// error has the system error's kind, and its text is the one the replay logs: "Couldn't open MCAP
// file: " with the quoted path and the system's error, or "Couldn't map MCAP file: " with the
// system's error.
tavrolune::Result<tavrolune::Mapping> open_and_map(const std::filesystem::path& path);

// The topics of the recording: from its summary when that lists channels, otherwise from every
// readable message (a stream that cannot be created, or an unreadable record, is logged).
TopicSet topic_set(std::span<const std::uint8_t> file);

// The list mode: each topic on a line of its own, or "Did not find any topics in MCAP".
void list_topics(std::span<const std::uint8_t> file, std::FILE* out);

// The bus key of a recorded topic: "rt" followed by the topic exactly as recorded.
std::string bus_key(std::string_view topic);

// The topics to replay: every recorded topic whose canonical bus key is included in a selection
// key (all of them when there is none) and in no ignore key. A recorded topic that gives no valid
// key, or a key with a wildcard (`*`, `**`, `$*`: a put on it would reach the subscribers of every
// key it matches), is skipped with a warning.
TopicSet select_topics(const TopicSet& recorded, const std::vector<std::string>& selection,
                       const std::vector<std::string>& ignore);

// The widest and the tallest picture the recording's camera information (CameraInfo messages)
// tells: the first message of each such channel, read in file order until each channel the
// summary lists has given one (all the messages, without a summary); nothing when there is none,
// or none readable with both sides.
std::optional<video_decode::Size> camera_size(std::span<const std::uint8_t> file);

// Puts the message's bytes unchanged on its bus key with the CDR encoding naming `schema_name`,
// and logs why when the bus does not take it.
void republish(const tavrolune_bus::Session& session, const tavrolune_mcap::MessageView& message,
               std::string_view schema_name);

// The messages of the selected topics in file order. Unreadable items are logged and skipped;
// messages of other topics are dropped silently.
class SelectedMessages {
public:
    SelectedMessages(tavrolune_mcap::MessageStream stream, const TopicSet& selected)
        : stream_(std::move(stream)), selected_(&selected) {}
    // True with `message` filled in; false when the recording has no more.
    bool next(tavrolune_mcap::MessageView& message);

private:
    tavrolune_mcap::MessageStream stream_;
    const TopicSet* selected_;
};

}  // namespace tavrolune_replay::recording
