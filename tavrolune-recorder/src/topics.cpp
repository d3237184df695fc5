#include "tavrolune-recorder/src/topics.hpp"

#include <signal.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-recorder/src/storage.hpp"

namespace tavrolune_recorder {

namespace log = tavrolune::log;
using Clock = std::chrono::steady_clock;

namespace {

// Numbers a topic's samples and hands them to the writer.
class TopicWriter {
public:
    TopicWriter(std::uint16_t channel_id, std::uint64_t start_time, std::optional<args::UInt128> duration,
                MessageSender& sender, PayloadPool& pool, std::uint32_t first_sequence = 0)
        : channel_id_(channel_id),
          start_time_(start_time),
          duration_(duration),
          sender_(sender),
          pool_(pool),
          sequence_(first_sequence) {}

    // Sends the sample as the next message; true once the duration has passed with it.
    bool record(Arrival&& arrival) {
        RecordedMessage message;
        const std::uint64_t t = arrival.log_time;
        message.log_time = t;
        message.publish_time = t;
        message.sequence = sequence_;
        message.channel_id = channel_id_;
        message.data = std::move(arrival.data);
        message.pool = &pool_;
        (void)sender_.send(std::move(message));  // a writer that has stopped takes nothing more
        if (duration_ && t >= start_time_ && (t - start_time_) / 1'000'000'000u >= *duration_) return true;
        ++sequence_;
        return false;
    }
    std::uint32_t sequence() const noexcept { return sequence_; }

private:
    std::uint16_t channel_id_;
    std::uint64_t start_time_;
    std::optional<args::UInt128> duration_;
    MessageSender& sender_;
    PayloadPool& pool_;
    std::uint32_t sequence_;
};

// A stop notice, a stop that came before the thread could watch for one, or a stop bus that is gone.
bool stop_requested(StopReader& stop, const TopicStream& stream, const std::string& key) {
    auto notice = stop.try_recv();
    if (!notice && notice.error() == tavrolune::channel::RecvError::Empty && !stream.stop_requested())
        return false;
    log::debug(kLogTarget, "Program stopped finishing writing MCAP for {}.....", key);
    return true;
}

// The receive loop both kinds of topic share; `take` records one sample and says whether the loop
// ends with it.
// Once the loop has ended, the stream takes no more: what would still arrive is never recorded,
// so it is neither copied nor kept.
template <typename Take>
void receive_loop(TopicStream& stream, const std::string& key, StopReader& stop, Take take) {
    for (;;) {
        if (stop_requested(stop, stream, key)) {
            // What reached the stream before the stop belongs to the recording.
            std::deque<Arrival> held = stream.take_all();
            for (; !held.empty(); held.pop_front()) {
                if (take(std::move(held.front()))) break;
            }
            for (Arrival& a : held) stream.pool().give_back(std::move(a.data));
            stream.discard();
            return;
        }
        auto arrival = stream.recv_until(Clock::now() + kLostTopicWait);
        if (!arrival) {
            if (!stream.stop_requested()) log::warn(kLogTarget, "Lost topic: {}", key);
            continue;
        }
        if (take(std::move(*arrival))) {
            stream.discard();
            return;
        }
    }
}

std::mutex g_signal_mutex;
std::shared_ptr<StopBus> g_armed_bus;  // guarded by g_signal_mutex
std::function<void()> g_first;         // guarded by g_signal_mutex
bool g_pending = false;                // a signal came before the run was armed; guarded too

// Each SIGINT or SIGTERM, on the signal thread.
void on_stop_signal(int signal_number) {
    std::shared_ptr<StopBus> bus;
    std::function<void()> first;
    {
        std::lock_guard lock(g_signal_mutex);
        bus = g_armed_bus;
        first = g_first;
        if (!bus) g_pending = true;  // the run acts on it once it is armed
    }
    if (!bus) return;
    if (first) first();
    if (signal_number == SIGINT) {
        log::debug(kLogTarget, "Received Ctrl+C (SIGINT) signal");
        bus->broadcast({});
    } else {
        bus->broadcast({});
        log::debug(kLogTarget, "Received SIGTERM signal");
    }
}

}  // namespace

void record_topic(std::uint16_t channel_id, std::uint64_t start_time, std::optional<args::UInt128> duration,
                  MessageSender& sender, TopicStream& stream, const std::string& key, StopReader& stop,
                  std::uint32_t first_sequence) {
    TopicWriter writer(channel_id, start_time, duration, sender, stream.pool(), first_sequence);
    receive_loop(stream, key, stop, [&](Arrival&& arrival) { return writer.record(std::move(arrival)); });
}

void record_cube_topic(std::uint16_t channel_id, std::uint64_t start_time, const args::Args& options,
                       MessageSender& sender, TopicStream& stream, const std::string& key, StopReader& stop) {
    TopicWriter writer(channel_id, start_time, options.duration, sender, stream.pool());
    // By arrival, from the first frame on: frames held since discovery came before the thread began.
    std::optional<FrameRateLimit> limit;
    receive_loop(stream, key, stop, [&](Arrival&& arrival) {
        if (!limit) limit.emplace(options.cube_fps.value_or(0), arrival.received);
        const auto since = limit->admit(arrival.received);
        if (!since) {
            stream.pool().give_back(std::move(arrival.data));
            return false;
        }
        log::debug(kLogTarget, "Processing frame: {} | Time since last frame: {}", writer.sequence(),
                   tavrolune::format_duration(*since));
        return writer.record(std::move(arrival));
    });
}

void topic_thread(const args::Args& options, const std::string& key, std::uint16_t channel_id,
                  MessageSender sender, const std::shared_ptr<TopicStream>& stream, StopReader stop,
                  std::uint32_t first_sequence) {
    const std::uint64_t start_time = wall_clock_ns();
    if (options.cube_fps && key == kCubeTopic) {
        record_cube_topic(channel_id, start_time, options, sender, *stream, key, stop);
    } else {
        record_topic(channel_id, start_time, options.duration, sender, *stream, key, stop, first_sequence);
    }
    stream->discard();
    report_dropped(*stream, key);
}

std::vector<std::uint32_t> record_held(const std::vector<HeldTopic>& topics, MessageSender& sender) {
    std::vector<std::deque<Arrival>> held;
    std::vector<TopicWriter> writers;
    held.reserve(topics.size());
    writers.reserve(topics.size());
    for (const HeldTopic& topic : topics) {
        held.push_back(topic.stream->take_all());
        writers.emplace_back(topic.channel_id, 0, std::nullopt, sender, topic.stream->pool());
    }
    // Each topic's samples are in the order they came; the next one of all is the oldest of their
    // heads (on a tie, that of the topic given first).
    for (;;) {
        std::size_t next = held.size();
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i].empty()) continue;
            if (next == held.size() || held[i].front().received < held[next].front().received) next = i;
        }
        if (next == held.size()) break;
        (void)writers[next].record(std::move(held[next].front()));  // no duration: never the last
        held[next].pop_front();
    }
    std::vector<std::uint32_t> numbered;
    numbered.reserve(writers.size());
    for (const TopicWriter& writer : writers) numbered.push_back(writer.sequence());
    return numbered;
}

