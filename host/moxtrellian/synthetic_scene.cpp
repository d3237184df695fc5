#include "host/moxtrellian/synthetic_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace moxtrellian_host {

namespace {

struct Rgb {
    int r, g, b;
};
constexpr Rgb kColours[3] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}};

struct Motion {
    int x0_tenths, y0_tenths;  // start position, in tenths of the free room
    int vx, vy;                // pixels per frame at 640 × 480
};
constexpr Motion kMotions[3] = {{1, 2, 3, 2}, {6, 7, -2, 3}, {8, 3, 4, -3}};

constexpr std::int64_t kNanosPerThreeFrames = 100'000'000;  // 30 frames per second

// A position moving on [0, room] that bounces off both ends: a triangle wave of period 2 × room.
// Computed modulo the period so that any frame number works.
std::int64_t bounce(std::int64_t start, std::int64_t velocity, std::uint64_t frame, std::int64_t room) {
    if (room <= 0) return 0;
    const std::int64_t period = 2 * room;
    const std::int64_t v = ((velocity % period) + period) % period;
    const auto n = static_cast<std::int64_t>(frame % static_cast<std::uint64_t>(period));
    const std::int64_t p = (start % period + v * n) % period;
    return p <= room ? p : period - p;
}

// Scales a velocity given for 640 (or 480) pixels to `size`, rounding, never to 0.
std::int64_t scale_velocity(int v, std::uint32_t size, std::uint32_t reference) {
    const std::int64_t scaled = (static_cast<std::int64_t>(std::abs(v)) * size + reference / 2) / reference;
    const std::int64_t magnitude = std::max<std::int64_t>(scaled, 1);
    return v < 0 ? -magnitude : magnitude;
}

std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void put_pair(std::uint8_t* p, std::uint8_t y0, std::uint8_t y1, std::uint8_t u, std::uint8_t v) {
    p[0] = y0;
    p[1] = u;
    p[2] = y1;
    p[3] = v;
}

}  // namespace

std::array<SceneBox, 3> scene_boxes(std::uint64_t frame, std::uint32_t width, std::uint32_t height) {
    const int w = static_cast<int>(width / 5) & ~1;
    const int h = static_cast<int>(height / 4) & ~1;
    const std::int64_t room_x = static_cast<std::int64_t>(width) - w;
    const std::int64_t room_y = static_cast<std::int64_t>(height) - h;
    std::array<SceneBox, 3> boxes{};
    for (int i = 0; i < 3; ++i) {
        const Motion& m = kMotions[i];
        const std::int64_t x =
            bounce(room_x * m.x0_tenths / 10, scale_velocity(m.vx, width, 640), frame, room_x);
        const std::int64_t y =
            bounce(room_y * m.y0_tenths / 10, scale_velocity(m.vy, height, 480), frame, room_y);
        // Even x keeps every box on whole YUYV pixel pairs, so its chroma is exact.
        boxes[static_cast<std::size_t>(i)] = {i, static_cast<int>(x) & ~1, static_cast<int>(y), w, h};
    }
    return boxes;
}

Yuv scene_colour(int cls) {
    const Rgb c = kColours[std::clamp(cls, 0, 2)];
    // BT.601, limited range.
    return {clamp_byte(16.0 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0),
            clamp_byte(128.0 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0),
            clamp_byte(128.0 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0)};
}

std::uint8_t scene_background_luma(std::uint32_t x, std::uint32_t y) {
    const int checker = (((x >> 5) + (y >> 5)) & 1U) != 0 ? 14 : -14;
    std::uint32_t hash = (x >> 3) * 73856093U ^ (y >> 3) * 19349663U;
    hash ^= hash >> 13;
    hash *= 0x5bd1e995U;
    hash ^= hash >> 15;
    const int noise = static_cast<int>(hash % 13U) - 6;
    return static_cast<std::uint8_t>(125 + checker + noise);
}

std::int64_t scene_frame_time(std::uint64_t frame) {
    // Frame n is due at n / 30 s, rounded up to the nanosecond.
    const auto whole = static_cast<std::int64_t>(frame / 3);
    const auto rest = static_cast<std::int64_t>(frame % 3);
    return whole * kNanosPerThreeFrames + (rest * kNanosPerThreeFrames + 2) / 3;
}

