#include "tavrolune-camera/src/image.hpp"

#include <string>
#include <utility>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-camera/src/messages.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_camera::image {

namespace log = tavrolune::log;
namespace platform = tavrolune::platform;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

constexpr std::string_view kCameraTarget = "tavrolune_camera";

struct JpegState {
    g2d_sys::G2D g2d;
    tavrolune::UniqueFd destination_fd;
    g2d_sys::DmaImage destination;
};

Result<JpegState> start_jpeg(const JpegOptions& options) {
    auto g2d = g2d_sys::open_g2d(std::string(kLogTarget));
    if (!g2d) return std::move(g2d).error().to_error().context("open G2D");
    const auto [width, height] = options.stream_size;
    auto bytes = g2d_sys::image_bytes(g2d_sys::G2DFormat::Rgba8888, width, height);
    if (!bytes) return std::move(bytes).error().to_error().context("size the JPEG destination image");
    TAVROLUNE_TRY(auto fd, platform::alloc_dma_buffer(static_cast<std::size_t>(*bytes)));
    const g2d_sys::DmaImage destination{fd.get(), width, height, platform::fourcc("RGBA")};
    return JpegState{std::move(*g2d), std::move(fd), destination};
}

// Reads the destination buffer with the processor, between the begin and the end of processor
// access (the end also after a failed compression), and compresses it.
Result<JpegBuffer> encode_destination(const JpegState& state) {
    TAVROLUNE_TRY(const tavrolune::UniqueFd fd, state.destination_fd.duplicate());
    TAVROLUNE_TRY(const std::size_t size, platform::dma_buffer_size(fd.get()));
    TAVROLUNE_TRY(const auto mapping,
                  tavrolune::Mapping::map(fd.get(), size, tavrolune::Mapping::Access::ReadWrite));
    TAVROLUNE_TRY_VOID(platform::dma_sync_start(fd.get(), platform::SyncAccess::Read));
    auto jpeg = compress_rgba(mapping.bytes(), state.destination.width, state.destination.height);
    auto ended = platform::dma_sync_end(fd.get(), platform::SyncAccess::Read);
    if (!jpeg) return jpeg;
    if (!ended) return std::move(ended).error();
    return jpeg;
}

// One frame: convert and scale, compress, publish. The conversion is the read of the camera's
// buffer: a frame whose read cannot be told to have seen it goes no further.
Result<void> jpeg_frame(const JpegState& state, const tavrolune_bus::Publisher& publisher,
                        const JpegOptions& options, const CameraFrame& frame) {
    {
        log::Span span(kLogTarget, "jpeg_convert");
        const moxtrellian_sys::DmaImage source = frame.image.borrow();
        auto blit = g2d_sys::g2d_blit_and_finish(
            state.g2d, {source.fd, source.width, source.height, source.fourcc}, state.destination);
        if (!blit) return std::move(blit).error().to_error();
    }
    if (!read_saw_frame(frame, CaptureRecord::Clock::now(), "JPEG")) return {};
    JpegBuffer jpeg;
    {
        log::Span span(kLogTarget, "jpeg_encode");
        TAVROLUNE_TRY(jpeg, encode_destination(state));
    }
    if (options.tracy) {
        const std::size_t whole_kib = jpeg.bytes().size() / 1024;  // rounded down: 2047 bytes plot 1
        tavrolune::profiling::plot("jpeg_kb", static_cast<double>(whole_kib));
    }
    std::vector<std::uint8_t> payload;
    {
        log::Span span(kCameraTarget, "jpeg_publish");
        const auto bytes = jpeg.bytes();
        const tavrolune_msgs::CompressedImage message{
            {stamp_of(frame.seconds, frame.nanoseconds), options.frame_id},
            "jpeg",
            std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        TAVROLUNE_TRY(payload, serialize_compressed_image(message));
        jpeg.reset();
    }
    static const tavrolune_bus::Encoding encoding =
        tavrolune_bus::Encoding::cdr(tavrolune_msgs::CompressedImage::kTypeName);
    return publisher.put(payload, encoding);
}

Result<void> run_jpeg(const tavrolune_bus::Publisher& publisher, const JpegOptions& options,
                      FrameReceiver& frames, const std::stop_token& stop) {
    TAVROLUNE_TRY(const JpegState state, start_jpeg(options));
    for (;;) {
        auto frame = frames.recv(stop);
        if (!frame) return {};  // every sender is gone (the capture loop has ended), or stopped
        {
            log::Span span(kCameraTarget, "jpeg");
            TAVROLUNE_TRY_VOID(jpeg_frame(state, publisher, options, *frame));
        }
        if (options.tracy) tavrolune::profiling::frame_mark("jpeg");
    }
}

}  // namespace

Result<JpegBuffer> compress_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                 std::uint32_t height) {
    return tavrolune::jpeg::compress_rgba(pixels, width, height, kJpegQuality);
}

JpegOptions jpeg_options(const args::Args& args) {
    return {args.jpeg_topic, args.stream_size, args.camera_frame_id, args.tracy};
}

Result<void> jpeg_thread(const JpegOptions& options,
                         const std::shared_ptr<const tavrolune_bus::Session>& session, FrameReceiver frames,
                         const std::stop_token& stop) {
    auto publisher = session->declare_publisher(options.topic);
    if (!publisher) {
        log::error(kCameraTarget, "Error while declaring JPEG publisher {}: {}", options.topic,
                   publisher.error().to_string());
        return std::move(publisher).error();
    }
    auto ended = run_jpeg(*publisher, options, frames, stop);
    if (!ended) log::error(kCameraTarget, "JPEG pipeline stopped: {}", ended.error().to_string());
    return ended;
}

}  // namespace tavrolune_camera::image