void report_dropped(const TopicStream& stream, const std::string& key) {
    if (const std::size_t dropped = stream.pool().dropped(); dropped > 0)
        log::warn(kLogTarget, "Dropped {} samples of {}: more than {} MiB of it waited to be written",
                  dropped, key, stream.pool().topic_bound() >> 20);
}

FrameRateLimit::FrameRateLimit(std::uint32_t cube_fps, Clock::time_point start)
    : interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(1.0 / (cube_fps == 0 ? 30.0 : static_cast<double>(cube_fps))))),
      next_allowed_(start) {}

std::optional<std::chrono::nanoseconds> FrameRateLimit::admit(Clock::time_point now) {
    if (now < next_allowed_) return std::nullopt;
    const Clock::time_point begun = next_allowed_ - interval_;
    const std::chrono::nanoseconds since = now > begun ? now - begun : std::chrono::nanoseconds(0);
    next_allowed_ += interval_;
    if (next_allowed_ < now) next_allowed_ = now + interval_;
    return since;
}

tavrolune::Result<void> start_signal_thread(tavrolune::Stages& stages) {
    auto watched = tavrolune::watch_signals(stages, {SIGINT, SIGTERM}, on_stop_signal);
    if (!watched)
        return tavrolune::Error{watched.error().kind,
                                "Error creating signal iterator: " + tavrolune::errno_text(watched.error())};
    return {};
}

void arm_signal_thread(std::shared_ptr<StopBus> stop_bus, const std::function<void()>& first) {
    bool pending = false;
    {
        std::lock_guard lock(g_signal_mutex);
        g_armed_bus = std::move(stop_bus);
        g_first = first;
        pending = std::exchange(g_pending, false);
    }
    if (pending && first) first();
}

}  // namespace tavrolune_recorder
