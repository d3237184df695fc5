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

// Whether the descriptor is a DMA buffer (board) or a memfd (host), wherever it comes from.
bool is_dma_buffer(int fd);

// Opens a process descriptor for pid, duplicates its descriptor remote_fd into this process
// (close-on-exec) and closes the process descriptor. PermissionDenied when the other process runs
// as another user; NotFound once it has exited or has no such descriptor.
//
// A frame is handed over by descriptor, not copied: its producer keeps filling its few buffers (a
// camera cycles through its capture buffers, the replay through a ring of four), so a frame read
// late may already hold a newer picture. The checks below are about what the buffer is and where
// it comes from, never about which picture it holds.
Result<UniqueFd> duplicate_fd_from(pid_t pid, int remote_fd);
// Its two steps, for callers that report them apart: a process descriptor for pid (NotFound once
// the process has exited), and a close-on-exec duplicate of descriptor remote_fd of that process
// (PermissionDenied for another user's process, NotFound for a descriptor it has not open).
Result<UniqueFd> open_process(pid_t pid);
Result<UniqueFd> take_fd(const UniqueFd& process, pid_t pid, int remote_fd);
// Whether this kernel can take descriptors from other processes at all: pidfd_getfd came with
// Linux 5.6, and an older kernel (or an emulator without it) answers ENOSYS to every call.
// An error naming the call when it cannot, for a program to stop with at start.
Result<void> check_fd_taking();

// What a descriptor is, as far as the frame checks care.
struct BufferOrigin {
    enum class Kind : std::uint8_t { DmaBuffer, Memfd, Other };
    Kind kind = Kind::Other;
    std::string name;  // DMA buffer: its exporter; memfd: its name; other: what /proc shows
};
// Read from /proc/self: the descriptor's link and, for a DMA buffer, its exporter in fdinfo.
BufferOrigin buffer_origin(int fd);

// The frame buffers of the system's own producers. A DMA buffer must come from one of this
// machine's DMA heaps (an exporter named like an entry of `heap_dir`) or from a video device's
// buffer allocator (videobuf2); on the host, a memfd must be one of the stand-ins the camera's and
// the replay's buffers are ("tavrolune-dma", "moxtrellian-capture", "g2d-buffer"). Anything else
// (another process's memfd, a GPU's buffer, a file) is refused: a bus peer that names a process
// and a descriptor must not make us read memory that is not a frame. InvalidArgument, naming what
// the descriptor is.
Result<void> check_frame_origin(int fd, const BufferOrigin& origin,
                                const std::string& heap_dir = "/dev/dma_heap");

// The largest width and height of a frame anywhere in the system: what a program is configured
// to make and what it takes from another.
inline constexpr std::uint32_t kMaxFrameSide = 16384;

// Refuses a frame descriptor taken from another process unless its origin passes
// check_frame_origin, width and height are 1 to kMaxFrameSide, and it holds at least width × height ×
// bytes_per_pixel bytes. InvalidArgument, naming what was wrong.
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
