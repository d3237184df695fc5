#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_bus {
class Session;
}

// The DMA-buffer messages that announce the replay's decoded frames.
namespace tavrolune_replay::messages {

inline constexpr std::string_view kLogTarget = "tavrolune_replay";

// A recorded picture converted into a ring buffer, not yet announced: the recorded message's header
// and the buffer, which the decoder state owns.
struct DecodedFrame {
    tavrolune_msgs::Header header;
    tavrolune::DmaImage image;
};

// The announcement of a ring buffer holding a frame: the recorded header unchanged (consumers see
// recording time), this process's id, the buffer's descriptor number here, its size, the width
// again as stride, its fourcc, and the bytes it holds (height × row bytes, modulo 2^32).
tavrolune_msgs::DmaBuffer dma_buffer_message(const tavrolune_msgs::Header& header,
                                             const tavrolune::DmaImage& image, std::uint32_t pid);

// Publishes the announcement on `dma_topic` with the DmaBuffer encoding, directly on the session,
// time-stamped by the bus with the moment it is put; logs "Error sending message on <topic>:
// <error>" when the bus does not take it.
void publish_frame(const tavrolune_bus::Session& session, const std::string& dma_topic,
                   const tavrolune_msgs::Header& header, const tavrolune::DmaImage& image, std::uint32_t pid);
inline void publish_frame(const tavrolune_bus::Session& session, const std::string& dma_topic,
                          const DecodedFrame& frame, std::uint32_t pid) {
    publish_frame(session, dma_topic, frame.header, frame.image, pid);
}

}  // namespace tavrolune_replay::messages
