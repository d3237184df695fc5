// Prints messages of every type the programs exchange as our codec encodes them, for the
// browser application's decoder to be checked against (tests/webui/cdr.test.mjs): one JSON array
// of {"type": "pkg/msg/Name", "hex": payload}. Each type comes empty, and filled three times with
// values that vary the lengths of its texts and lists (and so the alignment of what follows).
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrolune-msgs/src/cdr.hpp"
#include "tavrolune-msgs/src/messages.hpp"

namespace {

namespace msgs = tavrolune_msgs;

using tavrolune_msgs::cdr::IsArray;
using tavrolune_msgs::cdr::IsVector;

// Fills every field of a message with values from a seeded generator.
class Filler {
public:
    explicit Filler(unsigned seed) : random_(seed) {}

    template <typename T>
    void field(const char* /*name*/, T& value) {
        fill(value);
    }

    template <typename T>
    void fill(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            value = (random_() & 1U) != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            value = static_cast<T>(std::uniform_real_distribution<double>(-1e3, 1e3)(random_));
        } else if constexpr (std::is_integral_v<T>) {
            value = static_cast<T>(random_());
        } else if constexpr (std::is_same_v<T, std::string>) {
            static const char* const kTexts[] = {"",    "a", "rt/camera/h264", "h\xc3\xa9llo \xe2\x98\x83",
                                                 "abc", "xy"};
            value = kTexts[random_() % std::size(kTexts)];
        } else if constexpr (IsVector<T>::value) {
            value.resize(random_() % (std::is_same_v<T, std::vector<std::uint8_t>> ? 41 : 4));
            for (auto& element : value) fill(element);
        } else if constexpr (IsArray<T>::value) {
            for (auto& element : value) fill(element);
        } else {
            visit_fields(*this, value);
        }
    }

private:
    std::mt19937 random_;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

template <typename T>
void print(bool& first) {
    for (unsigned seed = 0; seed < 4; ++seed) {
        T message{};
        if (seed > 0) Filler(seed).fill(message);
        const auto bytes = msgs::encode(message);
        if (!bytes) continue;
        std::printf("%s{\"type\":\"%s\",\"hex\":\"%s\"}\n", first ? "[" : ",",
                    std::string(T::kTypeName).c_str(), hex(*bytes).c_str());
        first = false;
    }
}

}  // namespace

int main() {
    bool first = true;
    print<msgs::DmaBuffer>(first);
    print<msgs::Detect>(first);
    print<msgs::Mask>(first);
    print<msgs::ModelInfo>(first);
    print<msgs::Model>(first);
    print<msgs::LocalTime>(first);
    print<msgs::RadarInfo>(first);
    print<msgs::RadarCube>(first);
    print<msgs::CameraInfo>(first);
    print<msgs::CompressedImage>(first);
    print<msgs::TransformStamped>(first);
    print<msgs::CompressedVideo>(first);
    print<msgs::ImageAnnotations>(first);
    std::printf("]\n");
    return 0;
}
