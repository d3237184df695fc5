// The measured run of the main road, by hand (it takes as long as it is told to): the camera
// program on its synthetic 1920 × 1080 camera at 30 frames a second, the detection service on a
// package, and this process subscribing to the detections, all over loopback without multicast.
//
//   tavrolune_model_road_run [--package FILE] [--frames N] [--minutes M] [--service BIN]
//                            [--camera BIN] [--every-pipeline] [-- service options...]
//
// --every-pipeline runs the camera's encoders beside (whole-frame H.264, its four tiles and JPEG)
// and the service with tracking, annotations and compressed masks, as a device that streams
// everything would; the service options after `--` come on top.
//
// Reports, over N detections of frames the service ran (placeholders left out): the latency from
// the frame's capture stamp to the Detect's arrival here (p50, p99, max), the split the Detect
// carries (input, model, output times), how many camera frames passed between two detections
// (1 when none was skipped), the latency over the first and the last tenth of the run (equal when
// no frame waits behind another), and the service's resident size after the first detection and at the
// end. With --minutes the run goes on that long and samples the resident size every 30 s.
//
// The service publishes a frame's detections only once an announcement the camera made after the
// frame's read has come. Against that, measured in the same run: the latency of the camera's own
// announcements to this process (the floor of anything read from its buffers), the camera's frame
// period, the time from the arrival of the frame's next announcement to the Detect's (negative
// when the Detect came first), and how far the Detect's latency lies above the floor in frame
// periods. --service and --camera run another build of the service or the camera, to set the road
// as it was beside it in alternating runs.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace msgs = tavrolune_msgs;
using namespace std::chrono_literals;

