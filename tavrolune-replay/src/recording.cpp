/*
 * Reads a memory-mapped MCAP recording for the replay. It maps the file, collects the topic names,
 * narrows them to the topics to replay by bus key, finds the largest camera size, and republishes
 * raw messages. topic_set and camera_size both trust the summary's channel list when it has one
 * and otherwise scan every message in file order. Each bus key is "rt" plus the recorded topic, so
 * "/camera/h264" becomes "rt/camera/h264" in both select_topics and republish. SelectedMessages
 * holds only a pointer to its TopicSet, so the set must outlive it.
 */
#include "tavrolune-replay/src/recording.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_replay::recording {

namespace log = tavrolune::log;

tavrolune::Result<tavrolune::Mapping> open_and_map(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of child processes. UniqueFd closes it at every return,
    // and the mapping is handed back after that close.
    const tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        const tavrolune::Error cause = tavrolune::last_os_error("open ", path);
        // The OS error's kind is kept so callers can still classify the failure, while the text
        // names the quoted path.
        return tavrolune::Error{cause.kind,
                                "Couldn't open MCAP file: " + tavrolune::quote_text(path.native()) + " " +
                                    tavrolune::os_error_text(cause)};
    }
    auto map_failure = [](const tavrolune::Error& cause) {
        return tavrolune::Error{cause.kind, "Couldn't map MCAP file: " + tavrolune::os_error_text(cause)};
    };
    auto mapping = tavrolune::Mapping::map_file(fd.get());
    if (!mapping) return map_failure(mapping.error());
    if (mapping->size() == 0) {
        // An empty file is an empty range, but only when it could be mapped at all: a device or
        // pseudo-file that reports no size (/dev/null) is refused as a larger one would be.
        auto probe = tavrolune::Mapping::map(fd.get(), 1, tavrolune::Mapping::Access::ReadOnly);
        if (!probe) return map_failure(probe.error());
    }
    return std::move(*mapping);
}

TopicSet topic_set(std::span<const std::uint8_t> file) {
    TopicSet topics;
    // A missing, damaged or empty summary is no failure: the messages tell the topics then.
    if (auto summary = tavrolune_mcap::read_summary(file);
        summary && *summary && !(*summary)->channels.empty()) {
        // Several channels may share a topic; the set keeps each name once.
        for (const auto& [id, channel] : (*summary)->channels) topics.insert(channel->topic);
        return topics;
    }
    auto stream = tavrolune_mcap::MessageStream::open(file);
    if (!stream) {
        log::error(kLogTarget, "Could not parse mcap file: {}", stream.error().to_string());
        return topics;
    }
    tavrolune_mcap::MessageView message;
    while (true) {
        auto more = stream->next(message);
        if (!more) {
            log::error(kLogTarget, "Could not parse mcap message: {}", more.error().to_string());
            continue;  // an error ends the stream: the next call says so
        }
        // False with no error means the stream is exhausted.
        if (!*more) break;
        topics.insert(message.channel->topic);
    }
    return topics;
}

void list_topics(std::span<const std::uint8_t> file, std::FILE* out) {
    const TopicSet topics = topic_set(file);
    if (topics.empty()) {
        std::fputs("Did not find any topics in MCAP\n", out);
    } else {
        for (const std::string& topic : topics) {
            std::fwrite(topic.data(), 1, topic.size(), out);
            std::fputc('\n', out);
        }
    }
    std::fflush(out);
}

std::string bus_key(std::string_view topic) { return "rt" + std::string(topic); }

