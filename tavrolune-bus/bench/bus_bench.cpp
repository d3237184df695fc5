// Two processes on loopback: this benchmark process publishes, a child process (this same
// program, started with --child) subscribes. Each figure comes with the same measurement over a
// plain TCP socket between two processes (one write per message), and the bus figures state
// their ratio to it ("ratio_to_tcp": messages per second, "p50_ratio_to_tcp": round trip).
//
//   throughput/<size>: messages per second from one publisher to one subscriber in the child;
//   latency: round trips of a 60-byte message, p50 and p99 in microseconds.
// Every run reports the same counters (0 where one does not apply), as the CSV output needs one
// set of columns for all rows.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/bench/bench_processes.hpp"
#include "tavrolune-bus/src/session.hpp"

namespace {

using namespace tavrolune_bus;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kAckEvery = 1000;

Config bench_config(std::vector<std::string> listen, std::vector<std::string> connect) {
    Config c;
    c.multicast_enabled = false;
    c.listen_endpoints = std::move(listen);
    c.connect_endpoints = std::move(connect);
    return c;
}

// ----- the child -----

// Counts "bench/thr" samples and answers every kAckEvery-th with its count on "bench/ack";
// echoes "bench/ping" on "bench/pong".
int bus_child(const std::string& endpoint) {
    auto session = Session::open(bench_config({}, {endpoint}));
    if (!session) return 1;
    auto thr = session->declare_subscriber("bench/thr", 1u << 20);
    auto ping = session->declare_subscriber("bench/ping");
    PublisherOptions control;
    control.congestion_control = CongestionControl::Block;
    control.express = true;
    auto ack = session->declare_publisher("bench/ack", control);
    auto pong = session->declare_publisher("bench/pong", control);
    if (!thr || !ping || !ack || !pong) return 1;
    std::thread echo([&] {
        while (true) {
            auto s = ping->recv();
            if (!s) return;
            (void)pong->put(s->payload.span());
        }
    });
    echo.detach();  // ends with the process
    std::uint64_t received = 0;
    std::uint64_t acked_blocks = 0;
    while (true) {
        auto got = thr->recv_for(std::chrono::milliseconds(100));
        if (!got) {
            if (got.error().kind == tavrolune::ErrorKind::Io) return 0;
            continue;
        }
        received += 1 + thr->take_all().size();
        // Samples the queue had no room for did arrive here; they are reported, not hidden.
        const std::uint64_t dropped = thr->dropped();
        const std::uint64_t count = received + dropped;
        if (count / kAckEvery > acked_blocks) {
            acked_blocks = count / kAckEvery;
            const std::uint64_t report[2] = {count, dropped};
            (void)ack->put({reinterpret_cast<const std::uint8_t*>(report), sizeof report});
        }
    }
}

bool read_all(int fd, void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The plain-socket child: messages are a 4-byte length and the bytes; a length with the top bit
// set is a ping to echo, anything else is counted and acknowledged every kAckEvery messages.
int tcp_child(std::uint16_t port) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return 1;
    std::vector<std::uint8_t> buffer;
    std::uint64_t count = 0;
    while (true) {
        std::uint32_t len = 0;
        if (!read_all(fd, &len, 4)) return 0;
        const bool is_ping = (len & 0x80000000u) != 0;
        buffer.resize(len & 0x7FFFFFFFu);
        if (!read_all(fd, buffer.data(), buffer.size())) return 0;
        if (is_ping) {
            if (!write_all(fd, &len, 4) || !write_all(fd, buffer.data(), buffer.size())) return 0;
        } else if (++count % kAckEvery == 0) {
            if (!write_all(fd, &count, sizeof count)) return 0;
        }
    }
}

// ----- the parent -----

void set_length(std::vector<std::uint8_t>& message, std::uint32_t len) {
    for (std::size_t i = 0; i < 4; ++i) message.at(i) = static_cast<std::uint8_t>(len >> (8 * i));
}

pid_t spawn_child(const std::vector<std::string>& args) {
    std::vector<std::string> with_parent = args;
    with_parent.push_back(std::to_string(::getpid()));
    return bench::spawn("/proc/self/exe", with_parent);
}

void stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct BusPair {
    pid_t child = -1;
    std::optional<Session> session;
    std::optional<Publisher> thr;
    std::optional<Publisher> ping;
    std::optional<Subscriber> ack;
    std::optional<Subscriber> pong;

    bool start() {
        const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(bench::free_port());
        auto s = Session::open(bench_config({endpoint}, {}));
        if (!s) return false;
        session.emplace(std::move(*s));
        PublisherOptions block;
        block.congestion_control = CongestionControl::Block;
        thr.emplace(std::move(*session->declare_publisher("bench/thr", block)));
        block.express = true;
        ping.emplace(std::move(*session->declare_publisher("bench/ping", block)));
        ack.emplace(std::move(*session->declare_subscriber("bench/ack", 65536)));
        pong.emplace(std::move(*session->declare_subscriber("bench/pong")));
        child = spawn_child({"--child", endpoint});
        // Ready once a ping comes back.
        const std::vector<std::uint8_t> probe(60, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            (void)ping->put(probe);
            if (pong->recv_for(std::chrono::milliseconds(50))) {
                (void)pong->take_all();
                return true;
            }
        }
        return false;
    }
    std::uint64_t dropped = 0;
    // Waits until the child has counted `total` messages in all.
    bool wait_acked(std::uint64_t total) {
        while (true) {
            auto s = ack->recv_for(std::chrono::seconds(10));
            if (!s) return false;
            std::uint64_t report[2] = {0, 0};
            std::memcpy(report, s->payload.data(), std::min(sizeof report, s->payload.size()));
            dropped = report[1];
            if (report[0] >= total) return true;
        }
    }
    ~BusPair() {
        if (child > 0) stop_child(child);
    }
};

struct TcpPair {
    pid_t child = -1;
    int fd = -1;
    bool start() {
        std::uint16_t port = 0;
        const int listener = bench::listen_loopback(port);
        if (listener < 0) return false;
        child = spawn_child({"--tcp-child", std::to_string(port)});
        fd = bench::accept_connection(listener);
        ::close(listener);
        return fd >= 0;
    }
    ~TcpPair() {
        if (fd >= 0) ::close(fd);
        if (child > 0) stop_child(child);
    }
};

BusPair& bus() {
    static BusPair pair;
    static const bool started = pair.start();
    if (!started) std::abort();
    return pair;
}

TcpPair& tcp() {
    static TcpPair pair;
    static const bool started = pair.start();
    if (!started) std::abort();
    return pair;
}

std::uint64_t g_bus_sent = 0;
std::uint64_t g_tcp_sent = 0;
// The plain-socket figures of this run (they run first), for the ratios of the bus figures.
std::map<std::int64_t, double> g_tcp_rate;  // messages per second by payload size
double g_tcp_p50 = 0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The counters of a run; those that do not apply to it (or lack their reference in this run)
// stay 0.
struct Figures {
    double dropped_in_child_queue = 0;
    double ratio_to_tcp = 0;
    double p50_rtt_us = 0;
    double p99_rtt_us = 0;
    double p50_ratio_to_tcp = 0;
};

void set_counters(benchmark::State& state, const Figures& f) {
    state.counters["dropped_in_child_queue"] = f.dropped_in_child_queue;
    state.counters["ratio_to_tcp"] = f.ratio_to_tcp;
    state.counters["p50_rtt_us"] = f.p50_rtt_us;
    state.counters["p99_rtt_us"] = f.p99_rtt_us;
    state.counters["p50_ratio_to_tcp"] = f.p50_ratio_to_tcp;
}

void BM_BusThroughput(benchmark::State& state) {
    auto& p = bus();
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    const std::uint64_t batch = state.range(0) >= (1 << 20) ? 2000 : state.range(0) >= 65536 ? 5000 : 50000;
    const auto start = Clock::now();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) (void)p.thr->put(payload);
        g_bus_sent += batch;
        if (!p.wait_acked(g_bus_sent - g_bus_sent % kAckEvery))
            state.SkipWithError("child stopped acknowledging");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * payload.size()));
    const double rate = static_cast<double>(state.iterations() * batch) / seconds_since(start);
    Figures f;
    f.dropped_in_child_queue = static_cast<double>(p.dropped);
    if (g_tcp_rate.count(state.range(0))) f.ratio_to_tcp = rate / g_tcp_rate[state.range(0)];
    set_counters(state, f);
}

