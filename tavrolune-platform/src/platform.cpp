#include "tavrolune-platform/src/platform.hpp"
#include "tavrolune-platform/src/platform_detail.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <string_view>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune::platform {

namespace {

// What /proc/self/fd shows for the descriptor; empty when it cannot be read.
std::string fd_link(int fd) {
    char link[PATH_MAX];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Reads at most PATH_MAX - 1 bytes; readlink adds no terminator, so the count n bounds the
    // string and a longer target is cut short.
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // A closed or unknown descriptor makes readlink fail; the empty link then matches no prefix
    // and is classed as Other.
    if (n <= 0) return {};
    return std::string(link, static_cast<std::size_t>(n));
}

// The kernel names DMA-buffer files "/dmabuf:<name>" (older kernels "anon_inode:dmabuf").
bool is_dma_buffer_link(std::string_view link) {
    return link.starts_with("/dmabuf:") || link.starts_with("anon_inode:dmabuf");
}

// The "exp_name:" line of a DMA buffer's fdinfo: the driver (or heap) that made the buffer.
std::string exporter_of(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    // If the fdinfo file cannot be opened, getline fails at once and the exporter is empty.
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "exp_name:";
        if (!line.starts_with(kKey)) continue;
        // Skips spaces and tabs after the key; a key with nothing after it gives an empty name.
        const auto start = line.find_first_not_of(" \t", kKey.size());
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// The memfd stand-ins of the host: the DMA heap's (alloc_dma_buffer), the host video library's
// capture buffers (the camera's frames) and the host blitter's buffers (the replay's ring).
constexpr std::string_view kStandInMemfds[] = {"tavrolune-dma", "moxtrellian-capture", "g2d-buffer"};

// The exporters of video devices' buffers (the module names of the videobuf2 allocators).
constexpr std::string_view kVideoExporters[] = {"videobuf2_dma_contig", "videobuf2_dma_sg",
                                                "videobuf2_vmalloc"};

bool is_heap(const std::string& heap_dir, const std::string& name) {
    // Names that would leave heap_dir or name the directory itself are refused before any stat. An
    // exporter can match only a direct entry, so "../x" and "." both fail.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    struct stat st {};
    // That the entry exists is enough; its file type is not checked.
    return ::stat((heap_dir + "/" + name).c_str(), &st) == 0;
}

}  // namespace

bool is_kernel_dma_buffer(int fd) { return is_dma_buffer_link(fd_link(fd)); }

BufferOrigin buffer_origin(int fd) {
    std::string link = fd_link(fd);
    // Only a DMA buffer's fdinfo is read; the other kinds take their name from the link itself.
    if (is_dma_buffer_link(link)) return {BufferOrigin::Kind::DmaBuffer, exporter_of(fd)};
    // "/memfd:<name> (deleted)": every memfd is unlinked from the start.
    constexpr std::string_view kMemfd = "/memfd:";
    constexpr std::string_view kDeleted = " (deleted)";
    // "/memfd:tavrolune-dma (deleted)" has 30 characters, so substr(7, 30 - 7 - 10 = 13) gives
    // "tavrolune-dma". A memfd link without the suffix falls through to Other.
    if (link.starts_with(kMemfd) && link.ends_with(kDeleted))
        return {BufferOrigin::Kind::Memfd,
                link.substr(kMemfd.size(), link.size() - kMemfd.size() - kDeleted.size())};
    // Other keeps the whole link for the error message, empty when it could not be read.
    return {BufferOrigin::Kind::Other, std::move(link)};
}

Result<void> check_frame_origin(int fd, const BufferOrigin& origin, const std::string& heap_dir) {
    const std::string what = "fd " + std::to_string(fd);
    switch (origin.kind) {
        case BufferOrigin::Kind::DmaBuffer:
            // A DMA buffer passes when its exporter names an entry of heap_dir or is one of the
            // videobuf2 allocators, checked in that order.
            if (is_heap(heap_dir, origin.name) ||
                std::find(std::begin(kVideoExporters), std::end(kVideoExporters), origin.name) !=
                    std::end(kVideoExporters))
                return ok();
            return Error{ErrorKind::InvalidArgument, what + " is a DMA buffer exported by " +
                                                         quote_text(origin.name) +
                                                         ", not by a DMA heap or a video device"};
        case BufferOrigin::Kind::Memfd:
            if (accepts_stand_in_memfds() && std::find(std::begin(kStandInMemfds), std::end(kStandInMemfds),
                                                       origin.name) != std::end(kStandInMemfds))
                return ok();
            return Error{ErrorKind::InvalidArgument,
                         what + " is a memfd named " + quote_text(origin.name) + ", not a frame buffer"};
        case BufferOrigin::Kind::Other:
            // Other leaves the switch and shares the final error with any kind value outside the
            // enum.
            break;
    }
    return Error{ErrorKind::InvalidArgument,
                 what + " is not a " + std::string(is_board() ? "DMA buffer" : "DMA buffer or memfd")};
}

Result<UniqueFd> open_process(pid_t pid) {
    UniqueFd pidfd{::pidfd_open(pid, 0)};
    if (!pidfd) return last_os_error("pidfd_open pid ", pid);
    return pidfd;
}

Result<UniqueFd> take_fd(const UniqueFd& process, pid_t pid, int remote_fd) {
    UniqueFd local{::pidfd_getfd(process.get(), remote_fd, 0)};  // comes back close-on-exec
    if (!local) return last_os_error("pidfd_getfd pid ", pid, " fd ", remote_fd);
    return local;
}

Result<void> check_fd_taking() {
    // Asked for a descriptor of no process, a kernel that has the call answers EBADF.
    if (::pidfd_getfd(-1, 0, 0) >= 0 || errno != ENOSYS) return ok();
    return os_error("pidfd_getfd", ENOSYS);
}

Result<UniqueFd> duplicate_fd_from(pid_t pid, int remote_fd) {
    // The process descriptor is closed when `process` leaves scope, whether take_fd succeeds or
    // not.
    TAVROLUNE_TRY(const UniqueFd process, open_process(pid));
    return take_fd(process, pid, remote_fd);
}

Result<std::size_t> dma_buffer_size(int fd) {
    // DMA buffers report their size through lseek, memfds through both lseek and fstat.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return last_os_error("size of fd ", fd);
    (void)::lseek(fd, 0, SEEK_SET);
    return static_cast<std::size_t>(end);
}

std::uint32_t bytes_per_pixel(std::uint32_t code) noexcept {
    // NV12 gets 1 for its luma plane; callers needing the whole frame use frame_bytes.
    if (code == fourcc("YUYV")) return 2;
    if (code == fourcc("RGBA") || code == fourcc("RGBX")) return 4;
    if (code == fourcc("RGB3")) return 3;
    if (code == fourcc("NV12")) return 1;
    return 0;
}

std::uint64_t frame_bytes(std::uint32_t code, std::uint32_t width, std::uint32_t height) noexcept {
    // Widened before multiplying, so 65536 × 65536 gives 2^32 instead of wrapping to 0 in 32 bits.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // A full luma plane plus a half-size chroma plane: 1920x1080 gives 2073600 + 1036800 = 3110400
    // bytes.
    if (code == fourcc("NV12")) return pixels + pixels / 2;
    // An unknown format has bytes_per_pixel 0 and so 0 bytes; YUYV 640x480 gives 614400.
    return pixels * bytes_per_pixel(code);
}

namespace {

// Size checks of a descriptor taken from another process; `needed` was computed in 64 bits.
Result<void> check_frame(int fd, std::uint32_t width, std::uint32_t height, std::uint64_t needed,
                         const std::string& what_is_needed) {
    // Bounds come first, so a `needed` computed from out-of-range sides, which may have wrapped
    // even in 64 bits, is never compared.
    if (width < 1 || width > kMaxFrameSide || height < 1 || height > kMaxFrameSide)
        return Error{ErrorKind::InvalidArgument, "frame size " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " outside 1 to " +
                                                     std::to_string(kMaxFrameSide)};
    // Uses the default heap directory; the origin is checked before the size, so an unsuitable
    // descriptor is refused without being seeked.
    TAVROLUNE_TRY_VOID(check_frame_origin(fd, buffer_origin(fd)));
    TAVROLUNE_TRY(const std::size_t size, dma_buffer_size(fd));
    // A larger buffer passes; only a shortfall is refused.
    if (size < needed)
        return Error{ErrorKind::InvalidArgument, "buffer of " + std::to_string(size) +
                                                     " bytes is smaller than " + what_is_needed + " = " +
                                                     std::to_string(needed)};
    return ok();
}

}  // namespace

Result<void> check_frame_buffer(int fd, std::uint32_t width, std::uint32_t height, std::uint32_t bpp) {
    // 1920 × 1080 × 2 gives 4147200 bytes.
    const std::uint64_t needed = static_cast<std::uint64_t>(width) * height * bpp;
    return check_frame(fd, width, height, needed,
                       std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(bpp));
}

Result<void> check_frame_buffer(int fd, const FrameShape& frame) {
    const std::uint64_t needed = frame_bytes(frame.fourcc, frame.width, frame.height);
    // needed is 0 for an unknown format and also for a zero side; only the first is reported here,
    // and the second reaches check_frame's bounds error.
    if (needed == 0 && frame.width != 0 && frame.height != 0)
        return Error{ErrorKind::InvalidArgument,
                     "unknown pixel format " + quote_text(fourcc_text(frame.fourcc))};
    return check_frame(fd, frame.width, frame.height, needed,
                       "a " + fourcc_text(frame.fourcc) + " frame of " + std::to_string(frame.width) + "x" +
                           std::to_string(frame.height));
}

}  // namespace tavrolune::platform
