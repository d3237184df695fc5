// The board's side of the platform seam: the kernel's DMA-heap and DMA-buffer requests.
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tavrolune-platform/src/platform.hpp"
#include "tavrolune-platform/src/platform_detail.hpp"

namespace tavrolune::platform {

namespace {
// The i.MX kernels' physical-address request: direction write, type 'b', number 10, 8 bytes.
constexpr unsigned long kDmaBufIoctlPhys = 0x4008620A;
}  // namespace

// On the board, check_frame_origin's final error names only DMA buffers.
bool is_board() noexcept { return true; }

bool accepts_stand_in_memfds() noexcept { return false; }

Result<UniqueFd> alloc_dma_buffer(std::size_t size, const std::string& heap) {
    if (size == 0) return Error{ErrorKind::InvalidArgument, "allocate DMA buffer of 0 bytes"};
    // The heap device is needed only for the request and closes when `device` leaves scope; the
    // buffer's own descriptor outlives it.
    UniqueFd device{::open(heap.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!device) return last_os_error("open ", heap);
    dma_heap_allocation_data request{};
    request.len = size;
    // Flags for the new buffer's descriptor, separate from the heap device's read-only open.
    request.fd_flags = O_RDWR | O_CLOEXEC;
    request.heap_flags = 0;
    // retry_on_eintr repeats the request when a signal interrupts it; any other failure is
    // reported with errno.
    if (retry_on_eintr([&] { return ::ioctl(device.get(), DMA_HEAP_IOCTL_ALLOC, &request); }) != 0)
        return last_os_error("allocate ", size, " bytes from ", heap);
    // The kernel writes the new descriptor into request.fd, and the returned UniqueFd takes
    // ownership of it.
    return UniqueFd{static_cast<int>(request.fd)};
}

namespace {
Result<void> sync(int fd, std::uint64_t flags) {
    dma_buf_sync request{};
    request.flags = flags;
    if (retry_on_eintr([&] { return ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &request); }) != 0)
        return last_os_error("DMA_BUF_IOCTL_SYNC fd ", fd);
    return ok();
}
std::uint64_t sync_flags(SyncAccess access) {
    switch (access) {
        case SyncAccess::Read:
            return DMA_BUF_SYNC_READ;
        case SyncAccess::Write:
            return DMA_BUF_SYNC_WRITE;
        case SyncAccess::ReadWrite:
            return DMA_BUF_SYNC_RW;
    }
    // Reached only for a value outside the enum, which then syncs both directions.
    return DMA_BUF_SYNC_RW;
}
}  // namespace

Result<void> dma_sync_start(int fd, SyncAccess access) {
    // Start and end each OR their own START or END flag with the same direction bits from
    // sync_flags.
    return sync(fd, DMA_BUF_SYNC_START | sync_flags(access));
}
Result<void> dma_sync_end(int fd, SyncAccess access) {
    return sync(fd, DMA_BUF_SYNC_END | sync_flags(access));
}

Result<std::uint64_t> dma_buf_phys(int fd) {
    std::uint64_t address = 0;
    if (::ioctl(fd, kDmaBufIoctlPhys, &address) != 0) return last_os_error("DMA_BUF_IOCTL_PHYS fd ", fd);
    return address;
}

bool is_dma_buffer(int fd) { return is_kernel_dma_buffer(fd); }

}  // namespace tavrolune::platform
