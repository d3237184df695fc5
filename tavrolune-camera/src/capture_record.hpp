#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tavrolune-core/src/announcements.hpp"

// The capture loop's record of the frames it takes, shared with the encoder pipelines. A pipeline
// reads a frame's buffer after the loop has given it back to the driver, which may fill it with a
// newer frame at once when the loop was held off and had to catch up; the record tells whether
// the read saw the frame, by the rule the detection service applies to the camera's
// announcements (tavrolune::AnnouncementLog).
namespace tavrolune_camera {

using namespace std::chrono_literals;

class CaptureRecord {
public:
    using Clock = std::chrono::steady_clock;
    // The longest a pipeline waits for the loop's next frames, at the least.
    static constexpr std::chrono::nanoseconds kSettleWait = 100ms;

    // The frame the capture loop has just taken from the driver: the buffer's descriptor number in
    // the loop and the normalised capture time in nanoseconds, noted with the moment it was taken.
    void note(std::int32_t buffer, std::int64_t stamp_ns);
    // Whether the buffer still held the frame noted with `stamp_ns` when a read of it ended at
    // `read_end`. While that is undecided it waits for the loop's next frames: until three frame
    // intervals after the read's end, and at least kSettleWait; Undecided then.
    tavrolune::FrameRead settle(std::int32_t buffer, std::int64_t stamp_ns, Clock::time_point read_end);

private:
    std::mutex mutex_;
    std::condition_variable noted_;
    tavrolune::AnnouncementLog log_;  // of one producer: this process, as pid 0
};

}  // namespace tavrolune_camera
