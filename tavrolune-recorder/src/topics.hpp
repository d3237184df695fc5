#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-recorder/src/args.hpp"

// The topic threads, which receive each recorded topic and hand its samples to the writer, and the
// signal thread, which stops them.
namespace tavrolune_recorder {

// The payload buffers of one topic: the writer loop gives each one back once its message is
// written, and the topic thread copies the next sample into it. A steady flow so allocates nothing,
// and no thread frees memory that another allocated, which glibc's allocator pays for with a lock
// that both threads then wait on. Thread-safe.
class PayloadPool {
public:
    // A buffer holding a copy of the bytes.
    std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes);
    // Keeps the buffer for a later copy, up to 64 of them and 4 MiB; frees it beyond that. The
    // writer is seldom more than a few messages behind, more only while it compresses a chunk.
    void give_back(std::vector<std::uint8_t>&& buffer);

private:
    static constexpr std::size_t kSpareBuffers = 64;
    static constexpr std::size_t kSpareBytes = 4u << 20;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t spare_bytes_ = 0;
};

// One sample on its way to the file: the MCAP message header and the payload as received.
struct RecordedMessage {
    std::uint64_t log_time = 0;  // wall clock at reception, nanoseconds since 1970
    std::uint64_t publish_time = 0;
    std::uint32_t sequence = 0;  // per topic, from 0, counting recorded messages only
    std::uint16_t channel_id = 0;
    std::vector<std::uint8_t> data;
    // Where `data` goes once written; null: it is freed. The pool outlives the writer loop.
    PayloadPool* pool = nullptr;
};

struct StopNotice {};
// The stop bus: room for one unread notice, one reader per topic thread.
using StopBus = tavrolune::channel::Broadcast<StopNotice>;
using StopReader = tavrolune::channel::BroadcastReader<StopNotice>;
using MessageSender = tavrolune::channel::Sender<RecordedMessage>;

// Samples a topic thread's subscriber holds for it. The bus drops the newest sample when a queue is
// full; this much room lets a thread be held off the processor for about 400 ms at 5,000 samples a
// second before anything is lost.
inline constexpr std::size_t kTopicQueueCapacity = 2048;
// A topic silent for this long is reported lost (and the thread looks at the stop bus again).
inline constexpr std::chrono::seconds kLostTopicWait{10};
// The radar-cube topic, the one that --cube-fps thins.
inline constexpr std::string_view kCubeTopic = "rt/radar/cube";

// Nanoseconds since 1970 by the wall clock; 0 for a clock set before 1970.
std::uint64_t wall_clock_ns();

// The body of a topic thread: subscribes to `key` on the shared session and records it until a
// stop notice, the end of the stop bus, or `duration` after its start. On a stop notice it first
// records what its subscriber already holds, so that nothing received before the stop is lost. A
// subscriber that cannot be declared is logged and the thread ends at once; samples the queue
// dropped are logged once, with their count, when the thread ends.
void topic_thread(const args::Args& options, std::string key, std::uint16_t channel_id, MessageSender sender,
                  const std::shared_ptr<const tavrolune_bus::Session>& session, StopReader stop,
                  const std::shared_ptr<PayloadPool>& pool);

// Logs, once, how many samples the subscriber's queue dropped because it was full; nothing when
// none was. A topic thread calls it when it ends.
void report_dropped(const tavrolune_bus::Subscriber& subscriber, const std::string& key);

// The receive loop of every topic but the radar cube.
// `pool` may be null (payloads are then allocated for each message).
void record_topic(std::uint16_t channel_id, std::uint64_t start_time, std::optional<args::UInt128> duration,
                  MessageSender& sender, const tavrolune_bus::Subscriber& subscriber, const std::string& key,
                  StopReader& stop, PayloadPool* pool = nullptr);
// The receive loop of the radar cube with --cube-fps: frames closer together than the limit allows
// are dropped (not numbered).
void record_cube_topic(std::uint16_t channel_id, std::uint64_t start_time, const args::Args& options,
                       MessageSender& sender, const tavrolune_bus::Subscriber& subscriber,
                       const std::string& key, StopReader& stop, PayloadPool* pool = nullptr);

// The rate limit of the radar cube, on arrival times alone: a frame passes from `next allowed` on,
// which then moves one interval on (or to one interval after the frame, after a gap, so that no
// burst of catch-up frames follows).
class FrameRateLimit {
public:
    // `cube_fps` 0 ("MAX") limits to 30 frames a second.
    FrameRateLimit(std::uint32_t cube_fps, std::chrono::steady_clock::time_point start);
    // For a frame that passes, the time since the previous interval began (0 when that is ahead).
    std::optional<std::chrono::nanoseconds> admit(std::chrono::steady_clock::time_point now);
    std::chrono::nanoseconds interval() const noexcept { return interval_; }

private:
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point next_allowed_;
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it (call it
// before any other thread exists), and starts the signal thread that takes them. Until
// arm_signal_thread, a signal ends the process as its default action would; the program stops with
// "Error creating signal iterator" when the signals cannot be blocked.
void start_signal_thread();
// From now on every SIGINT or SIGTERM broadcasts one stop notice on the bus.
void arm_signal_thread(std::shared_ptr<StopBus> stop_bus);

}  // namespace tavrolune_recorder
