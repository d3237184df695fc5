#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/announcements.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/service.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The detection service's intake: the newest camera frame, whether the service's read of it saw
// that frame, and the stream resolution from the camera information.
namespace tavrolune_model {

using namespace std::chrono_literals;

// The longest single wait for a camera frame, and for the first camera information.
inline constexpr std::chrono::nanoseconds kReceiveTimeout = 100ms;
inline constexpr std::chrono::nanoseconds kCameraInfoWait = 10s;

// The newest DmaBuffer queued on the camera subscriber, or the next one within `timeout`; the
// older ones are dropped undecoded. Nothing after a timeout, a closed queue or a payload that does
// not decode, each logged.
std::optional<tavrolune_msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                              std::chrono::nanoseconds timeout);

// The frame loop's intake: hands out the newest camera frame, as receive_camera_frame does, and
// tells whether the read of a frame saw that frame. Every announcement taken off the subscriber
// is noted with its arrival, and with the moment it was put where its publisher time-stamped it
// (the replay does), those that come while a frame is handled too; the newest of those is the
// next frame handed out. Used by one task at a time.
class CameraIntake {
public:
    using Clock = std::chrono::steady_clock;

    explicit CameraIntake(const tavrolune_bus::Subscriber& camera) : camera_(&camera) {}

    // The newest frame announced since the last one handed out, waiting up to `timeout` when
    // there is none; nothing after a timeout, a closed queue or a payload that does not decode,
    // each logged as receive_camera_frame logs them.
    std::optional<tavrolune_msgs::DmaBuffer> next(std::chrono::nanoseconds timeout);
    // Whether the buffer still held `frame` when its read ended at `read_end`
    // (tavrolune::AnnouncementLog), waiting for the producer's next announcements while that is
    // undecided: until the producer is overdue, three of its announcement intervals after the
    // read's end and at least kReceiveTimeout. Still Undecided then, or when the queue closes.
    tavrolune::FrameRead settle(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point read_end);

private:
    // Notes every queued announcement; the newest becomes the next frame.
    void take_queued();
    // Notes the taken announcements, oldest first; the last one becomes the next frame, or
    // nothing when it does not decode.
    void take(std::vector<tavrolune_bus::Sample>& samples);

    const tavrolune_bus::Subscriber* camera_;
    tavrolune::AnnouncementLog log_;
    std::optional<tavrolune_msgs::DmaBuffer> newest_;  // taken, not handed out yet
    std::size_t dropped_ = 0;                          // by the subscriber's full queue, when last looked
    std::vector<tavrolune_bus::Sample> taken_;
};

// The stream resolution from the first CameraInfo on `topic` within `wait`; (1, 1) with a warning
// when none comes, it does not decode or the queue closes. The subscriber lives only for the wait;
// the error, as "Could not declare subscriber on <topic>", is the bus's when it cannot be declared.
tavrolune::Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                            const std::string& topic,
                                                            std::chrono::nanoseconds wait = kCameraInfoWait);

}  // namespace tavrolune_model
