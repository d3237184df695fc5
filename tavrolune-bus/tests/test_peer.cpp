// A bus node in a process of its own, for tests that need several processes:
//   test_peer [--mode M] [--listen EP] [--connect EP] [--multicast] [--size BYTES]
//             (--pub KEY | --sub KEY [--expect N] [--any] [--print])
// A publisher puts a CDR sample of type tavrolune_msgs/msg/Detect every 10 ms until it is
// killed; a subscriber exits 0 once it has received N such samples (any sample with --any) and
// 1 when 10 s pass first; --print shows each sample's key, encoding and size.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log_sinks.hpp"

int main(int argc, char** argv) {
    using namespace tavrolune_bus;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    (void)tavrolune::log::install_plain_logger();  // LOG_LEVEL=debug shows the links coming and going
    Config config;
    config.multicast_enabled = false;
    config.multicast_interface = "lo";
    std::string pub_key, sub_key;
    int expect = 1;
    std::size_t size = 0;
    bool any = false;
    bool print = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--mode") {
            config.mode = *parse_mode(next);
            ++i;
        } else if (arg == "--listen") {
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
        }
    }
    auto session = Session::open(config);
    if (!session) {
        std::fprintf(stderr, "open: %s\n", session.error().to_string().c_str());
        return 2;
    }
    if (!pub_key.empty()) {
        auto pub = session->declare_publisher(pub_key);
        if (!pub) return 2;
        std::string text = "from " + session->zid().to_string();
        if (text.size() < size) text.resize(size, 'x');
        for (std::uint64_t n = 0;; ++n) {
            (void)pub->put({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                           Encoding::cdr("tavrolune_msgs/msg/Detect"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    auto sub = session->declare_subscriber(sub_key.empty() ? "**" : sub_key);
    if (!sub) return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int got = 0; got < expect;) {
        auto sample = sub->recv_until(deadline);
        if (!sample) return 1;
        if (print)
            std::printf("%s %s %zu bytes\n", sample->key.c_str(), sample->encoding.to_string().c_str(),
                        sample->payload.size());
        if (any || sample->encoding.to_string() == "application/cdr;tavrolune_msgs/msg/Detect") ++got;
    }
    std::printf("received %d\n", expect);
    std::fflush(stdout);
    return 0;
}
