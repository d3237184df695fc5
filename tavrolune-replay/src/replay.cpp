#include "tavrolune-replay/src/replay.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/program.hpp"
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
                                                  const g2d_sys::G2D& g2d, video_decode::PictureGuard& guard,
                                                  const std::string& topic) {
    const log::Span span(kLogTarget, "stream_h264");
    if (!guard.decodes(topic)) return std::nullopt;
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
    const video_decode::DecodeOutcome outcome =
        video_decode::decode_message(*state, g2d, message->data, guard.largest());
    if (const auto* failed = std::get_if<video_decode::Failed>(&outcome)) {
        log::error(kLogTarget, "Could not decode video message: {}", failed->error.to_string());
        // The picture's size as far as known: the stream's, or the one its parameter sets announce.
        std::optional<video_decode::Size> size = state->ring_size;
        if (!size) {
            if (auto sizes = video_decode::sequence_sizes(message->data); sizes && !sizes->empty())
                size = sizes->front();
        }
        guard.failed(topic, size);
        return std::nullopt;
    }
    if (const auto* converted = std::get_if<video_decode::Converted>(&outcome)) {
        guard.decoded(topic);
        return messages::DecodedFrame{{message->timestamp, std::move(message->frame_id)},
                                      state->images[converted->slot].borrow()};
    }
    return std::nullopt;
}

void stream_h264(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session) {
    video_decode::PictureGuard one_message;
    if (const auto frame = decode_h264(data, state, g2d, one_message, {}))
        messages::publish_frame(session, args.dma_topic, *frame, pid);
}

// ---- interrupt ----

tavrolune::Result<void> install_interrupt_handler(tavrolune::Stages& stages,
                                                  std::atomic<bool>& keep_running) {
    auto on_interrupt = [&keep_running](int) {
        // A second interrupt before the replay noticed the first: end now.
        if (!keep_running.exchange(false)) tavrolune::program::end_now(0);
    };
    return tavrolune::watch_signals(stages, {SIGINT}, on_interrupt).context("Error setting Ctrl-C handler");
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

// A selected message on its way from the stream to the bus: read and copied ahead by the
// decoding thread, paced and published by the main task.
struct Turn {
    tavrolune_mcap::MessageView message;  // its data lies in `bytes`
    std::vector<std::uint8_t> bytes;
    // The image path that takes the message ("h264", "jpeg": also the profiler's frame mark).
    const char* image_path = nullptr;
    // Where the message's picture is, under the read-ahead's lock: still to be decoded, decoded and
    // waiting for its turn, due before it was decoded (the decoding thread announces it then), or
    // done with (announced, or the decoding gave nothing to announce).
    enum class Picture : std::uint8_t { None, Waiting, Ready, Late, Done };
    Picture picture = Picture::None;
    std::optional<messages::DecodedFrame> frame;
    // The coded size of the pass's first H.264 picture, when its access unit carries a parameter set.
    std::optional<video_decode::Size> coded;
};

// The selected messages of a pass, read ahead on a thread of its own that also decodes their
// pictures, so that a picture is ready when it is due and a slow one delays its own announcement
// only: the main task publishes every message at its instant, and a picture decoded after its
// instant is announced by this thread as soon as it is ready.
//
// Decoding stays in file order, each picture once. A picture is decoded only once every picture
// decoded before it has been announced: the ring (four buffers, remade when the picture size
// changes) then never changes under a buffer still to be announced, and a buffer is overwritten
// no sooner than three announcements after its own, as when decoding took its turn. Before the
// pass's clock starts, when nothing has been announced yet, the first pictures are decoded too,
// one for each buffer of the ring, unless one would remake the ring (should it do so all the
// same, the pictures waiting in it are dropped): the decoder is made then, and the first
// conversions into each buffer, slower than the later ones, fall before the clock.
// Reading ahead is bounded in messages and bytes, the pictures still to be decoded included, so
// that a picture slow to decode delays the messages after it only once the window is spent.
class ReadAhead {
public:
    ReadAhead(recording::SelectedMessages messages, const g2d_sys::G2D& g2d,
              const tavrolune_bus::Session& session, const std::string& dma_topic, std::uint32_t pid,
              video_decode::PictureGuard& guard)
        : messages_(std::move(messages)),
          g2d_(&g2d),
          session_(&session),
          dma_topic_(&dma_topic),
          pid_(pid),
          guard_(&guard) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops and joins the thread (its stage goes first); the decoder state (its ring's buffers)
    // goes with the object.
    ~ReadAhead() = default;

    // Starts the thread and waits until it is ahead: the window is full (or the recording read to
    // its end) and the first picture of each image path in it is decoded, with the decoder made.
    tavrolune::Result<void> start() {
        TAVROLUNE_TRY_VOID(
            stages_.start("decode", [this](const std::stop_token& stop) -> tavrolune::Result<void> {
                run(stop);
                return {};
            }));
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return primed_; });
        return {};
    }

    // The next message in file order, once the thread has read it; null at the end.
    std::shared_ptr<Turn> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !window_.empty() || ended_; });
        if (window_.empty()) return nullptr;
        std::shared_ptr<Turn> turn = std::move(window_.front());
        window_.pop_front();
        window_bytes_ -= turn->bytes.size();
        changed_.notify_all();
        return turn;
    }

    // At the message's instant: its decoded picture, to be announced now (then announced() is
    // called), or nothing. A picture not decoded yet is announced by the thread when it is.
    std::optional<messages::DecodedFrame> claim(Turn& turn) {
        const std::lock_guard lock(mutex_);
        if (turn.picture == Turn::Picture::Waiting) turn.picture = Turn::Picture::Late;
        if (turn.picture != Turn::Picture::Ready) return std::nullopt;
        turn.picture = Turn::Picture::Done;
        return std::exchange(turn.frame, std::nullopt);
    }
    void announced() {
        const std::lock_guard lock(mutex_);
        ++announced_;
        changed_.notify_all();
    }

