// Feeds arbitrary payloads to every decoder: the first byte picks the type, the rest is the
// payload. A decoder may refuse, never crash or read past the input; what it accepts must encode
// and decode again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrolune-msgs/src/messages.hpp"

namespace {

template <typename T>
void check(std::span<const std::uint8_t> payload) {
    auto decoded = tavrolune_msgs::decode<T>(payload);
    if (!decoded) return;
    auto again = tavrolune_msgs::encode(*decoded);
    if (!again) std::abort();
    auto twice = tavrolune_msgs::decode<T>(*again);
    if (!twice) std::abort();
    // NaN payloads compare unequal to themselves; compare the bytes instead.
    auto thrice = tavrolune_msgs::encode(*twice);
    if (!thrice || *thrice != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    using namespace tavrolune_msgs;
    switch (data[0] % 13) {
        case 0:
            check<DmaBuffer>(payload);
            break;
        case 1:
            check<Detect>(payload);
            break;
        case 2:
            check<Mask>(payload);
            break;
        case 3:
            check<ModelInfo>(payload);
            break;
        case 4:
            check<Model>(payload);
            break;
        case 5:
            check<LocalTime>(payload);
            break;
        case 6:
            check<RadarInfo>(payload);
            break;
        case 7:
            check<RadarCube>(payload);
            break;
        case 8:
            check<CameraInfo>(payload);
            break;
        case 9:
            check<CompressedImage>(payload);
            break;
        case 10:
            check<TransformStamped>(payload);
            break;
        case 11:
            check<CompressedVideo>(payload);
            break;
        default:
            check<ImageAnnotations>(payload);
            break;
    }
    return 0;
}
