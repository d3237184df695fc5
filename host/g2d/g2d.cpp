// libg2d.so.2 for a PC: the G2D entry points over CPU memory, so that the programs run here with
// the same binding code as on the board.
//
// Addresses: on a PC the "physical address" of a buffer is the address at which the calling
// process keeps it mapped (the platform seam maps DMA buffers below 4 GiB where it can). A surface's
// planes are therefore read and written at their address, and the buffers allocated here follow the
// same rule: a memfd mapped into this process, whose address is both its virtual and its
// "physical" address.
//
// Test knobs, read at each call (any value but empty or "0" switches one on):
//   TAVROLUNE_HOST_G2D_OPEN_ERRNO=N   g2d_open fails with errno N
//   TAVROLUNE_HOST_G2D_ALLOC_FAIL     g2d_alloc returns null
//   TAVROLUNE_HOST_G2D_EXPORT_FAIL    g2d_buf_export_fd returns -1
//   TAVROLUNE_HOST_G2D_BLIT_FAIL      g2d_blit returns -1
//   TAVROLUNE_HOST_G2D_FINISH_FAIL    g2d_finish returns -1
// read when the library is loaded:
//   TAVROLUNE_HOST_G2D_VERSION        the version reported, as major.minor.patch:build
//   TAVROLUNE_HOST_G2D_VERSION_TEXT   the whole stored version text, prefix included
// and, read by g2d_open:
//   TAVROLUNE_HOST_G2D_ISA=baseline   the loops built for the baseline instruction set only
// The version also decides which surface record layout g2d_blit reads, as it does on the board.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/g2d/convert.hpp"

#ifndef TAVROLUNE_HOST_G2D_DEFAULT_VERSION
#define TAVROLUNE_HOST_G2D_DEFAULT_VERSION "6.4.11:1049711"
#endif

#define TAVROLUNE_G2D_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The readers of the version text skip its first 11 bytes.
constexpr char kVersionPrefix[] = "# host-g2d ";
static_assert(sizeof kVersionPrefix - 1 == 11);

char version_text[192];

__attribute__((constructor)) void compose_version_text() {
    if (const char* whole = std::getenv("TAVROLUNE_HOST_G2D_VERSION_TEXT"); whole != nullptr) {
        std::snprintf(version_text, sizeof version_text, "%s", whole);
        return;
    }
    const char* numbers = std::getenv("TAVROLUNE_HOST_G2D_VERSION");
    std::snprintf(version_text, sizeof version_text, "%s%s", kVersionPrefix,
                  numbers != nullptr ? numbers : TAVROLUNE_HOST_G2D_DEFAULT_VERSION);
}