private:
    // A camera's frame is a few messages; this holds well over a second of them. The pictures
    // not decoded yet are held to the same bounds, those that were published already included: a
    // picture slow to decode holds up the reading of what follows only once the window is full.
    static constexpr std::size_t kWindow = 256;
    static constexpr std::size_t kWindowBytes = std::size_t{16} << 20;

    bool may_decode() const {
        if (undecoded_.empty()) return false;
        if (announced_ == converted_) return true;
        const Turn& next = *undecoded_.front();
        return !primed_ && converted_ - announced_ < video_decode::kRingSize && keeps_ring(next);
    }
    // Whether decoding the picture leaves the ring as it is: a JPEG of another size is skipped, an
    // H.264 picture remakes it unless its coded size is the ring's in whole macroblocks.
    bool keeps_ring(const Turn& turn) const {
        if (!decoder_ || !decoder_->ring_size || std::string_view(turn.image_path) == "jpeg") return true;
        const auto macroblocks = [](std::uint32_t side) { return (side + 15) / 16 * 16; };
        return turn.coded && turn.coded->width == macroblocks(decoder_->ring_size->width) &&
               turn.coded->height == macroblocks(decoder_->ring_size->height);
    }
    bool may_read() const {
        return !ended_ && window_.size() < kWindow && window_bytes_ < kWindowBytes &&
               undecoded_.size() < kWindow && undecoded_bytes_ < kWindowBytes;
    }

    // Reading goes first while the window has room (it is a copy of a message's bytes); decoding
    // takes the time between.
    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (may_read()) {
                read_one(lock);
            } else if (may_decode()) {
                decode_one(lock, stop);
            } else {
                primed_ = true;
                changed_.notify_all();
                changed_.wait(lock, stop, [&] { return may_decode() || may_read(); });
            }
        }
    }

    // The next message into the window; called and returning with the lock held.
    void read_one(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        std::shared_ptr<Turn> turn = read();
        lock.lock();
        if (!turn) {
            ended_ = true;
        } else {
            window_bytes_ += turn->bytes.size();
            if (turn->picture == Turn::Picture::Waiting) {
                undecoded_bytes_ += turn->bytes.size();
                undecoded_.push_back(turn);
            }
            window_.push_back(std::move(turn));
        }
        changed_.notify_all();
    }

    // The next picture decoded, then left for its instant or announced when that has passed;
    // called and returning with the lock held.
    void decode_one(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
        std::shared_ptr<Turn> turn = std::move(undecoded_.front());
        undecoded_.pop_front();
        undecoded_bytes_ -= turn->bytes.size();
        lock.unlock();
        const bool had_ring = decoder_ && decoder_->ring_size;
        const video_decode::Size ring = had_ring ? *decoder_->ring_size : video_decode::Size{};
        std::optional<messages::DecodedFrame> frame = decode(*turn);
        lock.lock();
        if (had_ring && decoder_->ring_size != ring) {
            // Remade while a first picture of the other path was waiting (before the
            // clock): its buffer is gone, and so is its announcement.
            for (const std::shared_ptr<Turn>& waiting : window_) {
                if (waiting->picture != Turn::Picture::Ready) continue;
                waiting->picture = Turn::Picture::Done;
                waiting->frame.reset();
                ++announced_;
            }
        }
        if (!frame) {
            turn->picture = Turn::Picture::Done;
        } else if (++converted_; turn->picture == Turn::Picture::Late) {
            turn->picture = Turn::Picture::Done;
            lock.unlock();
            if (!stop.stop_requested()) messages::publish_frame(*session_, *dma_topic_, *frame, pid_);
            lock.lock();
            ++announced_;
        } else {
            turn->frame = std::move(frame);
            turn->picture = Turn::Picture::Ready;
        }
        changed_.notify_all();
    }

    // The next selected message with its bytes copied, and whether an image path takes it.
    std::shared_ptr<Turn> read() {
        auto turn = std::make_shared<Turn>();
        if (!messages_.next(turn->message)) return nullptr;
        const std::string_view schema = schema_name(turn->message);
        if (schema == kDmaBuffer) {
            turn->message.data = {};  // paced, never published
            return turn;
        }
        turn->bytes.assign(turn->message.data.begin(), turn->message.data.end());
        turn->message.data = turn->bytes;
        if (schema == kCompressedVideo) {
            // The pass's first picture of the path may be decoded before the clock starts: its
            // size tells whether that would keep the ring.
            if (!video_seen_) {
                if (auto video =
                        tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(turn->message.data)) {
                    auto sizes = video_decode::sequence_sizes(video->data);
                    if (sizes && !sizes->empty()) turn->coded = sizes->front();
                }
            }
            video_seen_ = true;
            turn->image_path = "h264";
        } else if (schema == kCompressedImage && !video_seen_) {
            turn->image_path = "jpeg";
        }
        if (turn->image_path != nullptr) turn->picture = Turn::Picture::Waiting;
        return turn;
    }

    std::optional<messages::DecodedFrame> decode(const Turn& turn) {
        const std::string& topic = turn.message.channel->topic;
        if (std::string_view(turn.image_path) == "h264")
            return decode_h264(turn.message.data, decoder_, *g2d_, *guard_, topic);
        return image::decode_jpeg(turn.message.data, decoder_, *g2d_, *guard_, topic);
    }

    // Used by the thread alone.
    recording::SelectedMessages messages_;
    std::optional<video_decode::VideoDecoder> decoder_;
    bool video_seen_ = false;
    const g2d_sys::G2D* g2d_;
    const tavrolune_bus::Session* session_;
    const std::string* dma_topic_;
    std::uint32_t pid_;
    video_decode::PictureGuard* guard_;  // the run's, for every pass

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::shared_ptr<Turn>> window_;  // read, not taken yet
    std::size_t window_bytes_ = 0;
    std::deque<std::shared_ptr<Turn>> undecoded_;  // pictures, in file order
    std::size_t undecoded_bytes_ = 0;
    std::uint64_t converted_ = 0;  // pictures decoded into the ring
    std::uint64_t announced_ = 0;  // of those, announced
    bool ended_ = false;
    bool primed_ = false;
    tavrolune::Stages stages_;  // last: stopped and joined before the members it uses go
};

