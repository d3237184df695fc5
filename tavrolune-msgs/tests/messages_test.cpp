// Every message type round-trips, and no damaged payload is read past its end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-msgs/tests/allocation_meter.hpp"
#include "tavrolune-msgs/tests/bytes.hpp"
#include "tavrolune-msgs/tests/samples.hpp"

namespace tavrolune_msgs {
namespace {

using ::testing::HasSubstr;
namespace samples = tavrolune_msgs::testing;

// Maps each message type to its filled-in sample so the typed tests can ask for one by type; a
// type added to MessageTypes without a specialization here fails to link.
template <typename T>
T sample();
template <>
DmaBuffer sample() {
    return samples::sample_dma_buffer();
}
template <>
Detect sample() {
    return samples::sample_detect();
}
template <>
Mask sample() {
    return samples::sample_mask();
}
template <>
ModelInfo sample() {
    return samples::sample_model_info();
}
template <>
Model sample() {
    return samples::sample_model();
}
template <>
LocalTime sample() {
    return samples::sample_local_time();
}
template <>
RadarInfo sample() {
    return samples::sample_radar_info();
}
template <>
RadarCube sample() {
    return samples::sample_radar_cube();
}
template <>
CameraInfo sample() {
    return samples::sample_camera_info();
}
template <>
CompressedImage sample() {
    return samples::sample_compressed_image();
}
template <>
TransformStamped sample() {
    return samples::sample_transform();
}
template <>
CompressedVideo sample() {
    return samples::sample_compressed_video();
}
template <>
ImageAnnotations sample() {
    return samples::sample_image_annotations();
}

template <typename T>
class EveryMessage : public ::testing::Test {};
using MessageTypes =
    ::testing::Types<DmaBuffer, Detect, Mask, ModelInfo, Model, LocalTime, RadarInfo, RadarCube, CameraInfo,
                     CompressedImage, TransformStamped, CompressedVideo, ImageAnnotations>;
// Each EveryMessage test runs once for every type in this list.
TYPED_TEST_SUITE(EveryMessage, MessageTypes);

TYPED_TEST(EveryMessage, RoundTripsWithTheLittleEndianHeader) {
    const TypeParam original = sample<TypeParam>();
    auto bytes = encode(original);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // The size is checked first so that the four header reads stay inside the buffer.
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ((*bytes)[0], 0x00);
    EXPECT_EQ((*bytes)[1], 0x01);
    EXPECT_EQ((*bytes)[2], 0x00);
    EXPECT_EQ((*bytes)[3], 0x00);
    auto decoded = decode<TypeParam>(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, original);

    // A value-initialized message (zero numbers, empty texts and lists) must survive the same
    // trip, which covers the smallest payload of each type.
    const TypeParam empty{};
    auto empty_bytes = encode(empty);
    ASSERT_TRUE(empty_bytes);
    auto empty_decoded = decode<TypeParam>(*empty_bytes);
    ASSERT_TRUE(empty_decoded) << empty_decoded.error().to_string();
    EXPECT_EQ(*empty_decoded, empty);
}

// A kept message takes each new payload whole: lists shrink, texts empty, nothing of the old
// value survives.
TYPED_TEST(EveryMessage, DecodeIntoAKeptMessageReplacesItsValue) {
    const TypeParam full = sample<TypeParam>();
    const TypeParam empty{};
    auto full_bytes = encode(full);
    auto empty_bytes = encode(empty);
    ASSERT_TRUE(full_bytes && empty_bytes);
    TypeParam kept;
    ASSERT_TRUE(decode_into(*full_bytes, kept));
    EXPECT_EQ(kept, full);
    // Decoding the empty payload over the full value must clear every list and text; the third
    // decode then shows that an emptied value takes a full payload again.
    ASSERT_TRUE(decode_into(*empty_bytes, kept));
    EXPECT_EQ(kept, empty);
    ASSERT_TRUE(decode_into(*full_bytes, kept));
    EXPECT_EQ(kept, full);
}

// Every proper prefix of a payload ends before some field is complete: each must be refused with
// a protocol error, and (under the sanitizers) without reading a byte past the prefix.
TYPED_TEST(EveryMessage, EveryTruncationIsAnErrorAndNeverAnOverRead) {
    auto bytes = encode(sample<TypeParam>());
    ASSERT_TRUE(bytes);
    // n runs from 0 to size - 1, so the complete payload is never tried here, and the zero-length
    // prefix holds no header at all.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
        // A heap copy of exactly n bytes, so that an over-read hits the sanitizer's red zone.
        std::vector<std::uint8_t> prefix(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
        // shrink_to_fit asks for capacity equal to n, since spare capacity past the prefix would
        // hide an over-read from the sanitizer.
        prefix.shrink_to_fit();
        auto decoded = decode<TypeParam>(prefix);
        ASSERT_FALSE(decoded) << "prefix of " << n << " bytes decoded";
        // Failing is not enough: for every cut point the kind must be Protocol.
        EXPECT_EQ(decoded.error().kind, tavrolune::ErrorKind::Protocol);
    }
}

TEST(DecodeErrors, NamePathOfTheNestedField) {
    Detect m = samples::sample_detect(3);
    auto bytes = encode(m);
    ASSERT_TRUE(bytes);
    // Cut inside the label of box 2.
    Detect two = samples::sample_detect(2);
    auto two_bytes = encode(two);
    ASSERT_TRUE(two_bytes);
    // The two-box encoding matches the three-box one up to where box 2 begins, because boxes 0 and
    // 1 come from the same sample_box calls and only the count value differs, so its size is the
    // offset of box 2.
    std::vector<std::uint8_t> cut(bytes->begin(),
                                  bytes->begin() + static_cast<std::ptrdiff_t>(two_bytes->size() + 18));
    auto decoded = decode<Detect>(cut);
    ASSERT_FALSE(decoded);
    // The message names the type, then the path with the list index, then the shortfall.
    EXPECT_THAT(decoded.error().to_string(),
                HasSubstr("decode tavrolune_msgs/msg/Detect: boxes[2].label: needs"));
}

TEST(DecodeErrors, CountsLargerThanThePayloadAreRefusedBeforeAllocating) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> payload;
        std::string expected;
    };
    testing::Bytes boxes;
    // The header with an empty frame_id, 24 zero bytes for the three times, then a box count of
    // 0xffffffff with no bytes after it.
    boxes.u32(0).u32(0).text("").zeros(3).zeros(24).u32(0xffffffff);
    testing::Bytes labels;
    // Header, an empty input_shape, input_type, an empty output_shape and output_type, each byte
    // value padded to four, then a label count of 0x40000000 followed by 8 bytes.
    labels.u32(0)
        .u32(0)
        .text("")
        .zeros(3)
        .u32(0)
        .u8(0)
        .zeros(3)
        .u32(0)
        .u8(0)
        .zeros(3)
        .u32(0x40000000)
        .zeros(8);
    testing::Bytes mask;
    // Height, width and length of 1 and an empty encoding, then a mask count of 100 with only 99
    // bytes after it.
    mask.u32(1).u32(1).u32(1).text("").zeros(3).u32(100).zeros(99);
    // Three boxes would fit at four bytes each, not at a box's 48 bytes.
    testing::Bytes three_boxes;
    three_boxes.u32(0).u32(0).text("").zeros(3).zeros(24).u32(3).zeros(100);
    auto check = [](const auto& result, const std::string& expected) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, tavrolune::ErrorKind::Protocol);
        EXPECT_THAT(result.error().to_string(), HasSubstr(expected));
    };
    // Counts appear in decimal: 0xffffffff prints as 4294967295.
    check(decode<Detect>(boxes.bytes()), "boxes: count 4294967295 exceeds the 0 bytes left");
    check(decode<ModelInfo>(labels.bytes()), "labels: count 1073741824 exceeds the 8 bytes left");
    check(decode<Mask>(mask.bytes()), "mask: count 100 exceeds the 99 bytes left");
    // A check at four bytes per element would let 3 pass against 100 bytes; only the box's minimum
    // size refuses it, since 3 × 48 = 144 > 100.
    check(decode<Detect>(three_boxes.bytes()),
          "boxes: count 3 exceeds the 100 bytes left at 48 bytes or more each");
}

