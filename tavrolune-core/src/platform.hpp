#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/text.hpp"

// The seam between the programs and the board: DMA-buffer allocation, processor access to DMA
// buffers, the physical address of a buffer, and taking a descriptor from another process. On the
// board these are the kernel's DMA-heap and DMA-buffer requests; on a PC a sealed memfd stands in
// for a DMA buffer and the "physical address" is where this process has it mapped.
namespace tavrolune {

// One image in a DMA buffer, rows packed (the stride in pixels is the width). Borrowed: nothing
// here closes the descriptor.
struct DmaImage {
    std::int32_t fd = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;  // first character in the lowest byte
};

// A DMA image whose descriptor is owned, and closed when this is released.
struct OwnedDmaImage {
    UniqueFd fd;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;

    DmaImage borrow() const noexcept { return {fd.get(), width, height, fourcc}; }
};

}  // namespace tavrolune

namespace tavrolune::platform {

inline constexpr const char* kDmaHeap = "/dev/dma_heap/linux,cma";

// True when built for the board, false for the host stand-ins.
bool is_board() noexcept;

// A new buffer of `size` bytes, descriptor read-write and close-on-exec. Board: one allocation
// from the heap device (opened and closed again); host: a memfd of that size whose size is sealed.
// A size of 0 is InvalidArgument.
Result<UniqueFd> alloc_dma_buffer(std::size_t size, const std::string& heap = kDmaHeap);

enum class SyncAccess : std::uint8_t { Read = 1, Write = 2, ReadWrite = 3 };
// Brackets processor access to a buffer the devices also touch. Nothing to do on the host.
Result<void> dma_sync_start(int fd, SyncAccess access);
Result<void> dma_sync_end(int fd, SyncAccess access);

// The physical address request on one descriptor (the caller duplicates and closes as it needs).
// Board: the i.MX request 0x4008620A; a non-zero result is an Io error and no address.
// Host: the address at which this process keeps the buffer mapped; the blitter built for the host
// reads and writes the buffer there. The mapping stays while the buffer is among the most recently
// queried ones, so repeated queries of a camera's few buffers cost one lookup.
Result<std::uint64_t> dma_buf_phys(int fd);

// The size of the buffer behind a descriptor, in bytes.
Result<std::size_t> dma_buffer_size(int fd);

// Whether the descriptor is a DMA buffer (board) or a memfd (host).
bool is_dma_buffer(int fd);

// Opens a process descriptor for pid, duplicates its descriptor remote_fd into this process
// (close-on-exec) and closes the process descriptor. PermissionDenied when the other process runs
// as another user; NotFound once it has exited or has no such descriptor.
Result<UniqueFd> duplicate_fd_from(pid_t pid, int remote_fd);

// Refuses a frame descriptor taken from another process unless it is a DMA buffer (a memfd on the
// host), width and height are 1 to 16384, and it holds at least width × height × bytes_per_pixel
// bytes. InvalidArgument, naming what was wrong.
Result<void> check_frame_buffer(int fd, std::uint32_t width, std::uint32_t height,
                                std::uint32_t bytes_per_pixel);

// A frame as a DMA-buffer message describes it.
struct FrameShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
};
// The same check against what a whole frame of its format needs (`frame_bytes`, so NV12 counts
// its chroma plane). An unknown format is InvalidArgument too.
Result<void> check_frame_buffer(int fd, const FrameShape& frame);

// Bytes per pixel of the packed formats that travel between the programs: YUYV 2, RGBA and RGBX 4,
// RGB3 3, NV12 counted as 1 with the chroma plane checked through `frame_bytes`. 0 for unknown.
std::uint32_t bytes_per_pixel(std::uint32_t fourcc) noexcept;
// Bytes of one whole frame of the format, 0 for an unknown format; computed in 64 bits.
std::uint64_t frame_bytes(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) noexcept;

// The four-character code with the first character in the lowest byte ("RGBA" is 0x41424752).
constexpr std::uint32_t fourcc(const char (&code)[5]) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])) << 24;
}
// Its text, as every component writes it (text.hpp).
using tavrolune::fourcc_text;

}  // namespace tavrolune::platform
