// Per-frame post-processing of a yolov8 model: 8400 candidates with 80 classes, score threshold
// and overlap threshold 0.45, 100 objects in view. Each benchmark also runs a plain reference of
// the same steps (dequantise everything, best class per candidate, sort, greedy suppression) on
// the same frame in the same iterations, outside the timed region, and reports the ratio.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/tracker.hpp"

namespace {

using tavrolune_model::model::ConfigOutputs;
using tavrolune_model::model::Decoder;
using tavrolune_model::model::Detection;
using tavrolune_model::model::Shape;
namespace decode = tavrolune_model::decode;
namespace tracker = tavrolune_model::tracker;

constexpr std::size_t kCandidates = 8400;
constexpr std::size_t kClasses = 80;
constexpr std::size_t kRows = 4 + kClasses;
constexpr std::size_t kObjects = 100;
constexpr float kThreshold = 0.45f;
constexpr float kInt8Scale = 1.0f / 127.0f;

// One frame: 100 objects on a 10 x 10 grid of the unit square, each seen by 12 nearby candidates
// with jittered boxes and scores above the threshold; every other candidate scores below it.
struct Frame {
    std::vector<float> values;           // [84, 8400], normalised boxes, scores in 0 ... 1
    std::vector<std::int8_t> quantised;  // the same with scale 1/127, zero point 0

    Frame() : values(kRows * kCandidates), quantised(kRows * kCandidates) {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (std::size_t j = 0; j < kCandidates; ++j) {
            set(0, j, unit(rng));
            set(1, j, unit(rng));
            set(2, j, 0.02f + 0.05f * unit(rng));
            set(3, j, 0.02f + 0.05f * unit(rng));
            for (std::size_t k = 0; k < kClasses; ++k) set(4 + k, j, 0.3f * unit(rng));
        }
        std::uniform_int_distribution<std::size_t> column(0, kCandidates - 1);
        for (std::size_t object = 0; object < kObjects; ++object) {
            const float cx = 0.05f + 0.1f * static_cast<float>(object % 10);
            const float cy = 0.05f + 0.1f * static_cast<float>(object / 10);
            const std::size_t label = (object * 7) % kClasses;
            for (int view = 0; view < 12; ++view) {
                const std::size_t j = column(rng);
                set(0, j, cx + 0.004f * (unit(rng) - 0.5f));
                set(1, j, cy + 0.004f * (unit(rng) - 0.5f));
                set(2, j, 0.06f + 0.004f * unit(rng));
                set(3, j, 0.06f + 0.004f * unit(rng));
                set(4 + label, j, 0.5f + 0.45f * unit(rng));
            }
        }
        for (std::size_t i = 0; i < values.size(); ++i)
            quantised[i] = static_cast<std::int8_t>(std::lround(values[i] / kInt8Scale));
    }
    void set(std::size_t row, std::size_t j, float v) { values[row * kCandidates + j] = v; }

    decode::TensorViews views(bool as_int8) const {
        const decode::TensorValues v =
            as_int8
                ? decode::TensorValues{decode::TensorType::Int8, quantised.data(), quantised.size(),
                                       kInt8Scale, 0}
                : decode::TensorValues{decode::TensorType::Float32, values.data(), values.size(), 1.0f, 0};
        return decode::TensorViews({{Shape{1, kRows, kCandidates}, v}});
    }
};

const Frame& frame() {
    static const Frame f;
    return f;
}

ConfigOutputs yolov8_config() {
    Detection d;
    d.decoder = Decoder::Yolov8;
    d.shape = {1, kRows, kCandidates};
    return {{d}};
}

// ---- the plain reference ----

struct PlainBox {
    float xmin, ymin, xmax, ymax, score;
    std::size_t label;
};

float plain_iou(const PlainBox& a, const PlainBox& b) {
    const float w = std::max(0.0f, std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin));
    const float h = std::max(0.0f, std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
    const float inter = w * h;
    const float uni = (a.xmax - a.xmin) * (a.ymax - a.ymin) + (b.xmax - b.xmin) * (b.ymax - b.ymin) - inter;
    return inter / std::max(uni, 1e-7f);
}

std::vector<PlainBox> plain_decode(const Frame& f, bool as_int8) {
    std::vector<float> v(f.values.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = as_int8 ? static_cast<float>(f.quantised[i]) * kInt8Scale : f.values[i];
    std::vector<PlainBox> candidates;
    for (std::size_t j = 0; j < kCandidates; ++j) {
        std::size_t best = 0;
        for (std::size_t k = 1; k < kClasses; ++k)
            if (v[(4 + k) * kCandidates + j] >= v[(4 + best) * kCandidates + j]) best = k;
        const float score = v[(4 + best) * kCandidates + j];
        if (score < kThreshold) continue;
        const float cx = v[j], cy = v[kCandidates + j];
        const float w = v[2 * kCandidates + j], h = v[3 * kCandidates + j];
        candidates.push_back({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score, best});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const PlainBox& a, const PlainBox& b) { return a.score > b.score; });
    std::vector<bool> suppressed(candidates.size(), false);
    std::vector<PlainBox> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (suppressed[i]) continue;
        kept.push_back(candidates[i]);
        for (std::size_t k = i + 1; k < candidates.size(); ++k)
            if (!suppressed[k] && plain_iou(candidates[i], candidates[k]) > kThreshold) suppressed[k] = true;
    }
    if (kept.size() > 100) kept.resize(100);
    return kept;
}