void BM_TcpThroughput(benchmark::State& state) {
    auto& p = tcp();
    std::vector<std::uint8_t> message(4 + static_cast<std::size_t>(state.range(0)), 0x5A);
    set_length(message, static_cast<std::uint32_t>(state.range(0)));
    const std::uint64_t batch = state.range(0) >= (1 << 20) ? 2000 : state.range(0) >= 65536 ? 5000 : 50000;
    const auto start = Clock::now();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) write_all(p.fd, message.data(), message.size());
        g_tcp_sent += batch;
        std::uint64_t count = 0;
        while (count < g_tcp_sent - g_tcp_sent % kAckEvery)
            if (!read_all(p.fd, &count, sizeof count)) state.SkipWithError("child gone");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * message.size()));
    g_tcp_rate[state.range(0)] = static_cast<double>(state.iterations() * batch) / seconds_since(start);
    set_counters(state, {.ratio_to_tcp = 1});
}

// The median and the 99th percentile of the round trips, in microseconds.
std::pair<double, double> percentiles(std::vector<double>& rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty()) return {0, 0};
    return {rtts[rtts.size() / 2], rtts[rtts.size() * 99 / 100]};
}

void BM_BusLatency60B(benchmark::State& state) {
    auto& p = bus();
    const std::vector<std::uint8_t> payload(60, 0x11);
    std::vector<double> rtts;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        (void)p.ping->put(payload);
        if (!p.pong->recv_for(std::chrono::seconds(5))) state.SkipWithError("no pong");
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const auto [p50, p99] = percentiles(rtts);
    set_counters(
        state,
        {.p50_rtt_us = p50, .p99_rtt_us = p99, .p50_ratio_to_tcp = g_tcp_p50 > 0 ? p50 / g_tcp_p50 : 0});
}

void BM_TcpLatency60B(benchmark::State& state) {
    auto& p = tcp();
    std::vector<std::uint8_t> message(64, 0x11);
    set_length(message, 60u | 0x80000000u);
    std::vector<double> rtts;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        write_all(p.fd, message.data(), message.size());
        read_all(p.fd, message.data(), message.size());
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const auto [p50, p99] = percentiles(rtts);
    g_tcp_p50 = p50;
    set_counters(state, {.p50_rtt_us = p50, .p99_rtt_us = p99, .p50_ratio_to_tcp = 1});
}

// The plain-socket references run first so that each bus figure can state its ratio to them.
BENCHMARK(BM_TcpThroughput)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BusThroughput)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TcpLatency60B)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BusLatency60B)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A child ends with the benchmark that started it, even one that aborted.
bool tie_to_parent(const char* parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return std::to_string(::getppid()) == parent;  // else the parent was gone before prctl
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child")
        return tie_to_parent(argv[3]) ? bus_child(argv[2]) : 1;
    if (argc == 4 && std::string(argv[1]) == "--tcp-child")
        return tie_to_parent(argv[3]) ? tcp_child(static_cast<std::uint16_t>(std::stoi(argv[2]))) : 1;
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
