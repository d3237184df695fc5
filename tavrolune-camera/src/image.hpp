#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-camera/src/frame.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus {
class Session;
}

// The JPEG pipeline: each frame it can keep up with is converted and scaled by the blitter into an
// RGBA buffer of the streaming size, compressed by TurboJPEG from that buffer and published as a
// sensor_msgs CompressedImage.
namespace tavrolune_camera::image {

inline constexpr std::string_view kLogTarget = "tavrolune_camera::image";

// Every published image: best quality, chroma halved both ways.
inline constexpr int kJpegQuality = 100;

using tavrolune::jpeg::JpegBuffer;

// Compresses width × height packed RGBA pixels (a pitch of width × 4 bytes) at kJpegQuality with
// 4:2:0 subsampling (tavrolune::jpeg::compress_rgba with the camera's quality).
tavrolune::Result<JpegBuffer> compress_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height);

// What the JPEG pipeline reads of the options.
struct JpegOptions {
    std::string topic;
    FrameSize stream_size;
    std::string frame_id;
    bool tracy = false;
};
JpegOptions jpeg_options(const args::Args& args);

// The thread body: declares the publisher, opens its own blitter and destination buffer, then
// handles frames until the queue closes or `stop` is requested, and then ends with success. A
// failure that ends it is logged in one error line and returned.
tavrolune::Result<void> jpeg_thread(const JpegOptions& options,
                                    const std::shared_ptr<const tavrolune_bus::Session>& session,
                                    FrameReceiver frames, const std::stop_token& stop = {});

}  // namespace tavrolune_camera::image
