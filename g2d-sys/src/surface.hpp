#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "g2d-sys/src/error.hpp"
#include "g2d-sys/src/version.hpp"
#include "tavrolune-platform/src/platform.hpp"

// The surface records handed to the blitter, in the two layouts of the library's versions, and
// how an image (a format, a size and the address of its buffer, or a DMA buffer) becomes one.
namespace g2d_sys {

using tavrolune::DmaImage;

// The pixel formats of the surface records, by fourcc.
enum class G2DFormat : std::int32_t { Rgba8888 = 1, Rgbx8888 = 2, Rgb888 = 10, Nv12 = 20, Yuyv = 24 };

// The format of "RGBA", "RGBX", "RGB3", "NV12" or "YUYV"; nothing for any other code.
std::optional<G2DFormat> g2d_format(std::uint32_t fourcc) noexcept;

// The surface record handed to g2d_blit, little endian, in one of two layouts that differ only
// in the width of the plane addresses: each is an interface to the library and is fixed.
template <typename Plane>
struct G2DSurfaceRecord {
    std::int32_t format = 0;  // G2DFormat number
    Plane planes[3] = {0, 0, 0};
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t stride = 0;  // pixels
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t blendfunc = 0;
    std::int32_t global_alpha = 0;
    std::int32_t clrcolor = 0;
    std::int32_t rot = 0;
};

// Libraries from 6.4.11 build 1049711 on: 64-bit plane addresses after a 4-byte gap, 76 bytes of
// fields, 8-byte aligned.
using G2DSurface = G2DSurfaceRecord<std::uint64_t>;
static_assert(offsetof(G2DSurface, format) == 0 && offsetof(G2DSurface, planes) == 8);
static_assert(offsetof(G2DSurface, left) == 32 && offsetof(G2DSurface, top) == 36);
static_assert(offsetof(G2DSurface, right) == 40 && offsetof(G2DSurface, bottom) == 44);
static_assert(offsetof(G2DSurface, stride) == 48 && offsetof(G2DSurface, width) == 52);
static_assert(offsetof(G2DSurface, height) == 56 && offsetof(G2DSurface, blendfunc) == 60);
static_assert(offsetof(G2DSurface, global_alpha) == 64 && offsetof(G2DSurface, clrcolor) == 68);
static_assert(offsetof(G2DSurface, rot) == 72 && sizeof(G2DSurface) == 80 && alignof(G2DSurface) == 8);

// Older libraries: fifteen packed 32-bit signed fields (60 bytes); planes hold 32-bit addresses.
using G2DSurfaceLegacy = G2DSurfaceRecord<std::int32_t>;
static_assert(offsetof(G2DSurfaceLegacy, planes) == 4 && offsetof(G2DSurfaceLegacy, left) == 16);
static_assert(offsetof(G2DSurfaceLegacy, top) == 20 && offsetof(G2DSurfaceLegacy, right) == 24);
static_assert(offsetof(G2DSurfaceLegacy, bottom) == 28 && offsetof(G2DSurfaceLegacy, stride) == 32);
static_assert(offsetof(G2DSurfaceLegacy, width) == 36 && offsetof(G2DSurfaceLegacy, height) == 40);
static_assert(offsetof(G2DSurfaceLegacy, blendfunc) == 44 && offsetof(G2DSurfaceLegacy, global_alpha) == 48);
static_assert(offsetof(G2DSurfaceLegacy, clrcolor) == 52 && offsetof(G2DSurfaceLegacy, rot) == 56);
static_assert(sizeof(G2DSurfaceLegacy) == 60);

enum class SurfaceLayout { Legacy, Wide };

// Wide from version 6.4.11:1049711 on, legacy before.
SurfaceLayout surface_layout(const G2DVersion& version) noexcept;

// The physical address of the buffer behind a descriptor, asked on a duplicate of it (the
// caller's descriptor is untouched). The system error when the duplicate fails; the platform's
// error when no address is had.
G2DResult<std::uint64_t> buffer_physical_address(int fd);

// The records of an image of `format` whose buffer starts at `address`: the whole image, no
// blending, no rotation; NV12 also names its chroma plane (address + width × height). The legacy
// record refuses (InvalidArgument) an image that does not lie wholly below 4 GiB.
// Both are InvalidArgument where image_bytes is.
G2DResult<G2DSurface> surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t address);
G2DResult<G2DSurfaceLegacy> legacy_surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                              std::uint64_t address);

// The bytes an image of the format needs. InvalidArgument for a width or height of 0 or beyond
// 32-bit signed range, and for a YUYV or NV12 image of odd width.
G2DResult<std::uint64_t> image_bytes(G2DFormat format, std::uint32_t width, std::uint32_t height);

// A surface for an image in a DMA buffer. InvalidArgument for a fourcc without a G2D format, a
// width or height of 0 or beyond 32-bit signed range, or a buffer smaller than the image; the
// system error when the descriptor cannot be duplicated; the platform's error when the buffer has
// no physical address.
G2DResult<G2DSurface> surface_from_image(const DmaImage& image);
G2DResult<G2DSurfaceLegacy> legacy_surface_from_image(const DmaImage& image);

}  // namespace g2d_sys
