// The detection service's own cost per frame, on one core.
//
// BM_FrameOutsideInvoke: one 1920 × 1080 YUYV frame of the synthetic scene, announced on the bus
// (this process stands in for the camera), taken by the frame loop: intake of the announcement,
// descriptor hand-over and checks, blit and tensor copy, the interpreter run, decoding, tracking,
// the Detect, annotation and model-information messages and their puts, with tracking and
// annotations on. The time of the interpreter's invoke, as the loop measures it for the Detect, is
// taken out: reported are the median and the 99th percentile of the rest, the median invoke as the
// reference measured in the same run, and their ratio.
// BM_MaskPublish: the mask tasks' work on one mask (slice to two classes, encode, zstd level 1,
// encode again), against copying the mask's bytes once.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-model/src/buildmsgs.hpp"
#include "tavrolune-model/src/image.hpp"
#include "tavrolune-model/src/lib.hpp"
#include "tavrolune-model/src/masks.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace {

namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune_model::tflite_model::TfliteModel;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Everything runs on the first processor this process may use, decoding's pool included.
void use_one_core() {
    static const bool pinned = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    (void)::sched_setaffinity(0, sizeof one, &one);
                    break;
                }
        }
        return true;
    }();
    static const tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    (void)pinned;
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

const g2d_sys::G2D& g2d() {
    static const g2d_sys::G2D handle = [] {
        auto opened = g2d_sys::open_g2d(std::string(tavrolune_model::image::kLogTarget));
        if (!opened) std::abort();
        return std::move(opened).value();
    }();
    return handle;
}

// A session that delivers its puts to its own subscribers; no sockets.
tavrolune_bus::Session local_session() {
    tavrolune_bus::Config config;
    if (!config.insert_json5("scouting/multicast/enabled", "false") ||
        !config.insert_json5("listen/endpoints", "[]"))
        std::abort();
    auto session = tavrolune_bus::Session::open(std::move(config));
    if (!session) std::abort();
    return std::move(session).value();
}

tavrolune_bus::Publisher publisher(const tavrolune_bus::Session& session, const std::string& key) {
    auto p = session.declare_publisher(key);
    if (!p) std::abort();
    return std::move(p).value();
}

