// A bus publisher in a process of its own for the web server's tests and measured runs:
//   publisher --listen ENDPOINT --key KEY [--size BYTES] [--interval-ms N] [--count N]
// Listens on the endpoint (no scouting), prints "ready" and then publishes test payloads 0, 1, 2,
// ... on the key, one every interval (default 10 ms), until killed or `count` have gone.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-websrv/tests/payload.hpp"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string listen, key;
    std::size_t size = 64;
    long interval_ms = 10;
    long count = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--listen") listen = value;
        if (name == "--key") key = value;
        if (name == "--size") size = std::stoul(value);
        if (name == "--interval-ms") interval_ms = std::stol(value);
        if (name == "--count") count = std::stol(value);
    }
    tavrolune_bus::Config config;
    config.multicast_enabled = false;
    config.listen_endpoints = std::vector<std::string>{listen};
    auto session = tavrolune_bus::Session::open(config);
    if (!session) {
        std::fprintf(stderr, "open: %s\n", session.error().to_string().c_str());
        return 2;
    }
    auto publisher = session->declare_publisher(key);
    if (!publisher) return 2;
    std::puts("ready");
    const auto encoding = tavrolune_bus::Encoding::cdr("tavrolune_msgs/msg/Detect");
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; count < 0 || n < static_cast<std::uint64_t>(count); ++n) {
        const std::string payload = tavrolune_websrv::testing::test_payload(n, size);
        (void)publisher->put({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
                             encoding);
        next += std::chrono::milliseconds(interval_ms);
        std::this_thread::sleep_until(next);
    }
    return 0;
}
