// The capture thread's work per frame at 1920 × 1080, from the moment the dequeue returns to the
// buffer given back: the DmaBuffer serialised, a duplicate offered to every pipeline, the camera
// information and the DmaBuffer put on the bus. The camera is the host library's synthetic one
// (30 frames a second), the bus two sessions over loopback with a subscriber that takes every
// topic. The reference in the same run is the same loop with no pipeline; the measured run has all
// six pipelines on (whole-frame H.264, JPEG, four tiles), each slower than capture at this size,
// and also reports the processor time of every pipeline thread at 1080p30.
//
// On a machine shared with other work the tail of the wall-clock figures is time the capture thread
// spent runnable but off a processor; the "running" figures leave that time out (it is read from
// the thread's schedstat), so they tell the cost of the pass itself.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-camera/src/camera.hpp"
#include "tavrolune-camera/src/info.hpp"
#include "tavrolune-camera/src/messages.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavrolune_camera;

constexpr int kWarmUpFrames = 60;

// The loop's source with the time between a returned dequeue and the release recorded.
class TimedSource final : public CaptureSource {
public:
    explicit TimedSource(CaptureSource& inner) : inner_(inner) {}
    std::uint32_t width() const noexcept override { return inner_.width(); }
    std::uint32_t height() const noexcept override { return inner_.height(); }
    std::uint32_t fourcc() const noexcept override { return inner_.fourcc(); }
    tavrolune::Result<void> read_buffer() override {
        auto r = inner_.read_buffer();
        wait_at_read_ = runqueue_wait();
        read_at_ = Clock::now();
        return r;
    }
    int buffer_fd() const noexcept override { return inner_.buffer_fd(); }
    moxtrellian_sys::CaptureTime buffer_timestamp() const noexcept override {
        return inner_.buffer_timestamp();
    }
    std::uint32_t buffer_length() const noexcept override { return inner_.buffer_length(); }
    tavrolune::Result<moxtrellian_sys::OwnedDmaImage> dup_buffer_fd() const override {
        return inner_.dup_buffer_fd();
    }
    void release_buffer() noexcept override {
        inner_.release_buffer();
        if (recording) durations.push_back(Clock::now() - read_at_);
        if (recording) waits.push_back(std::chrono::nanoseconds(runqueue_wait() - wait_at_read_));
    }

    bool recording = false;
    std::vector<Clock::duration> durations;
    std::vector<Clock::duration> waits;  // runnable but not running, per frame

private:
    // Nanoseconds this thread has spent waiting on a run queue (the second schedstat field).
    static long long runqueue_wait() {
        std::ifstream stat("/proc/thread-self/schedstat");
        long long run = 0, wait = 0;
        stat >> run >> wait;
        return wait;
    }
    long long wait_at_read_ = 0;
    CaptureSource& inner_;
    Clock::time_point read_at_;
};

// Four memfd buffers holding synthetic-scene frames, handed out in turn as fast as they are asked
// for: a camera far faster than any pipeline, so that every queue is full nearly all the time.
class UnpacedSource final : public CaptureSource {
public:
    UnpacedSource(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
        moxtrellian_host::SceneRenderer renderer(width, height);
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            auto fd = tavrolune::platform::alloc_dma_buffer(length());
            auto map = tavrolune::Mapping::map(fd->get(), length(), tavrolune::Mapping::Access::ReadWrite);
            renderer.render(i, true, true, map->bytes());
            buffers_[i] = std::move(*fd);
        }
    }
    std::uint32_t width() const noexcept override { return width_; }
    std::uint32_t height() const noexcept override { return height_; }
    std::uint32_t fourcc() const noexcept override { return tavrolune::platform::fourcc("YUYV"); }
    tavrolune::Result<void> read_buffer() override {
        held_ = next_++ % buffers_.size();
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        time_ = {now.count() / 1'000'000'000, static_cast<std::uint32_t>(now.count() % 1'000'000'000)};
        return {};
    }
    int buffer_fd() const noexcept override { return buffers_[held_].get(); }
    moxtrellian_sys::CaptureTime buffer_timestamp() const noexcept override { return time_; }
    std::uint32_t buffer_length() const noexcept override { return length(); }
    tavrolune::Result<moxtrellian_sys::OwnedDmaImage> dup_buffer_fd() const override {
        auto fd = buffers_[held_].duplicate();
        if (!fd) return std::move(fd).error();
        return moxtrellian_sys::OwnedDmaImage{std::move(*fd), width_, height_, fourcc()};
    }
    void release_buffer() noexcept override {}

private:
    std::uint32_t length() const { return width_ * height_ * 2; }
    std::uint32_t width_, height_;
    std::array<tavrolune::UniqueFd, 4> buffers_;
    std::size_t next_ = 0;
    std::size_t held_ = 0;
    moxtrellian_sys::CaptureTime time_;
};

