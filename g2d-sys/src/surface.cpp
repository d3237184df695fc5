/*
 * Turns images into the surface records the blitter takes, and picks between the two record
 * layouts from the library version: the wide one has 64-bit plane addresses and the legacy one has
 * 32-bit addresses. A DMA image goes through place, which maps its fourcc to a format and works
 * out the bytes needed with image_bytes. It then duplicates the descriptor, checks the buffer's
 * size and asks the buffer's physical address on the duplicate. surface_at and legacy_surface_at
 * fill a whole-image record from a format, size and address, and check the size again, so they can
 * also take an address from buffer_physical_address directly.
 */
#include "g2d-sys/src/surface.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace g2d_sys {

using tavrolune::ErrorKind;

SurfaceLayout surface_layout(const G2DVersion& version) noexcept {
    // Versions compare field by field, so 6.4.11:1049710 gives Legacy while 6.4.11:1049711 or
    // 6.5.0:0 gives Wide.
    constexpr G2DVersion kFirstWide{6, 4, 11, 1049711};
    return version >= kFirstWide ? SurfaceLayout::Wide : SurfaceLayout::Legacy;
}

// An unknown code gives nothing rather than an error, so each caller words its own error.
std::optional<G2DFormat> g2d_format(std::uint32_t code) noexcept {
    using tavrolune::platform::fourcc;
    if (code == fourcc("RGBA")) return G2DFormat::Rgba8888;
    if (code == fourcc("RGBX")) return G2DFormat::Rgbx8888;
    if (code == fourcc("RGB3")) return G2DFormat::Rgb888;
    if (code == fourcc("NV12")) return G2DFormat::Nv12;
    if (code == fourcc("YUYV")) return G2DFormat::Yuyv;
    return std::nullopt;
}

namespace {

// Used only in error text; the fallback covers an enum value outside the five named ones.
std::string_view format_name(G2DFormat format) {
    switch (format) {
        case G2DFormat::Rgba8888:
            return "RGBA";
        case G2DFormat::Rgbx8888:
            return "RGBX";
        case G2DFormat::Rgb888:
            return "RGB3";
        case G2DFormat::Nv12:
            return "NV12";
        case G2DFormat::Yuyv:
            return "YUYV";
    }
    return "?";
}

// For example, NV12 at 64 by 48 reads "64x48 NV12 image".
std::string image_name(G2DFormat format, std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " " + std::string(format_name(format)) +
           " image";
}

// Sixteen hex digits hold any 64-bit value, so to_chars cannot run out of room; the digits come
// out lowercase, and 4294967296 reads 0x100000000.
std::string hex(std::uint64_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

// The address of the buffer behind `duplicate`, a descriptor this binding owns.
G2DResult<std::uint64_t> address_of(const tavrolune::UniqueFd& duplicate, int fd) {
    // The address is asked on the duplicate, but the no-address error names the caller's `fd`, the
    // descriptor the caller knows.
    auto address = tavrolune::platform::dma_buf_phys(duplicate.get());
    if (!address) return G2DError(std::move(address).error());
    // A surface without an address must never reach the blitter.
    if (*address == 0)
        return G2DError::failure(ErrorKind::Io,
                                 "DMA_BUF_IOCTL_PHYS fd " + std::to_string(fd) + ": no address");
    return *address;
}

G2DResult<tavrolune::UniqueFd> duplicate(int fd) {
    // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from 3 up, so the copy never lands
    // on 0, 1 or 2 and is closed across exec; errno is read right after the failed call.
    tavrolune::UniqueFd copy{::fcntl(fd, F_DUPFD_CLOEXEC, 3)};
    if (!copy) return G2DError::system(errno);
    return copy;
}

// The format, size check and address of an image, each surface layout's common ground.
struct Placed {
    // Always a known format, since place builds a Placed only after g2d_format succeeds.
    G2DFormat format;
    // Never 0, because address_of refuses a zero address.
    std::uint64_t address;
};

// The order decides which error a caller sees: an unknown fourcc or a bad size fails before any
// descriptor is duplicated, and the size is checked before the address is asked. Example: a 64x48
// RGBA image needs 12288 bytes, so an 8192-byte buffer is refused as InvalidArgument.
G2DResult<Placed> place(const DmaImage& image) {
    const auto format = g2d_format(image.fourcc);
    if (!format)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "no G2D format for fourcc " +
                                     tavrolune::quote_text(tavrolune::platform::fourcc_text(image.fourcc)));
    auto needed = image_bytes(*format, image.width, image.height);
    if (!needed) return std::move(needed).error();
    auto copy = duplicate(image.fd);
    if (!copy) return std::move(copy).error();
    // Read on the duplicate, the same descriptor the address is asked on below.
    auto size = tavrolune::platform::dma_buffer_size(copy->get());
    if (!size) return G2DError(std::move(size).error());
    if (*size < *needed)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "fd " + std::to_string(image.fd) + " holds " + std::to_string(*size) +
                                     " bytes, a " + image_name(*format, image.width, image.height) +
                                     " needs " + std::to_string(*needed));
    auto address = address_of(*copy, image.fd);
    if (!address) return std::move(address).error();
    return Placed{*format, *address};
}

