// Frame intake and interpreter runs of the inference engine.
//
// BM_LoadFrameDmabuf: a 1920 × 1080 YUYV camera frame, taken by pid and descriptor (this process
// stands in for the camera), blitted into a 640 × 640 RGBX input buffer and copied into the input
// tensor. Reports the median and the 99th percentile of one intake, and the same for the blit
// alone, measured in the same run, with their ratio.
// BM_Invoke/<package>: one run of each generated package (160 × 160 input) on TensorFlow Lite's
// C library, made as the detection service makes it for `--engine cpu` (no delegate, no thread
// count: the library's one thread), and beside it, alternating run by run, the same package on two
// and on four of the library's threads and, when TAVROLUNE_BENCH_REFERENCE_TFLITE names another
// TensorFlow Lite C library (such as the interpreter the PC builds had before, built at the parent
// of the commit `git log -1 -- host/tflite/kernels.cpp` shows), on that one. Reports the median
// of each in ms and the service's against each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/shared_library.hpp"
#include "tavrolune-model/src/image.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tools/modelgen/graph_builder.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace {

using tavrolune_model::tflite_model::TfliteModel;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<const tflitec_sys::TfLiteApi>& api() {
    static const auto loaded = [] {
        auto a = tflitec_sys::load_tflite_library();
        if (!a) std::abort();
        return std::move(a).value();
    }();
    return loaded;
}

const g2d_sys::G2D& g2d() {
    static const g2d_sys::G2D handle = [] {
        auto opened = g2d_sys::open_g2d("tavrolune_model::image");
        if (!opened) {
            std::fprintf(stderr, "Could not open G2D: %s\n", opened.error().to_string().c_str());
            std::abort();
        }
        return std::move(opened).value();
    }();
    return handle;
}

// A model whose 640 × 640 × 3 input is all that matters here.
TfliteModel input_model(tavrolune_tools::ElementType type) {
    tavrolune_tools::GraphBuilder g;
    const std::optional<tavrolune_tools::Quant> q = type == tavrolune_tools::ElementType::Float32
                                                        ? std::nullopt
                                                        : std::optional(tavrolune_tools::Quant{1.0f, 0});
    const int in = g.tensor("input", type, {1, 640, 640, 3}, q);
    const int out = g.tensor("output", type, {1, 640 * 640 * 3}, q);
    g.reshape(in, out);
    g.set_inputs({in});
    g.set_outputs({out});
    auto model =
        tavrolune_model::tflite_model::create_tflite_model(api(), g.finish(std::nullopt, {}), std::nullopt);
    if (!model) std::abort();
    return std::move(model).value();
}

// The camera's frame: grey with a coloured block, YUYV.
tavrolune::UniqueFd camera_frame() {
    constexpr std::size_t kBytes = 1920 * 1080 * 2;
    auto fd = tavrolune::platform::alloc_dma_buffer(kBytes);
    if (!fd) std::abort();
    std::vector<std::uint8_t> pixels(kBytes);
    for (std::size_t i = 0; i < kBytes; i += 4) {
        const bool block = (i / 2) % 1920 > 600 && (i / 2) % 1920 < 900;
        pixels[i] = pixels[i + 2] = block ? 81 : 126;
        pixels[i + 1] = block ? 90 : 128;
        pixels[i + 3] = block ? 240 : 128;
    }
    if (::pwrite(fd->get(), pixels.data(), kBytes, 0) != static_cast<ssize_t>(kBytes)) std::abort();
    return std::move(fd).value();
}

double percentile_ms(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

void BM_LoadFrameDmabuf(benchmark::State& state, tavrolune_tools::ElementType type) {
    TfliteModel model = input_model(type);
    const tavrolune::UniqueFd frame_fd = camera_frame();
    tavrolune_msgs::DmaBuffer frame;
    frame.pid = static_cast<std::uint32_t>(::getpid());
    frame.fd = frame_fd.get();
    frame.width = 1920;
    frame.height = 1080;
    frame.fourcc = tavrolune::platform::fourcc("YUYV");
    std::vector<double> intake;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto loaded = tavrolune_model::image::load_frame_dmabuf(model, frame, g2d());
        intake.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!loaded) {
            state.SkipWithError(loaded.error().to_string().c_str());
            return;
        }
    }
    // The reference: the same blit alone, as many times.
    const g2d_sys::DmaImage camera{frame_fd.get(), 1920, 1080, frame.fourcc};
    std::vector<double> blit;
    for (std::size_t i = 0; i < intake.size(); ++i) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(g2d_sys::g2d_blit_and_finish(g2d(), camera, model.input_image.borrow()));
        blit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile_ms(intake, 0.50);
    state.counters["p99_ms"] = percentile_ms(intake, 0.99);
    state.counters["blit_p50_ms"] = percentile_ms(blit, 0.50);
    state.counters["blit_p99_ms"] = percentile_ms(blit, 0.99);
    state.counters["p50_over_blit"] = percentile_ms(intake, 0.50) / std::max(percentile_ms(blit, 0.50), 1e-9);
}
BENCHMARK_CAPTURE(BM_LoadFrameDmabuf, uint8_input, tavrolune_tools::ElementType::UInt8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrameDmabuf, int8_input, tavrolune_tools::ElementType::Int8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrameDmabuf, float32_input, tavrolune_tools::ElementType::Float32)
    ->Unit(benchmark::kMillisecond);

