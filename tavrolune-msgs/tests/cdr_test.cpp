// Byte layouts of the messages the programs publish, checked against payloads built by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-msgs/tests/bytes.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_msgs {
namespace {

using testing::body_f64;
using testing::body_u32;
using testing::Bytes;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::uint8_t> encoded(const auto& message) {
    auto bytes = encode(message);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

DmaBuffer camera_frame(std::string frame_id) {
    DmaBuffer m;
    m.header.stamp = {10, 500'000'000};
    m.header.frame_id = std::move(frame_id);
    m.pid = 1234;
    m.fd = 42;
    m.width = 1920;
    m.height = 1080;
    m.stride = 1920;
    m.fourcc = tavrolune::platform::fourcc("YUYV");
    m.length = 4'147'200;
    return m;
}

// The seven 32-bit fields that follow the header, in order.
Bytes& dma_tail(Bytes& b, const DmaBuffer& m) {
    return b.u32(m.pid).i32(m.fd).u32(m.width).u32(m.height).u32(m.stride).u32(m.fourcc).u32(m.length);
}

TEST(DmaBufferLayout, CameraOpticalFrameIs60BytesWithOnePaddingByte) {
    const DmaBuffer m = camera_frame("camera_optical");
    Bytes expected;
    expected.u32(10).u32(500'000'000).text("camera_optical").zeros(1);
    dma_tail(expected, m);
    const auto payload = encoded(m);
    ASSERT_EQ(payload.size(), 60u);
    EXPECT_THAT(payload, ElementsAreArray(expected.bytes()));
    EXPECT_EQ(body_u32(payload, 8), 15u);
    EXPECT_EQ(payload[4 + 27], 0);
    EXPECT_EQ(body_u32(payload, 28), 1234u);
    EXPECT_EQ(body_u32(payload, 32), 42u);
    EXPECT_EQ(body_u32(payload, 44), 1920u);  // stride
    EXPECT_EQ(body_u32(payload, 48), tavrolune::platform::fourcc("YUYV"));
    EXPECT_EQ(body_u32(payload, 52), 4'147'200u);
}

TEST(DmaBufferLayout, PaddingFollowsTheFrameIdLength) {
    struct Case {
        std::string frame_id;
        std::size_t size;
        std::size_t pid_offset;
    };
    const Case cases[] = {
        {"", 48, 16},         // length word 1, the NUL, three padding bytes
        {"abc", 48, 16},      // 3 + NUL fills the word: no padding
        {"abcd", 52, 20},     //
        {"abcdef", 52, 20},   // one padding byte; pid at body 20
        {"abcdefg", 52, 20},  // 7 + NUL: no padding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("frame id \"" + c.frame_id + "\"");
        const auto payload = encoded(camera_frame(c.frame_id));
        EXPECT_EQ(payload.size(), c.size);
        EXPECT_EQ(body_u32(payload, c.pid_offset), 1234u);
        EXPECT_EQ(payload.size(), 4 + 8 + 4 + ((c.frame_id.size() + 1 + 3) & ~std::size_t{3}) + 28);
    }
}

TEST(DmaBufferDecode, ReadsBothByteOrdersAndIgnoresTrailingBytes) {
    const DmaBuffer m = camera_frame("camera");
    Bytes little;
    little.u32(10).u32(500'000'000).text("camera").zeros(1);
    dma_tail(little, m);
    Bytes big(true);
    big.u32(10).u32(500'000'000).text("camera").zeros(1);
    dma_tail(big, m);
    Bytes trailing = little;
    trailing.u32(0xdeadbeef);
    for (const Bytes* b : {&little, &big, &trailing}) {
        std::vector<std::uint8_t> payload = b->bytes();
        payload[0] = 0x55;  // bytes 0, 2 and 3 of the header are not looked at
        payload[2] = 0x01;
        payload[3] = 0x02;
        auto decoded = decode<DmaBuffer>(payload);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, m);
    }
}

TEST(DmaBufferDecode, HeaderKindsTwoAndThreeAreReadLikeZeroAndOne) {
    const DmaBuffer m = camera_frame("x");
    Bytes big(true);
    big.u32(10).u32(500'000'000).text("x").zeros(2);
    dma_tail(big, m);
    std::vector<std::uint8_t> payload = big.bytes();
    payload[1] = 2;
    auto decoded = decode<DmaBuffer>(payload);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, m);
}

