#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/service.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The detection service's intake: the newest camera frame, when the producer announced it, and
// the stream resolution from the camera information.
namespace tavrolune_model {

using namespace std::chrono_literals;

// The longest single wait for a camera frame, and for the first camera information.
inline constexpr std::chrono::nanoseconds kReceiveTimeout = 100ms;
inline constexpr std::chrono::nanoseconds kCameraInfoWait = 10s;

// When a producer announced its frames, learnt from its announcements as they reached this
// service, to tell whether a frame's buffer may hold a newer picture by the time the service has
// read it. A producer keeps a buffer while it announces the next kProducerBuffers - 1 frames (the
// camera's driver cycles four capture buffers, the replay a ring of four), then fills it again.
// Arrival times alone would hide a delay on the way here, so the announcements are placed on the
// producer's own time line: its stamps, mapped to this service's clock by the earliest arrivals.
class AnnouncementClock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kProducerBuffers = 4;
    static constexpr std::size_t kWindow = 64;  // announcements the time line is drawn from

    struct Age {
        std::chrono::nanoseconds since_announced;  // from the frame's announcement to the moment asked
        std::chrono::nanoseconds period;           // between the producer's announcements
    };

    // An announcement and the moment it reached this service. Another producer, or stamps that go
    // back (a replay begun again), start the time line anew.
    void note(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point received);
    // How long before `now` the frame's producer announced it, and how far apart it announces its
    // frames; nothing while fewer than two of its announcements are known.
    std::optional<Age> age(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point now) const;
    // For a read of the frame that ended at `now`: its age when the producer may have begun to
    // fill the buffer again by then (one period of margin left for the producer's own delays);
    // nothing when the read was in time, or when too little is known to say.
    std::optional<Age> late_read(const tavrolune_msgs::DmaBuffer& frame, Clock::time_point now) const;

private:
    struct Point {
        std::int64_t stamp;     // nanoseconds of the producer's stamp
        std::int64_t received;  // nanoseconds of this service's monotonic clock
    };
    std::uint32_t pid_ = 0;
    std::deque<Point> points_;
};

// The newest DmaBuffer queued on the camera subscriber, or the next one within `timeout`. Nothing
// after a timeout, a closed queue or a payload that does not decode, each logged. With
// `announcements`, every announcement taken, the older ones too, is noted there (and so decoded);
// without, the older ones are dropped undecoded.
std::optional<tavrolune_msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                              std::chrono::nanoseconds timeout,
                                                              AnnouncementClock* announcements = nullptr);

// The stream resolution from the first CameraInfo on `topic` within `wait`; (1, 1) with a warning
// when none comes, it does not decode or the queue closes. The subscriber lives only for the wait;
// the error, as "Could not declare subscriber on <topic>", is the bus's when it cannot be declared.
tavrolune::Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                            const std::string& topic,
                                                            std::chrono::nanoseconds wait = kCameraInfoWait);

}  // namespace tavrolune_model
