#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The camera's messages in their wire form: one serialiser per message the camera publishes.
namespace tavrolune_camera {

// The serialised form of a message, shared read-only between the frames and threads that put it.
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

// The CDR sample payloads of the camera's messages, each allocated once at its exact size.
// InvalidArgument when a text or list is too long for its length field.
tavrolune::Result<std::vector<std::uint8_t>> serialize_dma_buffer(const tavrolune_msgs::DmaBuffer& buffer);
tavrolune::Result<std::vector<std::uint8_t>> serialize_camera_info(const tavrolune_msgs::CameraInfo& info);
tavrolune::Result<std::vector<std::uint8_t>> serialize_transform_stamped(
    const tavrolune_msgs::TransformStamped& tf);
tavrolune::Result<std::vector<std::uint8_t>> serialize_compressed_video(
    const tavrolune_msgs::CompressedVideo& video);
tavrolune::Result<std::vector<std::uint8_t>> serialize_compressed_image(
    const tavrolune_msgs::CompressedImage& image);

}  // namespace tavrolune_camera