TEST(DmaBufferDecode, LengthZeroGivesAnEmptyFrameIdAndTheNextFieldAtTwelve) {
    Bytes b;
    b.u32(1).u32(2).u32(0);
    DmaBuffer m = camera_frame("");
    m.header.stamp = {1, 2};
    dma_tail(b, m);
    auto decoded = decode<DmaBuffer>(b.bytes());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, m);
}

TEST(DmaBufferDecode, DamagedPayloadsNameWhatIsWrong) {
    const auto good = encoded(camera_frame("camera_optical"));
    auto with = [&](std::size_t index, std::uint8_t value) {
        auto p = good;
        p[index] = value;
        return p;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> payload;
        std::string expected;
    };
    std::vector<std::uint8_t> not_utf8 = with(4 + 12, 0xff);
    const Case cases[] = {
        {"empty", {}, "shorter than the 4-byte encapsulation header"},
        {"three bytes", {0, 1, 0}, "shorter than the 4-byte encapsulation header"},
        {"representation 4", with(1, 4), "not CDR"},
        {"cut after fourcc",
         {good.begin(), good.begin() + 4 + 52},
         "length: needs 4 bytes, 0 left at body offset 52"},
        {"cut inside the frame id", {good.begin(), good.begin() + 20}, "header.frame_id: needs 15 bytes"},
        {"frame id not UTF-8", not_utf8, "header.frame_id: text of 14 bytes is not UTF-8"},
        {"frame id length past the end", with(4 + 8, 200), "header.frame_id: needs 200 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode<DmaBuffer>(c.payload);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, tavrolune::ErrorKind::Protocol);
        EXPECT_THAT(decoded.error().to_string(), HasSubstr("tavrolune_msgs/msg/DmaBuffer"));
        EXPECT_THAT(decoded.error().to_string(), HasSubstr(c.expected));
    }
}

CameraInfo camera_info(std::string frame_id) {
    CameraInfo m;
    m.header.frame_id = std::move(frame_id);
    m.height = 1080;
    m.width = 1920;
    m.distortion_model = "plumb_bob";
    m.d = {0.1, -0.2, 0.001, 0.002, 0.0};
    m.k = {1000, 0, 960, 0, 1000, 540, 0, 0, 1};
    m.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.p = {1000, 0, 960, 0, 0, 1000, 540, 0, 0, 0, 1, 0};
    m.roi = {1, 2, 3, 4, true};
    return m;
}

TEST(CameraInfoLayout, FieldsLandWhereTheAlignmentRulesPutThem) {
    const auto payload = encoded(camera_info("camera_optical"));
    EXPECT_EQ(body_u32(payload, 28), 1080u);  // height
    EXPECT_EQ(body_u32(payload, 32), 1920u);  // width
    EXPECT_EQ(body_u32(payload, 36), 10u);    // "plumb_bob" + NUL
    EXPECT_EQ(std::string(payload.begin() + 4 + 40, payload.begin() + 4 + 49), "plumb_bob");
    EXPECT_EQ(payload[4 + 49], 0);
    EXPECT_EQ(body_u32(payload, 52), 5u);  // after two padding bytes
    EXPECT_EQ(body_f64(payload, 56), 0.1);

    const auto longer = encoded(camera_info("camera_optical_abcd"));  // 19 bytes + NUL = 20
    EXPECT_EQ(body_u32(longer, 32), 1080u);
    EXPECT_EQ(body_u32(longer, 56), 5u);
    EXPECT_EQ(body_f64(longer, 64), 0.1);  // four padding bytes before it
    // header 8 + 4 + 20; 9 fields; d, k, r, p; binnings; roi with its one-byte flag last.
    EXPECT_EQ(longer.size(), 4u + 64 + 5 * 8 + 30 * 8 + 8 + 17);
    EXPECT_EQ(longer.back(), 1);
}

TEST(CameraInfoDecode, BigEndianAndDamage) {
    const CameraInfo m = camera_info("cam");
    Bytes big(true);
    big.u32(0).u32(0).text("cam").u32(1080).u32(1920).text("plumb_bob").zeros(2).u32(5).zeros(4);
    for (double d : m.d) big.f64(d);
    for (double v : m.k) big.f64(v);
    for (double v : m.r) big.f64(v);
    for (double v : m.p) big.f64(v);
    big.u32(0).u32(0).u32(1).u32(2).u32(3).u32(4).u8(1);
    auto decoded = decode<CameraInfo>(big.bytes());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, m);

    auto good = encoded(m);
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + 4 + 300);  // inside p
    auto short_p = decode<CameraInfo>(cut);
    ASSERT_FALSE(short_p);
    EXPECT_THAT(short_p.error().to_string(), HasSubstr("p: needs 96 bytes"));

    good.back() = 2;
    auto bad_flag = decode<CameraInfo>(good);
    ASSERT_FALSE(bad_flag);
    EXPECT_THAT(bad_flag.error().to_string(), HasSubstr("roi.do_rectify: boolean byte is 2, not 0 or 1"));
}

