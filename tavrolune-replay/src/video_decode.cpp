/*
 * Turns recorded H.264 messages into pictures in a ring of G2D buffers. decode_message first scans
 * the bytes for sequence parameter sets and refuses coded sizes beyond the bound. It then appends
 * the bytes to the state's pending input and feeds the decoder up to three times. When the decoder
 * reports dimensions, ensure_ring sizes the ring, and convert_frame blits each returned picture
 * into the next slot. Every failure clears the pending input. PictureGuard adds up failed pictures
 * per topic and gives up on a topic once their pixels reach kGivingUpPixels.
 */
#include "tavrolune-replay/src/video_decode.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_replay::video_decode {

namespace log = tavrolune::log;
namespace platform = tavrolune::platform;
using g2d_sys::G2DError;
using g2d_sys::G2DResult;
using tavrolune::ErrorKind;

tavrolune::Result<VideoDecoder> VideoDecoder::create() {
    TAVROLUNE_TRY(auto decoder, moxtrellian_sys::Decoder::create());
    // Starts without a ring size, so the first picture whose dimensions are known allocates the
    // ring in ensure_ring.
    return VideoDecoder{{}, {}, {}, std::nullopt, std::move(decoder), 0};
}

G2DResult<void> ensure_ring(VideoDecoder& state, const g2d_sys::G2D& g2d, Size size) {
    if (state.ring_size != size) {
        // Buffers of the old size would never be announced again; consumers that took their
        // descriptors keep what they hold.
        state.images.clear();
        g2d_sys::drop_g2d_buffers(state.buffers);
        state.ring_size = size;
    }
    // Refills up to kRingSize after a resize, and also after an earlier call that stopped partway,
    // so images and buffers grow together slot by slot.
    while (state.buffers.size() < kRingSize) {
        auto buffer = g2d_sys::alloc_g2d_buffer(g2d, size.width, size.height);
        // A failed allocation leaves the ring short; the next call tries again for the missing
        // slots.
        if (!buffer) return std::move(buffer).error();
        auto fd = g2d_sys::export_g2d_buffer_fd(*buffer);
        if (!fd) return std::move(fd).error();  // a buffer without descriptor stays out of the ring
        state.images.push_back({std::move(*fd), size.width, size.height, kRingFourcc});
        state.buffers.push_back(std::move(*buffer));
    }
    return {};
}

template <typename Surface>
G2DResult<Surface> picture_surface(std::uint32_t fourcc, std::int64_t width, std::int64_t height,
                                   std::uint64_t address, const moxtrellian_sys::Rect& crop) {
    const auto format = g2d_sys::g2d_format(fourcc);
    if (!format)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "decoded picture of pixel format " +
                                     tavrolune::quote_text(platform::fourcc_text(fourcc)) +
                                     " cannot be blitted");
    // The crop must be nonempty and lie wholly inside the picture. A 1920x1088 picture with a
    // 1920x1080+0+0 crop passes, while 1920x1080+0+16 fails because 16+1080 > 1088. The sums are
    // widened to 64 bits so they cannot overflow.
    if (width <= 0 || height <= 0 || crop.x < 0 || crop.y < 0 || crop.width <= 0 || crop.height <= 0 ||
        std::int64_t{crop.x} + crop.width > width || std::int64_t{crop.y} + crop.height > height)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "visible rectangle " + std::to_string(crop.width) + "x" +
                                     std::to_string(crop.height) + "+" + std::to_string(crop.x) + "+" +
                                     std::to_string(crop.y) + " is not inside the " + std::to_string(width) +
                                     "x" + std::to_string(height) + " picture");
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    G2DResult<Surface> source = [&] {
        if constexpr (std::is_same_v<Surface, g2d_sys::G2DSurface>)
            return g2d_sys::surface_at(*format, w, h, address);
        else
            return g2d_sys::legacy_surface_at(*format, w, h, address);
    }();
    if (!source) return source;
    if (*format == g2d_sys::G2DFormat::Nv12) {
        // The third plane is unused by NV12; it is set where a three-plane layout would have it,
        // in the address width of the layout (unsigned, so that a 32-bit address wraps as the
        // blitter reads it).
        using Plane = std::remove_reference_t<decltype(source->planes[0])>;
        using Address = std::make_unsigned_t<Plane>;
        // For a 1920x1088 picture the quarter is 1920*1088/4 = 522240, which is added to the
        // second plane's address.
        const auto quarter = static_cast<Address>(std::uint64_t{w} * h / 4);
        source->planes[2] = static_cast<Plane>(static_cast<Address>(source->planes[1]) + quarter);
    }
    // The crop becomes the source rectangle, with right and bottom one past its last column and
    // row, so the blit reads only the visible part.
    source->left = crop.x;
    source->top = crop.y;
    source->right = crop.x + crop.width;
    source->bottom = crop.y + crop.height;
    return source;
}

