/*
 * Validates frame descriptors taken from other processes and computes pixel-format sizes.
 * Descriptors are recognised by their /proc link target and sized with lseek. Each
 * check_frame_buffer overload computes the bytes a frame needs and hands them to check_frame,
 * which tests the dimensions, the descriptor's kind and the buffer's size in that order and stops
 * at the first failure.
 */
#include "tavrolune-core/src/platform.hpp"
#include "tavrolune-core/src/platform_detail.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune::platform {

bool is_kernel_dma_buffer(int fd) {
    // The kernel names DMA-buffer files "/dmabuf:<name>" (older kernels "anon_inode:dmabuf").
    char link[PATH_MAX];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not NUL-terminate, so the target is built from the returned length; one byte
    // is held back, and a longer target is cut short, which still leaves its prefix comparable.
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // A failed readlink (-1) or an empty target counts as not a DMA buffer.
    if (n <= 0) return false;
    const std::string_view target(link, static_cast<std::size_t>(n));
    return target.starts_with("/dmabuf:") || target.starts_with("anon_inode:dmabuf");
}

Result<UniqueFd> duplicate_fd_from(pid_t pid, int remote_fd) {
    UniqueFd pidfd{::pidfd_open(pid, 0)};
    if (!pidfd) {
        // errno is saved before the message is built, since building strings can overwrite it.
        const int err = errno;
        return os_error("pidfd_open pid " + std::to_string(pid), err);
    }
    // The process descriptor is closed when pidfd leaves scope, on both the error and success
    // paths.
    UniqueFd local{::pidfd_getfd(pidfd.get(), remote_fd, 0)};  // comes back close-on-exec
    if (!local) {
        const int err = errno;
        return os_error("pidfd_getfd pid " + std::to_string(pid) + " fd " + std::to_string(remote_fd), err);
    }
    return local;
}

Result<std::size_t> dma_buffer_size(int fd) {
    // DMA buffers report their size through lseek, memfds through both lseek and fstat.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        const int err = errno;
        return os_error("size of fd " + std::to_string(fd), err);
    }
    (void)::lseek(fd, 0, SEEK_SET);
    return static_cast<std::size_t>(end);
}

std::uint32_t bytes_per_pixel(std::uint32_t code) noexcept {
    if (code == fourcc("YUYV")) return 2;
    if (code == fourcc("RGBA") || code == fourcc("RGBX")) return 4;
    if (code == fourcc("RGB3")) return 3;
    // NV12 counts only its full-size luma plane here; frame_bytes adds the chroma.
    if (code == fourcc("NV12")) return 1;
    return 0;
}

std::uint64_t frame_bytes(std::uint32_t code, std::uint32_t width, std::uint32_t height) noexcept {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // The chroma plane is half the luma plane, e.g. 640x480 gives 307200 + 153600 = 460800 bytes.
    if (code == fourcc("NV12")) return pixels + pixels / 2;
    return pixels * bytes_per_pixel(code);
}

namespace {

// Size checks of a descriptor taken from another process; `needed` was computed in 64 bits.
Result<void> check_frame(int fd, std::uint32_t width, std::uint32_t height, std::uint64_t needed,
                         const std::string& what_is_needed) {
    // Dimensions are checked before the descriptor is touched, so a bad size never reaches lseek.
    constexpr std::uint32_t kMaxSide = 16384;
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        return Error{ErrorKind::InvalidArgument, "frame size " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " outside 1 to 16384"};
    if (!is_dma_buffer(fd))
        return Error{ErrorKind::InvalidArgument,
                     "fd " + std::to_string(fd) + " is not a " +
                         std::string(is_board() ? "DMA buffer" : "DMA buffer or memfd")};
    TAVROLUNE_TRY(const std::size_t size, dma_buffer_size(fd));
    if (size < needed)
        return Error{ErrorKind::InvalidArgument, "buffer of " + std::to_string(size) +
                                                     " bytes is smaller than " + what_is_needed + " = " +
                                                     std::to_string(needed)};
    return ok();
}

}  // namespace

Result<void> check_frame_buffer(int fd, std::uint32_t width, std::uint32_t height, std::uint32_t bpp) {
    // The cast makes the whole product 64-bit rather than overflowing in 32 bits.
    const std::uint64_t needed = static_cast<std::uint64_t>(width) * height * bpp;
    return check_frame(fd, width, height, needed,
                       std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(bpp));
}

Result<void> check_frame_buffer(int fd, const FrameShape& frame) {
    const std::uint64_t needed = frame_bytes(frame.fourcc, frame.width, frame.height);
    // Zero bytes with non-zero sides can only mean an unknown format; zero sides fall through to
    // check_frame's range error instead.
    if (needed == 0 && frame.width != 0 && frame.height != 0)
        return Error{ErrorKind::InvalidArgument,
                     "unknown pixel format " + quote_text(fourcc_text(frame.fourcc))};
    return check_frame(fd, frame.width, frame.height, needed,
                       "a " + fourcc_text(frame.fourcc) + " frame of " + std::to_string(frame.width) + "x" +
                           std::to_string(frame.height));
}

}  // namespace tavrolune::platform
