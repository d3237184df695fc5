// Static files over HTTPS against nginx serving the same files with the same certificate and cipher
// (TLS 1.2, ECDHE-RSA-CHACHA20-POLY1305) and as many workers, in the same run. Both servers run on
// the same two processors, the first two the benchmark may run on (or those of
// STATIC_BENCH_SERVER_CPUS, "8,9"); the clients run on the others. Each case alternates the two
// servers eight times, 1 s each, so that a change of the machine's load falls on both:
//   http1: 64 keep-alive connections over HTTP/1.1, each with one request at a time;
//   http2: 10 connections over HTTP/2, each with 10 streams at a time;
// each for a 1 KiB and a 64 KiB file. A request's latency is its time from its sending to the
// answer's last byte, as the client sees it. Counters: requests a second of each and their ratio
// ("rate_ratio", > 1: ours answers more), p50, p99 and p99.9 of each in milliseconds and the p99
// ratio ("p99_ratio", < 1: our tail is shorter), the processor time each server spent on a request
// in microseconds ("_cpu_us": our workers', nginx's processes'), and "workers", our worker threads
// (the server is left to count the processors it may use). Each server's latency histogram goes
// to standard error. Needs nginx (apt-get install nginx-light); nginx's service is not used.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/src/server/tls.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "tavrolune-websrv/tests/h2_client.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kHttp1Connections = 64;
constexpr int kHttp2Connections = 10;
constexpr int kHttp2Streams = 10;
constexpr auto kRound = std::chrono::seconds(1);
constexpr int kRounds = 8;

// What the clients saw of one server in one case.
struct Run {
    std::uint64_t answered = 0;
    double seconds = 0;
    double cpu_seconds = 0;  // the server's, user and system
    std::vector<double> latency_ms;
    bool failed = false;

    void add(const Run& other) {
        answered += other.answered;
        seconds += other.seconds;
        cpu_seconds += other.cpu_seconds;
        latency_ms.insert(latency_ms.end(), other.latency_ms.begin(), other.latency_ms.end());
        failed = failed || other.failed;
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `connection(run)` on one thread each, for the round; their figures together.
template <typename Body>
Run on_connections(int connections, Body connection) {
    std::mutex mutex;
    Run total;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            Run mine;
            mine.latency_ms.reserve(1u << 16);
            connection(mine);
            const std::lock_guard lock(mutex);
            total.add(mine);
        });
    }
    for (auto& t : threads) t.join();
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

Run drive_http1(std::uint16_t port, const std::string& path, std::size_t size) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    TlsOptions tls = http11_tls();
    tls.min_version = TLS1_2_VERSION;
    tls.max_version = TLS1_2_VERSION;
    const auto end = Clock::now() + kRound;
    return on_connections(kHttp1Connections, [&](Run& run) {
        auto client = Client::connect(port, tls);
        if (!client) return void(run.failed = true);
        while (Clock::now() < end) {
            const auto sent = Clock::now();
            if (!client->send(request)) return void(run.failed = true);
            auto reply = client->read_reply();
            if (!reply || reply->status != 200 || reply->body.size() != size) return void(run.failed = true);
            run.latency_ms.push_back(ms_since(sent));
            ++run.answered;
        }
    });
}

