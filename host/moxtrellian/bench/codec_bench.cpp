// Speed of the PC video library on one thread: H.264 encoding and decoding at 1920 × 1080, and
// the synthetic camera's capture-to-buffer time. Run with --benchmark_repetitions to see the spread.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace {

using namespace moxtrellian_sys;
using tavrolune::Mapping;
using tavrolune::platform::fourcc;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr double kEncodeTarget = 30;  // frames per second
constexpr double kDecodeTarget = 60;

using Clock = std::chrono::steady_clock;
double elapsed(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Pictures per second over the timed work alone, and that as a multiple of the target.
void report_rate(benchmark::State& state, double seconds, double target) {
    const double fps = double(state.iterations()) / seconds;
    state.counters["fps"] = fps;
    state.counters["x_target"] = fps / target;
}

// A DMA-buffer stand-in holding the scene in `code` (YUYV, or RGBA as the blitter leaves it).
struct Picture {
    tavrolune::UniqueFd fd;
    Mapping map;
    std::uint32_t width, height, code;
    std::vector<std::uint8_t> yuyv;
    moxtrellian_host::SceneRenderer renderer;

    Picture(std::uint32_t w, std::uint32_t h, std::uint32_t c)
        : width(w), height(h), code(c), yuyv(std::size_t{w} * h * 2), renderer(w, h) {
        const auto bytes = tavrolune::platform::frame_bytes(c, w, h);
        fd = std::move(*tavrolune::platform::alloc_dma_buffer(bytes));
        map = std::move(*Mapping::map(fd.get(), bytes, Mapping::Access::ReadWrite));
    }

    void draw(std::uint64_t frame) {
        if (code == fourcc("YUYV")) {
            renderer.render(frame, false, false, map.bytes());
            return;
        }
        // RGBA from the scene's YUV, as the blitter would convert it (BT.601 limited range).
        renderer.render(frame, false, false, yuyv);
        std::uint8_t* out = map.data();
        for (std::size_t i = 0; i < yuyv.size(); i += 4) {
            const int u = yuyv[i + 1] - 128;
            const int v = yuyv[i + 3] - 128;
            for (const std::size_t k : {i, i + 2}) {
                const int c = 298 * (yuyv[k] - 16);
                const auto clamp = [](int x) {
                    return static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
                };
                *out++ = clamp((c + 409 * v + 128) >> 8);
                *out++ = clamp((c - 100 * u - 208 * v + 128) >> 8);
                *out++ = clamp((c + 516 * u + 128) >> 8);
                *out++ = 255;
            }
        }
    }

    DmaImage image() const { return {fd.get(), width, height, code}; }
};

// One picture encoded per iteration: a new frame over the source, encode, read the bytes, as the
// camera's pipelines do. Drawing the next scene frame is not timed.
void encode_bench(benchmark::State& state, std::uint32_t source_fourcc, std::uint32_t source_w,
                  std::uint32_t source_h, Rect crop) {
    Picture source(source_w, source_h, source_fourcc);
    auto encoder = create_encoder(H264Bitrate::Auto, 30, kWidth, kHeight);
    if (!encoder) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return;
    }
    std::uint64_t frame = 0;
    std::size_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        source.draw(frame++);
        state.ResumeTiming();
        const auto start = Clock::now();
        auto f = new_frame(source.image());
        encode(*encoder, *f, encoder->output(), crop);
        auto encoded = encoder->output().encoded_bytes();
        if (!encoded) {
            state.SkipWithError(encoded.error().to_string().c_str());
            return;
        }
        bytes += encoded->size();
        benchmark::DoNotOptimize(encoded->data());
        seconds += elapsed(start);
    }
    report_rate(state, seconds, kEncodeTarget);
    state.counters["Mbit/s"] =
        benchmark::Counter(double(bytes) * 8 * kEncodeTarget / 1e6 / double(state.iterations()));
}

