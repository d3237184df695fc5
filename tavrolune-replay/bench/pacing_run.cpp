// The measured pacing run, by hand (not a test): records the camera publisher's topics for a
// while, then replays the recording at speed 1 and reports how far each republished message
// arrived from its schedule.
//
//   tavrolune_replay_pacing_run [seconds, default 60] [recording path to keep]
//
// The camera runs on the PC's synthetic scene with H.264 and JPEG on, connected to this program
// over loopback; this program records every sample it gets (log time: its wall clock at arrival,
// as the recorder does). The replay then connects to this program too. A message's schedule is
// the first republished message's arrival plus its log-time distance from that one; the error is
// the arrival minus that schedule (the bus's delivery time is in it, against that of the first).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace {

using namespace tavrolune_replay::testing;
using Clock = std::chrono::steady_clock;

std::uint64_t wall_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Replays the recording once with the extra options and prints the error figures, overall and by key.
void measure(const std::filesystem::path& path, std::map<std::string, std::vector<std::uint64_t>>& log_times,
             const std::vector<std::string>& extra, int seconds) {
    BusPeer peer;
    auto subscriber = peer.session().declare_subscriber("rt/**", 1U << 16).value();
    std::vector<std::string> args = {"-o", path.string(), "--connect", peer.endpoint(),
                                     "--no-multicast-scouting"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto replay = start_replay(args, {{"LOG_LEVEL", "warn"}});
    std::map<std::string, std::size_t> next;
    std::optional<Clock::time_point> first_arrival;
    std::uint64_t first_log = 0;
    std::vector<double> errors_ms;
    std::map<std::string, std::vector<double>> by_key;
    std::size_t announced = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
    while (Clock::now() < deadline) {
        auto sample = subscriber.recv_for(std::chrono::seconds(3));
        if (!sample) break;
        const auto arrival = Clock::now();
        if (sample->key == "rt/camera/dma") {
            ++announced;
            continue;
        }
        auto& times = log_times[sample->key];
        const std::size_t index = next[sample->key]++;
        if (index >= times.size()) continue;
        const std::uint64_t log = times[index];
        if (!first_arrival) {
            first_arrival = arrival;
            first_log = log;
            continue;
        }
        const auto scheduled = *first_arrival + std::chrono::nanoseconds(log - first_log);
        const double error = std::chrono::duration<double, std::milli>(arrival - scheduled).count();
        errors_ms.push_back(error);
        by_key[sample->key].push_back(error);
    }
    (void)replay->wait_exit(std::chrono::seconds(10));
    std::printf("\nreplay%s: %zu messages, %zu DMA-buffer announcements, dropped by the subscriber %zu\n",
                extra.empty() ? " of every topic" : " of the topics not decoded", errors_ms.size() + 1,
                announced, subscriber.dropped());
    std::printf("  pacing error (arrival - schedule): p50 %.3f ms, p99 %.3f ms, max %.3f ms, min %.3f ms\n",
                percentile(errors_ms, 0.5), percentile(errors_ms, 0.99), percentile(errors_ms, 1.0),
                percentile(errors_ms, 0.0));
    for (const auto& [key, errors] : by_key)
        std::printf("  %-18s p50 %.3f ms, p99 %.3f ms\n", key.c_str(), percentile(errors, 0.5),
                    percentile(errors, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    tavrolune_testing::TempDir dir;
    const std::filesystem::path path = argc > 2 ? std::filesystem::path(argv[2]) : dir / "camera.mcap";

    // Recording.
    std::map<std::string, std::vector<std::uint64_t>> log_times;  // per republished key, in order
    std::size_t recorded = 0;
    {
        BusPeer peer;
        auto subscriber = peer.session().declare_subscriber("rt/**", 1U << 16).value();
        const std::vector<std::string> camera_args = {
            "--camera",      "synthetic:boxes",        "--h264", "--jpeg", "--connect",
            peer.endpoint(), "--no-multicast-scouting"};
        tavrolune_testing::ProgramProcess camera(TAVROLUNE_CAMERA_BIN, camera_args, {{"LOG_LEVEL", "warn"}});
        Recording recording(path);
        std::map<std::string, std::uint16_t> channels;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            auto sample = subscriber.recv_until(end);
            if (!sample) continue;
            const std::uint64_t t = wall_ns();
            auto it = channels.find(sample->key);
            if (it == channels.end()) {
                const std::string schema = sample->encoding.schema().value_or("");
                it = channels.emplace(sample->key, recording.channel(sample->key.substr(2), schema)).first;
            }
            recording.write(
                it->second, t,
                std::vector<std::uint8_t>(sample->payload.span().begin(), sample->payload.span().end()));
            if (sample->key != "rt/camera/dma") log_times[sample->key].push_back(t);
            ++recorded;
        }
        camera.signal(SIGTERM);
        (void)camera.wait_exit(std::chrono::seconds(10));
        recording.finish();
        std::printf("recorded %zu messages in %d s\n", recorded, seconds);
        for (const auto& [key, times] : log_times) std::printf("  %s: %zu\n", key.c_str(), times.size());
    }

    // Replay at speed 1: everything, then only the topics that are not decoded (the pacing alone,
    // without a decode holding up the messages that follow a picture).
    measure(path, log_times, {}, seconds);
    measure(path, log_times, {"-t", "rt/camera/info", "-t", "rt/tf_static"}, seconds);
    return 0;
}
