// Two processes on loopback: this benchmark process publishes, a child process (this same
// program, started with --child) subscribes. Each figure comes with the same measurement over a
// plain TCP socket between two processes (one write per message), and the bus figures state
// their ratio to it ("ratio_to_tcp": messages per second, "p50_ratio_to_tcp": round trip).
//
//   throughput/<size>: messages per second from one publisher to one subscriber in the child;
//   latency: round trips of a 60-byte message, p50 and p99 in microseconds.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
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

#include "tavrolune-bus/src/session.hpp"

extern char** environ;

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

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        ::usleep(10000);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    return pid;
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
        const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(free_port());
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
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        ::listen(listener, 1);
        child = spawn_child({"--tcp-child", std::to_string(ntohs(a.sin_port))});
        fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    state.counters["dropped_in_child_queue"] = static_cast<double>(p.dropped);
    const double rate = static_cast<double>(state.iterations() * batch) / seconds_since(start);
    if (g_tcp_rate.count(state.range(0))) state.counters["ratio_to_tcp"] = rate / g_tcp_rate[state.range(0)];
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
}

// Sets the p50 and p99 round-trip counters; returns the p50.
double report_percentiles(benchmark::State& state, std::vector<double>& rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty()) return 0;
    state.counters["p50_rtt_us"] = rtts[rtts.size() / 2];
    state.counters["p99_rtt_us"] = rtts[rtts.size() * 99 / 100];
    return rtts[rtts.size() / 2];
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
    const double p50 = report_percentiles(state, rtts);
    if (g_tcp_p50 > 0) state.counters["p50_ratio_to_tcp"] = p50 / g_tcp_p50;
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
    g_tcp_p50 = report_percentiles(state, rtts);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return bus_child(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--tcp-child")
        return tcp_child(static_cast<std::uint16_t>(std::stoi(argv[2])));
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