// Whatever a payload claims, decoding it holds memory in proportion to its size. The densest
// honest case is a list of empty texts: 32 bytes held per 4 read, twice that while the list grows.
TEST(DecodeErrors, HostileCountsCostMemoryInProportionToThePayload) {
    // 64 KiB of body follows each hostile count.
    constexpr std::size_t kBody = 64 * 1024;
    struct Case {
        std::string name;
        testing::Bytes payload;
        bool decodes;
        std::function<bool(std::span<const std::uint8_t>)> decode;
    };
    auto detect_with = [](std::uint32_t boxes) {
        testing::Bytes b;
        b.u32(0).u32(0).text("").zeros(3).zeros(24).u32(boxes);
        return b;
    };
    std::vector<Case> cases;
    const auto decode_detect = [](auto p) { return static_cast<bool>(decode<Detect>(p)); };
    // kBody / 4 = 16384 boxes fit a four-bytes-per-element check against the 65536 bytes that
    // follow, but not at 48 bytes each, so this must fail.
    cases.push_back({"boxes counted at four bytes each", detect_with(kBody / 4), false, decode_detect});
    cases.back().payload.zeros(kBody);
    cases.push_back(
        {"boxes counted at their size, the first broken", detect_with(kBody / 48), false, decode_detect});
    // kBody / 48 = 1365 boxes pass the size check, and a 0xffffffff value 16 bytes into box 0
    // breaks the decode; 16 + 4 + (kBody - 20) keeps the body at kBody bytes.
    cases.back().payload.zeros(16).u32(0xffffffff).zeros(kBody - 20);
    cases.push_back({"all-zero boxes", detect_with(kBody / 48), true, decode_detect});
    // 1365 × 48 = 65520 zero bytes, exactly the boxes' size, and this payload decodes.
    cases.back().payload.zeros(kBody / 48 * 48);
    testing::Bytes labels;
    labels.u32(0).u32(0).text("").zeros(3).u32(0).u8(0).zeros(3).u32(0).u8(0).zeros(3).u32(kBody / 4);
    // Each four zero bytes is read as one empty label, and the three texts after the list close
    // the message, so this case decodes.
    for (std::size_t i = 0; i < kBody / 4; ++i) labels.u32(0);
    labels.text("").zeros(3).text("").zeros(3).text("");
    cases.push_back(
        {"empty labels", labels, true, [](auto p) { return static_cast<bool>(decode<ModelInfo>(p)); }});
    testing::Bytes points;
    // kBody / 89 = 736 annotations are claimed; the first carries its time, its type and then a
    // 0xffffffff count, so the decode must fail.
    points.u32(0).u32(kBody / 89).zeros(8).u8(1).zeros(3).u32(0xffffffff).zeros(kBody);
    cases.push_back({"points annotations, the first broken", points, false,
                     [](auto p) { return static_cast<bool>(decode<ImageAnnotations>(p)); }});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& bytes = c.payload.bytes();
        std::size_t peak = 0;
        bool decoded = false;
        {
            // The meter counts allocations only while it lives, so both the decode and the reading
            // of its peak happen inside this block.
            testing::AllocationMeter meter;
            decoded = c.decode(bytes);
            peak = meter.peak();
        }
        EXPECT_EQ(decoded, c.decodes);
        // The limit is 24 bytes held per payload byte plus 4096; for a payload of about 64 KiB
        // that is roughly 1.5 MiB.
        EXPECT_LE(peak, 24 * bytes.size() + 4096) << bytes.size() << " bytes";
    }
}