TopicSet select_topics(const TopicSet& recorded, const std::vector<std::string>& selection,
                       const std::vector<std::string>& ignore) {
    auto matches = [](const std::vector<std::string>& keys, const std::string& key) {
        for (const std::string& k : keys)
            if (k == key || tavrolune_bus::key_expr_includes(k, key)) return true;
        return false;
    };
    TopicSet selected;
    for (const std::string& topic : recorded) {
        // Canonizing first means the equality, inclusion and wildcard checks below all see the
        // same canonical form of the key.
        auto key = tavrolune_bus::KeyExpr::autocanonize(bus_key(topic));
        if (!key) {
            // One odd name in a recording does not take the others' replay with it.
            log::warn(kLogTarget, "mcap topic {} cannot be converted to valid zenoh topic; it is skipped",
                      tavrolune::escape_controls(topic));
            continue;
        }
        const std::string& k = key->as_string();
        // In a valid key expression `*` stands only in its wildcards.
        if (k.find('*') != std::string::npos) {
            log::warn(kLogTarget, "mcap topic {} holds a wildcard and names no single key; it is skipped",
                      tavrolune::escape_controls(topic));
            continue;
        }
        // An empty selection takes every topic. The ignore list is checked after it, so an ignored
        // key stays out even when it is selected.
        if (!selection.empty() && !matches(selection, k)) continue;
        if (matches(ignore, k)) continue;
        selected.insert(topic);
    }
    return selected;
}

std::optional<video_decode::Size> camera_size(std::span<const std::uint8_t> file) {
    const std::string_view kCameraInfo = tavrolune_msgs::CameraInfo::kTypeName;
    // The camera channels the summary lists: once each has given a size, the rest is not read.
    std::set<std::uint16_t> waiting;
    bool listed = false;
    if (auto summary = tavrolune_mcap::read_summary(file);
        summary && *summary && !(*summary)->channels.empty()) {
        listed = true;
        for (const auto& [id, channel] : (*summary)->channels) {
            const auto schema = (*summary)->schemas.find(channel->schema_id);
            if (schema != (*summary)->schemas.end() && schema->second->name == kCameraInfo)
                waiting.insert(id);
        }
        // A summary that lists channels but no CameraInfo one settles it: the messages are not
        // scanned.
        if (waiting.empty()) return std::nullopt;
    }
    auto stream = tavrolune_mcap::MessageStream::open(file);
    if (!stream) return std::nullopt;
    std::optional<video_decode::Size> largest;
    std::set<std::uint16_t> seen;
    tavrolune_mcap::MessageView message;
    // An unreadable record ends the stream (its next call says so): the rest tells nothing.
    while (true) {
        auto more = stream->next(message);
        if (!more || !*more) break;
        if (!message.schema || message.schema->name != kCameraInfo) continue;
        const std::uint16_t channel = message.channel->id;
        // Only the first CameraInfo message of each channel counts; later ones on the same channel
        // are skipped before decoding.
        if (!seen.insert(channel).second) continue;
        waiting.erase(channel);
        auto info = tavrolune_msgs::decode<tavrolune_msgs::CameraInfo>(message.data);
        // A size with a zero side, or one that fails to decode, is ignored. Width and height are
        // maximised separately, so 1920×1080 and 1280×1440 give 1920×1440.
        if (info && info->width > 0 && info->height > 0) {
            largest = video_decode::Size{std::max(info->width, largest ? largest->width : 0),
                                         std::max(info->height, largest ? largest->height : 0)};
        }
        // Without a summary, `waiting` stays empty and `listed` false, so the whole file is read.
        if (listed && waiting.empty()) break;
    }
    return largest;
}

void republish(const tavrolune_bus::Session& session, const tavrolune_mcap::MessageView& message,
               std::string_view schema_name) {
    const std::string key = bus_key(message.channel->topic);
    auto put = session.put(key, message.data, tavrolune_bus::Encoding::cdr(schema_name));
    if (!put) log::error(kLogTarget, "Error sending message on {}: {}", key, put.error().to_string());
}

bool SelectedMessages::next(tavrolune_mcap::MessageView& message) {
    while (true) {
        auto more = stream_.next(message);
        // The error is logged and the loop goes on. Like topic_set, this relies on the next call
        // reporting the stream's end after an error.
        if (!more) {
            log::error(kLogTarget, "Could not parse mcap message: {}", more.error().to_string());
            continue;
        }
        if (!*more) return false;
        // Messages of topics outside the selection are dropped without a log and the loop reads
        // on.
        if (selected_->contains(message.channel->topic)) return true;
    }
}

}  // namespace tavrolune_replay::recording