// The recording's topics the options select, as the log tells them.
recording::TopicSet selected_topics(const args::Args& args, std::span<const std::uint8_t> file) {
    log::info(kLogTarget, "Publishing topics: {}", key_list(args.topics));
    log::info(kLogTarget, "Ignoring topics: {}", key_list(args.ignore_topics));
    recording::TopicSet selected =
        recording::select_topics(recording::topic_set(file), args.topics, args.ignore_topics);
    log::info(kLogTarget, "Found the following topics to publish: {}", topic_block(selected));
    return selected;
}

// What a pass published, and whether an interrupt ended it.
struct Published {
    std::uint64_t messages = 0;
    bool stopped = false;
};

// Publishes one message at its instant: its picture's announcement first, when it has one.
void publish_turn(const args::Args& args, ReadAhead& ahead, const tavrolune_bus::Session& session,
                  std::uint32_t pid, Turn& turn, std::string_view schema) {
    bool announced = false;
    if (turn.image_path != nullptr) {
        if (const auto frame = ahead.claim(turn)) {
            messages::publish_frame(session, args.dma_topic, *frame, pid);
            announced = true;
        }
        if (args.tracy) tavrolune::profiling::frame_mark(turn.image_path);
    }
    {
        const log::Span publish(kLogTarget, "publish");
        recording::republish(session, turn.message, schema);
    }
    // The next picture is decoded from here on: not while this one's message is being put.
    if (announced) ahead.announced();
}