// ---- benchmarks ----

// Runs `step` as the timed work; each iteration also runs the reference, untimed, and the ratio of
// the two means is reported as "vs_reference" (above 1: ahead of the reference).
template <typename Step>
void run(benchmark::State& state, bool as_int8, Step&& step) {
    double reference_ns = 0;
    double ours_ns = 0;
    std::size_t boxes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boxes = step();
        const auto middle = std::chrono::steady_clock::now();
        state.PauseTiming();
        const auto reference_start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain_decode(frame(), as_int8));
        const auto reference_end = std::chrono::steady_clock::now();
        state.ResumeTiming();
        ours_ns += std::chrono::duration<double, std::nano>(middle - start).count();
        reference_ns += std::chrono::duration<double, std::nano>(reference_end - reference_start).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["boxes"] = static_cast<double>(boxes);
    state.counters["reference_us"] = reference_ns / n / 1000.0;
    state.counters["vs_reference"] = reference_ns / ours_ns;
}

// What both benchmarks decode: the frame as float or int8, on one core or on the whole pool.
struct Setup {
    explicit Setup(const benchmark::State& state)
        : as_int8(state.range(0) != 0),
          arena(state.range(1) != 0 ? 1 : tbb::task_arena::automatic),
          views(frame().views(as_int8)),
          params{&config, indices, kThreshold, kThreshold} {}
    bool as_int8;
    tbb::task_arena arena;
    const ConfigOutputs config = yolov8_config();
    const std::vector<std::uint64_t> indices{0};
    decode::TensorViews views;
    decode::BoxBuffer buffer{100};
    decode::DecodeParams params;
};

// Decoding and suppression.
void BM_Decode(benchmark::State& state) {
    Setup s(state);
    s.arena.execute([&] {
        run(state, s.as_int8, [&] {
            if (!decode::decode_outputs(s.views, s.params, s.buffer)) state.SkipWithError("decode failed");
            return s.buffer.boxes().size();
        });
    });
}

// The whole detection step with tracking: decode, suppress, track 100 objects.
void BM_DetectionStep(benchmark::State& state) {
    Setup s(state);
    tracker::Tracker tracks;
    tracker::DetectionOptions options;
    options.track = true;
    const std::vector<std::string> labels(kClasses, "label");
    std::uint64_t frame_time = 1'000'000'000;
    s.arena.execute([&] {
        // Warm up: the tracks exist before the measured frames, as in a running service.
        tracker::run_detection(s.views, s.params, labels, s.buffer, tracks, frame_time, options);
        run(state, s.as_int8, [&] {
            frame_time += 33'000'000;
            return tracker::run_detection(s.views, s.params, labels, s.buffer, tracks, frame_time, options)
                .size();
        });
    });
}

void Arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"int8", "one_core"});
    for (const int int8 : {0, 1})
        for (const int one_core : {1, 0}) b->Args({int8, one_core});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Decode)->Apply(Arguments);
BENCHMARK(BM_DetectionStep)->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();
