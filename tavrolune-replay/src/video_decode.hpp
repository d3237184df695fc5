#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-platform/src/platform.hpp"

// The decoder state of one pass and its ring of four RGBA buffers, which the H.264 and the JPEG
// paths share; decoding H.264 access units and converting the pictures into the ring with the
// blitter. Used by one thread; not thread-safe.
namespace tavrolune_replay::video_decode {

inline constexpr std::string_view kLogTarget = "tavrolune_replay::video_decode";

inline constexpr std::size_t kRingSize = 4;
inline constexpr std::uint32_t kRingFourcc = tavrolune::platform::fourcc("RGBA");

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The largest picture the replay decodes, on either side: a recording's picture is refused before
// anything is allocated for it when it is larger (a 16384 x 16384 JPEG of 1.8 KB would take 1 GiB
// decoded, and as much again for each of the ring's four buffers).
inline constexpr std::uint32_t kMaxPictureSide = 8192;
inline constexpr Size kLargestPicture{kMaxPictureSide, kMaxPictureSide};

// The largest picture of a recording whose camera information tells `camera` (its widest and its
// tallest): twice that on each side, so that a stream scaled up from the camera or information
// left at a camera's default still plays, and never more than kLargestPicture. Without camera
// information (nothing, or a side of 0), kLargestPicture.
Size largest_picture(std::optional<Size> camera);

// The text of a bound in a refusal: "8192 on a side", or "3840x2160".
std::string bound_text(Size largest);

// What the replay decodes of one recording's pictures, over all its passes: none larger than
// `largest` (refused before anything is allocated for it), and none more of a topic whose
// undecodable pictures in a row have added up to kGivingUpPixels, the decoding work of four of the
// largest pictures: a recording of headers that each claim a large picture costs that once, and a
// small picture's topic may fail for hundreds of pictures in a row (a stream that starts between
// key frames) before it is given up. A failed picture of unknown size adds nothing: its cost is
// its bytes'. Used by one thread at a time.
class PictureGuard {
public:
    static constexpr std::uint64_t kGivingUpPixels = std::uint64_t{4} * kMaxPictureSide * kMaxPictureSide;

    explicit PictureGuard(Size largest = kLargestPicture) : largest_(largest) {}

    Size largest() const noexcept { return largest_; }
    // Whether the pictures of `topic` are still decoded.
    bool decodes(const std::string& topic) const { return !given_up_.contains(topic); }
    // A picture of `topic` decoded: its run of failures ends.
    void decoded(const std::string& topic) { runs_.erase(topic); }
    // A picture of `topic` that could not be decoded, of `size` where it is known; gives the
    // topic up (logged once) when its run reaches the bound.
    void failed(const std::string& topic, std::optional<Size> size);

private:
    struct Run {
        std::uint64_t pictures = 0;
        std::uint64_t pixels = 0;
    };
    Size largest_;
    std::map<std::string, Run> runs_;  // the failures in a row, by topic
    std::set<std::string> given_up_;
};

// The coded picture sizes (whole macroblocks) of the sequence parameter sets in H.264 Annex B
// data, in order; none when it holds none. Protocol error for one that ends before its size or
// whose fields are out of range.
tavrolune::Result<std::vector<Size>> sequence_sizes(std::span<const std::uint8_t> data);

// Dropping it releases the decoder, then frees the ring's buffers, then closes their descriptors.
struct VideoDecoder {
    static tavrolune::Result<VideoDecoder> create();

    // Compressed bytes given to the decoder but not yet taken by it.
    std::vector<std::uint8_t> input;
    // The ring: exported descriptors, and the buffers behind them, in allocation order.
    std::vector<tavrolune::OwnedDmaImage> images;
    std::vector<g2d_sys::G2DBuffer> buffers;
    // The size the ring is made for, once a picture size is known.
    std::optional<Size> ring_size;
    moxtrellian_sys::Decoder decoder;
    std::uint64_t frame_count = 0;

    // The slot of the next frame.
    std::size_t next_slot() const noexcept { return static_cast<std::size_t>(frame_count % kRingSize); }
};

// Makes the ring hold kRingSize buffers of `size`: a ring of another size is freed first (its
// descriptors closed), then missing buffers are allocated and exported. A failed allocation or
// export keeps the buffers made so far; the next call tries again for the rest.
g2d_sys::G2DResult<void> ensure_ring(VideoDecoder& state, const g2d_sys::G2D& g2d, Size size);

// The end of one decode: nothing to announce, a frame converted into a ring slot, or a failure
// (logged already under this module's target) that the caller reports.
struct Nothing {};
struct Converted {
    std::size_t slot;
};
struct Failed {
    tavrolune::Error error;
};
using DecodeOutcome = std::variant<Nothing, Converted, Failed>;

// Appends the message's access unit to the input and decodes (at most three decoder calls),
// converting a returned picture into the next ring slot. Input bytes the decoder took are never
// offered again; after a failure the rest of the input is dropped. An access unit whose sequence
// parameter set is unreadable or announces pictures larger than `largest` (in whole macroblocks)
// is refused before the decoder sees it.
DecodeOutcome decode_message(VideoDecoder& state, const g2d_sys::G2D& g2d, std::span<const std::uint8_t> data,
                             Size largest = kLargestPicture);

// The blitter's source for a decoded picture of `fourcc`: the whole picture, width × height with
// its padding, at `address`, bounded by its visible rectangle `crop`; an NV12 picture's planes
// follow one another in the address width of the layout (G2DSurface or G2DSurfaceLegacy).
// InvalidArgument for a format the blitter does not take, or a rectangle not inside the picture.
template <typename Surface>
g2d_sys::G2DResult<Surface> picture_surface(std::uint32_t fourcc, std::int64_t width, std::int64_t height,
                                            std::uint64_t address, const moxtrellian_sys::Rect& crop);

// Blits the visible rectangle of a decoded picture into ring slot `slot` as RGBA, in the surface
// layout the library's version asks for.
g2d_sys::G2DResult<void> convert_frame(const VideoDecoder& state, const g2d_sys::G2D& g2d,
                                       const moxtrellian_sys::Frame& frame, std::size_t slot);

}  // namespace tavrolune_replay::video_decode
