// The load the bus must hold, measured by hand (not in CI): the camera program with every pipeline
// on, the detection service and the recorder (every topic) run in a private network namespace
// under the open-files limit a service gets by default (1024). A client of the camera counts its
// DmaBuffer announcements (and every topic, and the detections the camera passes on to it) second
// by second, a peer that finds the programs by scouting counts the DmaBuffers and the detections it
// is sent, and one attack after the other comes from peers on the same network, each bounded in
// count and time (load_attacks.cpp). Throughout, a fresh peer opens
// a transport with the camera every quarter of a second, and the three programs' resident memory
// and the camera's descriptors are sampled.
//
//   tavrolune_bus_load_run <bin folder> <model package> [seconds per attack, default 6] [attack ...]
//
// With LOAD_RUN_PROGRAM_CPUS (a list of processors, "4-7"), the three programs run on those alone;
// the attacks and the measuring nodes stay where this process was started (e.g. `taskset -c 8-11`).
//
// Named attacks (any part of their names, e.g. `storm`) run alone; without names, all of them.
// Before, during and after each attack it prints each program's rate and resident memory (its
// growth also as a share of one of the bus's 64 MiB bounds), the longest gaps between DmaBuffers
// and between detections, the descriptors after the attack has settled against the baseline,
// and the slowest and failed handshakes of the fresh peers; after the last, what the recorder
// wrote of each topic in each attack's window against what a client of the camera received then. It exits 1
// when a program exited or a figure missed its mark: 29 DmaBuffer/s at the client and at the peer, during the
// attack and in the 15 s after it; the detection service's rate in every second at least 80 % of
// its rate before the first attack; the recorder short of the client by no more than 5 % (or two
// messages) of any topic in any window; the camera under 400 MB and each program within 200 MB
// of its baseline (what the bus's bounds allow peers to make it hold together: declarations, send
// queues and partial messages, 64 MiB each), and within 1.2 times its baseline 10 s after the
// attack; the camera's descriptors back to their baseline; every fresh peer's handshake done, in
// under 1 s.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"
#include "tavrolune-bus/tools/load_attacks.hpp"
#include "tavrolune-core/src/thread.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "testing/src/netns.hpp"