void BM_Encode1080pFromRgba(benchmark::State& state) {
    // The whole-frame stream: the blitter's RGBA picture at the streaming size.
    encode_bench(state, fourcc("RGBA"), kWidth, kHeight, {0, 0, int(kWidth), int(kHeight)});
}
BENCHMARK(BM_Encode1080pFromRgba)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode1080pFromYuyv(benchmark::State& state) {
    // The camera buffer read directly (a tile of a 1920 × 1080 camera would scale a quarter up).
    encode_bench(state, fourcc("YUYV"), kWidth, kHeight, {0, 0, int(kWidth), int(kHeight)});
}
BENCHMARK(BM_Encode1080pFromYuyv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Encode1080pTileOf4k(benchmark::State& state) {
    // One tile of a 3840 × 2160 camera: a quarter of the YUYV buffer, no scaling.
    encode_bench(state, fourcc("YUYV"), 2 * kWidth, 2 * kHeight, {int(kWidth), 0, int(kWidth), int(kHeight)});
}
BENCHMARK(BM_Encode1080pTileOf4k)->Unit(benchmark::kMillisecond)->UseRealTime();

// One access unit decoded per iteration, the picture's buffer given back, as the replay does.
void BM_Decode1080p(benchmark::State& state) {
    constexpr int kPictures = 60;  // two groups of pictures, so the loop restarts at a key frame
    Picture source(kWidth, kHeight, fourcc("YUYV"));
    auto encoder = create_encoder(H264Bitrate::Auto, 30, kWidth, kHeight);
    if (!encoder) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return;
    }
    std::vector<std::vector<std::uint8_t>> stream;
    for (int i = 0; i < kPictures; ++i) {
        source.draw(std::uint64_t(i));
        auto f = new_frame(source.image());
        encode(*encoder, *f, encoder->output(), {0, 0, int(kWidth), int(kHeight)});
        auto encoded = encoder->output().encoded_bytes();
        stream.emplace_back(encoded->begin(), encoded->end());
    }
    auto decoder = Decoder::create();
    std::size_t next = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        DecodeStep step = decoder->decode(stream[next]);
        if (!step.frame) {
            state.SkipWithError("no picture decoded");
            return;
        }
        benchmark::DoNotOptimize(step.frame->raw());
        next = (next + 1) % stream.size();
        seconds += elapsed(start);
    }
    report_rate(state, seconds, kDecodeTarget);
}
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drawing one whole 1080p frame of the scene, against copying a buffer of the same size, measured
// in the same run (x_memcpy: times a copy). The camera redraws only the boxes' places of a buffer.
void BM_SyntheticRender1080p(benchmark::State& state) {
    moxtrellian_host::SceneRenderer renderer(kWidth, kHeight);
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 2);
    std::vector<std::uint8_t> copy(out.size());
    renderer.render(0, false, false, out);  // builds the background once
    const auto copy_start = Clock::now();
    constexpr int kCopies = 50;
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(copy.data(), out.data(), out.size());
        benchmark::ClobberMemory();
    }
    const double copy_seconds = elapsed(copy_start) / kCopies;
    std::uint64_t frame = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        renderer.render(frame++, false, false, out);
        benchmark::ClobberMemory();
    }
    state.counters["x_memcpy"] = elapsed(start) / double(state.iterations()) / copy_seconds;
}
BENCHMARK(BM_SyntheticRender1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Capture to buffer: from the moment a frame is due (its timestamp) until read_buffer returns it,
// through the library's pacing, drawing and hand-out. Each iteration waits for the next frame.
void BM_SyntheticCaptureToBuffer1080p(benchmark::State& state) {
    auto camera = open_camera("synthetic:boxes", kWidth, kHeight, Mirror::None);
    if (!camera || !start_capturing(*camera)) {
        state.SkipWithError("synthetic camera did not start");
        return;
    }
    for (auto _ : state) {
        auto buffer = read_buffer(*camera);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (!buffer) {
            state.SkipWithError(buffer.error().to_string().c_str());
            return;
        }
        const CaptureTime t = buffer->timestamp();
        const double latency =
            double(now.tv_sec - t.seconds) + (double(now.tv_nsec) - double(t.nanoseconds)) * 1e-9;
        state.SetIterationTime(latency);
    }
}
BENCHMARK(BM_SyntheticCaptureToBuffer1080p)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
