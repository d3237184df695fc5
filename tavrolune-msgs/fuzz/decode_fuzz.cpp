// Feeds arbitrary payloads to every decoder: the first byte picks the type, the rest is the
// payload. A decoder may refuse, never crash or read past the input, nor hold memory far beyond the
// input's size; what it accepts must encode and decode again to the same value.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tavrolune-msgs/src/messages.hpp"

namespace {

// Heap held while one decode runs, through the sanitizer's allocation hooks (one thread).
bool metering = false;
std::ptrdiff_t held = 0;
std::ptrdiff_t peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
    if (!metering) return;
    held += static_cast<std::ptrdiff_t>(size);
    peak = std::max(peak, held);
}

void on_free(const volatile void* p) {
    if (metering && p != nullptr)
        held -= static_cast<std::ptrdiff_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

// The densest honest payload, a list of empty texts, holds 32 bytes per 4 read and twice that
// while the list grows; beyond 24 times its size a decoder trusted a count too far.
void check_held(std::size_t payload_size) {
    const std::size_t limit = 24 * payload_size + 4096;
    if (hooked && static_cast<std::size_t>(peak) > limit) {
        std::fprintf(stderr, "decoding %zu bytes held %td bytes at once, more than %zu\n", payload_size, peak,
                     limit);
        std::abort();
    }
}

template <typename T>
void check(std::span<const std::uint8_t> payload) {
    held = 0;
    peak = 0;
    metering = true;
    auto decoded = tavrolune_msgs::decode<T>(payload);
    metering = false;
    check_held(payload.size());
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
