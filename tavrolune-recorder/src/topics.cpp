#include "tavrolune-recorder/src/topics.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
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
                MessageSender& sender, PayloadPool* pool)
        : channel_id_(channel_id),
          start_time_(start_time),
          duration_(duration),
          sender_(sender),
          pool_(pool) {}

    // Sends the sample as the next message; true once the duration has passed with it.
    bool record(const tavrolune_bus::Sample& sample) {
        RecordedMessage message;
        // Its own copy: the bus shares one received batch's storage among its samples.
        message.data = pool_ != nullptr ? pool_->copy(sample.payload.span()) : sample.payload.to_vector();
        message.pool = pool_;
        const std::uint64_t t = wall_clock_ns();
        message.log_time = t;
        message.publish_time = t;
        message.sequence = sequence_;
        message.channel_id = channel_id_;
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
    PayloadPool* pool_;
    std::uint32_t sequence_ = 0;
};

// A stop notice, or a stop bus that is gone.
bool stop_requested(StopReader& stop, const std::string& key) {
    auto notice = stop.try_recv();
    if (!notice && notice.error() == tavrolune::channel::RecvError::Empty) return false;
    log::debug(kLogTarget, "Program stopped finishing writing MCAP for {}.....", key);
    return true;
}

// The receive loop both kinds of topic share; `take` records one sample and says whether the loop
// ends with it.
template <typename Take>
void receive_loop(const tavrolune_bus::Subscriber& subscriber, const std::string& key, StopReader& stop,
                  Take take) {
    for (;;) {
        if (stop_requested(stop, key)) {
            // What reached the subscriber before the stop belongs to the recording.
            for (const tavrolune_bus::Sample& sample : subscriber.take_all()) {
                if (take(sample)) return;
            }
            return;
        }
        auto sample = subscriber.recv_for(kLostTopicWait);
        if (!sample) {
            log::warn(kLogTarget, "Lost topic: {}", key);
            continue;
        }
        if (take(*sample)) return;
    }
}

std::mutex g_signal_mutex;
std::shared_ptr<StopBus> g_armed_bus;  // guarded by g_signal_mutex

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process as the signal would have had nobody taken it.
[[noreturn]] void default_action(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

void signal_thread() {
    const sigset_t set = stop_signals();
    for (;;) {
        int signal_number = 0;
        if (::sigwait(&set, &signal_number) != 0) continue;
        std::shared_ptr<StopBus> bus;
        {
            std::lock_guard lock(g_signal_mutex);
            bus = g_armed_bus;
        }
        if (!bus) default_action(signal_number);
        if (signal_number == SIGINT) {
            log::debug(kLogTarget, "Received Ctrl+C (SIGINT) signal");
            bus->broadcast({});
        } else {
            bus->broadcast({});
            log::debug(kLogTarget, "Received SIGTERM signal");
        }
    }
}

}  // namespace

std::vector<std::uint8_t> PayloadPool::copy(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
            spare_bytes_ -= buffer.capacity();
        }
    }
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
}

void PayloadPool::give_back(std::vector<std::uint8_t>&& buffer) {
    std::vector<std::uint8_t> dropped;
    {
        std::lock_guard lock(mutex_);
        if (spare_.size() >= kSpareBuffers || spare_bytes_ + buffer.capacity() > kSpareBytes) {
            dropped = std::move(buffer);  // freed outside the lock
        } else {
            spare_bytes_ += buffer.capacity();
            spare_.push_back(std::move(buffer));
        }
    }
}

std::uint64_t wall_clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

void record_topic(std::uint16_t channel_id, std::uint64_t start_time, std::optional<args::UInt128> duration,
                  MessageSender& sender, const tavrolune_bus::Subscriber& subscriber, const std::string& key,
                  StopReader& stop, PayloadPool* pool) {
    TopicWriter writer(channel_id, start_time, duration, sender, pool);
    receive_loop(subscriber, key, stop,
                 [&](const tavrolune_bus::Sample& sample) { return writer.record(sample); });
}

void record_cube_topic(std::uint16_t channel_id, std::uint64_t start_time, const args::Args& options,
                       MessageSender& sender, const tavrolune_bus::Subscriber& subscriber,
                       const std::string& key, StopReader& stop, PayloadPool* pool) {
    TopicWriter writer(channel_id, start_time, options.duration, sender, pool);
    FrameRateLimit limit(options.cube_fps.value_or(0), Clock::now());
    receive_loop(subscriber, key, stop, [&](const tavrolune_bus::Sample& sample) {
        const auto since = limit.admit(Clock::now());
        if (!since) return false;
        log::debug(kLogTarget, "Processing frame: {} | Time since last frame: {}", writer.sequence(),
                   tavrolune::format_duration(*since));
        return writer.record(sample);
    });
}

void topic_thread(const args::Args& options, std::string key, std::uint16_t channel_id, MessageSender sender,
                  const std::shared_ptr<const tavrolune_bus::Session>& session, StopReader stop,
                  const std::shared_ptr<PayloadPool>& pool) {
    const std::uint64_t start_time = wall_clock_ns();
    auto subscriber = session->declare_subscriber(key, kTopicQueueCapacity);
    if (!subscriber) {
        log::error(kLogTarget, "Failed to subscribe to {}: {}", key, subscriber.error().to_string());
        return;
    }
    if (options.cube_fps && key == kCubeTopic) {
        record_cube_topic(channel_id, start_time, options, sender, *subscriber, key, stop, pool.get());
    } else {
        record_topic(channel_id, start_time, options.duration, sender, *subscriber, key, stop, pool.get());
    }
    report_dropped(*subscriber, key);
}

void report_dropped(const tavrolune_bus::Subscriber& subscriber, const std::string& key) {
    if (const std::size_t dropped = subscriber.dropped(); dropped > 0)
        log::warn(kLogTarget, "Dropped {} samples of {}: its subscriber queue was full", dropped, key);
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

void start_signal_thread() {
    const sigset_t set = stop_signals();
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        tavrolune::fatal("Error creating signal iterator: " + tavrolune::errno_text(err));
    std::thread(signal_thread).detach();
}

void arm_signal_thread(std::shared_ptr<StopBus> stop_bus) {
    std::lock_guard lock(g_signal_mutex);
    g_armed_bus = std::move(stop_bus);
}

}  // namespace tavrolune_recorder