namespace {

using namespace tavrolune_bus;
using namespace std::chrono_literals;
using load_run::kPort;
using load_run::zid_of;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr rlim_t kServiceFiles = 1024;  // a service manager's default soft limit
constexpr std::size_t kCameraMostBytes = 400'000'000;
constexpr std::size_t kAboveBaselineBytes = 200'000'000;
constexpr double kReturnedWithin = 1.2;
constexpr std::size_t kOneBound = std::size_t{64} << 20;  // declarations, send queues or partial messages
constexpr std::size_t kFramesPerSecond = 29;
constexpr auto kSettled = 10s;  // when memory must have gone back
constexpr auto kAfter = 15s;    // how long the rates are watched after an attack

// ----- the programs -----

struct Program {
    std::string name;
    pid_t pid = -1;
    bool alive() const {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }
    std::size_t resident_bytes() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string word;
        while (in >> word)
            if (word == "VmRSS:") {
                std::size_t kb = 0;
                in >> kb;
                return kb * 1024;
            }
        return 0;
    }
    std::size_t descriptors() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    void stop(std::chrono::seconds within) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto until = Clock::now() + within;
        while (Clock::now() < until && alive()) std::this_thread::sleep_for(50ms);
        if (alive()) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Keeps this process to the processors of `list` ("4-7", "2,3"), so that the programs measured
// do not share them with the attacks, which come from other machines on the board's network.
void pin_to(std::string_view list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    while (!list.empty()) {
        const std::string_view item = list.substr(0, list.find(','));
        list.remove_prefix(std::min(list.size(), item.size() + 1));
        const auto dash = item.find('-');
        int first = 0, last = 0;
        std::from_chars(item.data(), item.data() + std::min(dash, item.size()), first);
        last = first;
        if (dash != std::string_view::npos)
            std::from_chars(item.data() + dash + 1, item.data() + item.size(), last);
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Started under a service's limit of open files, its output into `log`, with the bus options that
// reach the camera at once (scouting stays on, as on the board).
Program spawn(std::string name, const std::string& program, std::vector<std::string> arguments,
              const std::filesystem::path& log, const std::vector<std::pair<std::string, std::string>>& env) {
    const pid_t pid = ::fork();
    if (pid != 0) return {std::move(name), pid};
    if (const char* cpus = std::getenv("LOAD_RUN_PROGRAM_CPUS")) pin_to(cpus);
    const rlimit files{kServiceFiles, kServiceFiles};
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setenv("LOG_LEVEL", "warn", 0);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    if (FILE* out = std::fopen(log.c_str(), "w")) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
}

// ----- what is measured -----

// Moments of one kind of event (a sample received), counted by the second.
class Series {
public:
    void add() {
        std::lock_guard lock{mutex_};
        at_.push_back(Clock::now());
    }
    std::size_t fewest_per_second(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock{mutex_};
        std::size_t fewest = SIZE_MAX;
        for (auto second = from; second + 1s <= to; second += 1s)
            fewest = std::min(fewest, count_locked(second, second + 1s));
        return fewest == SIZE_MAX ? 0 : fewest;
    }
    // The longest time between two events from `from` to `to` (the window's ends count as events).
    double largest_gap_ms(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock{mutex_};
        Clock::time_point last = from;
        Clock::duration largest{0};
        for (const auto t : at_) {
            if (t < from || t >= to) continue;
            largest = std::max(largest, t - last);
            last = t;
        }
        largest = std::max(largest, to - last);
        return std::chrono::duration<double, std::milli>(largest).count();
    }
    double per_second(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock{mutex_};
        return static_cast<double>(count_locked(from, to)) / std::chrono::duration<double>(to - from).count();
    }

private:
    std::size_t count_locked(Clock::time_point from, Clock::time_point to) const {
        return static_cast<std::size_t>(
            std::count_if(at_.begin(), at_.end(), [&](Clock::time_point t) { return t >= from && t < to; }));
    }
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> at_;
};

// Resident memory of one program, sampled.
class Memory {
public:
    void add(std::size_t bytes) {
        std::lock_guard lock{mutex_};
        samples_.emplace_back(Clock::now(), bytes);
    }
    std::size_t most(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock{mutex_};
        std::size_t most = 0;
        for (const auto& [at, bytes] : samples_)
            if (at >= from && at <= to) most = std::max(most, bytes);
        return most;
    }
    // The last sample up to `at`.
    std::size_t at(Clock::time_point at) const {
        std::lock_guard lock{mutex_};
        std::size_t last = 0;
        for (const auto& [when, bytes] : samples_)
            if (when <= at) last = bytes;
        return last;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::size_t>> samples_;
};

// The fresh peers' transports: how long the TCP connect took, and the Init/Open exchange after it
// (nothing when the camera did not answer within 3 s, or the connect failed).
class Handshakes {
public:
    void add(Clock::duration connect, std::optional<Clock::duration> exchange) {
        std::lock_guard lock{mutex_};
        all_.push_back({Clock::now(), connect, exchange});
    }
    struct Figures {
        std::size_t count = 0;
        std::size_t failed = 0;
        double slowest_ms = 0;          // of a whole handshake that succeeded, connect included
        double slowest_connect_ms = 0;  // of any connect
    };
    Figures between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock{mutex_};
        Figures f;
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        for (const auto& [at, connect, exchange] : all_) {
            if (at < from || at > to) continue;
            ++f.count;
            f.slowest_connect_ms = std::max(f.slowest_connect_ms, ms(connect));
            if (exchange) {
                f.slowest_ms = std::max(f.slowest_ms, ms(connect + *exchange));
            } else {
                ++f.failed;
            }
        }
        return f;
    }

private:
    struct One {
        Clock::time_point at;
        Clock::duration connect;
        std::optional<Clock::duration> exchange;
    };
    mutable std::mutex mutex_;
    std::vector<One> all_;
};

// What the camera and the detection service published, as a client of the camera received it, by
// topic (the recorder's name: the key without its leading "rt").
class Published {
public:
    void add(std::string_view key) {
        const std::string topic{key.starts_with("rt/") ? key.substr(2) : key};
        const auto now = Wall::now();
        std::lock_guard lock{mutex_};
        at_[topic].push_back(now);
    }
    std::size_t count(const std::string& topic, Wall::time_point from, Wall::time_point to) const {
        std::lock_guard lock{mutex_};
        const auto it = at_.find(topic);
        if (it == at_.end()) return 0;
        return static_cast<std::size_t>(std::count_if(
            it->second.begin(), it->second.end(), [&](Wall::time_point t) { return t >= from && t < to; }));
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Wall::time_point>> at_;
};

struct Window {
    std::string name;
    Clock::time_point from, to;
    Wall::time_point wall_from, wall_to;
};

// Messages per topic that the recorder logged in each window, read from its files once it ended.
std::map<std::string, std::vector<std::size_t>> recorded(const std::filesystem::path& folder,
                                                         const std::vector<Window>& windows) {
    std::map<std::string, std::vector<std::size_t>> counts;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".mcap") continue;
        auto file = tavrolune_mcap::MappedFile::open(entry.path().string());
        if (!file) continue;
        auto stream = tavrolune_mcap::MessageStream::open(file->bytes());
        if (!stream) continue;
        tavrolune_mcap::MessageView m;
        while (true) {
            auto more = stream->next(m);
            if (!more || !*more) break;
            auto& per_window = counts[m.channel->topic];
            per_window.resize(windows.size());
            const auto logged = Wall::time_point{
                std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(m.header.log_time))};
            for (std::size_t i = 0; i < windows.size(); ++i)
                if (logged >= windows[i].wall_from && logged < windows[i].wall_to) ++per_window[i];
        }
    }
    return counts;
}

// A session that reaches the camera at once; a peer also finds the other programs by scouting, as
// they find each other.
std::optional<Session> open_session(Mode mode) {
    Config config;
    config.mode = mode;
    config.multicast_enabled = mode == Mode::Peer;
    config.multicast_interface = "lo";  // as the programs have it
    config.connect_endpoints = {"tcp/127.0.0.1:" + std::to_string(kPort)};
    config.connect_timeout_ms = 10000;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto s = Session::open(config)) return std::move(*s);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

struct Watched {
    Program* program;
    Memory memory;
    std::size_t baseline = 0;
};

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <bin folder> <model package> [seconds per attack] [attack ...]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path bin = argv[1];
    const std::string model_package = argv[2];
    int seconds = 6;
    if (argc > 3) {
        const std::string_view text{argv[3]};
        if (std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc{} ||
            seconds <= 0) {
            std::fprintf(stderr, "seconds per attack: a positive number, not %s\n", argv[3]);
            return 2;
        }
    }
    const auto window = std::chrono::seconds(seconds);
    const std::vector<std::string> chosen(argv + std::min(argc, 4), argv + argc);
    const auto wanted = [&chosen](const load_run::Attack& attack) {
        return chosen.empty() || std::any_of(chosen.begin(), chosen.end(), [&](const std::string& part) {
                   return std::string_view{attack.name}.find(part) != std::string_view::npos;
               });
    };
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (auto entered = tavrolune_testing::enter_private_netns(); !entered) {
        std::fprintf(stderr, "private network namespace: %s\n", entered.error().to_string().c_str());
        return 2;
    }
    char folder_template[] = "/tmp/tavrolune-load-run-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folder_template);
    const std::filesystem::path recordings = folder / "recordings";
    std::filesystem::create_directories(recordings);
    const std::string camera_endpoint = "tcp/127.0.0.1:" + std::to_string(kPort);
    Program camera = spawn(
        "camera", (bin / "tavrolune-camera").string(),
        {"--camera", "synthetic:boxes", "--h264", "--jpeg", "--h264-tiles", "--listen", camera_endpoint},
        folder / "camera.log", {});
    std::optional<Session> client = open_session(Mode::Client);
    if (!client) {
        std::fprintf(stderr, "the camera could not be reached\n");
        camera.stop(5s);
        return 1;
    }
    Program model = spawn("model", (bin / "tavrolune-model").string(),
                          {"--model", model_package, "--connect", camera_endpoint}, folder / "model.log", {});
    Program recorder = spawn("recorder", (bin / "tavrolune-recorder").string(),
                             {"--all-topics", "--connect", camera_endpoint}, folder / "recorder.log",
                             {{"STORAGE", recordings.string()}});
    std::optional<Session> peer = open_session(Mode::Peer);
    if (!peer) {
        std::fprintf(stderr, "no peer transport with the camera\n");
        return 1;
    }

