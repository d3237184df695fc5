// Blits through the binding into the host blitter library, checked against a conversion written
// here from the BT.601 definitions in floating point: limited range (Y 16..235, U and V 16..240),
// chroma read by repeating each sample over the pixels it covers and written as their average,
// bilinear scaling of pixel centres with the edges held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "g2d-sys/src/lib.hpp"
#include "g2d-sys/tests/test_support.hpp"

namespace g2d_sys {
namespace {

using g2d_sys_test::kImageTarget;
using g2d_sys_test::make_image;
using g2d_sys_test::ScopedEnv;
using g2d_sys_test::TestImage;

// BT.601 luma weights of red and blue; green's weight makes the three sum to 1.
constexpr double kKr = 0.299;
constexpr double kKb = 0.114;
constexpr double kKg = 1 - kKr - kKb;

struct Rgb {
    double r, g, b, a;
};
struct Yuv {
    double y, u, v;
};

// Expands limited range to full range: Y 16..235 spans 219 steps onto 0..255, and U and V spread
// 224 steps around 128. So Y 235 with U = V = 128 gives white (255, 255, 255). Green is solved
// from the luma equation, and alpha is opaque.
Rgb rgb_of(const Yuv& p) {
    const double y = (p.y - 16) * 255.0 / 219.0;
    const double pb = (p.u - 128) * 255.0 / 224.0;
    const double pr = (p.v - 128) * 255.0 / 224.0;
    const double r = y + 2 * (1 - kKr) * pr;
    const double b = y + 2 * (1 - kKb) * pb;
    return {r, (y - kKr * r - kKb * b) / kKg, b, 255};
}

// The inverse of rgb_of, without rounding: (255, 255, 255) gives Y 235 and U = V = 128.
Yuv yuv_of(const Rgb& p) {
    const double y = kKr * p.r + kKg * p.g + kKb * p.b;
    return {16 + y * 219.0 / 255.0, 128 + (p.b - y) / (2 * (1 - kKb)) * 224.0 / 255.0,
            128 + (p.r - y) / (2 * (1 - kKr)) * 224.0 / 255.0};
}

// Averaged channel by channel, alpha included; every call here passes two or four pixels, so n is
// never 0.
Rgb mean(const std::vector<Rgb>& pixels) {
    Rgb sum{0, 0, 0, 0};
    for (const Rgb& p : pixels) {
        sum.r += p.r;
        sum.g += p.g;
        sum.b += p.b;
        sum.a += p.a;
    }
    const auto n = static_cast<double>(pixels.size());
    return {sum.r / n, sum.g / n, sum.b / n, sum.a / n};
}

// Rounds to the nearest integer, then clamps, so -3.2 gives 0 and 255.6 gives 255.
std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// An image as colours, one per pixel, row by row.
struct Picture {
    std::uint32_t width, height;
    std::vector<Rgb> pixels;
    // Row-major: pixel (x, y) sits at y × width + x.
    const Rgb& at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Smooth gradients that stay inside the colours both ranges can hold.
Picture pattern(std::uint32_t width, std::uint32_t height) {
    Picture p{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Needs a width and height of at least 2, since fx and fy divide by one less than the
            // side; each runs from 0 to 1 across the image.
            const double fx = x / double(width - 1);
            const double fy = y / double(height - 1);
            // Alpha 200 makes RGBA's fourth byte differ from the 255 written as RGBX padding.
            p.pixels.push_back({40 + 160 * fx, 40 + 160 * fy, 200 - 80 * fx - 70 * fy, 200});
        }
    }
    return p;
}

// The bytes of a picture in a format, into a buffer laid out as the binding's surfaces say.
void encode(const Picture& p, std::uint32_t code, std::uint8_t* out) {
    using tavrolune::platform::fourcc;
    const std::uint32_t w = p.width;
    const std::uint32_t h = p.height;
    // RGB3 has 3 bytes per pixel and RGBA and RGBX have 4, red first; RGBX's fourth byte is set to
    // 255.
    if (code == fourcc("RGBA") || code == fourcc("RGBX") || code == fourcc("RGB3")) {
        const std::size_t bpp = code == fourcc("RGB3") ? 3 : 4;
        for (std::uint32_t i = 0; i < w * h; ++i) {
            const Rgb& c = p.pixels[i];
            out[bpp * i] = byte(c.r);
            out[bpp * i + 1] = byte(c.g);
            out[bpp * i + 2] = byte(c.b);
            if (bpp == 4) out[bpp * i + 3] = byte(code == fourcc("RGBA") ? c.a : 255);
        }
    } else if (code == fourcc("YUYV")) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; x += 2) {
                // Each pair of pixels takes 4 bytes, Y0 U Y1 V; each luma comes from its own pixel
                // and the chroma from the pair's average colour.
                std::uint8_t* o = out + (std::size_t{y} * w + x) * 2;
                const Yuv c = yuv_of(mean({p.at(x, y), p.at(x + 1, y)}));
                o[0] = byte(yuv_of(p.at(x, y)).y);
                o[1] = byte(c.u);
                o[2] = byte(yuv_of(p.at(x + 1, y)).y);
                o[3] = byte(c.v);
            }
        }
    } else {  // NV12
        // The full-resolution Y plane comes first, and the interleaved UV plane follows right
        // after it, where surface_at points planes[1].
        for (std::uint32_t i = 0; i < w * h; ++i) out[i] = byte(yuv_of(p.pixels[i]).y);
        std::uint8_t* uv = out + std::size_t{w} * h;
        for (std::uint32_t y = 0; y < h; y += 2) {
            // With an odd height the last row has no partner and is paired with itself: for 40 by
            // 31, UV row 15 averages row 30's two pixels, each counted twice.
            const std::uint32_t y1 = std::min(y + 1, h - 1);
            for (std::uint32_t x = 0; x < w; x += 2) {
                const Yuv c = yuv_of(mean({p.at(x, y), p.at(x + 1, y), p.at(x, y1), p.at(x + 1, y1)}));
                // Each UV pair covers a 2 by 2 block; the block at even x lands at byte (y / 2) ×
                // w + x of the UV plane, U then V.
                uv[(y / 2) * w + x] = byte(c.u);
                uv[(y / 2) * w + x + 1] = byte(c.v);
            }
        }
    }
}

