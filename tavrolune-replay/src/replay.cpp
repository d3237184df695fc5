#include "tavrolune-replay/src/replay.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-core/src/thread.hpp"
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
    sleep_until(deadline);
    return deadline;
}

void Pacer::sleep_until(Clock::time_point deadline) {
    // A message already due goes at once: arming a timer costs more than republishing a small
    // message, and nothing else shares this thread.
    if (deadline <= Clock::now()) return;
    const std::int64_t ns = deadline.time_since_epoch().count();
    const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // steady_clock is CLOCK_MONOTONIC; an absolute sleep does not drift when it is interrupted.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// ---- H.264 ----

std::optional<messages::DecodedFrame> decode_h264(std::span<const std::uint8_t> data,
                                                  std::optional<video_decode::VideoDecoder>& state,
                                                  const g2d_sys::G2D& g2d) {
    const log::Span span(kLogTarget, "stream_h264");
    auto message = tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(data);
    if (!message) {
        log::error(kLogTarget, "Could not deserialize CompressedVideo message: {}",
                   message.error().to_string());
        return std::nullopt;
    }
    if (message->format != "h264") {
        log::error(kLogTarget, "Unsupported CompressedVideo format {}", message->format);
        return std::nullopt;
    }
    if (!state) {
        auto created = video_decode::VideoDecoder::create();
        if (!created) {
            log::error(kLogTarget, "Could not decode video message: {}", created.error().to_string());
            return std::nullopt;
        }
        state.emplace(std::move(*created));
    }
    const video_decode::DecodeOutcome outcome = video_decode::decode_message(*state, g2d, message->data);
    if (const auto* failed = std::get_if<video_decode::Failed>(&outcome)) {
        log::error(kLogTarget, "Could not decode video message: {}", failed->error.to_string());
        return std::nullopt;
    }
    if (const auto* converted = std::get_if<video_decode::Converted>(&outcome))
        return messages::DecodedFrame{{message->timestamp, std::move(message->frame_id)},
                                      state->images[converted->slot].borrow()};
    return std::nullopt;
}

void stream_h264(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session) {
    if (const auto frame = decode_h264(data, state, g2d))
        messages::publish_frame(session, args.dma_topic, *frame, pid);
}

// ---- interrupt ----

bool install_interrupt_handler(std::atomic<bool>& keep_running) {
    auto watched = tavrolune::watch_signals({SIGINT}, [&keep_running](int) {
        if (!keep_running.exchange(false)) {
            // A second interrupt before the replay noticed the first: end now.
            std::fflush(nullptr);
            ::_exit(0);
        }
    });
    return static_cast<bool>(watched);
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

std::string_view schema_name(const tavrolune_mcap::MessageView& message) {
    return message.schema ? std::string_view(message.schema->name) : "";
}

// A selected message on its way through the loop.
struct Turn {
    tavrolune_mcap::MessageView message;
    // The message's data, copied once the stream has to move past the message before its turn
    // (a moved Turn keeps these heap bytes, so the view stays valid).
    std::vector<std::uint8_t> bytes;
    bool copied = false;
    // The image paths have had the message (each has it once, in file order); what they left to
    // announce, and the profiler's frame mark of the path that took it.
    bool prepared = false;
    std::optional<messages::DecodedFrame> frame;
    const char* frame_mark = nullptr;

    void copy_data() {
        if (copied) return;
        bytes.assign(message.data.begin(), message.data.end());
        message.data = bytes;
        copied = true;
    }
};

// The selected messages of a pass, with the image paths' decoding taken out of the instant a
// message is due. Decoding and blitting a picture takes milliseconds; done after its due instant
// it would make the picture's announcement late, and every message queued behind it too. So a
// message's picture is decoded before the loop waits for it, and while the loop waits for an
// earlier message (a camera's pictures come a few milliseconds after its other topics of the same
// frame, and that gap is shorter than a decode) the next picture is decoded already, its message
// and those before it kept in a short window. Only the announcement is left to the due instant.
// Decoding stays in file order, each message once, and no picture is decoded while another waits
// for its announcement, so the ring (four buffers, remade when the picture size changes) never
// changes under a buffer that is still to be announced.
class PassMessages {
public:
    PassMessages(recording::SelectedMessages messages, double speed,
                 std::optional<video_decode::VideoDecoder>& decoder, const g2d_sys::G2D& g2d)
        : messages_(std::move(messages)), speed_(speed), decoder_(&decoder), g2d_(&g2d) {}

    // The next message in file order: from the window, else from the stream.
    bool next(Turn& turn) {
        if (!window_.empty()) {
            turn = std::move(window_.front());
            window_.pop_front();
            return true;
        }
        turn = Turn{};
        if (!ended_ && messages_.next(turn.message)) return true;
        ended_ = true;
        return false;
    }

    // Hands the message to its image path, if it has one.
    void prepare(Turn& turn) {
        turn.prepared = true;
        const std::string_view schema = schema_name(turn.message);
        if (schema == kCompressedVideo) {
            video_seen_ = true;
            turn.frame = decode_h264(turn.message.data, *decoder_, *g2d_);
            turn.frame_mark = "h264";
        } else if (schema == kCompressedImage && !video_seen_) {
            turn.frame = image::decode_jpeg(turn.message.data, *decoder_, *g2d_);
            turn.frame_mark = "jpeg";
        }
    }

    // While `current` waits for `deadline`: decodes the next picture of the recording, unless a
    // decoded one is waiting for its announcement or a later wait before the picture's turn is
    // longer than this one. The longest wait is where a decode is most likely to fit, and where
    // one that does not fit makes the least late; how long a decode takes varies too much (key
    // frames, a busy machine) to be foretold. Only once the pass has met a picture: the messages
    // of a recording without any are never copied.
    void prepare_ahead(Turn& current, Pacer::Clock::time_point deadline) {
        if (!decoder_->has_value() || current.frame) return;
        if (std::any_of(window_.begin(), window_.end(), [](const Turn& t) { return t.frame.has_value(); }))
            return;
        const std::int64_t wait = (deadline - Pacer::Clock::now()).count();
        if (wait <= 0) return;
        std::size_t first = 0;  // the window's prepared messages come first
        while (first < window_.size() && window_[first].prepared) ++first;
        std::uint64_t longest = 0;  // nanoseconds
        std::uint64_t previous = (first == 0 ? current : window_[first - 1]).message.header.log_time;
        for (std::size_t i = first;; ++i) {
            if (i == window_.size()) {
                if (i == kWindow || ended_) return;
                current.copy_data();
                Turn ahead;
                if (!messages_.next(ahead.message)) {
                    ended_ = true;
                    return;
                }
                ahead.copy_data();
                window_.push_back(std::move(ahead));
            }
            const std::uint64_t log_time = window_[i].message.header.log_time;
            if (log_time > previous)
                longest = std::max(longest, Pacer::target_ns(log_time - previous, speed_));
            previous = log_time;
            const std::string_view schema = schema_name(window_[i].message);
            if (schema != kCompressedVideo && !(schema == kCompressedImage && !video_seen_)) continue;
            if (static_cast<std::uint64_t>(wait) < longest) return;
            // What comes before the picture has no image path: only the picture is decoded.
            for (std::size_t k = first; k <= i; ++k) prepare(window_[k]);
            return;
        }
    }

private:
    // Messages read ahead at most; a camera's frame has four.
    static constexpr std::size_t kWindow = 8;

    recording::SelectedMessages messages_;
    double speed_;
    bool ended_ = false;
    std::deque<Turn> window_;
    std::optional<video_decode::VideoDecoder>* decoder_;
    const g2d_sys::G2D* g2d_;
    bool video_seen_ = false;
};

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
    PassMessages messages(recording::SelectedMessages(std::move(*stream), *selected), args.replay_speed,
                          decoder, *g2d);
    Turn turn;
    std::uint64_t published = 0;
    bool stopped = false;
    while (messages.next(turn)) {
        if (!keep_running.load()) {
            stopped = true;
            break;
        }
        const Pacer::Clock::time_point deadline = pacer.due(turn.message.header.log_time);
        if (!turn.prepared) messages.prepare(turn);
        messages.prepare_ahead(turn, deadline);
        Pacer::sleep_until(deadline);
        // An interrupt during the wait: the wait is not cut short, but the message that was
        // waiting is not published either.
        if (!keep_running.load()) {
            stopped = true;
            break;
        }
        const std::string_view schema = schema_name(turn.message);
        // Recorded announcements name descriptors of a process that is gone.
        if (schema == kDmaBuffer) continue;
        if (turn.frame) messages::publish_frame(*session, args.dma_topic, *turn.frame, pid);
        if (args.tracy && turn.frame_mark != nullptr) tavrolune::profiling::frame_mark(turn.frame_mark);
        {
            const log::Span publish(kLogTarget, "publish");
            recording::republish(*session, turn.message, schema);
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
