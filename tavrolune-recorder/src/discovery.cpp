#include "tavrolune-recorder/src/discovery.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-recorder/src/storage.hpp"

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

Result<std::vector<std::string>> discover_all_topics(Intake& intake, std::uint64_t timeout) {
    if (auto subscribed = intake.subscribe("**", true); !subscribed)
        return std::move(subscribed).error().context("unable to discover topics");
    const auto start = Clock::now();
    const auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    };
    std::uint64_t seen = 0;
    std::vector<std::string> found;  // the keys told, in the order they came
    while (elapsed() < timeout && !intake.stopped()) {
        const std::uint64_t before = seen;
        seen = intake.wait_for_arrivals(seen, deadline_after(timeout));
        const std::vector<std::string> keys = intake.keys();
        for (std::size_t told = found.size(); told < keys.size(); ++told) {
            // Whole seconds left of the window, the fraction dropped, never below 0: the timeout
            // less the elapsed time rounded up.
            const auto passed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            const std::uint64_t passed_up = (passed + 999'999'999) / 1'000'000'000;
            log::info(kLogTarget, "Found {} will start recording in {} seconds", keys[told],
                      timeout > passed_up ? timeout - passed_up : 0);
            found.push_back(keys[told]);
        }
        if (seen == before) break;  // a whole wait without a sample
    }
    return found;
}

Result<std::map<std::string, std::string>> discover_topics(const args::Args& options, Intake& intake) {
    if (options.topics.empty() && !options.all_topics)
        return Error{ErrorKind::InvalidArgument,
                     "No topics are specified and --all-topics flag is FALSE exiting"};
    std::vector<std::string> keys = options.topics;
    if (options.all_topics) {
        TAVROLUNE_TRY(keys, discover_all_topics(intake, options.timeout));
        // The window's subscription goes on: each key's type is that of its next sample.
        if (!intake.stopped()) intake.start_probes();
    }
    for (std::string& key : keys) key = normalize_topic(key);
    // The first --max-topics distinct keys are examined (every listing of each); the others are
    // left out, and told once with their number.
    std::size_t left_out = options.all_topics ? intake.keys_left_out() : 0;
    {
        std::set<std::string> kept;
        std::set<std::string> dropped;
        std::erase_if(keys, [&](const std::string& key) {
            if (kept.contains(key)) return false;
            if (kept.size() < options.max_topics) {
                kept.insert(key);
                return false;
            }
            dropped.insert(key);
            return true;
        });
        left_out += dropped.size();
    }
    if (left_out > 0) {
        const bool counted_all = left_out < Intake::kCountedLeftOut;
        log::warn(kLogTarget, "{}{} topic{} found beyond --max-topics {} {} not recorded",
                  counted_all ? "" : "At least ", left_out, left_out == 1 ? "" : "s", options.max_topics,
                  left_out == 1 ? "is" : "are");
    }

    // Every key is subscribed to first; each then waits until `timeout` after its subscription.
    struct Probe {
        std::string key;
        Result<void> subscribed;
        std::optional<Clock::time_point> deadline;
    };
    std::vector<Probe> probes;
    probes.reserve(keys.size());
    for (const std::string& key : keys) {
        auto subscribed = options.all_topics ? tavrolune::ok() : intake.subscribe(key, false);
        probes.push_back(Probe{key, std::move(subscribed), deadline_after(options.timeout)});
    }

    std::map<std::string, std::string> found;
    for (Probe& probe : probes) {
        if (!probe.subscribed) {
            log::warn(
                kLogTarget, "Error occurred: {}",
                std::move(probe.subscribed).error().context("failed to declare subscriber").to_string());
            continue;
        }
        std::optional<std::string> encoding = intake.probe(probe.key, probe.deadline);
        // A stop leaves no time to wait: the type is that of what the topic sent before it.
        if (!encoding && intake.stopped()) encoding = intake.known_encoding(probe.key);
        std::string schema;
        if (encoding) {
            schema = schema_name_of(*encoding);
        } else {
            if (!intake.stopped()) log::warn(kLogTarget, "Timed out waiting on topic {}", probe.key);
            schema = kTopicUnavailable;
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