// The colours a buffer holds, chroma repeated over the pixels it covers.
Picture decode(const std::uint8_t* in, std::uint32_t code, std::uint32_t w, std::uint32_t h) {
    using tavrolune::platform::fourcc;
    Picture p{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            if (code == fourcc("RGBA") || code == fourcc("RGBX") || code == fourcc("RGB3")) {
                const std::size_t bpp = code == fourcc("RGB3") ? 3 : 4;
                const std::uint8_t* c = in + (y * w + x) * bpp;
                p.pixels.push_back(
                    {double(c[0]), double(c[1]), double(c[2]), code == fourcc("RGBA") ? c[3] : 255.0});
            } else if (code == fourcc("YUYV")) {
                // x / 2 × 2 rounds down to the pair's first pixel, so both pixels of a pair read
                // the same U (byte 1) and V (byte 3) and differ only in Y.
                const std::uint8_t* pair = in + (std::size_t{y} * w + x / 2 * 2) * 2;
                p.pixels.push_back(
                    rgb_of({double(in[(std::size_t{y} * w + x) * 2]), double(pair[1]), double(pair[3])}));
            } else {
                // Pixel (x, y) takes the UV pair at row y / 2, column x / 2 × 2, so one pair is
                // repeated over its 2 by 2 block.
                const std::uint8_t* uv = in + std::size_t{w} * h + std::size_t{y / 2} * w + x / 2 * 2;
                p.pixels.push_back(rgb_of({double(in[y * w + x]), double(uv[0]), double(uv[1])}));
            }
        }
    }
    return p;
}

// Destination pixel centres mapped onto the source, the two nearest samples blended on each
// axis, the edges held.
struct Tap {
    std::uint32_t first, second;
    double weight;
};
Tap tap(std::uint32_t d, std::uint32_t src, std::uint32_t dst) {
    // Maps the destination pixel centre back into source coordinates. Downscaling 64 to 40, d = 0
    // gives 0.3 (samples 0 and 1, weight 0.3) and d = 39 gives 62.7. Upscaling 64 to 96, d = 0
    // would give -0.17 and is held at 0.
    const double s = std::max(0.0, (d + 0.5) * src / dst - 0.5);
    auto first = static_cast<std::uint32_t>(s);
    // At or past the last sample the edge is held: both taps name that sample and the weight is 0.
    if (first >= src - 1) return {src - 1, src - 1, 0};
    return {first, first + 1, s - first};
}

Picture scale(const Picture& in, std::uint32_t w, std::uint32_t h) {
    Picture out{w, h, {}};
    auto mix = [](const Rgb& a, const Rgb& b, double t) {
        return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
                   a.a + (b.a - a.a) * t};
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        const Tap ty = tap(y, in.height, h);
        for (std::uint32_t x = 0; x < w; ++x) {
            const Tap tx = tap(x, in.width, w);
            // Blends along x on the two source rows, then blends those two results along y.
            const Rgb top = mix(in.at(tx.first, ty.first), in.at(tx.second, ty.first), tx.weight);
            const Rgb bottom = mix(in.at(tx.first, ty.second), in.at(tx.second, ty.second), tx.weight);
            out.pixels.push_back(mix(top, bottom, ty.weight));
        }
    }
    return out;
}

