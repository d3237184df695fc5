/*
 * Checks the message helpers that the replay relies on. dma_buffer_message fills a DmaBuffer
 * announcement from a recording header, a frame description and a pid. tavrolune_msgs::encode
 * serialises that announcement to bytes whose count depends on the frame id's length.
 * tavrolune_msgs::decode reads recorded CompressedImage bytes written in either byte order, and
 * fails on an unknown header or on input too short for the type.
 */
#include "tavrolune-replay/src/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_replay::messages {
namespace {

using ::testing::HasSubstr;
namespace platform = tavrolune::platform;

TEST(DmaBufferMessage, FieldsOfAnAnnouncedFrame) {
    const tavrolune_msgs::Header header{{1'780'000'000, 250}, "camera_optical"};
    // The frame is fd 7, 640 by 480 pixels, RGBA, announced for pid 4242; the header is passed
    // through unchanged.
    const auto m = dma_buffer_message(header, {7, 640, 480, platform::fourcc("RGBA")}, 4242);
    EXPECT_EQ(m.header, header);  // recording time, not replay time
    EXPECT_EQ(m.pid, 4242u);
    EXPECT_EQ(m.fd, 7);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 480u);
    // The stride equals the width in pixels (640), not the width in bytes.
    EXPECT_EQ(m.stride, 640u);
    EXPECT_EQ(m.fourcc, platform::fourcc("RGBA"));
    // 640 × 480 × 4 bytes per RGBA pixel = 1228800; with 65536 × 16384 × 4 the product is exactly
    // 2^32, which leaves 0 in 32 bits.
    EXPECT_EQ(m.length, 1228800u);
    // The length keeps the field's 32 bits.
    EXPECT_EQ(dma_buffer_message(header, {7, 65536, 16384, platform::fourcc("RGBA")}, 1).length, 0u);
}

TEST(DmaBufferMessage, SerialisedSizeFollowsTheFrameIdPadding) {
    struct Case {
        std::string frame_id;
        std::size_t size;
    };
    // The empty id and "abc" both serialise to 48 bytes while "abcd" takes 52, so the frame id's
    // part grows in steps of four bytes.
    for (const Case& c : {Case{"", 48}, Case{"abc", 48}, Case{"abcd", 52}}) {
        SCOPED_TRACE(c.frame_id);
        auto bytes = tavrolune_msgs::encode(
            dma_buffer_message({{}, c.frame_id}, {3, 2, 2, platform::fourcc("RGBA")}, 1));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), c.size);
        // The first two bytes are the encapsulation header, checked for every frame id.
        EXPECT_EQ((*bytes)[0], 0);
        EXPECT_EQ((*bytes)[1], 1);  // always little endian
    }
}

TEST(RecordedSamples, EitherByteOrderReadsAndOtherHeadersAreRefused) {
    // CompressedImage: stamp 5 s 6 ns, frame_id "f", format "jpeg", data {9, 8}.
    const std::vector<std::uint8_t> big = {0, 0, 0, 0, 0, 0,   0,   5,   0,   0, 0, 6, 0, 0, 0, 2, 'f', 0, 0,
                                           0, 0, 0, 0, 5, 'j', 'p', 'e', 'g', 0, 0, 0, 0, 0, 0, 0, 2,   9, 8};
    // The same sample as `big`, with header bytes 0, 1 and each 32-bit field stored low byte
    // first; the string bytes and the padding stay where they were.
    std::vector<std::uint8_t> little = {0, 1, 0, 0, 5, 0,   0,   0,   6,   0, 0, 0, 2, 0, 0, 0, 'f', 0, 0,
                                        0, 5, 0, 0, 0, 'j', 'p', 'e', 'g', 0, 0, 0, 0, 2, 0, 0, 0,   9, 8};
    for (const std::vector<std::uint8_t>* bytes :
         {&big, static_cast<const std::vector<std::uint8_t>*>(&little)}) {
        auto image = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(*bytes);
        ASSERT_TRUE(image) << image.error().to_string();
        EXPECT_EQ(image->header.stamp.sec, 5);
        EXPECT_EQ(image->header.stamp.nanosec, 6u);
        EXPECT_EQ(image->header.frame_id, "f");
        EXPECT_EQ(image->format, "jpeg");
        EXPECT_EQ(image->data, (std::vector<std::uint8_t>{9, 8}));
    }
    // The second header byte set to 4 gives a header that neither byte order uses, and the decode
    // fails.
    little[1] = 4;
    EXPECT_FALSE(tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(little));
    // A little-endian header followed by one byte cannot hold a CompressedVideo.
    EXPECT_FALSE(tavrolune_msgs::decode<tavrolune_msgs::CompressedVideo>(std::vector<std::uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace tavrolune_replay::messages