template G2DResult<g2d_sys::G2DSurface> picture_surface(std::uint32_t, std::int64_t, std::int64_t,
                                                        std::uint64_t, const moxtrellian_sys::Rect&);
template G2DResult<g2d_sys::G2DSurfaceLegacy> picture_surface(std::uint32_t, std::int64_t, std::int64_t,
                                                              std::uint64_t, const moxtrellian_sys::Rect&);

namespace {

// The picture's address for the blitter: the decoder's physical address, else the one behind its
// descriptor.
G2DResult<std::uint64_t> picture_address(const moxtrellian_sys::Frame& frame) {
    // A physical address of -1 means the decoder gave none, so the address is looked up through
    // the frame's descriptor instead.
    if (const std::int64_t paddr = frame.paddr(); paddr != -1) return static_cast<std::uint64_t>(paddr);
    auto fd = frame.handle();
    if (!fd) return G2DError(std::move(fd).error().context("decoded picture has no address nor descriptor"));
    return g2d_sys::buffer_physical_address(fd->get());
}

template <typename Surface>
G2DResult<void> blit(const VideoDecoder& state, const g2d_sys::G2D& g2d, const moxtrellian_sys::Frame& frame,
                     std::size_t slot) {
    const moxtrellian_sys::Rect crop = state.decoder.crop();
    auto address = picture_address(frame);
    if (!address) return std::move(address).error();
    auto source = picture_surface<Surface>(frame.fourcc(), frame.width(), frame.height(), *address, crop);
    if (!source) return std::move(source).error();
    const tavrolune::DmaImage image = state.images[slot].borrow();
    G2DResult<Surface> destination = [&] {
        if constexpr (std::is_same_v<Surface, g2d_sys::G2DSurface>)
            return g2d_sys::surface_from_image(image);
        else
            return g2d_sys::legacy_surface_from_image(image);
    }();
    if (!destination) return std::move(destination).error();
    if (auto done = g2d.blit(*source, *destination); !done) return done;
    // finish is reached only after a successful blit, and its result is the function's result.
    return g2d.finish();
}

}  // namespace

G2DResult<void> convert_frame(const VideoDecoder& state, const g2d_sys::G2D& g2d,
                              const moxtrellian_sys::Frame& frame, std::size_t slot) {
    if (slot >= state.images.size())
        return G2DError::failure(ErrorKind::Internal, "ring slot " + std::to_string(slot) + " has no buffer");
    // The blitter's surface layout decides which surface type both source and destination are
    // built as.
    if (g2d.surface_layout() == g2d_sys::SurfaceLayout::Wide)
        return blit<g2d_sys::G2DSurface>(state, g2d, frame, slot);
    return blit<g2d_sys::G2DSurfaceLegacy>(state, g2d, frame, slot);
}