bool knob(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Whether this library's version takes the surface records with 64-bit plane addresses: from
// 6.4.11 build 1049711 on. Missing or unreadable numbers count as 0.
bool wide_surfaces() {
    if (std::strlen(version_text) < sizeof kVersionPrefix - 1) return false;
    const char* p = version_text + sizeof kVersionPrefix - 1;
    long long n[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        n[i] = std::strtoll(p, &end, 10);
        if (end == p) break;
        p = end;
        if (*p != (i < 2 ? '.' : ':')) break;
        ++p;
    }
    const long long minimum[4] = {6, 4, 11, 1049711};
    for (int i = 0; i < 4; ++i) {
        if (n[i] != minimum[i]) return n[i] > minimum[i];
    }
    return true;
}

struct Context {
    host_g2d::BlitFunction blit = nullptr;
    host_g2d::Scratch scratch;
};

// The two record layouts g2d_blit takes: 64-bit plane addresses (after a 4-byte gap) or 32-bit ones.
template <typename Plane>
struct Record {
    std::int32_t format;
    Plane planes[3];
    std::int32_t left, top, right, bottom, stride, width, height, blendfunc, global_alpha, clrcolor, rot;
};
static_assert(offsetof(Record<std::uint64_t>, planes) == 8 && offsetof(Record<std::uint64_t>, rot) == 72);
static_assert(sizeof(Record<std::int32_t>) == 60);

// What g2d_blit uses of either record.
struct Surface {
    std::int32_t format;
    std::uint64_t planes[3];
    std::int32_t left, top, right, bottom, stride, width, height, blendfunc, rot;
};

template <typename Plane>
Surface read_record(const void* record) {
    Record<Plane> r;
    std::memcpy(&r, record, sizeof r);
    Surface s{r.format, {},      r.left,   r.top,       r.right, r.bottom,
              r.stride, r.width, r.height, r.blendfunc, r.rot};
    for (int i = 0; i < 3; ++i) {
        // Legacy addresses are 32-bit fields, whatever their sign bit says.
        if constexpr (sizeof(Plane) == 4) {
            s.planes[i] = static_cast<std::uint32_t>(r.planes[i]);
        } else {
            s.planes[i] = r.planes[i];
        }
    }
    return s;
}

Surface read_surface(const void* record, bool wide) {
    return wide ? read_record<std::uint64_t>(record) : read_record<std::int32_t>(record);
}

bool format_of(std::int32_t number, host_g2d::PixelFormat& format) {
    struct Known {
        std::int32_t number;
        host_g2d::PixelFormat format;
    };
    static constexpr Known kKnown[] = {{1, host_g2d::PixelFormat::Rgba},
                                       {2, host_g2d::PixelFormat::Rgbx},
                                       {10, host_g2d::PixelFormat::Rgb3},
                                       {20, host_g2d::PixelFormat::Nv12},
                                       {24, host_g2d::PixelFormat::Yuyv}};
    for (const Known& k : kKnown) {
        if (k.number == number) {
            format = k.format;
            return true;
        }
    }
    return false;
}

std::uint8_t* pointer_of(std::uint64_t address) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

// Checks what can be checked of a surface: its format, its rectangle inside its image, and that
// 4:2:x images hold whole chroma pairs. Rotation and blending are not done here.
bool image_of(const Surface& s, bool destination, host_g2d::Image& image) {
    if (!format_of(s.format, image.format)) return false;
    if (s.width <= 0 || s.height <= 0 || s.stride < s.width) return false;
    if (s.left < 0 || s.left >= s.right || s.right > s.width) return false;
    if (s.top < 0 || s.top >= s.bottom || s.bottom > s.height) return false;
    if (s.rot != 0 || s.blendfunc != 0 || s.planes[0] == 0) return false;
    const bool subsampled =
        image.format == host_g2d::PixelFormat::Nv12 || image.format == host_g2d::PixelFormat::Yuyv;
    if (subsampled && ((s.width | s.stride) & 1) != 0) return false;
    if (subsampled && destination && ((s.left | s.right) & 1) != 0) return false;
    if (image.format == host_g2d::PixelFormat::Nv12) {
        if (s.planes[1] == 0 || (destination && (s.top & 1) != 0)) return false;
        image.plane1 = pointer_of(s.planes[1]);
    }
    image.plane0 = pointer_of(s.planes[0]);
    image.stride = s.stride;
    image.left = s.left;
    image.top = s.top;
    image.right = s.right;
    image.bottom = s.bottom;
    return true;
}

}  // namespace

// The library's buffer record: a memfd mapped into this process.
struct g2d_buf {
    void* buf_handle;
    void* buf_vaddr;
    std::uint64_t buf_paddr;
    int buf_size;
};

namespace {

struct HostBuffer {
    g2d_buf record;  // first, so that a record pointer is a HostBuffer pointer
    int fd;
};

}  // namespace

// A data symbol holding the address of the version text.
extern "C" {
__attribute__((visibility("default"))) const char* _G2D_VERSION = version_text;
}

