#include "tavrolune-camera/src/video.hpp"

#include <algorithm>
#include <utility>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-camera/src/messages.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_camera::video {

namespace log = tavrolune::log;
using moxtrellian_sys::Rect;
using tavrolune::Result;

namespace {

// Start-up, publishing and failure lines of the pipelines go under the program's own target.
constexpr std::string_view kCameraTarget = "tavrolune_camera";
constexpr std::string_view kImageTarget = "tavrolune_camera::image";

// A key frame closes an estimate only when more than this many bytes were counted before it.
constexpr std::uint64_t kMinEstimateBytes = 1000;

// The initial tile rectangles are those of this camera size; any other size replaces them at the
// first accepted frame.
constexpr std::uint32_t kInitialTileSourceWidth = 3840;
constexpr std::uint32_t kInitialTileSourceHeight = 2160;

Rect whole(std::uint32_t width, std::uint32_t height) {
    return {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

tavrolune_msgs::CompressedVideo video_message(const CameraFrame& frame, std::string frame_id,
                                              std::vector<std::uint8_t> data) {
    return {stamp_of(frame.seconds, frame.nanoseconds), std::move(frame_id), std::move(data), "h264"};
}

const tavrolune_bus::Encoding& video_encoding() {
    static const tavrolune_bus::Encoding encoding =
        tavrolune_bus::Encoding::cdr(tavrolune_msgs::CompressedVideo::kTypeName);
    return encoding;
}

// The state of the whole-frame pipeline once it has started; declared in the order it is made, so
// that it is released in reverse: the encoder and its output frame, the destination buffer, the
// blitter.
struct WholeFrame {
    g2d_sys::G2D g2d;
    tavrolune::UniqueFd destination_fd;
    g2d_sys::DmaImage destination;
    VideoManager manager;
};

Result<WholeFrame> start_whole_frame(const WholeFrameOptions& options) {
    auto g2d = g2d_sys::open_g2d(std::string(kImageTarget));
    if (!g2d) return std::move(g2d).error().to_error().context("open G2D");
    log::info(kCameraTarget, "Opened G2D with version {}", g2d_sys::format_g2d_version(g2d->version()));

    const auto [width, height] = options.stream_size;
    auto bytes = g2d_sys::image_bytes(g2d_sys::G2DFormat::Rgba8888, width, height);
    if (!bytes) return std::move(bytes).error().to_error().context("size the H264 destination image");
    TAVROLUNE_TRY(auto fd, tavrolune::platform::alloc_dma_buffer(static_cast<std::size_t>(*bytes)));
    const g2d_sys::DmaImage destination{fd.get(), width, height, tavrolune::platform::fourcc("RGBA")};

    TAVROLUNE_TRY(auto manager, VideoManager::create(options.bitrate, kWholeFrameRate, width, height,
                                                     whole(width, height), options.tracy));
    return WholeFrame{std::move(*g2d), std::move(fd), destination, std::move(manager)};
}

// One frame of the whole-frame pipeline: blit to the streaming size, encode, publish. The blit is
// the read of the camera's buffer: a frame whose read cannot be told to have seen it is not
// encoded (the stream goes on from the frame before).
Result<void> whole_frame(WholeFrame& state, const tavrolune_bus::Publisher& publisher,
                         const WholeFrameOptions& options, const CameraFrame& frame) {
    {
        log::Span span(kLogTarget, "h264_resize");
        const moxtrellian_sys::DmaImage source = frame.image.borrow();
        auto blit = g2d_sys::g2d_blit_and_finish(
            state.g2d, {source.fd, source.width, source.height, source.fourcc}, state.destination);
        if (!blit) return std::move(blit).error().to_error();
    }
    if (!read_saw_frame(frame, CaptureRecord::Clock::now(), "H264")) return {};
    TAVROLUNE_TRY(auto source,
                  moxtrellian_sys::new_frame({state.destination.fd, state.destination.width,
                                              state.destination.height, state.destination.fourcc}));
    auto picture = [&] {
        log::Span span(kLogTarget, "h264_encode");
        auto encoded = encode_h264_frame(state.manager, source);
        source = moxtrellian_sys::Frame{};  // released before the result is looked at
        return encoded;
    }();
    if (!picture) return std::move(picture).error();
    std::vector<std::uint8_t> payload;
    {
        log::Span span(kCameraTarget, "h264_publish");
        TAVROLUNE_TRY(payload, serialize_compressed_video(
                                   video_message(frame, options.frame_id, std::move(picture->data))));
    }
    return publisher.put(payload, video_encoding());
}

Result<void> run_h264(const tavrolune_bus::Publisher& publisher, const WholeFrameOptions& options,
                      FrameReceiver& frames, const std::stop_token& stop) {
    TAVROLUNE_TRY(WholeFrame state, start_whole_frame(options));
    for (;;) {
        auto frame = frames.recv(stop);
        if (!frame) return {};  // every sender is gone (the capture loop has ended), or stopped
        {
            log::Span span(kCameraTarget, "h264");
            TAVROLUNE_TRY_VOID(whole_frame(state, publisher, options, *frame));
        }
        if (options.tracy) tavrolune::profiling::frame_mark("h264");
    }
}

// Logs the failure that ended a pipeline in its one line, and gives it on.
Result<void> ended_with(Result<void> ended, std::string_view line) {
    if (!ended) log::error(kCameraTarget, "{}{}", line, ended.error().to_string());
    return ended;
}

// The tile pipeline's own state besides its encoder.
struct Tile {
    TilePosition position;
    std::string frame_id;
    std::uint32_t last_width = kInitialTileSourceWidth;
    std::uint32_t last_height = kInitialTileSourceHeight;
    TileRateLimit limit;
};

// One frame of a tile. Failures of one frame are logged here and the tile goes on; the error
// returned (an encode whose output cannot be read) ends the tile.
Result<void> tile_frame(Tile& tile, VideoManager& manager, const tavrolune_bus::Publisher& publisher,
                        const CameraFrame& frame) {
    if (!tile.limit.accept(frame.seconds, frame.nanoseconds)) return {};
    const moxtrellian_sys::DmaImage image = frame.image.borrow();
    if (image.width != tile.last_width || image.height != tile.last_height) {
        manager.crop = tile_crop(tile.position, image.width, image.height);
        tile.last_width = image.width;
        tile.last_height = image.height;
    }
    auto source = moxtrellian_sys::new_frame(image);
    if (!source) {
        log::error(kCameraTarget, "Failed to encode tile {}: {}", tile_name(tile.position),
                   source.error().to_string());
        return {};
    }
    auto picture = [&] {
        log::Span span(kLogTarget, "h264_encode_direct");
        auto encoded = encode_h264_frame(manager, *source);
        *source = moxtrellian_sys::Frame{};
        return encoded;
    }();
    if (!picture) return std::move(picture).error();
    std::vector<std::uint8_t> payload;
    {
        log::Span span(kCameraTarget, "h264_tile_publish");
        auto serialized =
            serialize_compressed_video(video_message(frame, tile.frame_id, std::move(picture->data)));
        if (!serialized) {
            log::error(kCameraTarget, "Failed to build tile video message: {}",
                       serialized.error().to_string());
            return {};
        }
        payload = std::move(*serialized);
    }
    if (auto put = publisher.put(payload, video_encoding()); !put)
        log::error(kCameraTarget, "Failed to publish tile {}: {}", tile_name(tile.position),
                   put.error().to_string());
    return {};
}

}  // namespace

std::optional<double> BitrateEstimator::count(std::uint64_t bytes, bool key_frame) noexcept {
    if (key_frame && bytes_since_key_ > kMinEstimateBytes) {
        const double megabits = static_cast<double>(bytes_since_key_) * 8.0 / 1'000'000.0;
        bytes_since_key_ = bytes;
        return megabits;
    }
    bytes_since_key_ += bytes;
    return std::nullopt;
}

Result<VideoManager> VideoManager::create(args::H264Bitrate bitrate, std::uint32_t frame_rate,
                                          std::uint32_t width, std::uint32_t height, Rect crop, bool plot) {
    TAVROLUNE_TRY(auto encoder, moxtrellian_sys::create_encoder(bitrate, frame_rate, width, height));
    return VideoManager{crop, std::move(encoder), {}, plot};
}

Result<EncodedPicture> encode_h264_frame(VideoManager& manager, const moxtrellian_sys::Frame& source) {
    const bool key_frame =
        moxtrellian_sys::encode(manager.encoder, source, manager.encoder.output(), manager.crop);
    TAVROLUNE_TRY(const auto bytes, manager.encoder.output().encoded_bytes());
    EncodedPicture picture{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), key_frame};
    if (const auto megabits = manager.bitrate.count(picture.data.size(), key_frame)) {
        if (manager.plot) tavrolune::profiling::plot("h264_bitrate", *megabits);
        log::debug(kLogTarget, "estimated h264 bitrate: {:.2f} mbps", *megabits);
    }
    return picture;
}

std::string_view tile_name(TilePosition position) noexcept {
    switch (position) {
        case TilePosition::TopLeft:
            return "TopLeft";
        case TilePosition::TopRight:
            return "TopRight";
        case TilePosition::BottomLeft:
            return "BottomLeft";
        case TilePosition::BottomRight:
            return "BottomRight";
    }
    return "TopLeft";
}

std::string_view tile_thread_name(TilePosition position) noexcept {
    switch (position) {
        case TilePosition::TopLeft:
            return "h264_tile_tl";
        case TilePosition::TopRight:
            return "h264_tile_tr";
        case TilePosition::BottomLeft:
            return "h264_tile_bl";
        case TilePosition::BottomRight:
            return "h264_tile_br";
    }
    return "h264_tile_tl";
}

Rect tile_crop(TilePosition position, std::uint32_t width, std::uint32_t height) noexcept {
    // Halves of 32-bit sizes always fit the rectangle's signed fields.
    const auto w = static_cast<std::int32_t>(width / 2);
    const auto h = static_cast<std::int32_t>(height / 2);
    const bool right = position == TilePosition::TopRight || position == TilePosition::BottomRight;
    const bool bottom = position == TilePosition::BottomLeft || position == TilePosition::BottomRight;
    return {right ? w : 0, bottom ? h : 0, w, h};
}

TileRateLimit::TileRateLimit(std::uint32_t fps) noexcept
    : min_interval_(std::chrono::milliseconds(1000 / fps)) {}

bool TileRateLimit::accept(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    // Seconds held to ±9e9 (some 285 years), so that the time fits 64 bits in nanoseconds.
    constexpr std::int64_t kLimit = 9'000'000'000;
    const std::int64_t now = std::clamp(seconds, -kLimit, kLimit) * 1'000'000'000 + nanoseconds;
    if (last_) {
        // The difference of two such times fits 64 bits unsigned.
        const std::uint64_t elapsed =
            now > *last_ ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*last_) : 0;
        if (elapsed < static_cast<std::uint64_t>(std::chrono::nanoseconds(min_interval_).count()))
            return false;
    }
    last_ = now;
    return true;
}