struct BlitCase {
    std::uint32_t src;
    std::uint32_t src_width, src_height;
    std::uint32_t dst;
    std::uint32_t dst_width, dst_height;
};

std::string name_of(const BlitCase& c) {
    using tavrolune::platform::fourcc_text;
    return fourcc_text(c.src) + " " + std::to_string(c.src_width) + "x" + std::to_string(c.src_height) +
           " -> " + fourcc_text(c.dst) + " " + std::to_string(c.dst_width) + "x" +
           std::to_string(c.dst_height);
}

using tavrolune::platform::fourcc;

// Covers YUV to RGB, RGB to YUV and same-format blits, at the same size, smaller and larger; the
// 40 by 31 NV12 case has an odd height, so its last chroma row serves a single luma row.
constexpr BlitCase kCases[] = {
    {fourcc("YUYV"), 64, 48, fourcc("RGBA"), 64, 48},
    {fourcc("YUYV"), 64, 48, fourcc("RGBX"), 64, 48},
    {fourcc("YUYV"), 64, 48, fourcc("RGB3"), 64, 48},
    {fourcc("YUYV"), 64, 48, fourcc("RGBA"), 40, 30},
    {fourcc("YUYV"), 64, 48, fourcc("RGBX"), 96, 72},
    {fourcc("YUYV"), 64, 48, fourcc("RGB3"), 40, 30},
    {fourcc("NV12"), 64, 48, fourcc("RGBA"), 64, 48},
    {fourcc("NV12"), 64, 48, fourcc("RGBX"), 64, 48},
    {fourcc("NV12"), 64, 48, fourcc("RGB3"), 64, 48},
    {fourcc("NV12"), 64, 48, fourcc("RGBA"), 96, 72},
    {fourcc("NV12"), 64, 48, fourcc("RGBX"), 40, 30},
    {fourcc("NV12"), 64, 48, fourcc("RGB3"), 96, 72},
    {fourcc("RGBA"), 64, 48, fourcc("YUYV"), 64, 48},
    {fourcc("RGBA"), 64, 48, fourcc("NV12"), 40, 31},
    {fourcc("RGB3"), 64, 48, fourcc("NV12"), 64, 48},
    {fourcc("RGBX"), 64, 48, fourcc("RGB3"), 96, 72},
    {fourcc("RGBA"), 64, 48, fourcc("RGBA"), 40, 30},
    {fourcc("YUYV"), 64, 48, fourcc("NV12"), 40, 30},
    {fourcc("NV12"), 64, 48, fourcc("YUYV"), 64, 48},
    {fourcc("YUYV"), 64, 48, fourcc("YUYV"), 64, 48},
    {fourcc("NV12"), 64, 48, fourcc("NV12"), 96, 72},
    // Rows that do not split into groups of sixteen pixels.
    {fourcc("YUYV"), 70, 46, fourcc("RGBA"), 70, 46},
    {fourcc("NV12"), 70, 46, fourcc("RGBX"), 50, 30},
};

// The largest difference between two buffers, skipping RGBX's padding byte.
struct Difference {
    int worst = 0;
    std::size_t at = 0;
};
// `padded` skips every fourth byte, RGBX's padding; the strict comparison keeps the first of
// several equal worst differences.
Difference compare(const std::uint8_t* actual, const std::vector<std::uint8_t>& expected, bool padded) {
    Difference d;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (padded && i % 4 == 3) continue;
        const int diff = std::abs(int(actual[i]) - int(expected[i]));
        if (diff > d.worst) d = {diff, i};
    }
    return d;
}

// Every byte of the destination within ±2 of the reference; RGBX's padding byte is not compared.
void check_blits(const G2D& g2d) {
    for (const BlitCase& c : kCases) {
        SCOPED_TRACE(name_of(c));
        TestImage src = make_image(c.src, c.src_width, c.src_height);
        TestImage dst = make_image(c.dst, c.dst_width, c.dst_height);
        encode(pattern(c.src_width, c.src_height), c.src, src.map.data());
        // Filled with 0x55 so bytes the blit leaves unwritten show as differences, unless the
        // reference happens to hold that value there.
        std::memset(dst.map.data(), 0x55, dst.map.size());

        auto blitted = g2d_blit_and_finish(g2d, src.image, dst.image);
        ASSERT_TRUE(blitted) << blitted.error().to_string();

        // The reference starts from the source as its bytes decode, not from the pattern, so
        // rounding while encoding the source is not counted against the blitter.
        const Picture seen = decode(src.map.data(), c.src, c.src_width, c.src_height);
        std::vector<std::uint8_t> expected(dst.map.size());
        // The expected bytes pass through the same encoder, so their rounding and chroma averaging
        // follow the destination format's layout.
        encode(scale(seen, c.dst_width, c.dst_height), c.dst, expected.data());
        const Difference d = compare(dst.map.data(), expected, c.dst == fourcc("RGBX"));
        EXPECT_LE(d.worst, 2) << "at byte " << d.at << ": " << int(dst.map.data()[d.at]) << " instead of "
                              << int(expected[d.at]);
    }
}

