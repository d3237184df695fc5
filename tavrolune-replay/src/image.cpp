/*
 * Turns one recorded CompressedImage into a picture in a DMA buffer ring. decode_jpeg deserializes
 * the message and requires the "jpeg" format. It creates the decoder state on first use and reads
 * the JPEG header, refusing pictures over the guard's bound. It then decompresses to RGBA, checks
 * the size against the ring, ensures the ring exists, and copies the pixels into the next slot
 * through a read-write mapping. stream_jpeg runs decode_jpeg under a fresh guard with an empty
 * topic and publishes any frame on the DMA topic. The VideoDecoder state passed in by the caller
 * carries the ring, its size and the frame count from one call to the next.
 */
#include "tavrolune-replay/src/image.hpp"

#include <cstring>

#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/src/messages.hpp"

namespace tavrolune_replay::image {

namespace log = tavrolune::log;
using video_decode::Size;

namespace {

constexpr std::string_view kMainTarget = "tavrolune_replay";

void decode_failed(const tavrolune::Error& error) {
    log::error(kMainTarget, "Could not decode video message: {}", error.to_string());
}

}  // namespace

std::optional<messages::DecodedFrame> decode_jpeg(std::span<const std::uint8_t> data,
                                                  std::optional<video_decode::VideoDecoder>& state,
                                                  const g2d_sys::G2D& g2d, video_decode::PictureGuard& guard,
                                                  const std::string& topic) {
    const log::Span span(kMainTarget, "stream_jpeg");
    // This is checked before deserializing, so a topic the guard turns away costs no further work.
    if (!guard.decodes(topic)) return std::nullopt;
    auto message = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(data);
    if (!message) {
        log::error(kMainTarget, "Could not deserialize CompressedImage message: {}",
                   message.error().to_string());
        return std::nullopt;
    }
    if (message->format != "jpeg") {
        log::error(kMainTarget, "Unsupported CompressedImage format {}", message->format);
        return std::nullopt;
    }
    // The state is created on the first picture and kept in the caller's optional. If creation
    // fails, the optional stays empty and the next call tries again.
    if (!state) {
        auto created = video_decode::VideoDecoder::create();
        if (!created) {
            decode_failed(created.error());
            return std::nullopt;
        }
        state.emplace(std::move(*created));
    }
    // The header first: a picture larger than the recording's bound is refused before anything is
    // allocated for it, and one that fails counts in its topic's run with its size.
    std::optional<Size> claimed;
    // An immediately invoked lambda lets TAVROLUNE_TRY return the header error into `picture`.
    // `claimed` is set only after the bound check passes. For example, with a bound of 1920x1080 a
    // 3840x2160 header fails with `claimed` empty, so guard.failed gets no size.
    auto picture = [&]() -> tavrolune::Result<tavrolune::jpeg::RgbaImage> {
        TAVROLUNE_TRY(const tavrolune::jpeg::Header header, tavrolune::jpeg::read_header(message->data));
        const Size size{header.width, header.height};
        const Size largest = guard.largest();
        if (size.width > largest.width || size.height > largest.height)
            return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                    "JPEG of " + std::to_string(size.width) + "x" +
                                        std::to_string(size.height) + " is larger than " +
                                        video_decode::bound_text(largest)};
        claimed = size;
        return tavrolune::jpeg::decompress_rgba(message->data, kMaxSide);
    }();
    if (!picture) {
        // The failure is logged twice, once under the decoder's target and once under this file's
        // target.
        log::error(video_decode::kLogTarget, "Could not decode frame: {}", picture.error().to_string());
        decode_failed(picture.error());
        guard.failed(topic, claimed);
        return std::nullopt;
    }
    // Success is recorded as soon as the picture decodes. A later size skip or ring failure
    // therefore does not count against the topic.
    guard.decoded(topic);
    const Size size{picture->header.width, picture->header.height};
    // ring_size is read only when the ring already holds buffers. When it holds none, ensure_ring
    // below is given this picture's size.
    if (!state->images.empty() && *state->ring_size != size) {
        // The ring's buffers are announced with their own size; a picture of another size fits none.
        // A ring that holds no buffer yet (its allocation failed) is made for this picture.
        log::warn(kMainTarget, "Skipping JPEG of {}x{}: the DMA buffers are {}x{}", size.width, size.height,
                  state->ring_size->width, state->ring_size->height);
        return std::nullopt;
    }
    if (auto ring = video_decode::ensure_ring(*state, g2d, size); !ring) {
        log::error(video_decode::kLogTarget, "Could not allocate image on g2d: {}", ring.error().to_string());
        decode_failed(ring.error().to_error());
        return std::nullopt;
    }
    const std::size_t slot = state->next_slot();
    const tavrolune::DmaImage image = state->images[slot].borrow();
    // RGBA uses four bytes per pixel, and the width is widened to size_t before multiplying. For
    // example, 640x480 gives 1,228,800 bytes. The size check above makes this equal to the
    // picture's own pixel count.
    const std::size_t bytes = std::size_t{image.width} * 4 * image.height;
    {
        // The block ends the mapping before the frame is counted and returned.
        auto mapping = tavrolune::Mapping::map(image.fd, bytes, tavrolune::Mapping::Access::ReadWrite);
        if (!mapping) {
            decode_failed(std::move(mapping).error().context("map ring buffer"));
            return std::nullopt;
        }
        std::memcpy(mapping->data(), picture->pixels.data(), bytes);
    }
    // The count grows only for pictures actually copied into a slot.
    ++state->frame_count;
    return messages::DecodedFrame{std::move(message->header), image};
}

void stream_jpeg(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session) {
    // A new guard on each call means no run of failures carries over from one message to the next.
    // The topic is empty.
    video_decode::PictureGuard one_message;
    if (const auto frame = decode_jpeg(data, state, g2d, one_message, {}))
        messages::publish_frame(session, args.dma_topic, *frame, pid);
}

}  // namespace tavrolune_replay::image