TEST(CompressedImageLayout, EmptyDataEndsWithItsCount) {
    CompressedImage m;
    m.header.frame_id = "cam";
    m.format = "jpeg";
    Bytes expected;
    expected.u32(0).u32(0).text("cam").text("jpeg").zeros(3).u32(0);
    EXPECT_THAT(encoded(m), ElementsAreArray(expected.bytes()));
}

TEST(CompressedVideoLayout, TimeFrameDataFormat) {
    CompressedVideo m;
    m.timestamp = {7, 8};
    m.frame_id = "ab";
    m.data = {0, 0, 0, 1, 0x65};
    m.format = "h264";
    Bytes expected;
    expected.u32(7).u32(8).text("ab").zeros(1).u32(5).u8(0).u8(0).u8(0).u8(1).u8(0x65).zeros(3).text("h264");
    EXPECT_THAT(encoded(m), ElementsAreArray(expected.bytes()));
}

TEST(TransformStampedLayout, ChildFrameThenTranslationThenRotation) {
    TransformStamped m;
    m.header = {{3, 4}, "base"};
    m.child_frame_id = "camera";
    m.transform.translation = {1.0, 2.0, 3.0};
    m.transform.rotation = {0.0, 0.0, 0.5, 0.75};
    Bytes expected;
    expected.u32(3).u32(4).text("base").zeros(3).text("camera").zeros(1);
    expected.f64(1.0).f64(2.0).f64(3.0).f64(0.0).f64(0.0).f64(0.5).f64(0.75);
    EXPECT_THAT(encoded(m), ElementsAreArray(expected.bytes()));
}

TEST(DetectLayout, NoBoxesAndAnEmptyFrameIdIs48Bytes) {
    Detect m;
    m.header.stamp = {5, 6};
    m.input_timestamp = {0, 1};
    m.model_time = {0, 2};
    m.output_time = {0, 3};
    Bytes expected;
    expected.u32(5).u32(6).text("").zeros(3).u32(0).u32(1).u32(0).u32(2).u32(0).u32(3).u32(0);
    const auto payload = encoded(m);
    ASSERT_EQ(payload.size(), 48u);
    EXPECT_THAT(payload, ElementsAreArray(expected.bytes()));
}

