// A 1 KiB static file over HTTP/1.1 and TLS 1.2 (ECDHE-RSA-CHACHA20-POLY1305), 64 keep-alive
// connections, against nginx serving the same file with the same cipher and as many workers in
// the same run: requests a second of each and their ratio (> 1: ours answers more). The client,
// 4 threads of 16 connections each with one request in flight on every connection, is the same
// for both. Needs nginx (apt-get install nginx-light); nginx's service is not used.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kConnectionsPerThread = 16;
constexpr const char* kNginx = "/usr/sbin/nginx";

// Requests a second answered 200 with the whole file, for `seconds`.
double drive(std::uint16_t port, std::chrono::seconds seconds) {
    const std::string request = "GET /file1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    TlsOptions tls = http11_tls();
    tls.min_version = TLS1_2_VERSION;
    tls.max_version = TLS1_2_VERSION;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + seconds;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<Client> connections;
            connections.reserve(kConnectionsPerThread);
            for (int c = 0; c < kConnectionsPerThread; ++c) {
                auto client = Client::connect(port, tls);
                if (!client) return failed.store(true);
                connections.push_back(std::move(*client));
            }
            std::uint64_t mine = 0;
            while (Clock::now() < end) {
                for (Client& c : connections)
                    if (!c.send(request)) return failed.store(true);
                for (Client& c : connections) {
                    auto reply = c.read_reply();
                    if (!reply || reply->status != 200 || reply->body.size() != 1024)
                        return failed.store(true);
                    ++mine;
                }
            }
            answered += mine;
        });
    }
    for (auto& t : threads) t.join();
    if (failed) return 0;
    return static_cast<double>(answered.load()) / static_cast<double>(seconds.count());
}

void StaticFile1KiBAgainstNginx(benchmark::State& state) {
    if (!std::filesystem::exists(kNginx)) {
        state.SkipWithError("nginx is not installed (apt-get install nginx-light)");
        return;
    }
    tavrolune_testing::TempDir dir;
    std::filesystem::create_directories(dir / "www");
    std::string file(1024, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + 3);
    dir.write("www/file1k.bin", file);
    // nginx's workers read as nobody.
    for (const auto& p : {dir.path(), dir / "www"}) ::chmod(p.c_str(), 0755);
    ::chmod((dir / "www/file1k.bin").c_str(), 0644);
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());

    // An RSA identity, for the cipher of the comparison.
    tavrolune_testing::ProgramProcess openssl(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(),
                    "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost"});
    if (openssl.wait_exit(std::chrono::milliseconds(30000)) != 0) {
        state.SkipWithError("openssl could not make a certificate");
        return;
    }
    args::Args a;
    a.docroot = (dir / "www").string();
    a.tls_cert = (dir / "cert.pem").string();
    a.tls_key = (dir / "key.pem").string();
    server::ServerSettings settings = test_settings();
    settings.workers = workers;
    auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, settings);
    if (!started) {
        state.SkipWithError(started.error().to_string().c_str());
        return;
    }
    TestServer ours(std::move(*started));

    const std::uint16_t nginx_port = tavrolune_testing::free_tcp_port();
    dir.write("nginx.conf",
              "worker_processes " + std::to_string(workers) + ";\ndaemon off;\npid " +
                  (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "error.log").string() +
                  ";\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                  " keepalive_requests 100000000;\n keepalive_timeout 5s;\n server {\n"
                  "  listen 127.0.0.1:" +
                  std::to_string(nginx_port) + " ssl;\n  ssl_certificate " + (dir / "cert.pem").string() +
                  ";\n  ssl_certificate_key " + (dir / "key.pem").string() +
                  ";\n  ssl_protocols TLSv1.2;\n  ssl_ciphers ECDHE-RSA-CHACHA20-POLY1305;\n"
                  "  ssl_prefer_server_ciphers on;\n  root " +
                  (dir / "www").string() + ";\n }\n}\n");
    tavrolune_testing::ProgramProcess nginx(
        kNginx, {"-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()});
    if (!tavrolune_testing::wait_until(
            [&] { return get(nginx_port, http11_tls(), "/file1k.bin").has_value(); },
            std::chrono::milliseconds(10000))) {
        state.SkipWithError(("nginx did not start: " + nginx.err()).c_str());
        return;
    }

    for (auto _ : state) {
        double ours_rate = 0;
        double nginx_rate = 0;
        for (int round = 0; round < 2; ++round) {  // alternating, so that a change of load falls on both
            ours_rate += drive(ours.tls_port(), std::chrono::seconds(4));
            nginx_rate += drive(nginx_port, std::chrono::seconds(4));
        }
        if (ours_rate == 0 || nginx_rate == 0) {
            state.SkipWithError("a request failed");
            return;
        }
        state.counters["ours_per_s"] = ours_rate / 2;
        state.counters["nginx_per_s"] = nginx_rate / 2;
        state.counters["ratio"] = ours_rate / nginx_rate;
    }
    nginx.signal(SIGQUIT);
    (void)nginx.wait_exit(std::chrono::milliseconds(5000));
}
BENCHMARK(StaticFile1KiBAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavrolune_websrv::testing