namespace {

// The bits of a NAL unit's payload, its emulation prevention bytes (0x03 after two zero bytes)
// taken out. Every read fails once the payload has run out.
class BitReader {
public:
    // Takes out every 3 that follows two zeros. 00 00 03 01 reads as 00 00 01. The zero count
    // restarts after a removed byte, so both 3s in 00 00 03 00 00 03 are removed.
    explicit BitReader(std::span<const std::uint8_t> payload) {
        int zeros = 0;
        for (const std::uint8_t b : payload) {
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes_.push_back(b);
        }
    }
    bool bits(int n, std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= bytes_.size() * 8) return false;
            // Bits are read most significant first within each byte.
            v = v << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1U);
            ++at_;
        }
        return true;
    }
    // Exp-Golomb, unsigned and signed.
    bool ue(std::uint32_t& v) {
        int zeros = 0;
        // Counts the zeros up to the first 1. The loop also counts the 1, hence the decrement
        // below. For bits 00111 there are 2 zeros, then rest = 11 = 3, so v = 4 - 1 + 3 = 6. More
        // than 31 leading zeros are refused, which keeps v within 32 bits.
        for (std::uint32_t bit = 0; !bit; ++zeros) {
            if (zeros > 31 || !bits(1, bit)) return false;
        }
        --zeros;
        std::uint32_t rest = 0;
        if (!bits(zeros, rest)) return false;
        v = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
        return true;
    }
    bool se(std::int64_t& v) {
        std::uint32_t k = 0;
        if (!ue(k)) return false;
        // Codes 0, 1, 2, 3, 4 map to 0, 1, -1, 2, -2.
        v = k % 2 == 1 ? std::int64_t{k / 2} + 1 : -std::int64_t{k / 2};
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The coded size a sequence parameter set gives (its payload after the NAL header), read through
// the fields before it; false when the payload ends first or a field is out of its range.
bool read_sequence_size(BitReader& in, Size& size) {
    std::uint32_t profile = 0, skipped = 0, v = 0;
    // Profile, 16 bits of constraint flags and level, then the parameter set's id, which may be at
    // most 31.
    if (!in.bits(8, profile) || !in.bits(16, skipped) || !in.ue(v) || v > 31) return false;
    constexpr std::uint32_t kChromaProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma format, bit depth and scaling matrix fields.
    if (std::find(std::begin(kChromaProfiles), std::end(kChromaProfiles), profile) !=
        std::end(kChromaProfiles)) {
        std::uint32_t chroma = 0, scaling = 0;
        if (!in.ue(chroma) || chroma > 3) return false;
        // Chroma format 3 has a separate colour plane flag.
        if (chroma == 3 && !in.bits(1, skipped)) return false;
        // Two bit-depth values, each at most 6, then a bypass flag and the scaling-matrix-present
        // flag.
        if (!in.ue(v) || v > 6 || !in.ue(v) || v > 6 || !in.bits(1, skipped) || !in.bits(1, scaling))
            return false;
        // Scaling lists are read only to skip them. There are 12 lists with chroma format 3, else
        // 8. The first six have 16 entries and the rest 64. Once next reaches 0, the remaining
        // entries carry no deltas.
        for (int list = 0; scaling && list < (chroma == 3 ? 12 : 8); ++list) {
            std::uint32_t present = 0;
            if (!in.bits(1, present)) return false;
            std::int64_t last = 8, next = 8;
            for (int j = 0; present && j < (list < 6 ? 16 : 64); ++j) {
                if (next != 0) {
                    std::int64_t delta = 0;
                    if (!in.se(delta) || delta < -128 || delta > 127) return false;
                    // Wraps into 0..255; for example, last 8 with delta -10 gives 254.
                    next = (last + delta + 256) % 256;
                }
                if (next != 0) last = next;
            }
        }
    }
    std::uint32_t order = 0;
    if (!in.ue(v) || v > 12 || !in.ue(order) || order > 2) return false;  // frame number bits, order type
    // Order type 0 adds one more field, at most 12.
    if (order == 0 && (!in.ue(v) || v > 12)) return false;
    // Order type 1 has a flag, two signed offsets, and a cycle of up to 255 signed offsets.
    if (order == 1) {
        std::int64_t offset = 0;
        std::uint32_t cycle = 0;
        if (!in.bits(1, skipped) || !in.se(offset) || !in.se(offset) || !in.ue(cycle) || cycle > 255)
            return false;
        for (std::uint32_t i = 0; i < cycle; ++i)
            if (!in.se(offset)) return false;
    }
    std::uint32_t width_mbs = 0, height_units = 0, frames_only = 0;
    // Reference frame count and gaps flag are skipped. Width is in macroblocks minus one, height
    // in map units minus one, then the frames-only flag.
    if (!in.ue(v) || !in.bits(1, skipped) || !in.ue(width_mbs) || !in.ue(height_units) ||
        !in.bits(1, frames_only))
        return false;
    const auto side = [](std::uint64_t n) {
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    };
    // Width 119 gives (119+1)*16 = 1920. Height 67 with frames only gives 1088; without it, units
    // are field pairs, so 33 gives 34*16*2 = 1088. Each side is clamped to the 32-bit maximum.
    size = {side((std::uint64_t{width_mbs} + 1) * 16),
            side((std::uint64_t{height_units} + 1) * 16 * (frames_only ? 1 : 2))};
    return true;
}

void consume(std::vector<std::uint8_t>& input, std::size_t used) {
    // used is clamped to the input's length, so an overlong count empties the input rather than
    // erasing past its end.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(used, input.size())));
}

Failed failed(std::vector<std::uint8_t>& input, tavrolune::Error error) {
    // The pending input is dropped so the next message starts from its own bytes only.
    input.clear();
    return Failed{std::move(error)};
}

}  // namespace