TEST(G2DBlit, ConvertsAndScalesLikeTheReference) {
    struct Config {
        std::string_view name;
        const char* variable;  // of the host library, null: none
        const char* value;
        SurfaceLayout layout;
    };
    // One build below the first wide version gives the legacy layout; the instruction setting
    // leaves the layout wide.
    const Config configs[] = {
        {"64-bit surfaces", nullptr, nullptr, SurfaceLayout::Wide},
        {"legacy surfaces", "TAVROLUNE_HOST_G2D_VERSION", "6.4.11:1049710", SurfaceLayout::Legacy},
        {"baseline instructions", "TAVROLUNE_HOST_G2D_ISA", "baseline", SurfaceLayout::Wide},
    };
    for (const Config& config : configs) {
        SCOPED_TRACE(config.name);
        // Held in an optional so the first configuration sets no variable; it is destroyed at the
        // end of each iteration, before the next configuration opens the library.
        std::optional<ScopedEnv> env;
        if (config.variable != nullptr) env.emplace(config.variable, config.value);
        auto g2d = open_g2d(kImageTarget);
        ASSERT_TRUE(g2d) << g2d.error().to_string();
        // Checked before blitting, so a wrong layout choice shows up as a layout failure rather
        // than as pixel errors.
        ASSERT_EQ(g2d->surface_layout(), config.layout);
        check_blits(*g2d);
    }
}

// As the replay blits a decoded picture: a rectangle of a larger NV12 image, here starting on the
// second pixel of a chroma pair, scaled into a whole RGBA image.
TEST(G2DBlit, TakesASourceRectangle) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    TestImage src = make_image(fourcc("NV12"), 64, 48);
    TestImage dst = make_image(fourcc("RGBA"), 40, 30);
    encode(pattern(64, 48), fourcc("NV12"), src.map.data());
    auto source = surface_from_image(src.image);
    auto destination = surface_from_image(dst.image);
    ASSERT_TRUE(source && destination);
    // Right and bottom are exclusive, as the crop below shows: columns 3 to 60 and rows 1 to 46
    // make 58 by 46 pixels.
    source->left = 3;
    source->top = 1;
    source->right = 61;
    source->bottom = 47;
    ASSERT_TRUE(g2d->blit(*source, *destination));
    ASSERT_TRUE(g2d->finish());

    // The crop is taken from the decoded full image, so column 3 carries the chroma of the pair
    // that starts at column 2.
    const Picture seen = decode(src.map.data(), fourcc("NV12"), 64, 48);
    Picture crop{58, 46, {}};
    for (std::uint32_t y = 1; y < 47; ++y) {
        for (std::uint32_t x = 3; x < 61; ++x) crop.pixels.push_back(seen.at(x, y));
    }
    std::vector<std::uint8_t> expected(dst.map.size());
    encode(scale(crop, 40, 30), fourcc("RGBA"), expected.data());
    const Difference d = compare(dst.map.data(), expected, false);
    EXPECT_LE(d.worst, 2) << "at byte " << d.at;
}

TEST(G2DBlit, IntoAnExportedBlitterBuffer) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    auto buffer = alloc_g2d_buffer(*g2d, 32, 24);
    ASSERT_TRUE(buffer);
    auto fd = export_g2d_buffer_fd(*buffer);
    ASSERT_TRUE(fd);
    TestImage src = make_image(fourcc("YUYV"), 64, 48);
    encode(pattern(64, 48), fourcc("YUYV"), src.map.data());
    TestImage plain = make_image(fourcc("RGBA"), 32, 24);
    // The same blit into an ordinary image gives the bytes the exported buffer is compared
    // against.
    ASSERT_TRUE(g2d_blit_and_finish(*g2d, src.image, plain.image));

    const DmaImage exported{fd->get(), 32, 24, fourcc("RGBA")};
    auto blitted = g2d_blit_and_finish(*g2d, src.image, exported);
    ASSERT_TRUE(blitted) << blitted.error().to_string();
    // 32 × 24 RGBA is 3072 bytes, the whole image, read back through the exported descriptor.
    auto map =
        tavrolune::Mapping::map(fd->get(), std::size_t{32 * 24 * 4}, tavrolune::Mapping::Access::ReadOnly);
    ASSERT_TRUE(map);
    // memcmp demands identical bytes rather than ±2, since both blits convert the same source into
    // the same format and size.
    EXPECT_EQ(std::memcmp(map->data(), plain.map.data(), std::size_t{32 * 24 * 4}), 0);
}

}  // namespace
}  // namespace g2d_sys
