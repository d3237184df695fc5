#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-camera/src/capture_record.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// What travels from the capture loop to the encoder pipelines.
namespace tavrolune_camera {

// One item of an encoder queue: a duplicate of the capture buffer's descriptor, owned by the
// pipeline that receives it (dropping the frame closes it), with the camera's size and format and
// the normalised capture time. The descriptor keeps the buffer, not its content: the driver may
// refill the buffer once the capture loop has given it back, so a frame of the loop's buffers
// comes with the loop's record and the buffer's number in the loop, which tell a pipeline whether
// its read saw the frame.
struct CameraFrame {
    moxtrellian_sys::OwnedDmaImage image;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;          // below 1,000,000,000
    std::shared_ptr<CaptureRecord> record;  // none for a frame in a buffer of its own
    std::int32_t buffer = -1;
};

// Whether the read of `frame` by the `pipeline` ("H264", "JPEG") that ended at `read_end` saw the
// frame: always for a frame without a record. A frame whose read cannot be told to have seen it is
// logged at debug level ("Skipped <pipeline> frame S.NNNNNNNNN: <why>"), and its picture is to go
// nowhere.
bool read_saw_frame(const CameraFrame& frame, CaptureRecord::Clock::time_point read_end,
                    std::string_view pipeline);

using FrameSender = tavrolune::channel::Sender<CameraFrame>;
using FrameReceiver = tavrolune::channel::Receiver<CameraFrame>;

// Queue capacities: a busy pipeline gets the next frame offered and loses the later ones.
inline constexpr std::size_t kH264QueueCapacity = 1;
inline constexpr std::size_t kJpegQueueCapacity = 1;
inline constexpr std::size_t kTileQueueCapacity = 3;

// The library's capture time with nanoseconds of a second or more carried into the seconds.
constexpr moxtrellian_sys::CaptureTime normalize(moxtrellian_sys::CaptureTime t) noexcept {
    return {t.seconds + static_cast<std::int64_t>(t.nanoseconds / 1'000'000'000u),
            t.nanoseconds % 1'000'000'000u};
}

// A message stamp: the low 32 bits of the seconds (as the wire keeps them) and the nanoseconds.
constexpr tavrolune_msgs::Time stamp_of(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds))),
            nanoseconds};
}

}  // namespace tavrolune_camera