void BM_FrameOutsideInvoke(benchmark::State& state, std::string package) {
    use_one_core();
    auto api = tflitec_sys::load_tflite_library();
    auto bytes = tavrolune::read_file<tflitec_sys::ModelBytes>(
        std::string(TAVROLUNE_MODELS_DIR) + "/" + package, tavrolune_model::kMaxModelFileBytes);
    if (!api || !bytes) {
        state.SkipWithError("the TensorFlow Lite library or the package is missing");
        return;
    }
    auto created = tavrolune_model::tflite_model::create_tflite_model(*api, std::move(*bytes), std::nullopt);
    if (!created) {
        state.SkipWithError(created.error().to_string().c_str());
        return;
    }
    TfliteModel model = std::move(*created);
    model.threshold = 0.45f;
    model.iou = 0.45f;
    const auto type = tavrolune_model::identify_model_outputs(model);
    if (!type) std::abort();

    // The frame, held by this process as the camera holds its capture buffers.
    auto frame_fd = tavrolune::platform::alloc_dma_buffer(std::size_t{kWidth} * kHeight * 2);
    if (!frame_fd) std::abort();
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 2);
    moxtrellian_host::render_scene_yuyv(100, kWidth, kHeight, true, true, pixels);
    if (::pwrite(frame_fd->get(), pixels.data(), pixels.size(), 0) != static_cast<ssize_t>(pixels.size()))
        std::abort();
    msgs::DmaBuffer frame;
    frame.header.frame_id = "camera_optical";
    frame.pid = static_cast<std::uint32_t>(::getpid());
    frame.fd = frame_fd->get();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.stride = kWidth;
    frame.fourcc = tavrolune::platform::fourcc("YUYV");
    frame.length = static_cast<std::uint32_t>(pixels.size());

    tavrolune_model::args::Args args;
    args.track = true;
    args.visualization = true;
    const tavrolune_bus::Session session = local_session();
    auto camera = session.declare_subscriber(args.camera_topic);
    auto detect_topic = session.declare_subscriber(args.detect_topic);
    auto others = session.declare_subscriber("rt/model/**");
    if (!camera || !detect_topic || !others) std::abort();
    const tavrolune_bus::Publisher info = publisher(session, args.info_topic);
    const tavrolune_bus::Publisher detect = publisher(session, args.detect_topic);
    const tavrolune_bus::Publisher visual = publisher(session, args.visual_topic);
    auto [mask_sender, mask_receiver] =
        tavrolune::channel::bounded<msgs::Mask>(tavrolune_model::masks::kMaskChannelCapacity);
    msgs::ModelInfo model_info = tavrolune_model::buildmsgs::build_model_info_msg(&model, package, *type);
    const std::string name = package;
    const std::vector<std::string> labels = model.labels;
    tavrolune_model::tracker::Tracker tracker;
    tavrolune_model::decode::BoxBuffer boxes(args.max_boxes);
    tavrolune_model::fps::FrameRateStatistics fps(Clock::now());
    // Every read counts here: the frames are put one at a time, with no later announcement to settle
    // a read by; the road run measures the service with its intake whole.
    tavrolune_model::FrameLoop loop{
        args,       model,
        *type,      g2d(),
        info,       detect,
        &visual,    mask_sender,
        model_info, name,
        labels,     {1920, 1080},
        tracker,    boxes,
        fps,        [](const msgs::DmaBuffer&, Clock::time_point) {
                                        return tavrolune::FrameRead::Kept; }};
    const tavrolune_bus::Encoding encoding = tavrolune_bus::Encoding::cdr(msgs::DmaBuffer::kTypeName);

    std::vector<double> outside, invoke;
    std::int64_t n = 0;
    for (auto _ : state) {
        frame.header.stamp = msgs::Time::from_nanoseconds(static_cast<std::uint64_t>(++n) * 33'333'333);
        auto payload = msgs::encode(frame);
        if (!payload || !session.put(args.camera_topic, *payload, encoding)) std::abort();
        const auto start = Clock::now();
        const auto taken = tavrolune_model::receive_camera_frame(*camera, tavrolune_model::kReceiveTimeout);
        if (!taken || !tavrolune_model::handle_frame(loop, *taken)) {
            state.SkipWithError("the frame was not handled");
            return;
        }
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.PauseTiming();
        auto sample = detect_topic->recv_for(std::chrono::seconds(1));
        if (!sample) std::abort();
        auto message = msgs::decode<msgs::Detect>(sample->payload.span());
        if (!message) std::abort();
        const double run = (message->model_time.sec * 1e9 + message->model_time.nanosec) / 1e6;
        outside.push_back(total - run);
        invoke.push_back(run);
        (void)others->take_all();
        (void)mask_receiver.try_recv();
        state.ResumeTiming();
    }
    state.counters["outside_p50_ms"] = percentile(outside, 0.50);
    state.counters["outside_p99_ms"] = percentile(outside, 0.99);
    state.counters["invoke_p50_ms"] = percentile(invoke, 0.50);
    state.counters["outside_over_invoke"] =
        percentile(outside, 0.50) / std::max(percentile(invoke, 0.50), 1e-9);
    state.counters["boxes"] = static_cast<double>(boxes.boxes().size());
}
BENCHMARK_CAPTURE(BM_FrameOutsideInvoke, yolov8_f32, "scene-yolov8-f32.tflite")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameOutsideInvoke, yolov8_i8, "scene-yolov8-i8.tflite")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameOutsideInvoke, quarnetic_f32, "scene-quarnetic-f32.tflite")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameOutsideInvoke, fourtensor_f32, "scene-fourtensor-f32.tflite")
    ->Unit(benchmark::kMillisecond);

void BM_MaskPublish(benchmark::State& state) {
    use_one_core();
    const auto height = static_cast<std::uint32_t>(state.range(0));
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto classes = static_cast<std::size_t>(state.range(2));
    msgs::Mask built;
    built.height = height;
    built.width = width;
    built.length = 1;
    built.mask.resize(std::size_t{height} * width * classes);
    for (std::size_t i = 0; i < built.mask.size(); ++i) built.mask[i] = (i / classes) % 97 < 40 ? 255 : 0;
    const std::vector<std::uint64_t> keep{1, 0};
    std::vector<double> work, copy;
    std::vector<std::uint8_t> target(built.mask.size());
    for (auto _ : state) {
        msgs::Mask mask = built;  // the frame loop hands each mask over by value
        const auto start = Clock::now();
        if (!tavrolune_model::masks::slice_mask(mask, keep)) std::abort();
        benchmark::DoNotOptimize(tavrolune_model::buildmsgs::serialize_mask(mask));
        if (!tavrolune_model::masks::compress_mask(mask, 1)) std::abort();
        benchmark::DoNotOptimize(tavrolune_model::buildmsgs::serialize_mask(mask));
        work.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const auto copy_start = Clock::now();
        std::memcpy(target.data(), built.mask.data(), built.mask.size());
        benchmark::ClobberMemory();
        copy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count());
    }
    state.counters["p50_ms"] = percentile(work, 0.50);
    state.counters["p99_ms"] = percentile(work, 0.99);
    state.counters["copy_p50_ms"] = percentile(copy, 0.50);
    state.counters["over_copy"] = percentile(work, 0.50) / std::max(percentile(copy, 0.50), 1e-9);
}
BENCHMARK(BM_MaskPublish)
    ->Args({40, 40, 3})
    ->Args({160, 160, 8})
    ->Args({480, 640, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
