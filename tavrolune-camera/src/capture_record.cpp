#include "tavrolune-camera/src/capture_record.hpp"

#include <algorithm>

#include "tavrolune-camera/src/frame.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_camera {

void CaptureRecord::note(std::int32_t buffer, std::int64_t stamp_ns) {
    {
        const std::lock_guard lock(mutex_);
        log_.note({0, buffer, stamp_ns}, Clock::now());
    }
    noted_.notify_all();
}

tavrolune::FrameRead CaptureRecord::settle(std::int32_t buffer, std::int64_t stamp_ns,
                                           Clock::time_point read_end) {
    const tavrolune::FrameAnnouncement frame{0, buffer, stamp_ns};
    std::unique_lock lock(mutex_);
    const std::chrono::nanoseconds interval = log_.interval(0).value_or(std::chrono::nanoseconds{0});
    const Clock::time_point deadline =
        read_end + std::chrono::duration_cast<Clock::duration>(std::max(kSettleWait, 3 * interval));
    tavrolune::FrameRead read = log_.read_of(frame, read_end);
    while (read == tavrolune::FrameRead::Undecided) {
        const bool timed_out = noted_.wait_until(lock, deadline) == std::cv_status::timeout;
        read = log_.read_of(frame, read_end);
        if (timed_out) break;
    }
    return read;
}

bool read_saw_frame(const CameraFrame& frame, CaptureRecord::Clock::time_point read_end,
                    std::string_view pipeline) {
    if (!frame.record) return true;
    const std::int64_t stamp = frame.seconds * 1'000'000'000 + std::int64_t{frame.nanoseconds};
    const tavrolune::FrameRead read = frame.record->settle(frame.buffer, stamp, read_end);
    if (read == tavrolune::FrameRead::Kept) return true;
    std::string_view why =
        "the camera took no frame after the end of the read in time, so the read cannot be told to have seen "
        "it";
    if (read == tavrolune::FrameRead::Reannounced)
        why = "the camera took its buffer again, which may have held a newer picture by the end of the read";
    else if (read == tavrolune::FrameRead::Forgotten)
        why =
            "the frames the camera took since are no longer known, so the read cannot be told to have seen "
            "it";
    tavrolune::log::debug("tavrolune_camera", "Skipped {} frame {}.{:09}: {}", pipeline, frame.seconds,
                          frame.nanoseconds, why);
    return false;
}

}  // namespace tavrolune_camera