Run drive_http2(std::uint16_t port, const std::string& path, std::size_t size) {
    H2Options options;
    options.stream_window = 1u << 24;  // no stream waits for a window update, as with h2load
    options.connection_window = 1 << 30;
    const auto end = Clock::now() + kRound;
    return on_connections(kHttp2Connections, [&](Run& run) {
        auto client = H2Client::connect(port, options);
        if (!client) return void(run.failed = true);
        std::vector<std::pair<std::int32_t, Clock::time_point>> open;
        const auto submit = [&] {
            const auto sent = Clock::now();
            const std::int32_t id = client->submit("GET", path);
            if (id <= 0) return false;
            open.emplace_back(id, sent);
            return true;
        };
        for (int s = 0; s < kHttp2Streams; ++s)
            if (!submit()) return void(run.failed = true);
        while (!open.empty()) {
            const auto any_closed = [&] {
                return std::any_of(open.begin(), open.end(),
                                   [&](const auto& o) { return client->reply(o.first).closed; });
            };
            if (!client->run_until(any_closed)) return void(run.failed = true);
            for (std::size_t i = 0; i < open.size();) {
                const auto [id, sent] = open[i];
                const H2Reply& reply = client->reply(id);
                if (!reply.closed) {
                    ++i;
                    continue;
                }
                if (reply.status != 200 || reply.body.size() != size) return void(run.failed = true);
                run.latency_ms.push_back(ms_since(sent));
                ++run.answered;
                client->forget(id);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                if (Clock::now() < end && !submit()) return void(run.failed = true);
            }
        }
    });
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Requests by latency, in buckets doubling from a quarter of a millisecond.
std::string histogram(const std::vector<double>& sorted) {
    std::array<std::size_t, 10> counts{};
    for (const double ms : sorted) {
        std::size_t bucket = 0;
        for (double bound = 0.25; bucket + 1 < counts.size() && ms >= bound; bound *= 2) ++bucket;
        ++counts[bucket];
    }
    std::ostringstream out;
    double bound = 0.25;
    for (std::size_t b = 0; b < counts.size(); ++b, bound *= 2) {
        if (b + 1 < counts.size())
            out << " <" << bound << ":" << counts[b];
        else
            out << " >=" << bound / 2 << ":" << counts[b];
    }
    return out.str();
}

// The processors of the two servers and of the clients.
bool split_cpus(std::vector<int>& servers, std::vector<int>& clients) {
    clients = tavrolune_testing::allowed_cpus();
    if (const char* named = std::getenv("STATIC_BENCH_SERVER_CPUS")) {
        std::istringstream in(named);
        for (std::string cpu; std::getline(in, cpu, ',');) servers.push_back(std::stoi(cpu));
    } else if (clients.size() >= 3) {
        servers.assign(clients.begin(), clients.begin() + 2);
    }
    std::erase_if(clients,
                  [&](int cpu) { return std::find(servers.begin(), servers.end(), cpu) != servers.end(); });
    return servers.size() == 2 && !clients.empty();
}

// Processor time, user and system, that the threads of /proc/<pid>/task named `name` (any name
// when empty) have used; and that of the processes whose parent is `pid` with `children`.
double cpu_seconds(const std::string& pid, const std::string& name, bool children) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto used = [&](const std::filesystem::path& stat_file, pid_t* parent) {
        const std::string stat = tavrolune_testing::read_file(stat_file);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return 0.0;
        if (!name.empty() && stat.substr(open + 1, close - open - 1) != name) return 0.0;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
        if (f.size() < 13) return 0.0;
        if (parent != nullptr) *parent = static_cast<pid_t>(std::stol(f[1]));
        return (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    };
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec))
        total += used(task.path() / "stat", nullptr);
    if (!children) return total;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t parent = 0;
        const double mine = used(proc.path() / "stat", &parent);
        if (std::to_string(parent) == pid) total += mine;
    }
    return total;
}

// Both servers, started once for every case.
struct Servers {
    tavrolune_testing::TempDir dir;
    std::optional<TestServer> ours;
    std::optional<tavrolune_testing::ProgramProcess> nginx;
    std::uint16_t nginx_port = 0;
    std::string error;

    Servers() {
        if (!std::filesystem::exists(kNginx)) {
            error = "nginx is not installed (apt-get install nginx-light)";
            return;
        }
        std::vector<int> server_cpus, client_cpus;
        if (!split_cpus(server_cpus, client_cpus)) {
            error = "the benchmark needs two processors for the servers and one for the clients";
            return;
        }
        std::filesystem::create_directories(dir / "www");
        std::uint64_t x = 88172645463325252ull;
        for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
            std::string file(size, '\0');
            for (char& c : file) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x >> 32);
            }
            dir.write("www/file" + std::to_string(size / 1024) + "k.bin", file);
            ::chmod((dir / ("www/file" + std::to_string(size / 1024) + "k.bin")).c_str(), 0644);
        }
        // nginx's workers read as nobody.
        for (const auto& p : {dir.path(), dir / "www"}) ::chmod(p.c_str(), 0755);

        // An RSA identity, for the cipher of the comparison.
        tavrolune_testing::ProgramProcess openssl(
            "openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
             (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost"});
        if (openssl.wait_exit(std::chrono::milliseconds(30000)) != 0) {
            error = "openssl could not make a certificate";
            return;
        }
        // Both servers inherit the processors of this thread: every thread they start runs there.
        if (!tavrolune_testing::pin_this_thread(server_cpus)) {
            error = "the servers' processors cannot be set";
            return;
        }
        args::Args a;
        a.docroot = (dir / "www").string();
        a.tls_cert = (dir / "cert.pem").string();
        a.tls_key = (dir / "key.pem").string();
        server::ServerSettings settings = test_settings();
        settings.workers = 0;  // one per processor it may use
        auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, settings);
        if (!started) {
            error = started.error().to_string();
            return;
        }
        ours.emplace(std::move(*started));

        nginx_port = tavrolune_testing::free_tcp_port();
        dir.write("nginx.conf",
                  "worker_processes 2;\ndaemon off;\npid " + (dir / "nginx.pid").string() + ";\nerror_log " +
                      (dir / "error.log").string() +
                      ";\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                      " keepalive_requests 100000000;\n keepalive_timeout 5s;\n server {\n"
                      "  listen 127.0.0.1:" +
                      std::to_string(nginx_port) + " ssl http2;\n  ssl_certificate " +
                      (dir / "cert.pem").string() + ";\n  ssl_certificate_key " + (dir / "key.pem").string() +
                      ";\n  ssl_protocols TLSv1.2;\n  ssl_ciphers " + server::kCipherList +
                      ";\n  ssl_prefer_server_ciphers on;\n  root " + (dir / "www").string() + ";\n }\n}\n");
        nginx.emplace(kNginx, std::vector<std::string>{"-c", (dir / "nginx.conf").string(), "-e",
                                                       (dir / "error.log").string()});
        if (!tavrolune_testing::pin_this_thread(client_cpus)) {
            error = "the clients' processors cannot be set";
            return;
        }
        if (!tavrolune_testing::wait_until(
                [&] { return get(nginx_port, http11_tls(), "/file1k.bin").has_value(); },
                std::chrono::milliseconds(10000))) {
            error = "nginx did not start: " + nginx->err();
        }
    }
    ~Servers() {
        if (nginx) {
            nginx->signal(SIGQUIT);
            (void)nginx->wait_exit(std::chrono::milliseconds(5000));
        }
    }
};

