// What a measured run compares: an independent subscriber's record of what was published, and the
// recording.
//
//   tavrolune_recorder_measure tally --connect EP... --out FILE KEY...
//       subscribes to the keys (one thread each, deep queues), notes a hash of every sample's
//       payload in arrival order until SIGINT or SIGTERM, then writes "<key> <hash>" lines and a
//       "dropped <key> <n>" line per key to FILE.
//   tavrolune_recorder_measure compare RECORDING.mcap TALLY
//       for each recorded topic: the samples the tally saw between the first and the last one the
//       recording holds (what was published while the topic was recorded), how many of them the
//       recording holds, and which are missing.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-mcap/src/reader.hpp"

namespace {

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

int tally(int argc, char** argv) {
    std::vector<std::string> connect;
    std::vector<std::string> keys;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--connect" && i + 1 < argc) {
            connect.push_back(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else {
            keys.push_back(arg);
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    tavrolune_bus::Config config;
    std::string endpoints = "[";
    for (const std::string& e : connect) endpoints += (endpoints.size() > 1 ? ",\"" : "\"") + e + "\"";
    if (!config.insert_json5("connect/endpoints", endpoints + "]") ||
        !config.insert_json5("scouting/multicast/enabled", "false"))
        return 2;
    auto session = tavrolune_bus::Session::open(std::move(config));
    if (!session) {
        std::fprintf(stderr, "tally: %s\n", session.error().to_string().c_str());
        return 1;
    }
    struct Seen {
        std::vector<std::uint64_t> hashes;
        std::size_t dropped = 0;
    };
    std::vector<Seen> seen(keys.size());
    std::vector<tavrolune_bus::Subscriber> subscribers;
    for (const std::string& key : keys) {
        auto subscriber = session->declare_subscriber(key, 1u << 16);
        if (!subscriber) return 1;
        subscribers.push_back(std::move(*subscriber));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        threads.emplace_back([&, k] {
            while (!done) {
                auto sample = subscribers[k].recv_for(std::chrono::milliseconds(100));
                if (sample) seen[k].hashes.push_back(fnv1a(sample->payload.span()));
            }
            for (const auto& sample : subscribers[k].take_all())
                seen[k].hashes.push_back(fnv1a(sample.payload.span()));
            seen[k].dropped = subscribers[k].dropped();
        });
    }
    std::puts("ready");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    done = true;
    for (auto& t : threads) t.join();
    std::ofstream file(out);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        for (const std::uint64_t h : seen[k].hashes)
            file << keys[k] << ' ' << std::hex << h << std::dec << '\n';
        file << "dropped " << keys[k] << ' ' << seen[k].dropped << '\n';
    }
    return 0;
}

int compare(const std::string& recording, const std::string& tally_file) {
    std::map<std::string, std::vector<std::uint64_t>> published;  // by channel topic
    std::map<std::string, std::size_t> tally_dropped;
    std::ifstream in(tally_file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (first == "dropped") {
            fields >> tally_dropped[second.substr(2)];
        } else {
            published[first.substr(2)].push_back(std::stoull(second, nullptr, 16));
        }
    }
    auto file = tavrolune_mcap::MappedFile::open(recording);
    if (!file) return 1;
    auto stream = tavrolune_mcap::MessageStream::open(file->bytes());
    if (!stream) return 1;
    std::map<std::string, std::vector<std::uint64_t>> recorded;
    tavrolune_mcap::MessageView m;
    for (;;) {
        auto more = stream->next(m);
        if (!more || !*more) break;
        recorded[m.channel->topic].push_back(fnv1a(m.data));
    }
    std::printf("%-22s %12s %12s %9s %11s %14s\n", "topic", "published", "recorded", "missing", "unmatched",
                "tally dropped");
    for (const auto& [topic, hashes] : recorded) {
        const auto& all = published[topic];
        // The window: the tally's samples from the first to the last recorded one, found by
        // matching the recording backwards from the tally's last sight of its last sample (so that
        // samples published again with the same bytes, like a static transform, align right).
        std::size_t end = all.size();
        while (end > 0 && all[end - 1] != hashes.back()) --end;
        std::size_t begin = end;
        std::size_t matched = 0;
        while (begin > 0 && matched < hashes.size()) {
            --begin;
            if (all[begin] == hashes[hashes.size() - 1 - matched]) ++matched;
        }
        const std::size_t window = end - begin;
        const long missing = static_cast<long>(window) - static_cast<long>(matched);
        std::printf("%-22s %12zu %12zu %9ld %11zu %14zu\n", topic.c_str(), window, hashes.size(), missing,
                    hashes.size() - matched, tally_dropped[topic]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tally") return tally(argc, argv);
    if (mode == "compare" && argc == 4) return compare(argv[2], argv[3]);
    std::fputs(
        "usage: tavrolune_recorder_measure tally --connect EP... --out FILE KEY...\n"
        "       tavrolune_recorder_measure compare RECORDING.mcap TALLY\n",
        stderr);
    return 2;
}
