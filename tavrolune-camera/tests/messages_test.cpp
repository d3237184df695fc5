// The wire layouts of the camera's messages, checked byte by byte against offsets worked out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavrolune-camera/src/camera.hpp"
#include "tavrolune-camera/src/messages.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_camera {
namespace {

using ::testing::ElementsAre;

// Little-endian reads at a body offset (the body starts after the 4-byte encapsulation header).
std::uint32_t u32_at(const std::vector<std::uint8_t>& payload, std::size_t body_offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, payload.data() + 4 + body_offset, 4);
    return v;
}
double f64_at(const std::vector<std::uint8_t>& payload, std::size_t body_offset) {
    double v = 0;
    std::memcpy(&v, payload.data() + 4 + body_offset, 8);
    return v;
}

std::vector<std::uint8_t> dma_payload(moxtrellian_sys::CaptureTime time, const std::string& frame_id) {
    auto payload = serialize_dma_buffer(dma_buffer_message(
        time, 1234, 42, 1920, 1080, tavrolune::platform::fourcc("YUYV"), 4147200, frame_id));
    EXPECT_TRUE(payload);
    return payload.value_or(std::vector<std::uint8_t>{});
}

TEST(DmaBufferWire, DefaultFrameIdGivesTheSixtyBytePayload) {
    const auto p = dma_payload({5, 7}, "camera_optical");
    ASSERT_EQ(p.size(), 60u);
    EXPECT_THAT(std::vector<std::uint8_t>(p.begin(), p.begin() + 4), ElementsAre(0x00, 0x01, 0x00, 0x00));
    EXPECT_EQ(u32_at(p, 0), 5u);   // sec
    EXPECT_EQ(u32_at(p, 4), 7u);   // nanosec
    EXPECT_EQ(u32_at(p, 8), 15u);  // length word: 14 bytes and the NUL
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 4 + 12), 14), "camera_optical");
    EXPECT_EQ(p[4 + 26], 0);  // the NUL
    EXPECT_EQ(p[4 + 27], 0);  // one padding byte
    EXPECT_EQ(u32_at(p, 28), 1234u);
    EXPECT_EQ(u32_at(p, 32), 42u);
    EXPECT_EQ(u32_at(p, 36), 1920u);
    EXPECT_EQ(u32_at(p, 40), 1080u);
    EXPECT_EQ(u32_at(p, 44), 1920u);  // stride: the width in pixels
    EXPECT_EQ(u32_at(p, 48), 0x56595559u);
    EXPECT_EQ(u32_at(p, 52), 4147200u);
}

TEST(DmaBufferWire, PaddingBeforeThePidFollowsTheFrameIdLength) {
    struct Case {
        std::string frame_id;
        std::size_t size;        // 4 + (13 + L rounded up to 4) + 28
        std::size_t pid_offset;  // body offset
    };
    const Case cases[] = {
        {"abc", 4 + 16 + 28, 16},      // 3 bytes and the NUL fill the word: no padding
        {"abcdefg", 4 + 20 + 28, 20},  // 7 bytes likewise
        {"", 4 + 16 + 28, 16},         // length word 1, one NUL, three padding bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_id);
        const auto p = dma_payload({0, 0}, c.frame_id);
        ASSERT_EQ(p.size(), c.size);
        EXPECT_EQ(u32_at(p, 8), c.frame_id.size() + 1);
        EXPECT_EQ(u32_at(p, c.pid_offset), 1234u);
    }
    const auto empty = dma_payload({0, 0}, "");
    EXPECT_THAT(std::vector<std::uint8_t>(empty.begin() + 4 + 12, empty.begin() + 4 + 16),
                ElementsAre(0, 0, 0, 0));
}