TAVROLUNE_G2D_EXPORT int g2d_open(void** handle) {
    if (const char* err = std::getenv("TAVROLUNE_HOST_G2D_OPEN_ERRNO"); err != nullptr && err[0] != '\0') {
        errno = std::atoi(err);
        return -1;
    }
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto* context = new (std::nothrow) Context;
    if (context == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    context->blit = host_g2d::choose_blit();
    *handle = context;
    return 0;
}

TAVROLUNE_G2D_EXPORT int g2d_close(void* handle) {
    if (handle == nullptr) return -1;
    delete static_cast<Context*>(handle);
    return 0;
}

TAVROLUNE_G2D_EXPORT int g2d_blit(void* handle, void* source, void* destination) {
    if (handle == nullptr || source == nullptr || destination == nullptr) return -1;
    if (knob("TAVROLUNE_HOST_G2D_BLIT_FAIL")) return -1;
    const bool wide = wide_surfaces();
    host_g2d::Image src;
    host_g2d::Image dst;
    if (!image_of(read_surface(source, wide), false, src) ||
        !image_of(read_surface(destination, wide), true, dst))
        return -1;
    auto* context = static_cast<Context*>(handle);
    try {
        context->blit(src, dst, context->scratch);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Blits are done when g2d_blit returns.
TAVROLUNE_G2D_EXPORT int g2d_finish(void* handle) {
    if (handle == nullptr || knob("TAVROLUNE_HOST_G2D_FINISH_FAIL")) return -1;
    return 0;
}

TAVROLUNE_G2D_EXPORT g2d_buf* g2d_alloc(int size, int /*cacheable*/) {
    if (size <= 0 || knob("TAVROLUNE_HOST_G2D_ALLOC_FAIL")) return nullptr;
    const int fd = ::memfd_create("g2d-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    // Sealed like the platform's stand-in DMA buffers, which never change size either.
    if (::ftruncate(fd, size) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(size);
    void* p = MAP_FAILED;
#if defined(MAP_32BIT)
    // Below 4 GiB where the kernel can (x86_64 only), as the platform's buffers are.
    p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, 0);
#endif
    if (p == MAP_FAILED) p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto* buffer = new (std::nothrow) HostBuffer{{nullptr, p, reinterpret_cast<std::uintptr_t>(p), size}, fd};
    if (buffer == nullptr) {
        ::munmap(p, length);
        ::close(fd);
        return nullptr;
    }
    buffer->record.buf_handle = buffer;
    return &buffer->record;
}

// A new descriptor of the buffer's memory, close-on-exec; the caller owns it.
TAVROLUNE_G2D_EXPORT int g2d_buf_export_fd(g2d_buf* buf) {
    if (buf == nullptr || knob("TAVROLUNE_HOST_G2D_EXPORT_FAIL")) return -1;
    return ::fcntl(reinterpret_cast<HostBuffer*>(buf)->fd, F_DUPFD_CLOEXEC, 0);
}

TAVROLUNE_G2D_EXPORT int g2d_free(g2d_buf* buf) {
    if (buf == nullptr) return -1;
    auto* buffer = reinterpret_cast<HostBuffer*>(buf);
    ::munmap(buffer->record.buf_vaddr, static_cast<std::size_t>(buffer->record.buf_size));
    ::close(buffer->fd);
    delete buffer;
    return 0;
}

// The rest of the library's entry points exist so that every name resolves; this blitter does
// not offer what they do.
TAVROLUNE_G2D_EXPORT int g2d_make_current(void*, int) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_clear(void*, void*) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_copy(void*, g2d_buf*, g2d_buf*, int) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_multi_blit(void*, void**, int) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_query_hardware(int, int*) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_query_feature(void*, int, int*) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_query_cap(int, int*) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_enable(void*, int) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_disable(void*, int) { return -1; }
TAVROLUNE_G2D_EXPORT int g2d_cache_op(g2d_buf*, int) { return -1; }
TAVROLUNE_G2D_EXPORT g2d_buf* g2d_buf_from_fd(int) { return nullptr; }
TAVROLUNE_G2D_EXPORT g2d_buf* g2d_buf_from_virt_addr(void*, int) { return nullptr; }
TAVROLUNE_G2D_EXPORT int g2d_flush(void*) { return -1; }