// encode accepts every case below as it stands, so only decode judges the UTF-8, and an invalid
// text must fail with frame_id named in the error.
TEST(DecodeErrors, TextsMustBeUtf8) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "person", true},
        {"two-byte", "caf\xc3\xa9", true},
        {"four-byte", "\xf0\x9f\x93\xb7", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut sequence", "ab\xe2\x82", false},
        {"latin-1", "caf\xe9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompressedVideo m;
        m.frame_id = c.text;
        auto bytes = encode(m);
        ASSERT_TRUE(bytes);
        auto decoded = decode<CompressedVideo>(*bytes);
        EXPECT_EQ(static_cast<bool>(decoded), c.valid);
        if (decoded) {
            EXPECT_EQ(decoded->frame_id, c.text);
        } else {
            EXPECT_THAT(decoded.error().to_string(), HasSubstr("frame_id: text of"));
        }
    }
}

TEST(BigEndian, ListsOfWideValuesAreSwappedElementByElement) {
    RadarCube m = samples::sample_radar_cube();
    // The payload is written by hand with the big-endian writer, field by field, using the
    // sample's own values and list sizes.
    testing::Bytes big(true);
    big.u32(static_cast<std::uint32_t>(m.header.stamp.sec))
        .u32(m.header.stamp.nanosec)
        .text("radar")
        .zeros(6);
    // The 64-bit timestamp goes as its high 32 bits, then its low 32 bits, which is its big-endian
    // byte order.
    big.u32(static_cast<std::uint32_t>(m.timestamp >> 32)).u32(static_cast<std::uint32_t>(m.timestamp));
    big.u32(4);
    for (std::uint8_t v : m.layout) big.u8(v);
    // Each list is its count followed by its elements, each written with the writer for its width,
    // so every uint16, float32 and int16 element is swapped on its own.
    big.u32(4);
    for (std::uint16_t v : m.shape) big.u16(v);
    big.u32(4);
    for (float v : m.scales) big.f32(v);
    big.u32(7);
    // int16 elements are written as their uint16 bit patterns, so -1 becomes 0xffff.
    for (std::int16_t v : m.cube) big.u16(static_cast<std::uint16_t>(v));
    big.u8(1);
    m.header.frame_id = "radar";
    auto decoded = decode<RadarCube>(big.bytes());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, m);
}

}  // namespace
}  // namespace tavrolune_msgs