template <typename Surface>
void fill(Surface& s, G2DFormat format, std::uint32_t width, std::uint32_t height) {
    s.format = static_cast<std::int32_t>(format);
    s.left = 0;
    s.top = 0;
    // The rectangle is the whole image, with right and bottom equal to width and height, and the
    // stride is the width in pixels, so rows are taken as tightly packed.
    s.right = s.stride = s.width = static_cast<std::int32_t>(width);
    s.bottom = s.height = static_cast<std::int32_t>(height);
    // No blend function, global alpha, clear colour or rotation.
    s.blendfunc = s.global_alpha = s.clrcolor = s.rot = 0;
}

}  // namespace

G2DResult<std::uint64_t> image_bytes(G2DFormat format, std::uint32_t width, std::uint32_t height) {
    // Sides are capped at the largest int32 because the records hold them as signed 32-bit fields.
    constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "G2D surface of " + image_name(format, width, height) +
                                     ": width and height must be 1 to " + std::to_string(kMaxSide));
    // Widened to 64 bits before multiplying, so two sides at the limit give under 2^62 pixels, and
    // times 4 this still fits.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // At 64 by 48: RGBA 12288, RGB3 9216, YUYV 6144, NV12 3072 + 64 × 24 = 4608; NV12 at 40 by 31
    // gives 1240 + 40 × 16 = 1880.
    switch (format) {
        case G2DFormat::Rgba8888:
        case G2DFormat::Rgbx8888:
            return pixels * 4;
        case G2DFormat::Rgb888:
            return pixels * 3;
        case G2DFormat::Yuyv:
        case G2DFormat::Nv12:
            // Two pixels share each chroma sample, so a row holds whole pairs.
            if (width % 2 != 0)
                return G2DError::failure(
                    ErrorKind::InvalidArgument,
                    "G2D surface of " + image_name(format, width, height) + ": the width is odd");
            // NV12: a UV row (width bytes) for every two rows, the last one also for an odd row.
            return format == G2DFormat::Yuyv ? pixels * 2
                                             : pixels + std::uint64_t{width} * ((height + 1) / 2);
    }
    // Reached only for a value outside the named formats, since every named case returns.
    return G2DError::failure(ErrorKind::InvalidArgument, "unknown G2D format");
}

G2DResult<std::uint64_t> buffer_physical_address(int fd) {
    auto copy = duplicate(fd);
    if (!copy) return std::move(copy).error();
    return address_of(*copy, fd);
}

G2DResult<G2DSurface> surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t address) {
    // Only validates; the wide record's 64-bit planes hold any address, so the byte count is not
    // used further.
    auto needed = image_bytes(format, width, height);
    if (!needed) return std::move(needed).error();
    G2DSurface s;
    fill(s, format, width, height);
    s.planes[0] = address;
    // The chroma plane follows the luma plane directly: at 64 by 48 it starts 3072 bytes on.
    if (format == G2DFormat::Nv12) s.planes[1] = address + std::uint64_t{width} * height;
    return s;
}

G2DResult<G2DSurfaceLegacy> legacy_surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                              std::uint64_t address) {
    auto needed = image_bytes(format, width, height);
    if (!needed) return std::move(needed).error();
    // Cutting an address to its low 32 bits would send the blitter to someone else's memory.
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    // Written as a subtraction so it cannot overflow: at address 0xffff0000 only 65536 bytes
    // remain, so a 64x48 RGBA image (12288) fits but a 256x256 one (262144) is refused.
    if (address >= k4GiB || *needed > k4GiB - address)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "a " + image_name(format, width, height) + " at " + hex(address) +
                                     " does not lie below 4 GiB, as a 32-bit surface needs");
    G2DSurfaceLegacy s;
    fill(s, format, width, height);
    // Going through uint32 keeps the low 32 bits, which are then stored as int32, so an address
    // from 0x80000000 up becomes a negative number with the same bits.
    s.planes[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(address));
    if (format == G2DFormat::Nv12)
        s.planes[1] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(address + std::uint64_t{width} * height));
    return s;
}

G2DResult<G2DSurface> surface_from_image(const DmaImage& image) {
    auto placed = place(image);
    if (!placed) return std::move(placed).error();
    // surface_at repeats the size check place already made, and it passes.
    return surface_at(placed->format, image.width, image.height, placed->address);
}

G2DResult<G2DSurfaceLegacy> legacy_surface_from_image(const DmaImage& image) {
    auto placed = place(image);
    if (!placed) return std::move(placed).error();
    return legacy_surface_at(placed->format, image.width, image.height, placed->address);
}

}  // namespace g2d_sys
