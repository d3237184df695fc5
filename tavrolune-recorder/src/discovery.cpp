#include "tavrolune-recorder/src/discovery.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-recorder/src/storage.hpp"
#include "tavrolune-recorder/src/topics.hpp"

namespace tavrolune_recorder {

namespace log = tavrolune::log;
using Clock = std::chrono::steady_clock;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// `seconds` from now, or nothing when that is beyond what the clock can count (a timeout of
// billions of years waits without end).
std::optional<Clock::time_point> deadline_after(std::uint64_t seconds) {
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Result<tavrolune_bus::Sample> receive_by(const tavrolune_bus::Subscriber& subscriber,
                                         std::optional<Clock::time_point> deadline) {
    return deadline ? subscriber.recv_until(*deadline) : subscriber.recv();
}

}  // namespace

std::string normalize_topic(std::string_view topic) {
    if (topic.empty()) return "rt/";
    if (topic.front() == '/') return "rt" + std::string(topic);
    if (topic.starts_with("rt/")) return std::string(topic);
    return "rt/" + std::string(topic);
}

std::string schema_name_of(std::string_view encoding_text) {
    const auto semicolon = encoding_text.rfind(';');
    return std::string(semicolon == std::string_view::npos ? encoding_text
                                                           : encoding_text.substr(semicolon + 1));
}

Result<std::vector<std::string>> discover_all_topics(const tavrolune_bus::Session& session,
                                                     std::uint64_t timeout) {
    auto subscriber = session.declare_subscriber("**", kTopicQueueCapacity);
    if (!subscriber) return std::move(subscriber).error().context("unable to discover topics");
    const auto start = Clock::now();
    const auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    };
    std::set<std::string> keys;
    while (elapsed() < timeout) {
        auto sample = receive_by(*subscriber, deadline_after(timeout));
        if (!sample) break;
        if (!keys.insert(sample->key).second) continue;
        // Whole seconds left of the window, the fraction dropped, never below 0: the timeout less
        // the elapsed time rounded up.
        const auto passed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        const std::uint64_t passed_up = (passed + 999'999'999) / 1'000'000'000;
        log::info(kLogTarget, "Found {} will start recording in {} seconds", sample->key,
                  timeout > passed_up ? timeout - passed_up : 0);
    }
    return std::vector<std::string>(keys.begin(), keys.end());
}

Result<std::map<std::string, std::string>> discover_topics(const args::Args& options,
                                                           const tavrolune_bus::Session& session) {
    if (options.topics.empty() && !options.all_topics)
        return Error{ErrorKind::InvalidArgument,
                     "No topics are specified and --all-topics flag is FALSE exiting"};
    std::vector<std::string> keys = options.topics;
    if (options.all_topics) {
        TAVROLUNE_TRY(keys, discover_all_topics(session, options.timeout));
    }
    for (std::string& key : keys) key = normalize_topic(key);

    // One sample tells a topic's type: a queue of one keeps the first.
    struct Probe {
        std::string key;
        Result<tavrolune_bus::Subscriber> subscriber;
        std::optional<Clock::time_point> deadline;
    };
    std::vector<Probe> probes;
    probes.reserve(keys.size());
    for (const std::string& key : keys) {
        auto subscriber = session.declare_subscriber(key, 1);
        probes.push_back(Probe{key, std::move(subscriber), deadline_after(options.timeout)});
    }

    std::map<std::string, std::string> found;
    for (Probe& probe : probes) {
        if (!probe.subscriber) {
            log::warn(
                kLogTarget, "Error occurred: {}",
                std::move(probe.subscriber).error().context("failed to declare subscriber").to_string());
            continue;
        }
        std::string schema;
        {
            // Undeclared at the end of this block, before the outcome is told.
            const tavrolune_bus::Subscriber subscriber = std::move(*probe.subscriber);
            if (auto sample = receive_by(subscriber, probe.deadline)) {
                schema = schema_name_of(sample->encoding.to_string());
            } else {
                log::warn(kLogTarget, "Timed out waiting on topic {}", probe.key);
                schema = kTopicUnavailable;
            }
        }
        log::debug(kLogTarget, "Encoding for {} is {}", probe.key, schema);
        if (schema == kTopicUnavailable) continue;
        log::info(kLogTarget, "Subscribed to {} and started recording", probe.key);
        found.insert_or_assign(probe.key, std::move(schema));
    }
    if (found.empty()) return Error{ErrorKind::NotFound, "No valid topics discovered"};
    return found;
}

}  // namespace tavrolune_recorder
