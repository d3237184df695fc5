#include "tavrolune-recorder/src/recorder.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"
#include "tavrolune-recorder/src/discovery.hpp"
#include "tavrolune-recorder/src/intake.hpp"
#include "tavrolune-recorder/src/schemas.hpp"

namespace tavrolune_recorder {

namespace log = tavrolune::log;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// One of the recorder's own texts: shown in double quotes when the run ends with it.
Error own_text(const Error& error) { return tavrolune::message_error(error.kind, error.to_string()); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Starts topic_thread as a stage named "topic" with copies of its inputs, numbering its messages
// from `first_sequence`; the group's stop stops the intake, which ends the thread's wait for its
// next sample.
Result<void> start_topic(tavrolune::Stages& stages, const args::Args& options, const std::string& key,
                         const HeldTopic& topic, std::uint32_t first_sequence, MessageSender sender,
                         std::shared_ptr<Intake> intake, StopReader stop) {
    return stages.start(
        "topic",
        [options, key, channel_id = topic.channel_id, sender = std::move(sender), stream = topic.stream,
         first_sequence, stop = std::move(stop)](const std::stop_token&) mutable -> Result<void> {
            topic_thread(options, key, channel_id, std::move(sender), stream, std::move(stop),
                         first_sequence);
            return {};
        },
        [intake = std::move(intake)] { intake->stop(); });
}

// What discovery held goes to the file in the order it came, all topics together; then each
// topic's thread starts, numbering on from there. The radar cube's thread thins it by arrival from
// its first frame on, and so takes it itself.
Result<void> start_topics(tavrolune::Stages& stages, const args::Args& options,
                          const std::vector<std::string>& keys, const std::vector<HeldTopic>& topics,
                          MessageSender& sender, const std::shared_ptr<Intake>& intake, StopBus& stop_bus) {
    const auto thinned = [&](const std::string& key) { return options.cube_fps && key == kCubeTopic; };
    std::vector<HeldTopic> merged;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!thinned(keys[i])) merged.push_back(topics[i]);
    const std::vector<std::uint32_t> numbered = record_held(merged, sender);
    for (std::size_t i = 0, m = 0; i < keys.size(); ++i) {
        const std::uint32_t first_sequence = thinned(keys[i]) ? 0 : numbered[m++];
        TAVROLUNE_TRY_VOID(start_topic(stages, options, keys[i], topics[i], first_sequence, sender, intake,
                                       stop_bus.subscribe()));
    }
    return {};
}

}  // namespace

std::string run_error_text(const Error& error) {
    // Only the recorder's own texts carry a typed value here: a message, quoted by its detailed form.
    return error.typed ? error.detailed() : error.to_string();
}

tavrolune_mcap::WriterOptions writer_options(tavrolune_mcap::Compression compression) {
    tavrolune_mcap::WriterOptions options;
    options.compression = compression;
    return options;
}

Result<void> write_loop(tavrolune::channel::Receiver<RecordedMessage> receiver,
                        tavrolune_mcap::Writer& writer, StopBus& stop_bus, StorageGuard& guard) {
    constexpr double kMebibyte = 1024.0 * 1024.0;
    std::deque<RecordedMessage> batch;  // what was queued at one look, written oldest first
    while (receiver.recv_all(batch)) {
        for (; !batch.empty(); batch.pop_front()) {
            RecordedMessage& message = batch.front();
            TAVROLUNE_TRY_VOID(
                writer.write({message.channel_id, message.sequence, message.log_time, message.publish_time},
                             message.data));
            if (message.pool != nullptr) message.pool->give_back(std::move(message.data));
            TAVROLUNE_TRY(const auto low, guard.check());
            if (!low) continue;
            log::info(
                kLogTarget,
                "Low storage space detected. Growth rate: {:.2f} MB/s, Available: {:.2f} MB, Needed: {:.2f} "
                "MB. Stopping recording...",
                low->growth_rate / kMebibyte, static_cast<double>(low->available) / kMebibyte,
                static_cast<double>(low->needed) / kMebibyte);
            TAVROLUNE_TRY_VOID(writer.finish());
            stop_bus.broadcast({});
            return {};  // the batch and the receiver go with this frame, and what is queued with them
        }
    }
    // Closed: every topic thread has ended and everything they sent is written.
    return writer.finish();
}

