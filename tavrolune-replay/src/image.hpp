#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-replay/src/messages.hpp"
#include "tavrolune-replay/src/video_decode.hpp"

namespace tavrolune_bus {
class Session;
}

// Recorded JPEG images turned back into DMA buffers: decompressed to RGBA, copied by the
// processor into the next buffer of the ring the H.264 path shares, and announced.
namespace tavrolune_replay::image {

inline constexpr std::string_view kLogTarget = "tavrolune_replay::image";

// JPEG pictures larger than this on a side are refused before they are decoded (or larger than the
// recording's own bound, video_decode::PictureGuard).
inline constexpr std::uint32_t kMaxSide = video_decode::kMaxPictureSide;

// Handles one recorded CompressedImage: creates the decoder state when there is none, decodes,
// copies into the next slot and publishes the announcement. A JPEG whose size differs from the
// ring's is skipped with a warning. Every failure is logged; nothing is returned.
void stream_jpeg(std::span<const std::uint8_t> data, std::optional<video_decode::VideoDecoder>& state,
                 const g2d_sys::G2D& g2d, std::uint32_t pid, const args::Args& args,
                 const tavrolune_bus::Session& session);
// The decoding half of stream_jpeg, for a picture of `topic` under the recording's `guard`: the
// picture copied into the ring and still to be announced, or nothing (skipped, failed, which is
// logged, or a topic given up).
std::optional<messages::DecodedFrame> decode_jpeg(std::span<const std::uint8_t> data,
                                                  std::optional<video_decode::VideoDecoder>& state,
                                                  const g2d_sys::G2D& g2d, video_decode::PictureGuard& guard,
                                                  const std::string& topic);

}  // namespace tavrolune_replay::image