// The loop's publisher with the time of its two puts recorded.
class TimedPublisher final : public FramePublisher {
public:
    explicit TimedPublisher(FramePublisher& inner) : inner_(inner) {}
    tavrolune::Result<void> put_camera_info() override {
        start_ = Clock::now();
        return inner_.put_camera_info();
    }
    tavrolune::Result<void> put_dma_buffer(std::span<const std::uint8_t> payload) override {
        auto r = inner_.put_dma_buffer(payload);
        if (recording) durations.push_back(Clock::now() - start_);
        return r;
    }
    bool recording = false;
    std::vector<Clock::duration> durations;

private:
    FramePublisher& inner_;
    Clock::time_point start_;
};

// Processor time (user + system, in clock ticks) of every thread of this process, by name.
std::map<std::string, long> thread_ticks() {
    std::map<std::string, long> ticks;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return ticks;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // After the name: state (3) ... utime is field 14 and stime 15 of the whole line.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        ticks[name] += utime + stime;
    }
    ::closedir(dir);
    return ticks;
}

double percentile(std::vector<Clock::duration> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return std::chrono::duration<double, std::micro>(values[index]).count();
}

struct Bus {
    std::shared_ptr<const tavrolune_bus::Session> camera;
    std::optional<tavrolune_bus::Session> viewer;
    std::vector<tavrolune_bus::Subscriber> subscribers;
    std::mutex mutex;
    std::map<std::string, std::size_t> received;  // samples per key
    std::jthread drain;                           // last: stopped and joined first
};

