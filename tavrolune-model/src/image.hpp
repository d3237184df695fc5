#pragma once

#include <cstddef>
#include <string_view>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// Camera frame intake: a frame announced by another process (its pid and descriptor number) is
// taken into this process, blitted into the model's input buffer and copied into the input tensor.
namespace tavrolune_model::image {

constexpr std::string_view kLogTarget = "tavrolune_model::image";

// Takes the frame's descriptor from the publisher (pidfd_open, pidfd_getfd), refuses it unless it
// is a DMA buffer (a memfd on a PC) of 1 to 16384 × 1 to 16384 pixels holding the whole frame,
// blits it into the model's input buffer, maps that buffer and copies its pixels into input
// tensor 0 in the tensor's element type (float32 0-255, int8 byte − 128, uint8 as is; the first C
// bytes of every 4-byte pixel, C being the tensor's last dimension). `stride` and `length` of the
// frame are not used. Every descriptor and mapping made here is released before returning.
// Errors: Io (process or descriptor, refused descriptor, mapping, no input tensor), Other (blit),
// TFLite (the tensor), Decoding (an input tensor this intake cannot fill).
tflite_model::ModelResult<void> load_frame_dmabuf(tflite_model::TfliteModel& model,
                                                  const tavrolune_msgs::DmaBuffer& frame,
                                                  const g2d_sys::G2D& g2d);

// Removes a mapping of the input buffer; a failure is logged ("unmap failed!") and nothing else.
void unmap_image(void* address, std::size_t length) noexcept;

}  // namespace tavrolune_model::image