tavrolune::Result<std::vector<Size>> sequence_sizes(std::span<const std::uint8_t> data) {
    std::vector<Size> sizes;
    // NAL units follow a start code 00 00 01 and end where the next start code (or the zero byte
    // before one) begins; inside a unit that pattern cannot occur.
    const auto start_code = [&](std::size_t i) {
        // A third byte of 0 or 1 marks both a start code and the zero byte that may lead a
        // four-byte one.
        return i + 2 < data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] <= 1;
    };
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        // Only 00 00 01 begins a unit; the 00 00 00 form only ends one.
        if (!(start_code(i) && data[i + 2] == 1)) continue;
        const std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < data.size() && !start_code(end)) ++end;
        constexpr std::uint8_t kSequenceParameterSet = 7;
        // The unit type is the low five bits of its header byte; 7 is a sequence parameter set.
        if ((data[begin] & 0x1F) == kSequenceParameterSet) {
            BitReader in(data.subspan(begin + 1, end - begin - 1));
            Size size;
            if (!read_sequence_size(in, size))
                return tavrolune::Error{ErrorKind::Protocol,
                                        "H.264 sequence parameter set at byte " + std::to_string(i) +
                                            " ends or runs out of range before the picture size"};
            sizes.push_back(size);
        }
        // Scanning resumes at the end of the unit, after the loop's increment, so bytes inside a
        // unit are never taken for a start code.
        i = end - 1;
    }
    return sizes;
}

namespace {

// A picture size is refused before the decoder or the ring allocates for it.
std::optional<tavrolune::Error> too_large(Size size, Size largest, std::string_view what) {
    // Both sides must be within the bound; for example, 1920x1080 fits 3840x2160, and 4000x100
    // does not.
    if (size.width <= largest.width && size.height <= largest.height) return std::nullopt;
    return tavrolune::Error{ErrorKind::InvalidArgument,
                            std::string(what) + " of " + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + " are larger than " + bound_text(largest)};
}

// Rounds up to a whole macroblock: 1080 becomes 1088, and 1920 stays 1920.
std::uint32_t whole_macroblocks(std::uint32_t side) { return (side + 15) / 16 * 16; }

}  // namespace

Size largest_picture(std::optional<Size> camera) {
    // With no camera size, or one with a zero side, the fixed bound is used.
    if (!camera || camera->width == 0 || camera->height == 0) return kLargestPicture;
    const auto twice = [](std::uint32_t side) {
        // A 1920x1080 camera allows 3840x2160, each side capped at kMaxPictureSide.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{side} * 2, kMaxPictureSide));
    };
    return {twice(camera->width), twice(camera->height)};
}

std::string bound_text(Size largest) {
    if (largest == kLargestPicture) return std::to_string(kMaxPictureSide) + " on a side";
    return std::to_string(largest.width) + "x" + std::to_string(largest.height);
}

void PictureGuard::failed(const std::string& topic, std::optional<Size> size) {
    // Pictures of unknown size are not counted, and a topic already given up is not counted again.
    if (!size || given_up_.contains(topic)) return;
    Run& run = runs_[topic];
    ++run.pictures;
    run.pixels += std::uint64_t{size->width} * size->height;
    // Warns once, when the summed pixels reach the limit, then moves the topic from the runs to
    // the given-up set.
    if (run.pixels < kGivingUpPixels) return;
    log::warn(kLogTarget,
              "The pictures of {} are no longer decoded: {} in a row failed, of {} pixels together",
              tavrolune::escape_controls(topic), run.pictures, run.pixels);
    runs_.erase(topic);
    given_up_.insert(topic);
}

