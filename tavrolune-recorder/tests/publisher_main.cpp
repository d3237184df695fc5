// A publisher for the recorder's tests and measured runs, run as a process of its own: each topic
// gets a thread that publishes numbered messages of a given size at a given rate, until a count is
// reached, SIGINT or SIGTERM arrives, or --seconds have passed. At the end it prints one line per
// topic, "published <key> <count>", and exits.
//
//   tavrolune_recorder_test_publisher [--listen EP]... [--connect EP]... [--seconds S]
//       <key>=<type>,<bytes>,<rate>[,<count>]...
//
// The payload is a numbered sensor_msgs/msg/CompressedImage of <bytes> (tests/payloads.hpp), sent
// under the encoding application/cdr with <type> as schema ("-": no schema), so that any type name
// can be announced. The rate is in messages a second. Congestion control blocks, so that every
// counted message was sent. "ready" on standard output says that the publishers are declared.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-recorder/tests/payloads.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct TopicSpec {
    std::string key;
    std::string type;
    std::size_t bytes = 0;
    double rate = 1;
    std::optional<std::uint64_t> count;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "publisher: %s\n", why.c_str());
    std::exit(2);
}

TopicSpec parse_spec(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) usage("topic without '=': " + text);
    TopicSpec spec;
    spec.key = text.substr(0, eq);
    std::vector<std::string> fields;
    std::size_t start = eq + 1;
    for (;;) {
        const auto comma = text.find(',', start);
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() < 3 || fields.size() > 4) usage("topic needs type,bytes,rate[,count]: " + text);
    spec.type = fields[0];
    spec.bytes = std::stoul(fields[1]);
    spec.rate = std::stod(fields[2]);
    if (spec.rate <= 0) usage("rate must be above 0: " + text);
    if (fields.size() == 4) spec.count = std::stoull(fields[3]);
    return spec;
}

std::string json_list(const std::vector<std::string>& endpoints) {
    std::string out = "[";
    for (const std::string& e : endpoints) out += (out.size() > 1 ? ",\"" : "\"") + e + "\"";
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> listen;
    std::vector<std::string> connect;
    std::optional<double> seconds;
    std::vector<TopicSpec> specs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--listen") {
            listen.push_back(value());
        } else if (arg == "--connect") {
            connect.push_back(value());
        } else if (arg == "--seconds") {
            seconds = std::stod(value());
        } else {
            specs.push_back(parse_spec(arg));
        }
    }
    if (specs.empty()) usage("no topics");

    // The signals are taken by sigwait below; every thread started from here on has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tavrolune_bus::Config config;
    bool ok = static_cast<bool>(config.insert_json5("scouting/multicast/enabled", "false"));
    if (!listen.empty()) ok = ok && config.insert_json5("listen/endpoints", json_list(listen));
    if (!connect.empty()) ok = ok && config.insert_json5("connect/endpoints", json_list(connect));
    if (!ok) usage("bad endpoint");
    auto session = tavrolune_bus::Session::open(std::move(config));
    if (!session) {
        std::fprintf(stderr, "publisher: %s\n", session.error().to_string().c_str());
        return 1;
    }

    std::vector<tavrolune_bus::Publisher> publishers;
    for (const TopicSpec& spec : specs) {
        tavrolune_bus::PublisherOptions options;
        options.congestion_control = tavrolune_bus::CongestionControl::Block;
        options.encoding =
            spec.type == "-" ? tavrolune_bus::Encoding(tavrolune_bus::Encoding::kApplicationCdr, std::nullopt)
                             : tavrolune_bus::Encoding::cdr(spec.type);
        auto publisher = session->declare_publisher(spec.key, options);
        if (!publisher) {
            std::fprintf(stderr, "publisher: %s\n", publisher.error().to_string().c_str());
            return 1;
        }
        publishers.push_back(std::move(*publisher));
    }
    std::puts("ready");
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::atomic<std::uint64_t>> published(specs.size());
    std::atomic<std::size_t> running{specs.size()};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < specs.size(); ++t) {
        threads.emplace_back([&, t] {
            const TopicSpec& spec = specs[t];
            tavrolune_recorder::testing::Payloads payloads(spec.bytes);
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / spec.rate));
            const auto start = Clock::now();
            for (std::uint64_t n = 0; !stop.load() && (!spec.count || n < *spec.count); ++n) {
                std::this_thread::sleep_until(start + period * static_cast<Clock::rep>(n));
                if (!publishers[t].put(payloads.make(n))) break;
                published[t].store(n + 1);
            }
            if (--running == 0) ::kill(::getpid(), SIGTERM);  // every count reached: end now
        });
    }
    // Ends on a signal, when every topic has reached its count, or after the seconds asked for.
    if (seconds) {
        timespec limit{
            static_cast<time_t>(*seconds),
            static_cast<long>((*seconds - static_cast<double>(static_cast<time_t>(*seconds))) * 1e9)};
        sigtimedwait(&stop_signals, nullptr, &limit);
    } else {
        int received = 0;
        sigwait(&stop_signals, &received);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < specs.size(); ++t)
        std::printf("published %s %llu\n", specs[t].key.c_str(),
                    static_cast<unsigned long long>(published[t].load()));
    std::fflush(stdout);
    return 0;
}
