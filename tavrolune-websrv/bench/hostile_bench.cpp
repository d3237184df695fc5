// What an honest browser keeps while hostile clients load the control routes: its page rate and
// 95th percentile, each against the same browser alone on the same server in the same run
// (the ratios; a rate ratio of 1 and a p95 ratio of 1 mean the attack cost it nothing).
//   stop_process: 16 clients looping POST /stop, each stop waiting its 2 s;
//   stop_system:  16 clients looping POST /stop through the service manager (fakes);
//   status_2000:  4 clients looping service-status requests of 2,000 names.
// The honest browser asks for the start page 20 times a second, each time on a new connection.
#include <benchmark/benchmark.h>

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

namespace tavrolune_websrv::testing {
namespace {

using Clock = std::chrono::steady_clock;

enum Attack : int { kStopProcess = 0, kStopSystem = 1, kStatus2000 = 2 };

struct Figures {
    double rate = 0;    // answered pages a second
    double p95_ms = 0;  // of the answered ones
    std::size_t failed = 0;
};

// Pages asked for at 20 a second for `seconds`.
Figures honest_pages(std::uint16_t port, std::chrono::seconds seconds) {
    constexpr auto kInterval = std::chrono::milliseconds(50);
    std::vector<double> latencies;
    Figures f;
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

void HonestPage(benchmark::State& state) {
    const auto attack = static_cast<Attack>(state.range(0));
    FakeSystem fake{{"systemctl", "sudo", "ps"}};
    tavrolune_testing::TempDir files;
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<p>start page</p>");
    const auto storage = files.path() / "storage";
    std::filesystem::create_directories(storage);
    fake.root().write_default("recorder", "STORAGE=" + storage.string() + "\n");
    args::Args a;
    a.system = attack != kStopProcess;
    a.docroot = docroot.path().string();
    if (!a.system) a.storage_path = storage.string();
    auto app_state = std::make_shared<AppState>(fake.root().root());
    TestServer server(
        [a, app_state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, app_state); },
        test_settings());
    const std::uint16_t port = server.tls_port();

    const std::string request =
        attack == kStatus2000
            ? post("/config/service/status",
                   nlohmann::json{{"services", std::vector<std::string>(2000, "camera")}}.dump())
            : post("/stop", "");
    const int attackers = attack == kStatus2000 ? 4 : 16;

    for (auto _ : state) {
        const Figures alone = honest_pages(port, std::chrono::seconds(4));
        std::atomic<bool> going{true};
        std::atomic<std::size_t> sent{0};
        std::vector<std::thread> hostile;
        hostile.reserve(static_cast<std::size_t>(attackers));
        for (int i = 0; i < attackers; ++i) {
            hostile.emplace_back([&] {
                while (going) {
                    auto client = Client::connect(port, http11_tls());
                    while (client && going && client->send(request)) {
                        if (!client->read_reply(false, std::chrono::milliseconds(10000))) break;
                        ++sent;
                    }
                }
            });
        }
        const Figures attacked = honest_pages(port, std::chrono::seconds(8));
        going = false;
        for (auto& t : hostile) t.join();
        state.counters["alone_rate"] = alone.rate;
        state.counters["alone_p95_ms"] = alone.p95_ms;
        state.counters["attacked_rate"] = attacked.rate;
        state.counters["attacked_p95_ms"] = attacked.p95_ms;
        state.counters["attacked_failed"] = static_cast<double>(attacked.failed + alone.failed);
        state.counters["rate_ratio"] = alone.rate > 0 ? attacked.rate / alone.rate : 0;
        state.counters["p95_ratio"] = alone.p95_ms > 0 ? attacked.p95_ms / alone.p95_ms : 0;
        state.counters["hostile_requests"] = static_cast<double>(sent.load());
    }
}
BENCHMARK(HonestPage)
    ->ArgName("attack")
    ->Arg(kStopProcess)
    ->Arg(kStopSystem)
    ->Arg(kStatus2000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrolune_websrv::testing

BENCHMARK_MAIN();
