// What the recorder and the replay, the programs the web server starts for a browser, cost under a
// hostile peer or file, each against an honest run of the same program in the same benchmark: its
// peak resident memory, its most threads at once and the processor time it took.
//   HostileRecorder/keys:N:  a peer putting on N keys, one after the other, 16-byte samples of a
//                            known type; the recorder records all topics (-a) for 3 s after 2 s
//                            of discovery. N = 10 is the honest run, N = 10,000 the hostile one;
//                            recorded_topics is what the recording holds.
//   HostileReplay/file:F:    the replay runs a small recording pass after pass for 6 s: a
//                            honest one (F = 0: 30 JPEG pictures of 64 x 48 and camera
//                            information), 30 JPEG headers that each claim 8192 x 8192 in a file
//                            of 22 KB (F = 1), or a topic named /bad/** beside the camera
//                            information (F = 2). good_samples counts the camera information
//                            a subscriber got, wildcard_samples what reached a subscriber of
//                            rt/bad/x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::testing {
namespace {

using namespace std::chrono_literals;

// A program's use of the machine while it runs, read from /proc every 20 ms until stopped.
class ProcessWatch {
public:
    struct Usage {
        double peak_mib = 0;
        long most_threads = 0;
        double cpu_s = 0;
    };

    explicit ProcessWatch(pid_t pid) : pid_(pid) {
        thread_ = std::thread([this] {
            while (going_) {
                read();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~ProcessWatch() { stop(); }
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    Usage stop() {
        if (thread_.joinable()) {
            going_ = false;
            thread_.join();
            read();
        }
        std::lock_guard lock(mutex_);
        return usage_;
    }

private:
    void read() {
        const std::string dir = "/proc/" + std::to_string(pid_);
        std::ifstream status(dir + "/status");
        std::lock_guard lock(mutex_);
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:"))
                usage_.peak_mib = std::max(usage_.peak_mib, std::stod(line.substr(6)) / 1024);
            if (line.starts_with("Threads:"))
                usage_.most_threads = std::max(usage_.most_threads, std::stol(line.substr(8)));
        }
        std::ifstream stat(dir + "/stat");
        std::string text;
        std::getline(stat, text);
        // The fields after the command's name, which ends with the last ')': utime and stime
        // are the 12th and 13th of them.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i)
            if (i >= 12) ticks += std::stod(field);
        usage_.cpu_s = std::max(usage_.cpu_s, ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    }

    pid_t pid_;
    std::atomic<bool> going_{true};
    std::mutex mutex_;
    Usage usage_;
    std::thread thread_;
};

void report(benchmark::State& state, const ProcessWatch::Usage& usage) {
    state.counters["rss_peak_mib"] = usage.peak_mib;
    state.counters["threads_most"] = static_cast<double>(usage.most_threads);
    state.counters["cpu_s"] = usage.cpu_s;
}

tavrolune_bus::Session open_session(const std::vector<std::string>& connect,
                                    const std::vector<std::string>& listen) {
    auto config = tavrolune_bus::args_to_zenoh_config({.mode = tavrolune_bus::Mode::Peer,
                                                       .connect = connect,
                                                       .listen = listen,
                                                       .no_multicast_scouting = true});
    auto session = tavrolune_bus::Session::open(std::move(config).value());
    return std::move(session).value();
}

void HostileRecorder(benchmark::State& state) {
    const auto keys = static_cast<std::size_t>(state.range(0));
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const tavrolune_bus::Session peer = open_session({}, {endpoint});
    std::atomic<bool> putting{true};
    std::thread puts([&] {
        const std::vector<std::uint8_t> payload(16, 0x11);
        const auto encoding = tavrolune_bus::Encoding::cdr(tavrolune_msgs::CameraInfo::kTypeName);
        // Each key about ten times a second, however many there are: a batch of at most 256 puts,
        // then a pause of as many tenths of a second over the number of keys.
        const std::size_t batch = std::min<std::size_t>(keys, 256);
        for (std::size_t i = 0; putting; ++i) {
            (void)peer.put("rt/flood/" + std::to_string(i % keys), payload, encoding);
            if (i % batch == batch - 1)
                std::this_thread::sleep_for(std::chrono::microseconds(batch * 100'000 / keys));
        }
    });
    for (auto _ : state) {
        tavrolune_testing::TempDir storage;
        tavrolune_testing::ProgramProcess recorder(
            TAVROLUNE_RECORDER_BIN,
            {"-a", "-t", "2", "-d", "3", "--no-multicast-scouting", "--connect", endpoint},
            {{"STORAGE", storage.path().string()}, {"LOG_STYLE", "never"}});
        ProcessWatch watch(recorder.pid());
        const std::optional<int> status = recorder.wait_exit(60s);
        const ProcessWatch::Usage usage = watch.stop();
        if (status != 0) {
            const std::string err = recorder.err();
            state.SkipWithError(
                ("the recorder did not end well: " + err.substr(err.size() > 400 ? err.size() - 400 : 0))
                    .c_str());
            break;
        }
        report(state, usage);
        const std::string err = recorder.err();
        double recorded = 0;
        for (std::size_t at = err.find("Subscribed to rt/flood/"); at != std::string::npos;
             at = err.find("Subscribed to rt/flood/", at + 1))
            ++recorded;
        state.counters["recorded_topics"] = recorded;
    }
    putting = false;
    puts.join();
}
BENCHMARK(HostileRecorder)
    ->ArgName("keys")
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

enum File : int { kHonest = 0, kJpegHeaders = 1, kWildcard = 2 };

constexpr std::uint64_t kStart = 1'000'000'000;
constexpr std::uint64_t kFrame = 33'000'000;

// A JPEG of width x height, whose frame header claims `claimed` x `claimed` instead when given.
std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, std::uint16_t claimed = 0) {
    const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0x80);
    auto compressed = tavrolune::jpeg::compress_rgba(pixels, width, height, 80).value();
    std::vector<std::uint8_t> jpeg(compressed.bytes().begin(), compressed.bytes().end());
    for (std::size_t at = 0; claimed > 0 && at + 9 < jpeg.size(); ++at) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] != 0xC0) continue;  // the baseline frame header
        for (int i : {5, 7}) {
            jpeg[at + i] = static_cast<std::uint8_t>(claimed >> 8);
            jpeg[at + i + 1] = static_cast<std::uint8_t>(claimed);
        }
        break;
    }
    return jpeg;
}

// The recording of one row; its size in bytes.
std::size_t write_recording(const std::filesystem::path& path, File file) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Stored as it is: the file's size is what its messages take.
    tavrolune_mcap::WriterOptions options;
    options.compression = tavrolune_mcap::Compression::None;
    auto writer =
        tavrolune_mcap::Writer::open(
            std::make_unique<tavrolune_mcap::FileSink>(tavrolune::UniqueFd{fd}, path.string()), options)
            .value();
    const auto schema = [&](std::string_view name) { return writer.add_schema(name, "ros2msg", {}).value(); };
    const std::uint16_t info_schema = schema(tavrolune_msgs::CameraInfo::kTypeName);
    const std::uint16_t info = writer.add_channel(info_schema, "/camera/info", "cdr").value();
    const std::uint16_t pictures =
        file == kWildcard
            ? writer.add_channel(info_schema, "/bad/**", "cdr").value()
            : writer.add_channel(schema(tavrolune_msgs::CompressedImage::kTypeName), "/camera/jpeg", "cdr")
                  .value();
    tavrolune_msgs::CameraInfo camera;
    camera.width = 64;
    camera.height = 48;
    // No camera information in the hostile file: the picture bound is the fixed one.
    const auto info_message = tavrolune_msgs::encode(camera).value();
    tavrolune_msgs::CompressedImage image;
    image.format = "jpeg";
    image.data = file == kJpegHeaders ? jpeg_of(16, 16, 8192) : jpeg_of(64, 48);
    const auto picture_message = file == kWildcard ? info_message : tavrolune_msgs::encode(image).value();
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::uint64_t t = kStart + i * kFrame;
        if (file != kJpegHeaders) (void)writer.write({info, i, t, t}, info_message);
        (void)writer.write({pictures, i, t + 1, t + 1}, picture_message);
    }
    (void)writer.finish();
    return std::filesystem::file_size(path);
}