TEST(DetectLayout, BoxPutsItsTrackLastWithTheIdFirst) {
    Detect m;
    Box box;
    box.center_x = 0.5f;
    box.center_y = 0.75f;
    box.width = 0.5f;
    box.height = 0.5f;
    box.label = "person";
    box.score = 0.875f;
    box.track = {"", 1, Time::from_nanoseconds(1'700'000'000'123'456'789ull)};
    m.boxes.push_back(box);
    Bytes expected;
    expected.u32(0).u32(0).text("").zeros(3).zeros(24).u32(1);
    expected.f32(0.5f).f32(0.75f).f32(0.5f).f32(0.5f).text("person").zeros(1);
    expected.f32(0.875f).f32(0.0f).f32(0.0f).text("").zeros(3).i32(1).i32(1'700'000'000).u32(123'456'789);
    EXPECT_THAT(encoded(m), ElementsAreArray(expected.bytes()));
}

TEST(MaskLayout, EmptyMaskIs29Bytes) {
    Mask m;
    m.length = 1;
    const std::vector<std::uint8_t> expected = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                                0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THAT(encoded(m), ElementsAreArray(expected));
}

TEST(MaskLayout, BoxedFlagFollowsTheLastMaskByte) {
    Mask m;
    m.height = 2;
    m.width = 2;
    m.length = 1;
    m.mask = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.boxed = true;
    const auto payload = encoded(m);
    ASSERT_EQ(payload.size(), 41u);
    EXPECT_EQ(body_u32(payload, 20), 12u);
    EXPECT_EQ(payload[4 + 24], 1);
    EXPECT_EQ(payload[4 + 35], 12);
    EXPECT_EQ(payload.back(), 1);
}

TEST(ModelInfoLayout, LoadingPlaceholderIs113Bytes) {
    ModelInfo m;
    m.input_shape = {0, 0, 0, 0};
    m.output_shape = {0, 0, 0, 0};
    m.model_format = "TFLite";
    m.model_name = "Loading Model...";
    Bytes expected;
    expected.u32(0).u32(0).text("").zeros(3);
    expected.u32(4).zeros(16).u8(0).zeros(3);  // input_shape, input_type
    expected.u32(4).zeros(16).u8(0).zeros(3);  // output_shape, output_type
    expected.u32(0).text("").zeros(3).text("TFLite").zeros(1).text("Loading Model...");
    const auto payload = encoded(m);
    ASSERT_EQ(payload.size(), 113u);
    EXPECT_THAT(payload, ElementsAreArray(expected.bytes()));
}

TEST(ImageAnnotationsLayout, EightByteFieldsAlignFromTheBody) {
    ImageAnnotations m;
    PointsAnnotation base;
    base.timestamp = {1, 2};
    base.outline_color = {1, 1, 1, 1};
    base.thickness = 2.0;
    m.points.push_back(base);
    TextAnnotation caption;
    caption.timestamp = {1, 2};
    caption.position = {48.0, 1026.0};
    caption.text = "cap";
    caption.font_size = 28.8;
    caption.text_color = {1, 1, 1, 1};
    m.texts.push_back(caption);
    Bytes expected;
    expected.u32(0).u32(1);                                        // circles, points
    expected.u32(1).u32(2).u8(0).zeros(3).u32(0);                  // timestamp, type, no points
    expected.f64(1).f64(1).f64(1).f64(1).u32(0).zeros(4);          // outline colour(s)
    expected.f64(0).f64(0).f64(0).f64(0).f64(2.0);                 // fill, thickness
    expected.u32(1).u32(1).u32(2).zeros(4).f64(48.0).f64(1026.0);  // texts, timestamp, position
    expected.text("cap").f64(28.8).f64(1).f64(1).f64(1).f64(1).f64(0).f64(0).f64(0).f64(0);
    const auto payload = encoded(m);
    EXPECT_EQ(expected.body_size(), 216u);
    EXPECT_THAT(payload, ElementsAreArray(expected.bytes()));
}

TEST(TimeFromNanoseconds, SplitsSecondsAndKeepsTheLow32Bits) {
    EXPECT_EQ(Time::from_nanoseconds(1'700'000'000'123'456'789ull), (Time{1'700'000'000, 123'456'789}));
    EXPECT_EQ(Time::from_nanoseconds(0), (Time{0, 0}));
    EXPECT_EQ(Time::from_nanoseconds((1ull << 32) * 1'000'000'000ull + 5), (Time{0, 5}));
}

}  // namespace
}  // namespace tavrolune_msgs