Result<void> run_recorder(const args::Args& options, tavrolune::Stages& stages) {
    const SchemaMap schemas = schema_map();

    auto config = tavrolune_bus::args_to_zenoh_config(options.bus);
    if (!config) return std::move(config).error();
    auto opened = tavrolune_bus::Session::open(std::move(*config));
    if (!opened) return std::move(opened).error();
    const auto session = std::make_shared<const tavrolune_bus::Session>(std::move(*opened));

    // Nothing is logged before this point. A logger that is already there (a test's) is kept.
    (void)log::install_plain_logger();

    // From the first subscription of discovery on, what arrives is kept for the file; a stop
    // signal from now on ends discovery and records what came until then.
    const auto intake =
        std::make_shared<Intake>(session, kTopicHeldBytes, kTotalHeldBytes, options.max_topics);
    const auto stop_bus = std::make_shared<StopBus>();
    arm_signal_thread(stop_bus, [weak = std::weak_ptr<Intake>(intake)] {
        if (const auto alive = weak.lock()) alive->stop();
    });
    auto discovered = discover_topics(options, *intake);
    if (!discovered) {
        if (intake->stopped())
            log::info(kLogTarget, "Stopped during topic discovery with nothing received: no recording made");
        return own_text(discovered.error());
    }
    // Only topics whose type has a definition are recorded; the others' samples go at once.
    std::set<std::string> recorded;
    for (const auto& [key, schema_name] : *discovered)
        if (schemas.contains("schemas/" + schema_name + ".msg")) recorded.insert(key);
    intake->keep_only(recorded);

    auto dir = storage_dir();
    if (!dir) return std::move(dir).error();
    auto file = create_recording(recording_path(*dir, mcap_file_name()), [](const std::string& path) {
        log::info(kLogTarget, "Recording to {}", path);
    });
    if (!file) return own_text(file.error());
    const std::string path = file->path;
    auto sink = std::make_unique<tavrolune_mcap::FileSink>(std::move(file->fd), path);
    auto opened_writer = tavrolune_mcap::Writer::open(std::move(sink), writer_options(options.compression));
    if (!opened_writer) return std::move(opened_writer).error();
    // Destroying the writer finishes the file when nothing else did, on every path out of here.
    std::optional<tavrolune_mcap::Writer> writer(std::move(*opened_writer));

    auto [sender, receiver] = tavrolune::channel::unbounded<RecordedMessage>();
    std::vector<std::string> keys;
    std::vector<HeldTopic> topics;
    for (const auto& [key, schema_name] : *discovered) {
        const auto definition = schemas.find("schemas/" + schema_name + ".msg");
        if (definition == schemas.end()) {
            log::warn(kLogTarget, "No schema found for topic: {} encoding: {}", key, schema_name);
            continue;
        }
        auto schema_id = writer->add_schema(schema_name, "ros2msg", bytes_of(definition->second));
        if (!schema_id) return std::move(schema_id).error();
        // The bus key always begins with "rt/": the channel's topic is the rest from the '/'.
        auto channel_id = writer->add_channel(*schema_id, key.substr(2), "cdr");
        if (!channel_id) return std::move(channel_id).error();
        keys.push_back(key);
        topics.push_back({*channel_id, intake->stream(key)});
    }
    auto started = start_topics(stages, options, keys, topics, sender, intake, *stop_bus);
    if (!started) return stages.finish(std::move(started).error());
    sender.reset();  // the channel closes once the last topic thread has ended
    StorageGuard guard(path);
    auto ended = write_loop(std::move(receiver), *writer, *stop_bus, guard);
    if (!ended) return stages.finish(own_text(std::move(ended).error().context("Error writing to file")));
    writer.reset();  // the file is finished; the writer and the file close
    TAVROLUNE_TRY_VOID(stages.finish());
    log::info(kLogTarget, "Saved MCAP to {}", path);
    return {};
}

}  // namespace tavrolune_recorder