std::int64_t ns_of(const msgs::Time& t) { return std::int64_t{t.sec} * 1'000'000'000 + t.nanosec; }
// The monotonic clock's nanoseconds, which the camera's stamps count too.
std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Resident size of a process in kilobytes, from its status.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Stats {
    std::vector<double> values;
    double at(double p) const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
    }
    void print(const char* name) const {
        std::printf("%-28s p50 %8.3f  p99 %8.3f  max %8.3f  (n=%zu)\n", name, at(0.5), at(0.99), at(1.0),
                    values.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string package = "scene-yolov8-f32.tflite";
    std::size_t frames = 1000;
    double minutes = 0;
    std::string service = TAVROLUNE_MODEL_BIN;
    std::string camera_bin = TAVROLUNE_CAMERA_BIN;
    bool every_pipeline = false;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--package" && i + 1 < argc) {
            package = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            frames = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--minutes" && i + 1 < argc) {
            minutes = std::strtod(argv[++i], nullptr);
        } else if (a == "--service" && i + 1 < argc) {
            service = argv[++i];
        } else if (a == "--camera" && i + 1 < argc) {
            camera_bin = argv[++i];
        } else if (a == "--every-pipeline") {
            every_pipeline = true;
        } else if (a == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--package FILE] [--frames N] [--minutes M] [--service BIN] "
                         "[--camera BIN] [--every-pipeline] [-- options]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::string model_path =
        package.find('/') == std::string::npos ? std::string(TAVROLUNE_MODELS_DIR) + "/" + package : package;
    const std::string camera_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::string our_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());

    std::vector<std::string> camera_arguments{
        "--camera", "synthetic:boxes", "--camera-size",          "1920 1080",
        "--listen", camera_endpoint,   "--no-multicast-scouting"};
    if (every_pipeline) camera_arguments.insert(camera_arguments.end(), {"--h264", "--h264-tiles", "--jpeg"});
    tavrolune_testing::ProgramProcess camera(camera_bin, camera_arguments);
    tavrolune_bus::Config config;
    if (!config.insert_json5("listen/endpoints", "[\"" + our_endpoint + "\"]") ||
        !config.insert_json5("connect/endpoints", "[\"" + camera_endpoint + "\"]") ||
        !config.insert_json5("scouting/multicast/enabled", "false"))
        return 1;
    auto session = tavrolune_bus::Session::open(std::move(config));
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().to_string().c_str());
        return 1;
    }
    auto dma = session->declare_subscriber("rt/camera/dma", 4096);
    if (!dma || !dma->recv_for(20s)) {
        std::fprintf(stderr, "the camera did not start: %s\n", camera.err().c_str());
        return 1;
    }
    auto detections = session->declare_subscriber("rt/model/boxes2d", 4096);
    if (!detections) return 1;
    std::vector<std::string> arguments{"-m",
                                       model_path,
                                       "--engine",
                                       "cpu",
                                       "--connect",
                                       camera_endpoint,
                                       "--connect",
                                       our_endpoint,
                                       "--listen",
                                       "tcp/127.0.0.1:0",
                                       "--no-multicast-scouting"};
    if (every_pipeline)
        arguments.insert(arguments.end(), {"--track", "--visualization", "--mask-compression"});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    tavrolune_testing::ProgramProcess model(service, arguments, {{"LOG_LEVEL", "warn"}});

    Stats latency, input, run, output, gap;
    std::map<std::int64_t, std::int64_t> announced;  // the camera's announcements: stamp, arrival here
    std::vector<std::pair<std::int64_t, std::int64_t>> detected;  // the same of the detections
    std::vector<tavrolune_bus::Sample> queued;
    const auto take_announcements = [&] {
        dma->take_all(queued);
        for (const tavrolune_bus::Sample& a : queued)
            if (auto frame = msgs::decode<msgs::DmaBuffer>(a.payload.span()))
                announced.emplace(ns_of(frame->header.stamp), ns_of(a.received));
    };
    long rss_start = -1;
    std::optional<std::uint64_t> last_frame;
    const auto started = std::chrono::steady_clock::now();
    auto next_rss = started + 30s;
    for (;;) {
        auto sample = detections->recv_for(10s);
        if (!sample) {
            std::fprintf(stderr, "no detection for 10 s: %s\n", model.out().c_str());
            return 1;
        }
        const std::int64_t arrived = ns_of(sample->received);
        take_announcements();
        auto detect = msgs::decode<msgs::Detect>(sample->payload.span());
        if (!detect || detect->model_time == msgs::Time{0, 0}) continue;  // placeholders of the loading time
        if (rss_start < 0) rss_start = rss_kb(model.pid());
        const std::uint64_t frame = moxtrellian_host::scene_frame_at(ns_of(detect->header.stamp));
        if (last_frame) gap.values.push_back(static_cast<double>(frame - *last_frame));
        last_frame = frame;
        latency.values.push_back(static_cast<double>(arrived - ns_of(detect->header.stamp)) / 1e6);
        detected.emplace_back(ns_of(detect->header.stamp), arrived);
        input.values.push_back(static_cast<double>(ns_of(detect->input_timestamp)) / 1e6);
        run.values.push_back(static_cast<double>(ns_of(detect->model_time)) / 1e6);
        output.values.push_back(static_cast<double>(ns_of(detect->output_time)) / 1e6);
        const auto now = std::chrono::steady_clock::now();
        if (minutes > 0 && now >= next_rss) {
            std::printf("%6.1f min  RSS %ld kB\n", std::chrono::duration<double>(now - started).count() / 60,
                        rss_kb(model.pid()));
            std::fflush(stdout);
            next_rss += 30s;
        }
        const bool enough = latency.values.size() >= frames;
        if (enough && (minutes <= 0 || now - started >= std::chrono::duration<double>(minutes * 60))) break;
    }
    const long rss_end = rss_kb(model.pid());
    (void)dma->recv_for(1s);  // the announcement after the last detection's frame
    take_announcements();
    std::printf("package %s, camera 1920x1080 at 30 fps%s, %zu detections\n", package.c_str(),
                every_pipeline ? " with every pipeline" : "", latency.values.size());
    latency.print("capture to Detect (ms)");
    input.print("input time (ms)");
    run.print("model time (ms)");
    output.print("output time (ms)");
    gap.print("camera frames per detection");
    // Newest-only: a latency that does not grow from the first tenth of the run to the last.
    const std::size_t tenth = std::max<std::size_t>(latency.values.size() / 10, 1);
    Stats first{{latency.values.begin(), latency.values.begin() + static_cast<std::ptrdiff_t>(tenth)}};
    Stats last{{latency.values.end() - static_cast<std::ptrdiff_t>(tenth), latency.values.end()}};
    first.print("latency, first tenth (ms)");
    last.print("latency, last tenth (ms)");
    std::printf("service RSS: %ld kB after the first detection, %ld kB at the end\n", rss_start, rss_end);

    // The same run's reference: the camera's announcements themselves.
    Stats to_announcement, period, after_next;
    for (auto a = announced.begin(); a != announced.end(); ++a) {
        to_announcement.values.push_back(static_cast<double>(a->second - a->first) / 1e6);
        if (const auto b = std::next(a); b != announced.end())
            period.values.push_back(static_cast<double>(b->first - a->first) / 1e6);
    }
    for (const auto& [stamp, arrived] : detected)
        if (const auto next = announced.upper_bound(stamp); next != announced.end())
            after_next.values.push_back(static_cast<double>(arrived - next->second) / 1e6);
    to_announcement.print("capture to announcement (ms)");
    period.print("frame period (ms)");
    after_next.print("next announcement to Detect");
    std::printf("capture to Detect above capture to announcement, p50: %.3f frame periods\n",
                (latency.at(0.5) - to_announcement.at(0.5)) / std::max(period.at(0.5), 1e-9));
    model.signal(SIGTERM);
    (void)model.wait_exit(10s);
    camera.signal(SIGTERM);
    (void)camera.wait_exit(10s);
    return 0;
}
