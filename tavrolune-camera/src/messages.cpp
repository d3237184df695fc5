#include "tavrolune-camera/src/messages.hpp"

namespace tavrolune_camera {

using tavrolune::Result;

Result<std::vector<std::uint8_t>> serialize_dma_buffer(const tavrolune_msgs::DmaBuffer& buffer) {
    return tavrolune_msgs::encode(buffer);
}
Result<std::vector<std::uint8_t>> serialize_camera_info(const tavrolune_msgs::CameraInfo& info) {
    return tavrolune_msgs::encode(info);
}
Result<std::vector<std::uint8_t>> serialize_transform_stamped(const tavrolune_msgs::TransformStamped& tf) {
    return tavrolune_msgs::encode(tf);
}
Result<std::vector<std::uint8_t>> serialize_compressed_video(const tavrolune_msgs::CompressedVideo& video) {
    return tavrolune_msgs::encode(video);
}
Result<std::vector<std::uint8_t>> serialize_compressed_image(const tavrolune_msgs::CompressedImage& image) {
    return tavrolune_msgs::encode(image);
}

}  // namespace tavrolune_camera
