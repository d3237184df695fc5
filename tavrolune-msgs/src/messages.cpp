/*
 * Defines encode, decode and decode_into as forwards to the CDR payload functions, handing over
 * each message type's kTypeName for the error text. It then instantiates all three explicitly for
 * every type listed below. The header declares the same list as extern templates, so the codec
 * templates are compiled for these types here and nowhere else.
 */
#include "tavrolune-msgs/src/messages.hpp"

#include "tavrolune-msgs/src/cdr.hpp"

namespace tavrolune_msgs {

template <Message T>
tavrolune::Result<std::vector<std::uint8_t>> encode(const T& message) {
    return cdr::encode_payload(message, T::kTypeName);
}

template <Message T>
tavrolune::Result<T> decode(std::span<const std::uint8_t> payload) {
    // decode starts from a default T and fills it through decode_payload_into, so on failure the
    // caller gets only the error.
    return cdr::decode_payload<T>(payload, T::kTypeName);
}

template <Message T>
tavrolune::Result<void> decode_into(std::span<const std::uint8_t> payload, T& message) {
    return cdr::decode_payload_into(payload, T::kTypeName, message);
}

// `T` names a type, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_MSGS_DEFINE(T)                                               \
    template tavrolune::Result<std::vector<std::uint8_t>> encode<T>(const T&); \
    template tavrolune::Result<T> decode<T>(std::span<const std::uint8_t>);    \
    template tavrolune::Result<void> decode_into<T>(std::span<const std::uint8_t>, T&)
// NOLINTEND(bugprone-macro-parentheses)
TAVROLUNE_MSGS_DEFINE(DmaBuffer);
TAVROLUNE_MSGS_DEFINE(Detect);
TAVROLUNE_MSGS_DEFINE(Mask);
TAVROLUNE_MSGS_DEFINE(ModelInfo);
TAVROLUNE_MSGS_DEFINE(Model);
TAVROLUNE_MSGS_DEFINE(LocalTime);
TAVROLUNE_MSGS_DEFINE(RadarInfo);
TAVROLUNE_MSGS_DEFINE(RadarCube);
TAVROLUNE_MSGS_DEFINE(CameraInfo);
TAVROLUNE_MSGS_DEFINE(CompressedImage);
TAVROLUNE_MSGS_DEFINE(TransformStamped);
TAVROLUNE_MSGS_DEFINE(CompressedVideo);
TAVROLUNE_MSGS_DEFINE(ImageAnnotations);
TAVROLUNE_MSGS_DEFINE(String);
#undef TAVROLUNE_MSGS_DEFINE

}  // namespace tavrolune_msgs