void open_bus(Bus& bus, benchmark::State& state) {
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    tavrolune_bus::Config listen;
    (void)listen.insert_json5("listen/endpoints", "[\"" + endpoint + "\"]");
    (void)listen.insert_json5("scouting/multicast/enabled", "false");
    auto camera = tavrolune_bus::Session::open(std::move(listen));
    if (!camera) return state.SkipWithError(camera.error().to_string().c_str());
    bus.camera = std::make_shared<const tavrolune_bus::Session>(std::move(*camera));
    tavrolune_bus::Config connect;
    (void)connect.insert_json5("connect/endpoints", "[\"" + endpoint + "\"]");
    (void)connect.insert_json5("scouting/multicast/enabled", "false");
    auto viewer = tavrolune_bus::Session::open(std::move(connect));
    if (!viewer) return state.SkipWithError(viewer.error().to_string().c_str());
    bus.viewer.emplace(std::move(*viewer));
    for (const char* key :
         {"rt/camera/dma", "rt/camera/info", "rt/camera/h264", "rt/camera/jpeg", "rt/camera/h264/*"}) {
        auto subscriber = bus.viewer->declare_subscriber(key);
        if (subscriber) bus.subscribers.push_back(std::move(*subscriber));
    }
    bus.drain = std::jthread([&bus](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& s : bus.subscribers) {
                const auto samples = s.take_all();
                std::lock_guard lock(bus.mutex);
                for (const auto& sample : samples) ++bus.received[sample.key];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

// Runs `frames` passes of the loop and reports their percentiles (and, with the pipelines on, the
// processor share of every pipeline thread over those frames).
void measure(benchmark::State& state, CaptureSource& camera, bool pipelines_on, int frames) {
    Bus bus;
    open_bus(bus, state);
    if (state.error_occurred()) return;
    auto info_publisher = bus.camera->declare_publisher(
        "rt/camera/info", {.priority = tavrolune_bus::Priority::Background,
                           .congestion_control = tavrolune_bus::CongestionControl::Drop,
                           .express = false,
                           .encoding = {}});
    auto info = load_camera_info(std::nullopt, "camera_optical");
    if (!info_publisher || !info) return state.SkipWithError("camera information");
    const Payload info_payload =
        std::make_shared<const std::vector<std::uint8_t>>(*serialize_camera_info(*info));

    args::Args args;
    args.h264 = args.jpeg = args.h264_tiles = pipelines_on;
    tavrolune::Stages stages;  // before the loop that holds the senders: stopped after it goes
    auto pipelines = start_pipelines(stages, bus.camera, args, args.h264_tiles);
    if (!pipelines) return state.SkipWithError(pipelines.error().to_string().c_str());

    TimedSource source(camera);
    BusFramePublisher bus_publisher(*bus.camera, *info_publisher, info_payload, args.dma_topic);
    TimedPublisher publisher(bus_publisher);
    CaptureLoop loop{source,
                     publisher,
                     static_cast<std::uint32_t>(::getpid()),
                     args.camera_frame_id,
                     false,
                     std::move(pipelines->h264),
                     std::move(pipelines->jpeg),
                     std::move(pipelines->tiles),
                     FrameRateEstimator(Clock::now()),
                     moxtrellian_sys::fourcc_text(camera.fourcc())};

    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (!publish_frame(loop)) return state.SkipWithError("capture loop failed");
    }
    const auto ticks_before = thread_ticks();
    const auto received_before = [&] {
        std::lock_guard lock(bus.mutex);
        return bus.received;
    }();
    const auto start = Clock::now();
    source.recording = publisher.recording = true;
    for (int i = 0; i < frames; ++i) {
        if (!publish_frame(loop)) return state.SkipWithError("capture loop failed");
    }
    source.recording = publisher.recording = false;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto ticks_after = thread_ticks();

    const std::string suffix = pipelines_on ? "" : "_ref";
    state.counters["p50_us" + suffix] = percentile(source.durations, 0.50);
    state.counters["p99_us" + suffix] = percentile(source.durations, 0.99);
    state.counters["max_us" + suffix] = percentile(source.durations, 1.0);
    state.counters["puts_p99_us" + suffix] = percentile(publisher.durations, 0.99);
    // The same frames without the time the thread spent runnable but not running: what the pass
    // costs when the machine's other work does not hold the thread off a processor.
    std::vector<Clock::duration> running;
    for (std::size_t i = 0; i < source.durations.size(); ++i)
        running.push_back(source.durations[i] - source.waits[i]);
    state.counters["p99_running_us" + suffix] = percentile(running, 0.99);
    // Processor shares and picture rates mean something over seconds only (the paced camera).
    if (pipelines_on && wall > 5.0) {
        const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (const auto& [name, after] : ticks_after) {
            const auto before = ticks_before.find(name);
            const long spent = after - (before == ticks_before.end() ? 0 : before->second);
            if (name.rfind("h264", 0) == 0 || name == "jpeg")
                state.counters["cpu%_" + name] = 100.0 * static_cast<double>(spent) / ticks_per_second / wall;
        }
        state.counters["capture_fps"] = static_cast<double>(frames) / wall;
        // What each pipeline kept up with: its pictures per second as the subscriber got them.
        std::lock_guard lock(bus.mutex);
        for (const auto& [key, count] : bus.received) {
            const auto before = received_before.find(key);
            const std::size_t n = count - (before == received_before.end() ? 0 : before->second);
            if (key != "rt/camera/dma" && key != "rt/camera/info")
                state.counters["fps_" + key.substr(std::string("rt/camera/").size())] =
                    static_cast<double>(n) / wall;
        }
    }

    // Ending: the senders go with the loop, so each pipeline finishes its frame and its stage ends.
    loop.h264.reset();
    loop.jpeg.reset();
    loop.tiles.clear();
    if (auto ended = stages.finish(); !ended) state.SkipWithError(ended.error().to_string().c_str());
}

// Runs 300 reference frames without pipelines, then 1000 frames with all of them, on `camera`.
void measure_both(benchmark::State& state, CaptureSource& camera) {
    for (auto _ : state) {
        const auto start = Clock::now();
        measure(state, camera, false, 300);
        if (state.error_occurred()) return;
        measure(state, camera, true, 1000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (state.counters["p99_us_ref"] > 0)
        state.counters["p99_ratio"] = state.counters["p99_us"] / state.counters["p99_us_ref"];
    if (state.counters["p99_running_us_ref"] > 0)
        state.counters["p99_running_ratio"] =
            state.counters["p99_running_us"] / state.counters["p99_running_us_ref"];
}

// The host library's synthetic camera at 1080p30: the pipelines' CPU shares are those of 1080p30.
void BM_CaptureFrame1080p(benchmark::State& state) {
    auto camera = moxtrellian_sys::open_camera("synthetic:bench", 1920, 1080, moxtrellian_sys::Mirror::Both);
    if (!camera) return state.SkipWithError(camera.error().to_string().c_str());
    if (!moxtrellian_sys::start_capturing(*camera)) return state.SkipWithError("start capturing");
    VideoCaptureSource source(*camera);
    measure_both(state, source);
}
BENCHMARK(BM_CaptureFrame1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A camera that never waits: every pipeline is slower than capture and loses most frames.
void BM_CaptureFrame1080pUnpaced(benchmark::State& state) {
    UnpacedSource source(1920, 1080);
    measure_both(state, source);
}
BENCHMARK(BM_CaptureFrame1080pUnpaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // The programs' default filter (info), so that the spans of the frame path are entered as they are there.
    (void)tavrolune::log::install(
        {tavrolune::log::console_sink(tavrolune::log::Filter::at(tavrolune::log::Level::Info), false)});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
