// A bus node in a process of its own, for tests that need several processes (--help says how).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log_sinks.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tavrolune_bus_test_peer [--mode M] [--listen EP] [--connect EP] [--multicast] [--size BYTES]\n"
    "                               [--pub KEY | --sub KEY [SUBSCRIBER OPTIONS]]\n"
    "\n"
    "With --pub it puts a CDR sample of type tavrolune_msgs/msg/Detect every 10 ms until it is\n"
    "killed. With --sub it exits 0 once it has received N such samples (any sample with --any), and\n"
    "1 when the time given passes first. With neither it serves as a node of the others (a router,\n"
    "say) until it is sent SIGINT or SIGTERM, then closes its session and exits 0.\n"
    "\n"
    "subscriber options:\n"
    "  --expect N      samples to receive (1)\n"
    "  --any           count any sample, whatever its encoding\n"
    "  --print         show each sample's key, encoding and size\n"
    "  --capacity N    the subscriber's queue holds N samples (256)\n"
    "  --pace-ms MS    wait MS milliseconds after each sample: a reader slower than its feed\n"
    "  --numbered      payloads start with a 64-bit little-endian count from 0: each must be the\n"
    "                  next, else it exits 1 (\"out of order\"); counts every sample\n"
    "  --ready KEY     put an empty sample on KEY every 100 ms until the first sample comes\n"
    "  --within S      seconds to receive them in (10)\n";

sigset_t stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

std::uint64_t number_of(const tavrolune_bus::Sample& sample) {
    std::uint64_t n = UINT64_MAX;
    if (sample.payload.size() >= sizeof n) std::memcpy(&n, sample.payload.data(), sizeof n);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrolune_bus;
    // Line buffering sends each printed line on as soon as it ends, so a parent reading this
    // process's stdout through a pipe sees "received N" without waiting for the buffer to fill.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    (void)tavrolune::log::install_plain_logger();  // LOG_LEVEL=debug shows the links coming and going
    // Scouting stays off unless --multicast is given, and then it runs on the loopback interface
    // only.
    Config config;
    config.multicast_enabled = false;
    config.multicast_interface = "lo";
    std::string pub_key, sub_key, ready_key;
    int expect = 1;
    std::size_t size = 0;
    std::size_t capacity = kDefaultQueueCapacity;
    int pace_ms = 0;
    int within_s = 10;
    bool any = false;
    bool print = false;
    bool numbered = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Empty when the option is the last argument; every option that takes a value then skips
        // it with ++i.
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--mode") {
            config.mode = *parse_mode(next);
            ++i;
        } else if (arg == "--listen") {
            // --listen replaces the list, so the last one given wins, while --connect appends, so
            // several can be given.
            config.listen_endpoints = std::vector<std::string>{next};
            ++i;
        } else if (arg == "--connect") {
            config.connect_endpoints.push_back(next);
            ++i;
        } else if (arg == "--multicast") {
            config.multicast_enabled = true;
        } else if (arg == "--pub") {
            pub_key = next;
            ++i;
        } else if (arg == "--sub") {
            sub_key = next;
            ++i;
        } else if (arg == "--size") {
            size = std::stoul(next);
            ++i;
        } else if (arg == "--any") {
            any = true;
        } else if (arg == "--print") {
            print = true;
        } else if (arg == "--expect") {
            expect = std::stoi(next);
            ++i;
        } else if (arg == "--capacity") {
            capacity = std::stoul(next);
            ++i;
        } else if (arg == "--pace-ms") {
            pace_ms = std::stoi(next);
            ++i;
        } else if (arg == "--numbered") {
            numbered = true;
        } else if (arg == "--ready") {
            ready_key = next;
            ++i;
        } else if (arg == "--within") {
            within_s = std::stoi(next);
            ++i;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // A node given neither --pub nor --sub only serves others and waits for a stop signal.
    const bool serving = pub_key.empty() && sub_key.empty();
    const sigset_t stop = stop_signals();
    // Blocked before the session's thread starts, so that every thread leaves them to sigwait.
    if (serving) (void)pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto session = Session::open(config);
    if (!session) {
        std::fprintf(stderr, "open: %s\n", session.error().to_string().c_str());
        return 2;
    }
    if (!pub_key.empty()) {
        auto pub = session->declare_publisher(pub_key);
        if (!pub) return 2;
        std::string text = "from " + session->zid().to_string();
        // Pads the text with 'x' up to --size; text already longer is sent whole, and the default
        // 0 leaves it as is.
        if (text.size() < size) text.resize(size, 'x');
        // The loop has no exit: a publisher ends only when it is killed, so the code below never
        // runs for it.
        for (std::uint64_t n = 0;; ++n) {
            (void)pub->put({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                           Encoding::cdr("tavrolune_msgs/msg/Detect"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (serving) {
        int signal = 0;
        // sigwait returns 0 and stores the signal's number on success; any other result makes the
        // exit code 2.
        const int waited = sigwait(&stop, &signal);
        (void)session->close();  // its peers hear it go
        return waited == 0 ? 0 : 2;
    }
    auto sub = session->declare_subscriber(sub_key, capacity);
    if (!sub) return 2;
    std::optional<Publisher> ready;
    if (!ready_key.empty()) {
        auto declared = session->declare_publisher(ready_key);
        if (!declared) return 2;
        ready.emplace(std::move(*declared));
    }
    // One deadline for all the expected samples, not for each one: with --expect 5 --within 10 all
    // five must arrive within 10 s of this point.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(within_s);
    for (int got = 0; got < expect;) {
        std::optional<Sample> sample;
        // While the ready publisher exists, each pass puts an empty sample and waits 100 ms,
        // looping with nothing counted until a sample arrives or the deadline passes. After that
        // it is dropped, so it never puts again, and a deadline with no sample leaves `sample`
        // empty, which exits 1.
        if (ready) {
            (void)ready->put({});
            auto first = sub->recv_for(std::chrono::milliseconds(100));
            if (!first && std::chrono::steady_clock::now() < deadline) continue;
            ready.reset();
            if (first) sample.emplace(std::move(*first));
        } else if (auto next = sub->recv_until(deadline)) {
            sample.emplace(std::move(*next));
        }
        if (!sample) {
            // Reports how many samples the subscriber's queue dropped, which shows whether a short
            // --capacity lost samples.
            std::printf("received %d, dropped %zu\n", got, sub->dropped());
            return 1;
        }
        if (print)
            std::printf("%s %s %zu bytes\n", sample->key.c_str(), sample->encoding.to_string().c_str(),
                        sample->payload.size());
        // With --numbered every sample counts, whatever its encoding, and its count must equal the
        // samples counted so far: after 3 samples the next payload must start with 03 followed by
        // seven zero bytes. number_of copies the first 8 bytes in host byte order and gives
        // UINT64_MAX for payloads under 8 bytes, which no count here can equal.
        if (numbered) {
            if (number_of(*sample) != static_cast<std::uint64_t>(got)) {
                std::printf("out of order: expected %d, got %llu\n", got,
                            static_cast<unsigned long long>(number_of(*sample)));
                return 1;
            }
            ++got;
        } else if (any || sample->encoding.to_string() == "application/cdr;tavrolune_msgs/msg/Detect") {
            ++got;
        }
        // The pause follows every sample, counted or not; set longer than the publisher's 10 ms
        // period, it lets the queue fill.
        if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
    // The loop only ends when got reaches expect, so this prints the same number.
    std::printf("received %d\n", expect);
    std::fflush(stdout);
    return 0;
}