TEST(DmaBufferWire, CaptureTimeIsNormalisedAndCutToThirtyTwoBits) {
    struct Case {
        std::string_view name;
        moxtrellian_sys::CaptureTime time;
        std::uint32_t sec;
        std::uint32_t nanosec;
    };
    const Case cases[] = {
        {"nanoseconds past a second", {10, 1'500'000'000u}, 11, 500'000'000},
        {"seconds beyond 32 bits keep their low bits", {(std::int64_t{1} << 32) + 7, 3}, 7, 3},
        {"exactly one second of nanoseconds", {0, 1'000'000'000u}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dma_payload(c.time, "x");
        EXPECT_EQ(u32_at(p, 0), c.sec);
        EXPECT_EQ(u32_at(p, 4), c.nanosec);
    }
}

tavrolune_msgs::CameraInfo plumb_bob(std::string frame_id) {
    tavrolune_msgs::CameraInfo info;
    info.header.frame_id = std::move(frame_id);
    info.height = 1080;
    info.width = 1920;
    info.distortion_model = "plumb_bob";
    info.d = {0.5, 0, 0, 0, 0};
    return info;
}

TEST(CameraInfoWire, FieldsSitAtTheirAlignedOffsets) {
    const auto p = serialize_camera_info(plumb_bob("camera_optical"));
    ASSERT_TRUE(p);
    EXPECT_EQ(u32_at(*p, 28), 1080u);  // height
    EXPECT_EQ(u32_at(*p, 32), 1920u);  // width
    EXPECT_EQ(u32_at(*p, 36), 10u);    // "plumb_bob" and the NUL
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data() + 4 + 40), 9), "plumb_bob");
    EXPECT_EQ((*p)[4 + 50], 0);
    EXPECT_EQ((*p)[4 + 51], 0);
    EXPECT_EQ(u32_at(*p, 52), 5u);   // coefficient count
    EXPECT_EQ(f64_at(*p, 56), 0.5);  // already on a multiple of 8

    const auto eighteen = serialize_camera_info(plumb_bob("camera_optical_lef"));  // 18 bytes
    ASSERT_TRUE(eighteen);
    EXPECT_EQ(u32_at(*eighteen, 32), 1080u);  // height moves to 32
    EXPECT_EQ(u32_at(*eighteen, 56), 5u);     // the count word to 56
    EXPECT_THAT(std::vector<std::uint8_t>(eighteen->begin() + 4 + 60, eighteen->begin() + 4 + 64),
                ElementsAre(0, 0, 0, 0));  // four padding bytes
    EXPECT_EQ(f64_at(*eighteen, 64), 0.5);
}

TEST(CompressedImageWire, EmptyDataEndsWithItsZeroCount) {
    tavrolune_msgs::CompressedImage image;
    image.header.frame_id = "camera_optical";
    image.format = "jpeg";
    const auto p = serialize_compressed_image(image);
    ASSERT_TRUE(p);
    // Time 8, frame id 4 + 15, pad to 28, format 4 + 5 = 37, pad to 40, count 4.
    ASSERT_EQ(p->size(), 4u + 44u);
    EXPECT_EQ(u32_at(*p, 28), 5u);
    EXPECT_EQ(u32_at(*p, 40), 0u);
}

TEST(CompressedVideoWire, DataFollowsTheFrameIdAndFormatComesLast) {
    const tavrolune_msgs::CompressedVideo video{{3, 4}, "camera_optical_TopLeft", {1, 2, 3}, "h264"};
    const auto p = serialize_compressed_video(video);
    ASSERT_TRUE(p);
    // Time 8, frame id 4 + 23 = 35, pad to 36, count 4, three bytes to 43, pad to 44, format 4 + 5.
    ASSERT_EQ(p->size(), 4u + 53u);
    EXPECT_EQ(u32_at(*p, 8), 23u);
    EXPECT_EQ(u32_at(*p, 36), 3u);
    EXPECT_THAT(std::vector<std::uint8_t>(p->begin() + 4 + 40, p->begin() + 4 + 43), ElementsAre(1, 2, 3));
    EXPECT_EQ(u32_at(*p, 44), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data() + 4 + 48), 4), "h264");
}

}  // namespace
}  // namespace tavrolune_camera