// Publishes what the read-ahead hands out, each message at its recorded instant scaled by the
// speed, until the recording ends or an interrupt comes.
Published publish_in_time(const args::Args& args, ReadAhead& ahead, const tavrolune_bus::Session& session,
                          std::uint32_t pid, std::atomic<bool>& keep_running) {
    // The pictures are decoded on another thread meanwhile: when a message falls due during a
    // decode and the two threads share a processor, the message must not wait for the decode's
    // turn to end.
    const tavrolune::PromptWakeups prompt;
    Pacer pacer(args.replay_speed);
    pacer.reset();
    Published done;
    while (const std::shared_ptr<Turn> turn = ahead.next()) {
        if (!keep_running.load()) {
            done.stopped = true;
            break;
        }
        const Pacer::Clock::time_point deadline = pacer.due(turn->message.header.log_time);
        Pacer::sleep_until(deadline);
        // An interrupt during the wait: the wait is not cut short, but the message that was
        // waiting is not published either.
        if (!keep_running.load()) {
            done.stopped = true;
            break;
        }
        const std::string_view schema = schema_name(turn->message);
        // Recorded announcements name descriptors of a process that is gone.
        if (schema == kDmaBuffer) continue;
        const Pacer::Clock::time_point sent = Pacer::Clock::now();
        publish_turn(args, ahead, session, pid, *turn, schema);
        // The schedule kept, on the pass's own clock: for checking the pacing without the
        // scheduling of whoever receives the messages.
        log::trace(kLogTarget, "Sent {} at {} ns of the pass, due at {} ns",
                   recording::bus_key(turn->message.channel->topic), (sent - pacer.origin()).count(),
                   (deadline - pacer.origin()).count());
        ++done.messages;
        if (args.tracy) tavrolune::profiling::frame_mark();
    }
    return done;
}

// Whether the replay goes on with another pass after this one.
PassEnd end_of_pass(const args::Args& args, const Published& published) {
    if (published.stopped || args.one_shot) return PassEnd::Stop;
    if (published.messages == 0) {
        log::warn(kLogTarget, "No message of the selected topics could be published; the replay ends");
        return PassEnd::Stop;
    }
    // Told before the pass is released: the G2D closing and the rest come after it.
    log::info(kLogTarget, "Replay finished, starting over...");
    return PassEnd::StartOver;
}

