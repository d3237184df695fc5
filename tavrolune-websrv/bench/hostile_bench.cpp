// What an honest browser keeps while hostile clients load the server: its page rate and 95th
// percentile and the frame rate of the live topic it watches, each against the same browser alone
// on the same server in the same run (the ratios; a rate ratio of 1 and a p95 ratio of 1 mean the
// attack cost it nothing), and the server's resident memory before and at the peak of the attack.
//   stop_process: 16 clients looping POST /stop, each stop waiting its 2 s;
//   stop_system:  16 clients looping POST /stop through the service manager, whose stop waits
//                 half a second (a stand-in that waits without working, as the manager does);
//   status_2000:  4 clients looping service-status requests of 2,000 names;
//   list_flood:   4 clients, each sending 2,000 list requests on /mcap/ and reading nothing, with a
//                 recording of 60,000 channels in the storage folder, over and over;
//   live_1000:    1,000 WebSockets on the live topic the browser watches, none of them reading;
//   live_3000:    3,000 WebSockets that never read, from 100 client addresses of 30 each, on the
//                 topic the browser watches, here 100 KiB samples at 30 fps (3 MB/s);
//   endless:      16 clients each sending a text message that never ends (4 KiB continuation
//                 frames without end), over and over as each is cut;
//   ping_flood:   16 clients sending pings as fast as they can, half of them reading their pongs
//                 and half not, over and over as each is cut.
// The honest browser asks for the start page 20 times a second, each time on a new connection, and
// reads a 30 fps topic of 100-byte samples (100 KiB for live_3000) from a bus publisher in a
// process of its own. hostile_requests counts the WebSockets opened (the live rows), the messages
// cut (endless) or the pongs the reading half got (ping_flood: what the others send mostly waits
// in the kernel's buffers until the server cuts them); hostile_cut the live sockets refused or the
// connections the server ended.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "tavrolune-websrv/tests/hostile_fixture.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum Attack : int {
    kStopProcess = 0,
    kStopSystem = 1,
    kStatus2000 = 2,
    kListFlood = 3,
    kLive1000 = 4,
    kLive3000 = 5,
    kEndless = 6,
    kPingFlood = 7,
};

constexpr std::size_t kLiveHostile = 1000;
constexpr std::size_t kLiveMany = 3000;
constexpr std::size_t kLiveClients = 100;
constexpr std::uint16_t kWideChannels = 60000;

struct Figures {
    double rate = 0;    // answered pages a second
    double p95_ms = 0;  // of the answered ones
    std::size_t failed = 0;
    double live_fps = 0;  // frames of the watched topic a second
};

// Counts the frames of a live-topic WebSocket on a thread of its own.
class LiveWatcher {
public:
    explicit LiveWatcher(Client client) : client_(std::move(client)) {
        thread_ = std::thread([this] {
            while (going_) {
                if (client_.read_frame(200ms)) ++frames_;
            }
        });
    }
    ~LiveWatcher() {
        going_ = false;
        thread_.join();
    }
    LiveWatcher(const LiveWatcher&) = delete;
    LiveWatcher& operator=(const LiveWatcher&) = delete;
    std::size_t frames() const noexcept { return frames_.load(); }

private:
    Client client_;
    std::atomic<bool> going_{true};
    std::atomic<std::size_t> frames_{0};
    std::thread thread_;
};