std::uint64_t scene_frame_at(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) return 0;
    const auto whole = static_cast<std::uint64_t>(nanoseconds / kNanosPerThreeFrames);
    const auto rest = static_cast<std::uint64_t>(nanoseconds % kNanosPerThreeFrames);
    return whole * 3 + rest * 3 / kNanosPerThreeFrames;
}

void render_scene_yuyv(std::uint64_t frame, std::uint32_t width, std::uint32_t height, bool hflip, bool vflip,
                       std::span<std::uint8_t> out) {
    SceneRenderer(width, height).render(frame, hflip, vflip, out);
}

SceneRenderer::SceneRenderer(std::uint32_t width, std::uint32_t height)
    : width_(width & ~1U), height_(height) {}

void SceneRenderer::build_background(bool hflip, bool vflip) {
    background_.resize(static_cast<std::size_t>(width_) * height_ * 2);
    for (std::uint32_t row = 0; row < height_; ++row) {
        const std::uint32_t y = vflip ? height_ - 1 - row : row;
        std::uint8_t* p = background_.data() + static_cast<std::size_t>(row) * width_ * 2;
        for (std::uint32_t col = 0; col < width_; col += 2, p += 4) {
            const std::uint32_t x0 = hflip ? width_ - 1 - col : col;
            const std::uint32_t x1 = hflip ? width_ - 2 - col : col + 1;
            put_pair(p, scene_background_luma(x0, y), scene_background_luma(x1, y), 128, 128);
        }
    }
    background_flips_ = (hflip ? 1 : 0) | (vflip ? 2 : 0);
}

std::array<SceneBox, 3> SceneRenderer::placed_boxes(std::uint64_t frame, bool hflip, bool vflip) const {
    auto boxes = scene_boxes(frame, width_, height_);
    // Flipping the drawn picture moves a box to the mirrored place; boxes are flat, so their
    // content stays the same (x stays even: the width and the box width are even).
    for (SceneBox& box : boxes) {
        if (hflip) box.x = static_cast<int>(width_) - box.x - box.w;
        if (vflip) box.y = static_cast<int>(height_) - box.y - box.h;
    }
    return boxes;
}

void SceneRenderer::draw_boxes(const std::array<SceneBox, 3>& boxes, std::span<std::uint8_t> out) const {
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * 2;
    for (const SceneBox& box : boxes) {
        const Yuv c = scene_colour(box.cls);
        std::uint8_t* first =
            out.data() + static_cast<std::size_t>(box.y) * row_bytes + static_cast<std::size_t>(box.x) * 2;
        for (int i = 0; i < box.w; i += 2)
            put_pair(first + static_cast<std::size_t>(i) * 2, c.y, c.y, c.u, c.v);
        for (int r = 1; r < box.h; ++r)
            std::memcpy(first + static_cast<std::size_t>(r) * row_bytes, first,
                        static_cast<std::size_t>(box.w) * 2);
    }
}

void SceneRenderer::render(std::uint64_t frame, bool hflip, bool vflip, std::span<std::uint8_t> out) {
    if (out.size() < static_cast<std::size_t>(width_) * 2 * height_ || width_ == 0 || height_ == 0) return;
    if (background_flips_ != ((hflip ? 1 : 0) | (vflip ? 2 : 0))) build_background(hflip, vflip);
    std::memcpy(out.data(), background_.data(), background_.size());
    draw_boxes(placed_boxes(frame, hflip, vflip), out);
}

void SceneRenderer::render_over(std::uint64_t frame, bool hflip, bool vflip, std::span<std::uint8_t> out,
                                const std::array<SceneBox, 3>& before) {
    if (out.size() < static_cast<std::size_t>(width_) * 2 * height_ || width_ == 0 || height_ == 0) return;
    if (background_flips_ != ((hflip ? 1 : 0) | (vflip ? 2 : 0))) build_background(hflip, vflip);
    // Outside the old boxes the picture is background already.
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * 2;
    for (const SceneBox& box : before) {
        const std::size_t offset = static_cast<std::size_t>(box.x) * 2;
        for (int r = 0; r < box.h; ++r) {
            const std::size_t row = static_cast<std::size_t>(box.y + r) * row_bytes + offset;
            std::memcpy(out.data() + row, background_.data() + row, static_cast<std::size_t>(box.w) * 2);
        }
    }
    draw_boxes(placed_boxes(frame, hflip, vflip), out);
}

}  // namespace moxtrellian_host