DecodeOutcome decode_message(VideoDecoder& state, const g2d_sys::G2D& g2d, std::span<const std::uint8_t> data,
                             Size largest) {
    auto sizes = sequence_sizes(data);
    std::optional<tavrolune::Error> refused;
    if (!sizes) {
        refused = std::move(sizes).error();
    } else {
        // Sequence sizes are coded in whole macroblocks, so the bound is rounded up the same way;
        // a 1920x1080 bound then accepts a coded 1920x1088.
        const Size coded{whole_macroblocks(largest.width), whole_macroblocks(largest.height)};
        for (const Size size : *sizes)
            if (!refused) refused = too_large(size, coded, "H.264 pictures");
    }
    // A refused message is never handed to the decoder, and the input left over from earlier
    // messages is dropped with it.
    if (refused) {
        log::error(kLogTarget, "Could not decode frame: {}", refused->to_string());
        return failed(state.input, std::move(*refused));
    }
    // New bytes follow any bytes earlier messages left pending.
    state.input.insert(state.input.end(), data.begin(), data.end());
    std::size_t offset = 0;
    constexpr int kCalls = 3;
    // Each call starts after the bytes the earlier calls used; a call that returns a picture ends
    // the message.
    for (int call = 0; call < kCalls; ++call) {
        moxtrellian_sys::DecodeStep step =
            state.decoder.decode(std::span<const std::uint8_t>(state.input).subspan(offset));
        if (step.error()) {
            step.frame.reset();
            log::error(kLogTarget, "Could not decode frame: {}", "Decoder Error");
            return failed(state.input, tavrolune::Error{tavrolune::ErrorKind::Vendor, "Decoder Error"});
        }
        // Clamped so that offset never passes the end of the pending input.
        const std::size_t used = std::min(step.used, state.input.size() - offset);
        if (step.size_known()) {
            const moxtrellian_sys::Rect crop = state.decoder.crop();
            log::info(kLogTarget, "Video dimensions are: {}x{}", crop.width, crop.height);
            // Decoded pictures are checked against the unrounded bound, with negative sides
            // treated as 0.
            const Size size{static_cast<std::uint32_t>(crop.width < 0 ? 0 : crop.width),
                            static_cast<std::uint32_t>(crop.height < 0 ? 0 : crop.height)};
            if (auto refused_crop = too_large(size, largest, "decoded pictures")) {
                step.frame.reset();
                log::error(kLogTarget, "Could not decode frame: {}", refused_crop->to_string());
                return failed(state.input, std::move(*refused_crop));
            }
            if (auto ring = ensure_ring(state, g2d, size); !ring) {
                log::error(kLogTarget, "Could not allocate image on g2d: {}", ring.error().to_string());
                return failed(state.input, ring.error().to_error());
            }
        }
        if (step.frame) {
            // Bytes after the ones used stay pending for the next message.
            consume(state.input, offset + used);
            if (!state.ring_size) return Nothing{};  // no size yet: nothing to convert into
            // Called again to refill slots that an earlier partial allocation left empty.
            if (auto ring = ensure_ring(state, g2d, *state.ring_size); !ring) {
                log::error(kLogTarget, "Could not allocate image on g2d: {}", ring.error().to_string());
                return failed(state.input, ring.error().to_error());
            }
            const std::size_t slot = state.next_slot();
            if (auto converted = convert_frame(state, g2d, *step.frame, slot); !converted) {
                log::error(kLogTarget, "Color space conversion failed: {}", converted.error().to_string());
                return failed(state.input, converted.error().to_error());
            }
            ++state.frame_count;
            return Converted{slot};
        }
        // A call that returns no picture passes its used bytes on to the next call.
        offset += used;
    }
    consume(state.input, offset);
    // Bytes the decoder would not take in three calls would be offered again and again.
    if (!state.input.empty())
        return failed(state.input,
                      tavrolune::Error{tavrolune::ErrorKind::Protocol, "Could not decode video"});
    // Every byte was used but no picture came out yet.
    return Nothing{};
}

}  // namespace tavrolune_replay::video_decode
