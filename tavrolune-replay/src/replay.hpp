#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-replay/src/messages.hpp"
#include "tavrolune-replay/src/video_decode.hpp"

namespace tavrolune_bus {
class Session;
}

// The replay's main task: the recording mapped once, then pass after pass over it, each with its
// own topic selection, service stops, bus session and G2D, publishing the selected messages in
// recorded time scaled by the speed.
namespace tavrolune_replay {

inline constexpr std::string_view kLogTarget = "tavrolune_replay";

// When each message is due: its log time minus the pass's first one, divided by the speed, after
// the instant the first one was taken. Waits are measured from that reference, so they do not add
// up errors; a message already late is sent at once.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(double speed) : speed_(speed) {}
    // Forgets the reference; the next message with a log time other than 0 takes it.
    void reset() noexcept;
    // The instant the message is due; a message while there is no reference takes it and is due
    // at once. Far-apart log times give a deadline at the end of the clock's range, never one
    // that wrapped into the past.
    Clock::time_point due(std::uint64_t log_time);
    // Sleeps until the message is due and returns that instant.
    Clock::time_point wait(std::uint64_t log_time);
    // The instant the reference was taken: the pass's clock starts there.
    Clock::time_point origin() const noexcept { return reference_instant_; }
    // Sleeps until `deadline` on the monotonic clock; returns at once when it has passed.
    static void sleep_until(Clock::time_point deadline);

    // Nanoseconds after the reference for a message `offset` nanoseconds after it: offset / speed
    // truncated, 0 for a negative or not-a-number quotient, the largest value for one beyond 64 bits.
    static std::uint64_t target_ns(std::uint64_t offset, double speed) noexcept;

private:
    double speed_;
    std::uint64_t reference_log_time_ = 0;
    Clock::time_point reference_instant_ = Clock::now();
};

// Handles one recorded CompressedVideo: decodes it into the next ring buffer and announces it.
// Every failure is logged; nothing is returned.
void stream_h264(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session);
// The decoding half of stream_h264, for a picture of `topic` under the recording's `guard`: the
// frame converted into the ring and still to be announced, or nothing (nothing to convert yet, a
// failure, which is logged, or a topic given up).
std::optional<messages::DecodedFrame> decode_h264(std::span<const std::uint8_t> data,
                                                  std::optional<video_decode::VideoDecoder>& state,
                                                  const g2d_sys::G2D& g2d, video_decode::PictureGuard& guard,
                                                  const std::string& topic);

// Starts the stage that turns SIGINT into a stop request: the first clears `keep_running`, a
// second one ends the process at once with status 0. SIGINT is blocked in the calling thread and
// every thread started after it. "Error setting Ctrl-C handler" with the operating system's error
// when the signal cannot be blocked or the thread not started.
tavrolune::Result<void> install_interrupt_handler(tavrolune::Stages& stages, std::atomic<bool>& keep_running);

// The main task after options and logging. Succeeds when the replay has ended in any of its
// ordinary ways, errors included, which it has logged (a file that cannot be opened, a stream that
// cannot be read, G2D that cannot be opened, the end of a one-shot pass, SIGINT). Fails, without
// logging, only where the replay has no way to go on: the interrupt handler, a service stop or the
// bus session cannot be made. `keep_running` is read once per selected message; with
// `handle_interrupt` SIGINT clears it. Every thread it starts has been joined when it returns.
tavrolune::Result<void> run(const args::Args& args, std::atomic<bool>& keep_running, bool handle_interrupt);

}  // namespace tavrolune_replay
