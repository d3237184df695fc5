#include "tavrolune-replay/src/replay.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-replay/src/image.hpp"
#include "tavrolune-replay/src/messages.hpp"
#include "tavrolune-replay/src/recording.hpp"
#include "tavrolune-replay/src/services.hpp"

namespace tavrolune_replay {

namespace log = tavrolune::log;

// ---- pacing ----

std::uint64_t Pacer::target_ns(std::uint64_t offset, double speed) noexcept {
    if (offset == 0) return 0;
    const double quotient = static_cast<double>(offset) / speed;
    if (!(quotient >= 0.0)) return 0;                   // negative or not a number
    constexpr double kBeyond = 18446744073709551616.0;  // 2^64
    if (quotient >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(quotient);
}

void Pacer::reset() noexcept {
    reference_log_time_ = 0;
    reference_instant_ = Clock::now();
}

Pacer::Clock::time_point Pacer::due(std::uint64_t log_time) {
    if (reference_log_time_ == 0) {
        reference_log_time_ = log_time;
        reference_instant_ = Clock::now();
        return reference_instant_;
    }
    // A message not after the reference is due at once.
    if (log_time <= reference_log_time_) return reference_instant_;
    const std::uint64_t target = target_ns(log_time - reference_log_time_, speed_);
    const std::int64_t start = reference_instant_.time_since_epoch().count();
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    if (target > static_cast<std::uint64_t>(kLast - start)) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(start + static_cast<std::int64_t>(target)));
}

Pacer::Clock::time_point Pacer::wait(std::uint64_t log_time) {
    const Clock::time_point deadline = due(log_time);
    // A message already due goes at once: arming a timer costs more than republishing a small
    // message, and nothing else shares this thread.
    if (deadline <= Clock::now()) return deadline;
    const std::int64_t ns = deadline.time_since_epoch().count();
    const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // steady_clock is CLOCK_MONOTONIC; an absolute sleep does not drift when it is interrupted.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    return deadline;
}

// ---- H.264 ----

void stream_h264(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session) {
    const log::Span span(kLogTarget, "stream_h264");
    auto message = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(data);
    if (!message) {
        log::error(kLogTarget, "Could not deserialize CompressedVideo message: {}",
                   message.error().to_string());
        return;
    }
    if (message->format != "h264") {
        log::error(kLogTarget, "Unsupported CompressedVideo format {}", message->format);
        return;
    }
    if (!state) {
        auto created = video_decode::VideoDecoder::create();
        if (!created) {
            log::error(kLogTarget, "Could not decode video message: {}", created.error().to_string());
            return;
        }
        state.emplace(std::move(*created));
    }
    const video_decode::DecodeOutcome outcome = video_decode::decode_message(*state, g2d, message->data);
    if (const auto* failed = std::get_if<video_decode::Failed>(&outcome)) {
        log::error(kLogTarget, "Could not decode video message: {}", failed->error.to_string());
        return;
    }
    if (const auto* converted = std::get_if<video_decode::Converted>(&outcome)) {
        const tavrolune_msgs::Header header{message->timestamp, message->frame_id};
        messages::publish_frame(session, args.dma_topic, header, state->images[converted->slot].borrow(),
                                pid);
    }
}

// ---- interrupt ----

bool install_interrupt_handler(std::atomic<bool>& keep_running) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return false;
    try {
        std::thread([&keep_running, interrupt] {
            while (true) {
                int signal = 0;
                if (::sigwait(&interrupt, &signal) != 0) continue;
                if (!keep_running.exchange(false)) {
                    // A second interrupt before the replay noticed the first: end now.
                    std::fflush(nullptr);
                    ::_exit(0);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// ---- the main task ----

namespace {

constexpr std::string_view kCompressedVideo = "foxglove_msgs/msg/CompressedVideo";
constexpr std::string_view kCompressedImage = "sensor_msgs/msg/CompressedImage";
constexpr std::string_view kDmaBuffer = "tavrolune_msgs/msg/DmaBuffer";

// ["rt/camera/h264", "rt/camera/info"]
std::string key_list(const std::vector<std::string>& keys) {
    std::vector<std::string> quoted;
    quoted.reserve(keys.size());
    for (const std::string& k : keys) quoted.push_back(tavrolune::quote_text(k));
    return tavrolune::list_form(quoted);
}

// {\n    "/camera/h264",\n}
std::string topic_block(const recording::TopicSet& topics) {
    if (topics.empty()) return "{}";
    std::string out = "{\n";
    for (const std::string& t : topics) out += "    " + tavrolune::quote_text(t) + ",\n";
    return out + "}";
}

enum class PassEnd { StartOver, Stop };

// One pass over the recording, from its set-up to its release (members are released in the
// reverse of the order they are declared: the stream first, the bus session last).
PassEnd run_pass(const args::Args& args, std::span<const std::uint8_t> file,
                 std::atomic<bool>& keep_running) {
    const std::string path = args.mcap.native();
    auto stream = tavrolune_mcap::MessageStream::open(file);
    if (!stream) {
        log::error(kLogTarget, "Could not parse mcap file: {}", stream.error().to_string());
        return PassEnd::Stop;
    }
    log::info(kLogTarget, "Parsed MCAP file {}", path);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    bool video_seen = false;

    log::info(kLogTarget, "Publishing topics: {}", key_list(args.topics));
    log::info(kLogTarget, "Ignoring topics: {}", key_list(args.ignore_topics));
    auto selected = recording::select_topics(recording::topic_set(file), args.topics, args.ignore_topics);
    if (!selected) tavrolune::fatal(selected.error().to_string());
    log::info(kLogTarget, "Found the following topics to publish: {}", topic_block(*selected));
    if (selected->empty()) {
        // Nothing of the recording would ever be published: starting over would only spin.
        log::warn(kLogTarget, "No topic of the recording is selected; the replay ends");
        return PassEnd::Stop;
    }

    const services::ServiceTable table = services::load_table();
    if (args.system) {
        log::info(kLogTarget, "Stopping system services before replay");
        services::stop_services(table, *selected);
    } else {
        log::info(kLogTarget, "Keeping system services running");
    }

    auto config = tavrolune_bus::args_to_zenoh_config(args);
    if (!config) tavrolune::fatal(config.error().to_string());
    auto session = tavrolune_bus::Session::open(std::move(*config));
    if (!session) tavrolune::fatal(session.error().to_string());

    Pacer pacer(args.replay_speed);
    pacer.reset();

    auto g2d = g2d_sys::open_g2d(std::string(image::kLogTarget));
    if (!g2d) {
        log::error(kLogTarget, "Could not open G2D: {}", g2d.error().to_string());
        return PassEnd::Stop;
    }
    log::info(kLogTarget, "Opened G2D with version {}", g2d_sys::format_g2d_version(g2d->version()));

    std::optional<video_decode::VideoDecoder> decoder;
    recording::SelectedMessages messages(std::move(*stream), *selected);
    tavrolune_mcap::MessageView message;
    std::uint64_t published = 0;
    bool stopped = false;
    while (messages.next(message)) {
        if (!keep_running.load()) {
            stopped = true;
            break;
        }
        pacer.wait(message.header.log_time);
        // An interrupt during the wait: the wait is not cut short, but the message that was
        // waiting is not published either.
        if (!keep_running.load()) {
            stopped = true;
            break;
        }
        const std::string_view schema = message.schema ? std::string_view(message.schema->name) : "";
        if (schema == kCompressedVideo) {
            video_seen = true;
            stream_h264(message.data, decoder, *g2d, pid, args, *session);
            if (args.tracy) tavrolune::profiling::frame_mark("h264");
        } else if (schema == kDmaBuffer) {
            // Recorded announcements name descriptors of a process that is gone.
            continue;
        } else if (schema == kCompressedImage && !video_seen) {
            image::stream_jpeg(message.data, decoder, *g2d, pid, args, *session);
            if (args.tracy) tavrolune::profiling::frame_mark("jpeg");
        }
        {
            const log::Span publish(kLogTarget, "publish");
            recording::republish(*session, message, schema);
        }
        ++published;
        if (args.tracy) tavrolune::profiling::frame_mark();
    }
    PassEnd end = PassEnd::Stop;
    if (!stopped && !args.one_shot) {
        if (published == 0) {
            log::warn(kLogTarget, "No message of the selected topics could be published; the replay ends");
        } else {
            // Told before the pass is released: the G2D closing and the rest come after it.
            log::info(kLogTarget, "Replay finished, starting over...");
            end = PassEnd::StartOver;
        }
    }
    // Release in order: the decoder state's buffers before the G2D that made them, then G2D, then
    // the bus session (as the locals unwind).
    decoder.reset();
    g2d->close();
    return end;
}

}  // namespace

void run(const args::Args& args, std::atomic<bool>& keep_running, bool handle_interrupt) {
    auto mapping = recording::open_and_map(args.mcap);
    if (!mapping) {
        log::error(kLogTarget, "Could not open mcap file: {}", mapping.error().to_string());
        return;
    }
    log::info(kLogTarget, "Opened MCAP file {}", args.mcap.native());
    const std::span<const std::uint8_t> file(mapping->data(), mapping->size());
    if (args.list) {
        recording::list_topics(file, stdout);
        return;
    }
    if (handle_interrupt && !install_interrupt_handler(keep_running))
        tavrolune::fatal("Error setting Ctrl-C handler");
    while (run_pass(args, file, keep_running) == PassEnd::StartOver) {
    }
}

}  // namespace tavrolune_replay
