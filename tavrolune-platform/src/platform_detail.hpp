#pragma once

// Shared by the board's and the host's side of the platform seam.
namespace tavrolune::platform {

// Whether the descriptor is a DMA buffer made by the kernel (a DMA heap or a V4L2 export).
bool is_kernel_dma_buffer(int fd);

// Whether the host's stand-in buffers (memfds of these names) count as frame buffers.
bool accepts_stand_in_memfds() noexcept;

}  // namespace tavrolune::platform
