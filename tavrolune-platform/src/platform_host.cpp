// The host's side of the platform seam: memfds stand in for DMA buffers, and a buffer's
// "physical address" is where this process keeps it mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>

#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tavrolune-platform/src/platform_detail.hpp"

namespace tavrolune::platform {

bool is_board() noexcept { return false; }

bool accepts_stand_in_memfds() noexcept { return true; }

Result<UniqueFd> alloc_dma_buffer(std::size_t size, const std::string& /*heap*/) {
    if (size == 0) return Error{ErrorKind::InvalidArgument, "allocate DMA buffer of 0 bytes"};
    UniqueFd fd{::memfd_create("tavrolune-dma", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (!fd) return last_os_error("memfd_create");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return last_os_error("size memfd to ", size, " bytes");
    // A DMA buffer never changes size; sealing makes the stand-in behave alike.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return last_os_error("seal memfd");
    return fd;
}

Result<void> dma_sync_start(int /*fd*/, SyncAccess /*access*/) { return ok(); }
Result<void> dma_sync_end(int /*fd*/, SyncAccess /*access*/) { return ok(); }

namespace {

struct MappedBuffer {
    dev_t device;
    ino_t inode;
    std::size_t size;
    void* address;
};

// The most recently queried buffers, newest first. Evicting one unmaps it; a handful of buffers
// cycle through the programs (four capture buffers, a ring of four), so evictions are rare.
class PhysRegistry {
public:
    ~PhysRegistry() {
        for (auto& b : buffers_) ::munmap(b.address, b.size);
    }

    Result<std::uint64_t> lookup(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return last_os_error("DMA_BUF_IOCTL_PHYS fd ", fd);
        if (st.st_size <= 0)
            return Error{ErrorKind::InvalidArgument,
                         "DMA_BUF_IOCTL_PHYS fd " + std::to_string(fd) + ": empty buffer"};
        const auto size = static_cast<std::size_t>(st.st_size);
        std::lock_guard lock(mutex_);
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (it->device == st.st_dev && it->inode == st.st_ino && it->size == size) {
                buffers_.splice(buffers_.begin(), buffers_, it);
                return reinterpret_cast<std::uintptr_t>(it->address);
            }
        }
        // Below 4 GiB where the kernel can, so that blitters that only take 32-bit addresses
        // work here as they do on the board (x86_64 only: other processors have no such request).
        void* p = MAP_FAILED;
#if defined(MAP_32BIT)
        p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, 0);
#endif
        if (p == MAP_FAILED) p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return last_os_error("DMA_BUF_IOCTL_PHYS fd ", fd);
        buffers_.push_front({st.st_dev, st.st_ino, size, p});
        while (buffers_.size() > kCapacity) {
            ::munmap(buffers_.back().address, buffers_.back().size);
            buffers_.pop_back();
        }
        return reinterpret_cast<std::uintptr_t>(p);
    }

private:
    static constexpr std::size_t kCapacity = 64;
    std::mutex mutex_;
    std::list<MappedBuffer> buffers_;
};

PhysRegistry& registry() {
    static PhysRegistry r;
    return r;
}

}  // namespace

Result<std::uint64_t> dma_buf_phys(int fd) { return registry().lookup(fd); }

bool is_dma_buffer(int fd) {
    // Our stand-in buffers are memfds (only shmem files answer F_GET_SEALS); a V4L2 camera on a PC
    // exports real DMA buffers.
    return ::fcntl(fd, F_GET_SEALS) >= 0 || is_kernel_dma_buffer(fd);
}

}  // namespace tavrolune::platform