// The other library to hold the service's runs to, bound from its path; none without the variable.
const std::shared_ptr<const tflitec_sys::TfLiteApi>& reference_api() {
    static const auto loaded = []() -> std::shared_ptr<const tflitec_sys::TfLiteApi> {
        const char* path = std::getenv("TAVROLUNE_BENCH_REFERENCE_TFLITE");
        if (path == nullptr) return nullptr;
        auto library = tavrolune::SharedLibrary::open(path);
        if (!library) {
            std::fprintf(stderr, "%s: %s\n", path, library.error().to_string().c_str());
            std::abort();
        }
        return std::make_shared<const tflitec_sys::TfLiteApi>(
            tflitec_sys::load_tflite_symbols(std::move(library).value()));
    }();
    return loaded;
}

double median_ms(std::vector<double> samples) { return percentile_ms(std::move(samples), 0.5); }

double run_ms(TfliteModel& model, benchmark::State& state) {
    const auto start = Clock::now();
    auto run = tavrolune_model::tflite_model::run_model(model);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!run) state.SkipWithError(run.error().to_string().c_str());
    return ms;
}

void BM_Invoke(benchmark::State& state, std::string file) {
    std::ifstream in(std::string(TAVROLUNE_MODELS_DIR) + "/" + file, std::ios::binary);
    const tflitec_sys::ModelBytes bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    struct Variant {
        const char* name;
        std::shared_ptr<const tflitec_sys::TfLiteApi> api;
        std::optional<std::int32_t> threads;
        std::optional<TfliteModel> model;
        std::vector<double> ms;
    };
    std::vector<Variant> variants;
    variants.push_back({"two_threads", api(), 2, std::nullopt, {}});
    variants.push_back({"four_threads", api(), 4, std::nullopt, {}});
    if (reference_api()) variants.push_back({"reference", reference_api(), std::nullopt, std::nullopt, {}});
    auto service = tavrolune_model::tflite_model::create_tflite_model(api(), bytes, std::nullopt);
    if (!service) {
        state.SkipWithError(service.error().to_string().c_str());
        return;
    }
    for (Variant& v : variants) {
        auto made = tavrolune_model::tflite_model::create_tflite_model(v.api, bytes, std::nullopt, v.threads);
        if (!made) {
            state.SkipWithError(made.error().to_string().c_str());
            return;
        }
        v.model.emplace(std::move(made).value());
    }
    std::vector<double> service_ms;
    for (auto _ : state) {
        service_ms.push_back(run_ms(*service, state));
        state.SetIterationTime(service_ms.back() / 1e3);
        for (Variant& v : variants) v.ms.push_back(run_ms(*v.model, state));
    }
    const double ours = median_ms(service_ms);
    state.counters["service_ms"] = ours;
    for (const Variant& v : variants) {
        const double theirs = median_ms(v.ms);
        state.counters[std::string(v.name) + "_ms"] = theirs;
        state.counters["service_over_" + std::string(v.name)] = ours / std::max(theirs, 1e-9);
    }
}

void register_invoke_benchmarks() {
    using tavrolune_tools::Layout;
    using tavrolune_tools::Precision;
    std::vector<std::string> files;
    for (const Layout layout :
         {Layout::FourTensor, Layout::BoxScore, Layout::Quarnetic, Layout::Yolov8, Layout::Yolov8Masks})
        for (const Precision precision : {Precision::Float32, Precision::Quantized})
            files.push_back(tavrolune_tools::scene_model_name(layout, precision));
    files.push_back(tavrolune_tools::scene_model_name(Layout::Segmentation, Precision::Quantized));
    for (const std::string& file : files)
        benchmark::RegisterBenchmark(("BM_Invoke/" + file.substr(0, file.find('.'))).c_str(), BM_Invoke, file)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_invoke_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
