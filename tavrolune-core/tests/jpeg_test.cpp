/*
 * Round-trips a synthetic RGBA image through compress_rgba, read_header and decompress_rgba. It
 * then checks that decompress_rgba refuses empty, foreign, truncated and oversized input, with the
 * expected ErrorKind and the name of the failing TurboJPEG call in the message. The image helper
 * fills four flat quadrants, so the lossy 4:2:0 result can be compared pixel by pixel everywhere
 * except near the quadrant borders.
 */
#include "tavrolune-core/src/jpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace tavrolune::jpeg {
namespace {

using ::testing::HasSubstr;

// Four flat quadrants, so that 4:2:0 chroma loses nothing inside them.
std::vector<std::uint8_t> quadrants(std::uint32_t width, std::uint32_t height) {
    // One RGB triple per quadrant, indexed 0 top-left, 1 top-right, 2 bottom-left and 3
    // bottom-right.
    static constexpr std::uint8_t kColours[4][3] = {
        {220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {200, 200, 200}};
    // The width is widened to size_t before multiplying, so the byte count (96 × 64 × 4 = 24576 in
    // the first test) is computed in size_t.
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows in the lower half add 2 and columns in the right half add 1. For example, in a
            // 96 × 64 image the pixel x=60, y=10 takes entry 0 + 1 = 1.
            const auto& c = kColours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
            std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
        }
    }
    return pixels;
}

TEST(Jpeg, DecompressesWhatItCompressedAtItsOwnSizeAsRgba) {
    const std::uint32_t width = 96;
    const std::uint32_t height = 64;
    const auto source = quadrants(width, height);
    auto compressed = compress_rgba(source, width, height, 95);
    ASSERT_TRUE(compressed) << compressed.error().to_string();
    auto header = read_header(compressed->bytes());
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->width, width);
    EXPECT_EQ(header->height, height);
    // read_header must report 4:2:0 subsampling for what compress_rgba produced at quality 95.
    EXPECT_EQ(header->subsampling, TJSAMP_420);
    // A maximum side of 16384 is far above 96, so this call is not limited by the bound.
    auto image = decompress_rgba(compressed->bytes(), 16384);
    ASSERT_TRUE(image) << image.error().to_string();
    ASSERT_EQ(image->pixels.size(), source.size());
    // Away from the quadrant edges every pixel keeps its colour; alpha is opaque everywhere.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = (std::size_t{y} * width + x) * 4;
            ASSERT_EQ(image->pixels[i + 3], 255);
            // Pixels within 7 of the centre lines x=48 or y=32 are skipped, because compression
            // mixes colours across those edges. Everywhere else each channel must stay within 4 of
            // the source.
            if (std::abs(static_cast<int>(x) - 48) < 8 || std::abs(static_cast<int>(y) - 32) < 8) continue;
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(image->pixels[i + k], source[i + k], 4) << x << "," << y;
        }
    }
}

TEST(Jpeg, RefusesWhatIsNoUsableJpeg) {
    const auto source = quadrants(64, 64);
    auto good = compress_rgba(source, 64, 64, 90);
    ASSERT_TRUE(good);
    const std::vector<std::uint8_t> bytes(good->bytes().begin(), good->bytes().end());
    // A few bytes into the scan: the header reads, the picture does not.
    std::size_t scan = 0;
    while (scan + 1 < bytes.size() && !(bytes[scan] == 0xFF && bytes[scan + 1] == 0xDA)) ++scan;
    // The loop stops at the FF DA start-of-scan marker. Requiring 40 more bytes after it
    // guarantees that cutting at scan + 20 leaves a readable header but ends inside the compressed
    // data.
    ASSERT_LT(scan + 40, bytes.size());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::uint32_t max_side;
        ErrorKind kind;
        const char* text;
    };
    // The empty and foreign inputs fail at the header call, and the cut input fails at the
    // decompression call. The intact 64-pixel image is refused as InvalidArgument only because its
    // side exceeds the maximum of 32.
    const Case cases[] = {
        {"empty", {}, 16384, ErrorKind::Vendor, "tjDecompressHeader3"},
        {"not a JPEG", {'P', 'N', 'G', 0, 1, 2, 3, 4}, 16384, ErrorKind::Vendor, "tjDecompressHeader3"},
        {"cut after the header",
         {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(scan + 20)},
         16384,
         ErrorKind::Vendor,
         "tjDecompress2"},
        {"larger than allowed", bytes, 32, ErrorKind::InvalidArgument, "larger than 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decompress_rgba(c.data, c.max_side);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, c.kind);
        EXPECT_THAT(image.error().to_string(), HasSubstr(c.text));
    }
}

}  // namespace
}  // namespace tavrolune::jpeg