    Series client_dma, detections, forwarded_detections, peer_dma;
    Published published;
    auto dma_sub = client->declare_subscriber("rt/camera/dma", [&](const Sample&) { client_dma.add(); });
    auto every_sub = client->declare_subscriber("rt/**", [&](const Sample& s) { published.add(s.key); });
    // The detections as a peer of the detection service gets them, and as the camera passes them
    // on to its client.
    auto detect_sub = peer->declare_subscriber("rt/model/boxes2d", [&](const Sample&) { detections.add(); });
    auto forwarded_sub =
        client->declare_subscriber("rt/model/boxes2d", [&](const Sample&) { forwarded_detections.add(); });
    auto peer_sub = peer->declare_subscriber("rt/camera/dma", [&](const Sample&) { peer_dma.add(); });
    if (!dma_sub || !detect_sub || !forwarded_sub || !peer_sub || !every_sub) {
        std::fprintf(stderr, "subscribing failed\n");
        return 1;
    }
    Watched watched[] = {{&camera, {}, 0}, {&model, {}, 0}, {&recorder, {}, 0}};
    Handshakes handshakes;
    auto sampler = tavrolune::start_named_thread("memory", [&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            for (auto& w : watched) w.memory.add(w.program->resident_bytes());
            std::this_thread::sleep_for(100ms);
        }
    });
    auto prober = tavrolune::start_named_thread("fresh peers", [&](const std::stop_token& stop) {
        for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
            const auto start = Clock::now();
            auto raw = wiretest::WirePeer::connect(kPort);
            const auto connected = Clock::now();
            const bool ok = raw && raw->handshake(Mode::Peer, zid_of(n, 9), 0);
            handshakes.add(connected - start, ok ? std::optional(Clock::now() - connected) : std::nullopt);
            std::this_thread::sleep_for(250ms);
        }
    });
    if (!sampler || !prober) {
        std::fprintf(stderr, "threads: cannot start\n");
        return 1;
    }

    // The detection service loads its model and the recorder ends its discovery (5 s), then the
    // pipelines settle.
    const auto started = Clock::now();
    while (Clock::now() < started + 60s && detections.per_second(Clock::now() - 1s, Clock::now()) < 1)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(std::max(Clock::duration{0s}, started + 8s - Clock::now()));
    const Window baseline{"baseline", Clock::now(), Clock::now() + 5s, Wall::now(), Wall::now() + 5s};
    std::this_thread::sleep_for(5s);
    const std::size_t baseline_fds = camera.descriptors();
    for (auto& w : watched) w.baseline = w.program->resident_bytes();
    const double baseline_detections = detections.per_second(baseline.from, baseline.to);
    std::printf(
        "baseline: camera %zu DmaBuffer/s at the fewest (peer %zu), detection service %.1f/s "
        "(%zu at the fewest), %zu descriptors; resident camera %.1f MB, model %.1f MB, "
        "recorder %.1f MB\n",
        client_dma.fewest_per_second(baseline.from, baseline.to),
        peer_dma.fewest_per_second(baseline.from, baseline.to), baseline_detections,
        detections.fewest_per_second(baseline.from, baseline.to), baseline_fds, mb(watched[0].baseline),
        mb(watched[1].baseline), mb(watched[2].baseline));

    bool held = true;
    std::vector<Window> windows{baseline};
    const auto all_alive = [&] { return camera.alive() && model.alive() && recorder.alive(); };
    for (const auto& attack : load_run::attacks()) {
        if (!wanted(attack)) continue;
        const auto started_at = Wall::to_time_t(Wall::now());
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&started_at));
        std::printf("%s (%lld s from %s)\n", attack.name, static_cast<long long>(window.count()), clock);
        Window w{attack.name, Clock::now(), {}, Wall::now(), {}};
        const auto until = w.from + window;
        attack.run([&] { return Clock::now() >= until || !all_alive(); });
        w.to = Clock::now();
        w.wall_to = Wall::now();
        windows.push_back(w);
        // Settled: what the attack left expires within one lease of ours (10 s).
        std::size_t fds = camera.descriptors();
        for (int i = 0; i < 120 && fds > baseline_fds + 2 && camera.alive(); ++i) {
            std::this_thread::sleep_for(100ms);
            fds = camera.descriptors();
        }
        while (Clock::now() < w.to + kAfter && all_alive()) std::this_thread::sleep_for(100ms);
        const auto after = w.to + kAfter;
        const std::size_t dma = client_dma.fewest_per_second(w.from, w.to);
        const std::size_t dma_after = client_dma.fewest_per_second(w.to, after);
        const std::size_t at_peer = peer_dma.fewest_per_second(w.from, w.to);
        const std::size_t at_peer_after = peer_dma.fewest_per_second(w.to, after);
        const std::size_t detect = detections.fewest_per_second(w.from, w.to);
        const std::size_t detect_after = detections.fewest_per_second(w.to, after);
        const auto hs = handshakes.between(w.from, after);
        std::printf(
            "  camera   DmaBuffer/s at the fewest %zu during, %zu after; at a peer %zu during, %zu "
            "after; descriptors %zu (baseline %zu)\n",
            dma, dma_after, at_peer, at_peer_after, fds, baseline_fds);
        std::printf(
            "           the longest gap between DmaBuffers %.0f ms at the client, %.0f ms at a peer; "
            "between detections %.0f ms (during and after)\n",
            client_dma.largest_gap_ms(w.from, after), peer_dma.largest_gap_ms(w.from, after),
            detections.largest_gap_ms(w.from, after));
        std::printf(
            "  model    detections/s at the fewest %zu during, %zu after (%.1f/s during, %.1f before the "
            "first "
            "attack); passed on by the camera to its client: %zu during, %zu after at the fewest\n",
            detect, detect_after, detections.per_second(w.from, w.to), baseline_detections,
            forwarded_detections.fewest_per_second(w.from, w.to),
            forwarded_detections.fewest_per_second(w.to, after));
        bool memory_held = true;
        for (auto& m : watched) {
            const std::size_t most = m.memory.most(w.from, w.to + kSettled);
            const std::size_t settled = m.memory.at(w.to + kSettled);
            std::printf(
                "  %-8s resident at most %.1f MB (+%.1f MB, %.2f of one 64 MiB bound), %.1f MB 10 s after "
                "(baseline %.1f MB, %.2f of it)\n",
                m.program->name.c_str(), mb(most), mb(most - std::min(most, m.baseline)),
                static_cast<double>(most - std::min(most, m.baseline)) / static_cast<double>(kOneBound),
                mb(settled), mb(m.baseline), static_cast<double>(settled) / static_cast<double>(m.baseline));
            memory_held = memory_held && most <= m.baseline + kAboveBaselineBytes &&
                          static_cast<double>(settled) <= kReturnedWithin * static_cast<double>(m.baseline);
        }
        memory_held = memory_held && watched[0].memory.most(w.from, w.to + kSettled) < kCameraMostBytes;
        std::printf(
            "  fresh peers: %zu handshakes, the slowest %.1f ms, %zu failed (connects: the slowest %.1f "
            "ms)\n",
            hs.count, hs.slowest_ms, hs.failed, hs.slowest_connect_ms);
        const bool this_held =
            all_alive() && dma >= kFramesPerSecond && dma_after >= kFramesPerSecond &&
            at_peer >= kFramesPerSecond && at_peer_after >= kFramesPerSecond &&
            static_cast<double>(std::min(detect, detect_after)) >= 0.8 * baseline_detections && memory_held &&
            fds <= baseline_fds + 2 && hs.slowest_ms < 1000 && hs.failed == 0;
        std::printf("  %s\n", this_held ? "held" : "NOT held");
        held = held && this_held;
        if (!all_alive()) {
            for (const auto& p : {&camera, &model, &recorder})
                if (!p->alive()) std::printf("the %s exited\n", p->name.c_str());
            break;
        }
    }
    prober->request_stop();
    sampler->request_stop();
    prober->join();
    sampler->join();
    (void)dma_sub->undeclare();
    (void)detect_sub->undeclare();
    (void)forwarded_sub->undeclare();
    (void)peer_sub->undeclare();
    (void)every_sub->undeclare();
    client.reset();
    peer.reset();
    recorder.stop(30s);

    // What the recorder wrote in each window, against what a client of the camera received then.
    const auto counts = recorded(recordings, windows);
    std::printf("recorder, messages written / received by a client in each window (baseline first):\n");
    bool every_topic = !counts.empty();
    for (const auto& [topic, per_window] : counts) {
        std::printf("  %-20s", topic.c_str());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const std::size_t seen = published.count(topic, windows[i].wall_from, windows[i].wall_to);
            std::printf(" %4zu/%-4zu", per_window[i], seen);
            // A message near either end of the window may fall on the other side of it there.
            if (per_window[i] + std::max<std::size_t>(2, seen / 20) < seen) every_topic = false;
        }
        std::printf("\n");
    }
    std::printf("  %s\n", every_topic ? "every topic recorded" : "NOT every topic recorded");
    held = held && every_topic;
    model.stop(10s);
    camera.stop(10s);
    std::printf("the programs' output is in %s\n", folder.c_str());
    std::printf(held ? "held\n" : "NOT held\n");
    return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load run: %s\n", e.what());
        return 1;
    }
}
