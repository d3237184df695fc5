#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/intake.hpp"

// The topic threads, which receive each recorded topic and hand its samples to the writer, and the
// signal thread, which stops them.
namespace tavrolune_recorder {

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

// A topic silent for this long is reported lost (and the thread looks at the stop bus again).
inline constexpr std::chrono::seconds kLostTopicWait{10};
// The radar-cube topic, the one that --cube-fps thins.
inline constexpr std::string_view kCubeTopic = "rt/radar/cube";

// The body of a topic thread: records what the key's stream receives (from discovery on, what it
// already holds first) until a stop notice, a stop that came before the thread started, the end of
// the stop bus, or `duration` after its start, numbering its messages from `first_sequence`. On a
// stop it first records what the stream already holds, so that nothing received before the stop is
// lost. Samples dropped for want of room are logged once, with their count, when the thread ends;
// the stream then takes nothing more.
void topic_thread(const args::Args& options, const std::string& key, std::uint16_t channel_id,
                  MessageSender sender, const std::shared_ptr<TopicStream>& stream, StopReader stop,
                  std::uint32_t first_sequence);

// A recorded topic's channel and stream.
struct HeldTopic {
    std::uint16_t channel_id = 0;
    std::shared_ptr<TopicStream> stream;
};

// Hands what the streams hold at this moment to the writer in the order it arrived, all topics
// together, each topic's messages numbered from 0; how many each topic had, in the order given,
// for its thread to number on from. Taken by each topic's thread, what discovery held would go to
// the file topic after topic: seconds of one topic, then the same seconds of the next, which a
// replay, playing the file in its order, would send each in one burst.
std::vector<std::uint32_t> record_held(const std::vector<HeldTopic>& topics, MessageSender& sender);

// Logs, once, how many samples of the stream were dropped for want of room; nothing when none was.
// A topic thread calls it when it ends.
void report_dropped(const TopicStream& stream, const std::string& key);

// The receive loop of every topic but the radar cube.
void record_topic(std::uint16_t channel_id, std::uint64_t start_time, std::optional<args::UInt128> duration,
                  MessageSender& sender, TopicStream& stream, const std::string& key, StopReader& stop,
                  std::uint32_t first_sequence = 0);
// The receive loop of the radar cube with --cube-fps: frames closer together than the limit allows
// (by their arrival) are dropped (not numbered).
void record_cube_topic(std::uint16_t channel_id, std::uint64_t start_time, const args::Args& options,
                       MessageSender& sender, TopicStream& stream, const std::string& key, StopReader& stop);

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
// before any other thread exists), and starts the signal thread that takes them, the first stage
// of the program. A signal that comes before arm_signal_thread is kept for it. "Error creating
// signal iterator" with the system's error when the signals cannot be blocked or the thread not
// started.
tavrolune::Result<void> start_signal_thread(tavrolune::Stages& stages);
// From now on every SIGINT or SIGTERM calls `first` (when given) and then broadcasts one stop
// notice on the bus; a signal that came before is acted on at once, by `first` alone (nobody
// watches the bus yet).
void arm_signal_thread(std::shared_ptr<StopBus> stop_bus, const std::function<void()>& first = {});

}  // namespace tavrolune_recorder