Servers& servers() {
    static Servers s;  // both serve every case, until the process ends
    return s;
}

void StaticAgainstNginx(benchmark::State& state) {
    Servers& s = servers();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool http2 = state.range(0) == 2;
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::string path = "/file" + std::to_string(size / 1024) + "k.bin";
    // Each run with the processor time its server used meanwhile: our workers, nginx's processes.
    const auto drive = [&](std::uint16_t port, const std::string& pid, const std::string& name,
                           bool children) {
        const double before = cpu_seconds(pid, name, children);
        Run run = http2 ? drive_http2(port, path, size) : drive_http1(port, path, size);
        run.cpu_seconds = cpu_seconds(pid, name, children) - before;
        return run;
    };
    const std::string nginx_pid = std::to_string(s.nginx->pid());
    Run ours, nginx;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            ours.add(drive(s.ours->tls_port(), "self", "http_worker", false));
            nginx.add(drive(s.nginx_port, nginx_pid, "", true));
        }
    }
    if (ours.failed || nginx.failed || ours.answered == 0 || nginx.answered == 0) {
        state.SkipWithError("a request failed");
        return;
    }
    std::sort(ours.latency_ms.begin(), ours.latency_ms.end());
    std::sort(nginx.latency_ms.begin(), nginx.latency_ms.end());
    const double ours_rate = static_cast<double>(ours.answered) / ours.seconds;
    const double nginx_rate = static_cast<double>(nginx.answered) / nginx.seconds;
    state.counters["ours_per_s"] = ours_rate;
    state.counters["nginx_per_s"] = nginx_rate;
    state.counters["rate_ratio"] = ours_rate / nginx_rate;
    for (const auto& [name, run] : {std::pair<const char*, Run*>{"ours", &ours}, {"nginx", &nginx}}) {
        state.counters[std::string(name) + "_p50_ms"] = percentile(run->latency_ms, 0.5);
        state.counters[std::string(name) + "_p99_ms"] = percentile(run->latency_ms, 0.99);
        state.counters[std::string(name) + "_p999_ms"] = percentile(run->latency_ms, 0.999);
        std::fprintf(stderr, "%s %s %zu B, latency ms:%s\n", http2 ? "HTTP/2" : "HTTP/1.1", name, size,
                     histogram(run->latency_ms).c_str());
    }
    state.counters["ours_cpu_us"] = ours.cpu_seconds * 1e6 / static_cast<double>(ours.answered);
    state.counters["nginx_cpu_us"] = nginx.cpu_seconds * 1e6 / static_cast<double>(nginx.answered);
    state.counters["p99_ratio"] = percentile(ours.latency_ms, 0.99) / percentile(nginx.latency_ms, 0.99);
    const auto names = tavrolune_testing::thread_names();
    state.counters["workers"] = static_cast<double>(std::count(names.begin(), names.end(), "http_worker"));
}
BENCHMARK(StaticAgainstNginx)
    ->ArgNames({"http", "bytes"})
    ->ArgsProduct({{1, 2}, {1024, 65536}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavrolune_websrv::testing