WholeFrameOptions whole_frame_options(const args::Args& args) {
    return {args.h264_topic, args.h264_bitrate, args.stream_size, args.camera_frame_id, args.tracy};
}

TileOptions tile_options(const args::Args& args) {
    return {args.h264_bitrate, args.h264_tiles_fps, args.camera_frame_id, args.tracy};
}

Result<void> h264_thread(const std::shared_ptr<const tavrolune_bus::Session>& session,
                         const WholeFrameOptions& options, FrameReceiver frames,
                         const std::stop_token& stop) {
    auto publisher = session->declare_publisher(options.topic);
    if (!publisher)
        return ended_with(std::move(publisher).error(),
                          "Error while declaring H264 publisher " + options.topic + ": ");
    return ended_with(run_h264(*publisher, options, frames, stop), "H264 pipeline stopped: ");
}

Result<void> h264_tile_thread(const TileOptions& options,
                              const std::shared_ptr<const tavrolune_bus::Session>& session,
                              FrameReceiver frames, TilePosition position, const std::string& topic,
                              const std::stop_token& stop) {
    const std::string name(tile_name(position));
    auto publisher = session->declare_publisher(topic);
    if (!publisher)
        return ended_with(std::move(publisher).error(),
                          "Error while declaring H264 tile publisher " + topic + ": ");
    const Rect crop = tile_crop(position, kInitialTileSourceWidth, kInitialTileSourceHeight);
    auto manager =
        VideoManager::create(options.bitrate, options.fps, kTileWidth, kTileHeight, crop, options.tracy);
    if (!manager) {
        const std::string size = std::to_string(kTileWidth) + "x" + std::to_string(kTileHeight);
        return ended_with(std::move(manager).error(),
                          "Failed to create VideoManager for tile " + name + " with dimensions " + size +
                              ", crop (" + std::to_string(crop.x) + ", " + std::to_string(crop.y) + ", " +
                              std::to_string(kTileWidth) + ", " + std::to_string(kTileHeight) + "): ");
    }
    Tile tile{position, options.frame_id + "_" + name, kInitialTileSourceWidth, kInitialTileSourceHeight,
              TileRateLimit(options.fps)};
    for (;;) {
        auto frame = frames.recv(stop);
        if (!frame) return {};
        Result<void> handled;
        {
            log::Span span(kCameraTarget, "h264_tile", "tile={}", name);
            handled = tile_frame(tile, *manager, *publisher, *frame);
        }
        if (options.tracy) tavrolune::profiling::frame_mark("h264_tile");
        if (!handled) return ended_with(std::move(handled), "H264 tile " + name + " stopped: ");
    }
}

}  // namespace tavrolune_camera::video