// Samples the resident memory until stopped; the highest seen.
class PeakMemory {
public:
    PeakMemory() {
        thread_ = std::thread([this] {
            while (going_) {
                peak_ = std::max(peak_.load(), resident_bytes());
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~PeakMemory() { stop(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;
    std::size_t stop() {
        if (thread_.joinable()) {
            going_ = false;
            thread_.join();
        }
        return std::max(peak_.load(), resident_bytes());
    }

private:
    std::atomic<bool> going_{true};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

// Pages asked for at 20 a second for `seconds`, while `live` counts its frames.
Figures honest_pages(std::uint16_t port, std::chrono::seconds seconds, const LiveWatcher& live) {
    constexpr auto kInterval = std::chrono::milliseconds(50);
    std::vector<double> latencies;
    Figures f;
    const std::size_t frames_before = live.frames();
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < seconds) {
        std::this_thread::sleep_until(next);
        next += kInterval;
        const auto asked = Clock::now();
        auto page = get(port, http11_tls(), "/");
        if (!page || page->status != 200) {
            ++f.failed;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    f.rate = static_cast<double>(latencies.size()) / elapsed;
    f.live_fps = static_cast<double>(live.frames() - frames_before) / elapsed;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        f.p95_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    }
    return f;
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A live-topic WebSocket on `topic`, from `source` when given; through the plain listener
// (declared HTTPS, as a proxy on the device would) when `plain`, so that thousands of them open
// quickly.
std::optional<Client> live_socket(const TestServer& server, const std::string& topic, bool plain,
                                  const std::string& source = "") {
    auto client = plain ? Client::connect(server.plain_port(), std::nullopt, "127.0.0.1", nullptr, source)
                        : Client::connect(server.tls_port(), http11_tls(), "127.0.0.1", nullptr, source);
    if (!client) return std::nullopt;
    auto answer = client->open_websocket("/rt/" + topic, plain ? "X-Forwarded-Proto: https\r\n" : "");
    if (!answer || answer->status != 101) return std::nullopt;
    return client;
}

// A masked client frame of `payload` with the first byte `head` (FIN and opcode).
std::string client_frame(std::uint8_t head, std::size_t payload) {
    std::string out(1, static_cast<char>(head));
    if (payload < 126) {
        out += static_cast<char>(0x80 | payload);
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload >> 8);
        out += static_cast<char>(payload & 0xff);
    }
    out += std::string(4, '\0');  // a mask of zeros leaves the payload as it is
    return out + std::string(payload, 'x');
}

// The hostile clients of one attack, on threads of their own until stop().
class Attackers {
public:
    Attackers(Attack attack, const TestServer& server, const std::string& topic) {
        const std::uint16_t port = server.tls_port();
        if (attack == kLive1000 || attack == kLive3000) {
            const std::size_t count = attack == kLive1000 ? kLiveHostile : kLiveMany;
            for (std::size_t i = 0; i < count; ++i) {
                // live_3000 comes from many clients, each within its share of the places.
                const std::string source =
                    attack == kLive1000 ? ""
                                        : "127.0.2." + std::to_string(1 + i / (kLiveMany / kLiveClients));
                auto client = live_socket(server, topic, true, source);
                if (!client) {
                    ++cut_;
                    continue;
                }
                client->shrink_receive_buffer();
                held_.push_back(std::move(*client));
            }
            sent_ = held_.size();
            return;
        }
        if (attack == kEndless || attack == kPingFlood) {
            for (int i = 0; i < 16; ++i) {
                threads_.emplace_back([this, &server, attack, reads = i % 2 == 0] {
                    const std::string opening = client_frame(0x01, 4096);
                    const std::string more = client_frame(0x00, 4096);
                    std::string pings;
                    for (int n = 0; n < 64; ++n) pings += client_frame(0x89, 125);
                    while (going_) {
                        auto client = Client::connect(server.plain_port());
                        if (!client) continue;
                        auto answer = client->open_websocket("/ws/dropped", "X-Forwarded-Proto: https\r\n");
                        if (!answer || answer->status != 101) continue;
                        if (attack == kPingFlood && !reads) client->shrink_receive_buffer();
                        bool open = attack == kPingFlood || client->send(opening);
                        while (open && going_) {
                            open = client->send(attack == kEndless ? more : pings);
                            // The pongs there now (the connection's end shows in the next send).
                            while (attack == kPingFlood && reads) {
                                const auto frame = client->read_frame(0ms);
                                if (!frame) break;
                                if (frame->opcode == 0xA) ++sent_;
                            }
                        }
                        if (!going_) break;
                        ++cut_;
                        if (attack == kEndless) ++sent_;
                    }
                });
            }
            return;
        }
        if (attack == kListFlood) {
            for (int i = 0; i < 4; ++i) {
                threads_.emplace_back([this, port] {
                    while (going_) {
                        auto client = Client::connect(port, http11_tls());
                        if (!client || !client->open_websocket("/mcap/")) continue;
                        client->shrink_receive_buffer();
                        for (int n = 0; n < 2000 && going_; ++n) {
                            if (!client->send_frame(0x1, "list")) break;
                            ++sent_;
                        }
                        // Held a while unread, then dropped for a new one.
                        for (int n = 0; n < 20 && going_; ++n) std::this_thread::sleep_for(50ms);
                    }
                });
            }
            return;
        }
        const std::string request =
            attack == kStatus2000
                ? post("/config/service/status",
                       nlohmann::json{{"services", std::vector<std::string>(2000, "camera")}}.dump())
                : post("/stop", "");
        const int count = attack == kStatus2000 ? 4 : 16;
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, request] {
                while (going_) {
                    auto client = Client::connect(port, http11_tls());
                    while (client && going_ && client->send(request)) {
                        if (!client->read_reply(false, 10000ms)) break;
                        ++sent_;
                    }
                }
            });
        }
    }
    ~Attackers() { stop(); }
    Attackers(const Attackers&) = delete;
    Attackers& operator=(const Attackers&) = delete;

    // Ends the attack; the number of hostile requests sent (see the rows above).
    std::size_t stop() {
        going_ = false;
        for (auto& t : threads_) t.join();
        threads_.clear();
        held_.clear();
        return sent_.load();
    }
    std::size_t cut() const noexcept { return cut_.load(); }

private:
    std::atomic<bool> going_{true};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> cut_{0};
    std::vector<std::thread> threads_;
    std::vector<Client> held_;
};

void HonestBrowser(benchmark::State& state) {
    const auto attack = static_cast<Attack>(state.range(0));
    // As many descriptors as the web server's unit allows, for the thousand WebSockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    FakeSystem fake{{"systemctl", "sudo", "ps"}};
    tavrolune_testing::TempDir files;
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<p>start page</p>");
    const auto storage = files.path() / "storage";
    std::filesystem::create_directories(storage);
    if (attack == kListFlood && !write_wide_recording(storage / "wide.mcap", kWideChannels)) {
        state.SkipWithError("the wide recording could not be written");
        return;
    }
    fake.root().write_default("recorder", "STORAGE=" + storage.string() + "\n");
    if (attack == kStopSystem) {
        // Not the recording fakes, whose work on a loaded machine would be measured instead.
        fake.add_program("sudo", "#!/bin/sh\nexec \"$@\"\n");
        fake.add_program("systemctl", "#!/bin/sh\nexec sleep 0.5\n");
    }

    const std::string topic = "bench/live";
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    const std::string sample_size = attack == kLive3000 ? std::to_string(100 * 1024) : "100";
    tavrolune_testing::ProgramProcess publisher(
        TAVROLUNE_WEBSRV_PUBLISHER,
        {"--listen", endpoint, "--key", "rt/" + topic, "--size", sample_size, "--interval-ms", "33"});
    if (!publisher.wait_for_output("ready")) {
        state.SkipWithError("the bus publisher did not start");
        return;
    }
    args::Args a;
    a.system = attack != kStopProcess;
    a.docroot = docroot.path().string();
    if (!a.system) a.storage_path = storage.string();
    a.bus.connect = {endpoint};
    a.bus.no_multicast_scouting = true;
    auto app_state = std::make_shared<AppState>(fake.root().root());
    TestServer server(
        [a, app_state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, app_state); },
        test_settings());
    const std::uint16_t port = server.tls_port();
    auto watched = live_socket(server, topic, false);
    if (!watched || !watched->read_frame(5000ms)) {
        state.SkipWithError("the live topic does not reach the browser");
        return;
    }
    LiveWatcher live(std::move(*watched));

    for (auto _ : state) {
        const Figures alone = honest_pages(port, std::chrono::seconds(4), live);
        const std::size_t baseline = resident_bytes();
        PeakMemory peak;
        Attackers hostile(attack, server, topic);
        const Figures attacked = honest_pages(port, std::chrono::seconds(8), live);
        const std::size_t cut = hostile.cut();
        const std::size_t sent = hostile.stop();
        const std::size_t highest = peak.stop();
        state.counters["alone_rate"] = alone.rate;
        state.counters["alone_p95_ms"] = alone.p95_ms;
        state.counters["alone_live_fps"] = alone.live_fps;
        state.counters["attacked_rate"] = attacked.rate;
        state.counters["attacked_p95_ms"] = attacked.p95_ms;
        state.counters["attacked_live_fps"] = attacked.live_fps;
        state.counters["failed"] = static_cast<double>(attacked.failed + alone.failed);
        state.counters["rate_ratio"] = alone.rate > 0 ? attacked.rate / alone.rate : 0;
        state.counters["p95_ratio"] = alone.p95_ms > 0 ? attacked.p95_ms / alone.p95_ms : 0;
        state.counters["live_ratio"] = alone.live_fps > 0 ? attacked.live_fps / alone.live_fps : 0;
        state.counters["hostile_requests"] = static_cast<double>(sent);
        state.counters["hostile_cut"] = static_cast<double>(cut);
        state.counters["rss_before_mib"] = static_cast<double>(baseline) / (1 << 20);
        state.counters["rss_peak_mib"] = static_cast<double>(highest) / (1 << 20);
    }
}
BENCHMARK(HonestBrowser)
    ->ArgName("attack")
    ->Arg(kStopProcess)
    ->Arg(kStopSystem)
    ->Arg(kStatus2000)
    ->Arg(kListFlood)
    ->Arg(kLive1000)
    ->Arg(kLive3000)
    ->Arg(kEndless)
    ->Arg(kPingFlood)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrolune_websrv::testing

BENCHMARK_MAIN();
