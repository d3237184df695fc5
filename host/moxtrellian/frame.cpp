// The mxl_frame_* entry points.
#include "host/moxtrellian/frame.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

using moxtrellian_host::bytes_per_pixel;

namespace moxtrellian_host {

int bytes_per_pixel(std::uint32_t code) {
    if (code == kYuyv) return 2;
    if (code == kRgba || code == kRgbx) return 4;
    if (code == kRgb3) return 3;
    if (code == kNv12) return 1;
    return 0;
}

std::shared_ptr<PictureBuffer> PictureBuffer::create(std::size_t size) {
    const int fd = ::memfd_create("moxtrellian-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    auto fail = [fd] {
        const int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    };
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail();
    // A picture buffer never changes size: sealed like the DMA buffers of the platform seam.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return fail();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail();
    auto* buffer = new (std::nothrow) PictureBuffer(fd, static_cast<std::uint8_t*>(p), size);
    if (buffer == nullptr) {
        ::munmap(p, size);
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    return std::shared_ptr<PictureBuffer>(buffer);
}

PictureBuffer::~PictureBuffer() {
    ::munmap(data_, size_);
    ::close(fd_);
}

}  // namespace moxtrellian_host

mxl_frame::~mxl_frame() {
    if (mapping != nullptr) ::munmap(mapping, mapping_size);
}

std::size_t mxl_frame::picture_bytes() const {
    const auto rows = static_cast<std::size_t>(height);
    const std::size_t first_plane = static_cast<std::size_t>(stride) * rows;
    // NV12: a chroma plane of half the rows follows the luma plane.
    return fourcc == moxtrellian_host::kNv12
               ? first_plane + static_cast<std::size_t>(stride) * ((rows + 1) / 2)
               : first_plane;
}

const std::uint8_t* mxl_frame::map_attached() {
    if (mapping == nullptr) {
        const std::size_t size = offset + picture_bytes();
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) return nullptr;
        mapping = p;
        mapping_size = size;
    }
    return static_cast<const std::uint8_t*>(mapping) + offset;
}

extern "C" {

mxl_frame* mxl_frame_init(int width, int height, int stride, uint32_t fourcc, void* data, void* reserved) {
    constexpr int kMaxSide = 16384;
    const int bpp = bytes_per_pixel(fourcc);
    // Pictures in plain memory are not supported here: every frame is backed by a descriptor.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || bpp == 0 || stride < 0 ||
        data != nullptr || reserved != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int packed = width * bpp;
    if (stride != 0 && stride < packed) {
        errno = EINVAL;
        return nullptr;
    }
    auto* frame = new (std::nothrow) mxl_frame;
    if (frame == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    frame->width = width;
    frame->height = height;
    frame->stride = stride == 0 ? packed : stride;
    frame->fourcc = fourcc;
    return frame;
}

int mxl_frame_attach(mxl_frame* frame, int fd, size_t size, size_t offset) {
    if (frame == nullptr || frame->kind != mxl_frame::Kind::Attached || frame->fd >= 0) {
        errno = EINVAL;
        return -1;
    }
    // DMA buffers tell their size through lseek (not always through fstat), memfds through both.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return -1;  // EBADF for a descriptor that is not open
    (void)::lseek(fd, 0, SEEK_SET);
    // The picture must lie inside the buffer, or the encoder would read past its end.
    const auto total = static_cast<std::size_t>(end);
    const std::size_t available = size != 0 ? size : (offset < total ? total - offset : 0);
    if (offset > total || available > total - offset || available < frame->picture_bytes()) {
        errno = EINVAL;
        return -1;
    }
    frame->fd = fd;
    frame->offset = offset;
    return 0;
}

void* mxl_frame_mmap(mxl_frame* frame, size_t* mapped_length) {
    if (frame == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    void* data = nullptr;
    std::size_t length = 0;
    switch (frame->kind) {
        case mxl_frame::Kind::Attached:
            if (frame->fd < 0) {
                errno = EINVAL;
                return nullptr;
            }
            data = const_cast<std::uint8_t*>(frame->map_attached());
            length = frame->picture_bytes();
            break;
        case mxl_frame::Kind::Encoded:
            data = frame->bytes.data();
            length = frame->bytes.size();
            break;
        case mxl_frame::Kind::Decoded:
            data = frame->picture->data();
            length = frame->picture_bytes();
            break;
    }
    if (data != nullptr && mapped_length != nullptr) *mapped_length = length;
    return data;
}

int32_t mxl_frame_size(const mxl_frame* frame) {
    if (frame == nullptr) return 0;
    const std::size_t size =
        frame->kind == mxl_frame::Kind::Encoded ? frame->bytes.size() : frame->picture_bytes();
    return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

intptr_t mxl_frame_paddr(const mxl_frame* /*frame*/) {
    // Memory here has no physical address the blitter could use: callers take the descriptor.
    return -1;
}

int mxl_frame_handle(const mxl_frame* frame) {
    int fd = -1;
    if (frame != nullptr && frame->kind == mxl_frame::Kind::Attached) fd = frame->fd;
    if (frame != nullptr && frame->kind == mxl_frame::Kind::Decoded) fd = frame->picture->fd();
    if (fd < 0) {
        errno = EINVAL;
        return -1;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

uint32_t mxl_frame_fourcc(const mxl_frame* frame) { return frame == nullptr ? 0 : frame->fourcc; }
int mxl_frame_width(const mxl_frame* frame) { return frame == nullptr ? 0 : frame->width; }
int mxl_frame_height(const mxl_frame* frame) { return frame == nullptr ? 0 : frame->height; }

void mxl_frame_release(mxl_frame* frame) { delete frame; }

}  // extern "C"