// One pass over the recording, from its set-up to its release (members are released in the
// reverse of the order they are declared: the stream first, the bus session last).
tavrolune::Result<PassEnd> run_pass(const args::Args& args, std::span<const std::uint8_t> file,
                                    std::atomic<bool>& keep_running, video_decode::PictureGuard& guard) {
    const std::string path = args.mcap.native();
    auto stream = tavrolune_mcap::MessageStream::open(file);
    if (!stream) {
        log::error(kLogTarget, "Could not parse mcap file: {}", stream.error().to_string());
        return PassEnd::Stop;
    }
    log::info(kLogTarget, "Parsed MCAP file {}", path);
    const auto pid = static_cast<std::uint32_t>(::getpid());

    const recording::TopicSet selected = selected_topics(args, file);
    if (selected.empty()) {
        // Nothing of the recording would ever be published: starting over would only spin.
        log::warn(kLogTarget, "No topic of the recording is selected; the replay ends");
        return PassEnd::Stop;
    }

    const services::ServiceTable table = services::load_table();
    if (args.system) {
        log::info(kLogTarget, "Stopping system services before replay");
        TAVROLUNE_TRY_VOID(services::stop_services(table, selected));
    } else {
        log::info(kLogTarget, "Keeping system services running");
    }

    TAVROLUNE_TRY(auto config, tavrolune_bus::args_to_zenoh_config(args.bus));
    TAVROLUNE_TRY(auto session, tavrolune_bus::Session::open(std::move(config)));

    auto g2d = g2d_sys::open_g2d(std::string(image::kLogTarget));
    if (!g2d) {
        log::error(kLogTarget, "Could not open G2D: {}", g2d.error().to_string());
        return PassEnd::Stop;
    }
    log::info(kLogTarget, "Opened G2D with version {}", g2d_sys::format_g2d_version(g2d->version()));

    // The first pictures are decoded before the pass's clock starts: its first message is due at
    // once, and nothing of making the decoder falls into the schedule.
    std::optional<ReadAhead> ahead;
    ahead.emplace(recording::SelectedMessages(std::move(*stream), selected), *g2d, session, args.dma_topic,
                  pid, guard);
    if (auto started = ahead->start(); !started) {
        log::error(kLogTarget, "Could not start decoding: {}", started.error().to_string());
        ahead.reset();
        g2d->close();
        return PassEnd::Stop;
    }
    const PassEnd end = end_of_pass(args, publish_in_time(args, *ahead, session, pid, keep_running));
    // Release in order: the decoding thread and the decoder state's buffers before the G2D that
    // made them, then G2D, then the bus session (as the locals unwind).
    ahead.reset();
    g2d->close();
    return end;
}

}  // namespace

tavrolune::Result<void> run(const args::Args& args, std::atomic<bool>& keep_running, bool handle_interrupt) {
    auto mapping = recording::open_and_map(args.mcap);
    if (!mapping) {
        log::error(kLogTarget, "Could not open mcap file: {}", mapping.error().to_string());
        return {};
    }
    log::info(kLogTarget, "Opened MCAP file {}", args.mcap.native());
    const std::span<const std::uint8_t> file(mapping->data(), mapping->size());
    if (args.list) {
        recording::list_topics(file, stdout);
        return {};
    }
    // The interrupt's stage is stopped and joined once the passes are over, however they end.
    tavrolune::Stages stages;
    if (handle_interrupt) TAVROLUNE_TRY_VOID(install_interrupt_handler(stages, keep_running));
    // The recording's pictures are bounded by its own camera information, and a topic given up
    // stays so: every pass reads the same file.
    video_decode::PictureGuard guard(video_decode::largest_picture(recording::camera_size(file)));
    for (;;) {
        TAVROLUNE_TRY(const PassEnd end, run_pass(args, file, keep_running, guard));
        if (end != PassEnd::StartOver) return stages.finish();
    }
}

}  // namespace tavrolune_replay