void HostileReplay(benchmark::State& state) {
    const auto file = static_cast<File>(state.range(0));
    tavrolune_testing::TempDir dir;
    const auto path = dir.path() / "row.mcap";
    state.counters["file_kb"] = static_cast<double>(write_recording(path, file)) / 1000;
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const tavrolune_bus::Session peer = open_session({}, {endpoint});
    std::atomic<std::size_t> good{0};
    std::atomic<std::size_t> wildcard{0};
    auto info = peer.declare_subscriber("rt/camera/info", [&](tavrolune_bus::Sample&&) { ++good; });
    auto bad = peer.declare_subscriber("rt/bad/x", [&](tavrolune_bus::Sample&&) { ++wildcard; });
    if (!info || !bad) {
        state.SkipWithError("the subscribers could not be declared");
        return;
    }
    for (auto _ : state) {
        tavrolune_testing::ProgramProcess replay(
            TAVROLUNE_REPLAY_BIN, {path.string(), "--no-multicast-scouting", "--connect", endpoint},
            {{"LOG_STYLE", "never"}});
        ProcessWatch watch(replay.pid());
        // Six seconds of passes, unless the replay ends before.
        const bool ended = replay.wait_exit(6s).has_value();
        const ProcessWatch::Usage usage = watch.stop();
        replay.signal(SIGINT);
        (void)replay.wait_exit(10s);
        if (ended) {
            state.SkipWithError("the replay ended before its time");
            break;
        }
        report(state, usage);
    }
    state.counters["good_samples"] = static_cast<double>(good.load());
    state.counters["wildcard_samples"] = static_cast<double>(wildcard.load());
}
BENCHMARK(HostileReplay)
    ->ArgName("file")
    ->Arg(kHonest)
    ->Arg(kJpegHeaders)
    ->Arg(kWildcard)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrolune_websrv::testing
