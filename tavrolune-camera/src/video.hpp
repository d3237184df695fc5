#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-camera/src/frame.hpp"
#include "tavrolune-core/src/result.hpp"

namespace tavrolune_bus {
class Session;
}

// The H.264 pipelines: the whole frame, converted and scaled by the blitter to the streaming size,
// and four quarter tiles that the encoder crops straight from the camera picture. Each runs on a
// thread of its own behind a bounded queue and publishes foxglove CompressedVideo messages.
namespace tavrolune_camera::video {

inline constexpr std::string_view kLogTarget = "tavrolune_camera::video";

// The whole-frame encoder runs at this rate whatever the camera delivers.
inline constexpr std::uint32_t kWholeFrameRate = 30;
// Every tile is encoded to pictures of this size.
inline constexpr std::uint32_t kTileWidth = 1920;
inline constexpr std::uint32_t kTileHeight = 1080;

// Counts the encoded bytes of a stream and, at each key frame that closes more than 1000 of them,
// gives the megabits counted since the count last restarted (the group of pictures the key frame
// closes, itself excluded); the count then restarts at the key frame's size.
class BitrateEstimator {
public:
    std::optional<double> count(std::uint64_t bytes, bool key_frame) noexcept;
    std::uint64_t bytes_since_key() const noexcept { return bytes_since_key_; }

private:
    std::uint64_t bytes_since_key_ = 0;
};

// One library H.264 encoder with its output frame, the rectangle of the source it encodes and the
// stream's bitrate count. Used by one pipeline thread; move-only. Dropping it releases the encoder
// first and its output frame second.
struct VideoManager {
    moxtrellian_sys::Rect crop;
    moxtrellian_sys::Encoder encoder;
    BitrateEstimator bitrate;
    bool plot = false;  // send each estimate to the profiler

    // The encoder writes width × height pictures at `frame_rate`. null_string_error() when the
    // library makes no encoder or output frame.
    static tavrolune::Result<VideoManager> create(args::H264Bitrate bitrate, std::uint32_t frame_rate,
                                                  std::uint32_t width, std::uint32_t height,
                                                  moxtrellian_sys::Rect crop, bool plot);
};

struct EncodedPicture {
    std::vector<std::uint8_t> data;
    bool key_frame = false;
};

// Encodes the manager's crop of `source` and copies the picture out of the library's output
// frame; updates the bitrate estimate, logging it at debug level ("estimated h264 bitrate: 1.00
// mbps"). Vendor error when the output cannot be mapped or holds no bytes: a failed encode ends
// the pipeline that called it. The caller opens the span around the call.
tavrolune::Result<EncodedPicture> encode_h264_frame(VideoManager& manager,
                                                    const moxtrellian_sys::Frame& source);

// The four quarters of the picture, in start order.
enum class TilePosition : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };
inline constexpr std::array<TilePosition, 4> kTilePositions = {
    TilePosition::TopLeft, TilePosition::TopRight, TilePosition::BottomLeft, TilePosition::BottomRight};

// "TopLeft", "TopRight", "BottomLeft", "BottomRight": in log lines, the span field and frame ids.
std::string_view tile_name(TilePosition position) noexcept;
// The tile's thread name, within the kernel's 15 bytes: "h264_tile_tl", "h264_tile_tr", ...
std::string_view tile_thread_name(TilePosition position) noexcept;

// The quarter of a width × height picture (halves rounded down, so an odd last column or row is in
// no tile).
moxtrellian_sys::Rect tile_crop(TilePosition position, std::uint32_t width, std::uint32_t height) noexcept;

// The tiles' frame-rate limit: a frame captured sooner than ⌊1000 ÷ fps⌋ ms after the last
// accepted one is skipped (a capture time earlier than that counts as no time). It goes by capture
// times, not by when a frame reaches the tile: a tile that falls behind takes its queued frames in a
// burst, and the four tiles see the same capture times, so they take the same frames. The first
// frame has nothing to be measured from and is taken. `fps` is at least 1 (the option parser
// refuses 0).
class TileRateLimit {
public:
    explicit TileRateLimit(std::uint32_t fps) noexcept;
    // Whether the frame captured at this time (nanoseconds below a second) is encoded; when it is,
    // its time becomes the last accepted one.
    bool accept(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;
    std::chrono::milliseconds min_interval() const noexcept { return min_interval_; }

private:
    std::chrono::milliseconds min_interval_;
    std::optional<std::int64_t> last_;  // nanoseconds
};

// What the whole-frame pipeline reads of the options.
struct WholeFrameOptions {
    std::string topic;
    args::H264Bitrate bitrate = args::H264Bitrate::Auto;
    FrameSize stream_size;
    std::string frame_id;
    bool tracy = false;
};
WholeFrameOptions whole_frame_options(const args::Args& args);

// What a tile pipeline reads of the options; each tile adds its name to the frame id.
struct TileOptions {
    args::H264Bitrate bitrate = args::H264Bitrate::Auto;
    std::uint32_t fps = 15;
    std::string frame_id;
    bool tracy = false;
};
TileOptions tile_options(const args::Args& args);

// Thread bodies. Each declares its publisher, sets up its encoder, then handles frames until the
// queue closes or `stop` is requested, and then ends with success. A failure that ends it (the
// publisher or the encoder that cannot be made, a frame it cannot encode) is logged in one error
// line and returned.
tavrolune::Result<void> h264_thread(const std::shared_ptr<const tavrolune_bus::Session>& session,
                                    const WholeFrameOptions& options, FrameReceiver frames,
                                    const std::stop_token& stop = {});
tavrolune::Result<void> h264_tile_thread(const TileOptions& options,
                                         const std::shared_ptr<const tavrolune_bus::Session>& session,
                                         FrameReceiver frames, TilePosition position,
                                         const std::string& topic, const std::stop_token& stop = {});

}  // namespace tavrolune_camera::video
