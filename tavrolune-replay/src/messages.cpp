#include "tavrolune-replay/src/messages.hpp"

#include "tavrolune-bus/src/send_time.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_replay::messages {

namespace log = tavrolune::log;
namespace platform = tavrolune::platform;

tavrolune_msgs::DmaBuffer dma_buffer_message(const tavrolune_msgs::Header& header,
                                             const tavrolune::DmaImage& image, std::uint32_t pid) {
    // The replay's buffers are RGBA; every packed format the programs share has its row rule in
    // frame_bytes (NV12 counts its chroma rows).
    const std::uint64_t bytes = platform::frame_bytes(image.fourcc, image.width, image.height);
    TAVROLUNE_ASSERT(bytes != 0 || image.width == 0 || image.height == 0,
                     "announced buffer of an unknown format");
    tavrolune_msgs::DmaBuffer message;
    message.header = header;
    message.pid = pid;
    message.fd = image.fd;
    message.width = image.width;
    message.height = image.height;
    message.stride = image.width;
    message.fourcc = image.fourcc;
    message.length = static_cast<std::uint32_t>(bytes);  // wraps as the field's width demands
    return message;
}

void publish_frame(const tavrolune_bus::Session& session, const std::string& dma_topic,
                   const tavrolune_msgs::Header& header, const tavrolune::DmaImage& image,
                   std::uint32_t pid) {
    auto payload = tavrolune_msgs::encode(dma_buffer_message(header, image, pid));
    if (!payload) {
        log::error(kLogTarget, "Error sending message on {}: {}", dma_topic, payload.error().to_string());
        return;
    }
    // The moment it is sent goes with it: the ring fills the next buffer after this announcement
    // and ahead of that picture's stamp, so a reader cannot tell from the stamps when it was made.
    tavrolune_bus::PutOptions options;
    options.timestamp = tavrolune_bus::timestamp_now(session.zid());
    auto put = session.put(dma_topic, *payload,
                           tavrolune_bus::Encoding::cdr(tavrolune_msgs::DmaBuffer::kTypeName), options);
    if (!put) log::error(kLogTarget, "Error sending message on {}: {}", dma_topic, put.error().to_string());
}

}  // namespace tavrolune_replay::messages
