// The frame path's conversion: a 1080p YUYV camera frame into RGBA at the same size and scaled to
// a 640 × 640 model input, through the binding and the host blitter library (two descriptor
// duplications, two address queries, one blit, one finish), against libyuv doing the same work
// on the same buffers and against memcpy of the destination's bytes (the memory-bandwidth floor).
// Each blit benchmark reports its time as a multiple of the reference measured just before it.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace {

using tavrolune::platform::fourcc;

struct Buffer {
    tavrolune::UniqueFd fd;
    tavrolune::Mapping map;
    g2d_sys::DmaImage image;
};

Buffer make_buffer(std::uint32_t code, std::uint32_t width, std::uint32_t height,
                   std::uint32_t bytes_per_pixel) {
    const std::size_t bytes = std::size_t{width} * height * bytes_per_pixel;
    auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
    if (!fd) {
        std::fprintf(stderr, "allocate: %s\n", fd.error().to_string().c_str());
        std::abort();
    }
    auto map = tavrolune::Mapping::map(fd->get(), bytes, tavrolune::Mapping::Access::ReadWrite);
    if (!map) std::abort();
    const int raw = fd->get();
    return Buffer{std::move(fd).value(), std::move(map).value(), {raw, width, height, code}};
}

// One camera frame and the destinations, shared by every benchmark.
struct Frames {
    Buffer yuyv = make_buffer(fourcc("YUYV"), 1920, 1080, 2);
    Buffer rgba = make_buffer(fourcc("RGBA"), 1920, 1080, 4);
    Buffer copy = make_buffer(fourcc("RGBA"), 1920, 1080, 4);
    Buffer input = make_buffer(fourcc("RGBA"), 640, 640, 4);

    Frames() {
        // A moving-scene stand-in: gradients with some texture, so that nothing is uniform.
        std::uint8_t* p = yuyv.map.data();
        for (std::uint32_t y = 0; y < 1080; ++y) {
            for (std::uint32_t x = 0; x < 1920; ++x) {
                std::uint8_t* px = p + (std::size_t{y} * 1920 + x) * 2;
                px[0] = static_cast<std::uint8_t>(16 + (x * 7 + y * 3) % 220);
                px[1] = static_cast<std::uint8_t>(x % 2 == 0 ? 64 + (x / 2 + y) % 128 : 96 + (y * 5) % 96);
            }
        }
        std::memset(rgba.map.data(), 0, rgba.map.size());
        std::memset(copy.map.data(), 0, copy.map.size());
        std::memset(input.map.data(), 0, input.map.size());
    }
};

Frames& frames() {
    static Frames f;
    return f;
}

g2d_sys::G2D& g2d() {
    static g2d_sys::G2D handle = [] {
        auto opened = g2d_sys::open_g2d("tavrolune_bench::image");
        if (!opened) {
            std::fprintf(stderr, "open G2D: %s\n", opened.error().to_string().c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return handle;
}

// Seconds per iteration of the latest run of each reference.
std::map<std::string, double>& references() {
    static std::map<std::string, double> r;
    return r;
}

template <typename F>
void timed(benchmark::State& state, F&& body, const char* reference_name, const char* ratio_name = nullptr,
           const char* second_reference = nullptr, const char* second_ratio = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
        ++n;
    }
    const double per_iteration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(n > 0 ? n : 1);
    if (ratio_name == nullptr) {
        references()[reference_name] = per_iteration;
        return;
    }
    if (auto it = references().find(reference_name); it != references().end())
        state.counters[ratio_name] = per_iteration / it->second;
    if (second_reference != nullptr) {
        if (auto it = references().find(second_reference); it != references().end())
            state.counters[second_ratio] = per_iteration / it->second;
    }
}

void Memcpy1080pRgba(benchmark::State& state) {
    Frames& f = frames();
    timed(
        state, [&] { std::memcpy(f.copy.map.data(), f.rgba.map.data(), f.rgba.map.size()); }, "memcpy");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.rgba.map.size()));
}

// libyuv's ARGB is B, G, R, A in memory: the same work as RGBA with the channels swapped.
void LibyuvYuyvToArgb1080p(benchmark::State& state) {
    Frames& f = frames();
    timed(
        state,
        [&] { libyuv::YUY2ToARGB(f.yuyv.map.data(), 1920 * 2, f.rgba.map.data(), 1920 * 4, 1920, 1080); },
        "libyuv 1080p");
}

void G2dYuyvToRgba1080p(benchmark::State& state) {
    Frames& f = frames();
    g2d_sys::G2D& handle = g2d();
    timed(
        state,
        [&] {
            if (!g2d_sys::g2d_blit_and_finish(handle, f.yuyv.image, f.rgba.image))
                state.SkipWithError("blit failed");
        },
        "libyuv 1080p", "x_libyuv", "memcpy", "x_memcpy");
}

// libyuv has no scaling conversion: convert, then scale bilinearly, as the blitter does.
void LibyuvYuyvToArgbScaled640(benchmark::State& state) {
    Frames& f = frames();
    timed(
        state,
        [&] {
            libyuv::YUY2ToARGB(f.yuyv.map.data(), 1920 * 2, f.copy.map.data(), 1920 * 4, 1920, 1080);
            libyuv::ARGBScale(f.copy.map.data(), 1920 * 4, 1920, 1080, f.input.map.data(), 640 * 4, 640, 640,
                              libyuv::kFilterBilinear);
        },
        "libyuv 640");
}

void G2dYuyvToRgbaScaled640(benchmark::State& state) {
    Frames& f = frames();
    g2d_sys::G2D& handle = g2d();
    timed(
        state,
        [&] {
            if (!g2d_sys::g2d_blit_and_finish(handle, f.yuyv.image, f.input.image))
                state.SkipWithError("blit failed");
        },
        "libyuv 640", "x_libyuv");
}

}  // namespace

// References first: each blit benchmark compares itself with the reference run just before it.
BENCHMARK(Memcpy1080pRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvYuyvToArgb1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(G2dYuyvToRgba1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(LibyuvYuyvToArgbScaled640)->Unit(benchmark::kMillisecond);
BENCHMARK(G2dYuyvToRgbaScaled640)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
