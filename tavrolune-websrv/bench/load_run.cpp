// Measured runs against a running web server on this machine's loopback (run by hand, see
// load_run.sh):
//   tavrolune_websrv_load ws --port P --topic T --size BYTES --clients N --slow M --seconds S --pid PID
//     N WebSockets on the topic, M of them reading one frame every 200 ms, one on /ws/dropped;
//     reports frames per second per client, samples the fast ones missed, notices, and the
//     server's resident memory while it ran.
//   tavrolune_websrv_load abandon --port P --count N --pid PID
//     N connections to the HTTPS port that never finish a handshake; reports whether the server
//     kept serving meanwhile and how long its descriptors took to return to the baseline.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-websrv/tests/client.hpp"
#include "tavrolune-websrv/tests/payload.hpp"

namespace {

using namespace tavrolune_websrv::testing;
using Clock = std::chrono::steady_clock;

// Reads the arguments after the command as flag and value pairs: "ws --port 8443 --pid 12" gives
// {"--port": "8443", "--pid": "12"}. A flag given twice keeps its last value, and a last flag with
// no value after it is dropped.
std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}

// The process's present resident memory in KiB, from the VmRSS line of its status file; -1 when
// that file cannot be read or has no such line.
long resident_kib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// How many descriptors the process has open, counted as the entries of its fd directory; -1 when
// that directory cannot be opened.
long descriptors(const std::string& pid) {
    DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (dir == nullptr) return -1;
    long n = 0;
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    // The two entries taken off are "." and "..".
    return n - 2;
}

// Each option is looked up with operator[], so a missing one reads as an empty string, and
// std::stoi or std::stoul then throws.
int run_websockets(std::map<std::string, std::string> o) {
    const auto port = static_cast<std::uint16_t>(std::stoi(o["--port"]));
    const std::string path = "/" + o["--topic"];
    const std::size_t size = std::stoul(o["--size"]);
    const int clients = std::stoi(o["--clients"]);
    const int slow = std::stoi(o["--slow"]);
    const auto seconds = std::chrono::seconds(std::stoi(o["--seconds"]));
    const std::string pid = o["--pid"];

    // Written by a client's own thread and read by the main thread while both run, hence atomics.
    struct Counts {
        std::atomic<long> frames{0};
        std::atomic<long> missed{0};   // gaps in the sample numbers
        std::atomic<long> corrupt{0};  // frames that are not the published bytes
    };
    // Sized once here: Counts holds atomics, so it cannot be moved and the vector must never grow.
    std::vector<Counts> counts(static_cast<std::size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<long> notices{0};
    std::atomic<long> last_notice_count{0};
    const long baseline_kib = resident_kib(pid);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto client = Client::connect(port, http11_tls());
            if (!client || !client->open_websocket(path)) return;
            // The first `slow` clients are the slow ones; the rest are fast.
            const bool is_slow = i < slow;
            std::optional<std::uint32_t> previous;
            Counts& c = counts[static_cast<std::size_t>(i)];
            while (!stop) {
                // The one-second timeout lets the thread see `stop` even when no frame comes.
                auto frame = client->read_frame(std::chrono::milliseconds(1000));
                if (!frame) continue;
                const auto number = payload_number(frame->payload);
                if (!number || frame->payload.size() != size || frame->payload != test_payload(*number, size))
                    ++c.corrupt;
                // A gap counts the numbers skipped: after 7, a frame numbered 10 adds 2 (8 and 9
                // are missed). A number equal to or below the one before adds nothing.
                if (number && previous && *number > *previous + 1) c.missed += *number - *previous - 1;
                if (number) previous = number;
                ++c.frames;
                // Sleeping after every frame caps a slow client at about five frames a second.
                if (is_slow) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    // One more reader on /ws/dropped; it has no entry in `counts`.
    threads.emplace_back([&] {
        auto client = Client::connect(port, http11_tls());
        if (!client || !client->open_websocket("/ws/dropped")) return;
        while (!stop) {
            auto frame = client->read_frame(std::chrono::milliseconds(500));
            if (!frame) continue;
            ++notices;
            const auto at = frame->payload.find("\"dropped frames\": ");
            // The text searched for is 18 characters long, so the count starts right after it;
            // std::stol stops at the first character that is not a digit.
            if (at != std::string::npos) last_notice_count = std::stol(frame->payload.substr(at + 18));
        }
    });
    // Counting starts once every client had time to connect and its feed to come up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Frames and misses from the warm-up are taken away from the final figures, so these are read
    // at the start of the measured window.
    std::vector<long> start_frames;
    for (auto& c : counts) start_frames.push_back(c.frames.load());
    // Only the fast clients' misses are summed, matching the total worked out after the window.
    const long start_missed = [&] {
        long m = 0;
        for (int i = slow; i < clients; ++i) m += counts[static_cast<std::size_t>(i)].missed;
        return m;
    }();
    long peak_kib = 0;
    const auto begin = Clock::now();
    // Memory is sampled every 250 ms, so a short peak between two samples is not seen.
    while (Clock::now() - begin < seconds) {
        peak_kib = std::max(peak_kib, resident_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> fast_rates, slow_rates;
    long missed = 0, corrupt = 0;
    for (int i = 0; i < clients; ++i) {
        const auto& c = counts[static_cast<std::size_t>(i)];
        // Rates are read while the threads still run, over the window's real length rather than
        // `seconds`.
        const double rate =
            static_cast<double>(c.frames - start_frames[static_cast<std::size_t>(i)]) / elapsed;
        (i < slow ? slow_rates : fast_rates).push_back(rate);
        if (i >= slow) missed += c.missed;
        corrupt += c.corrupt;
    }
    missed -= start_missed;
    // Each thread sees `stop` within its read timeout, or the time of one frame and its sleep, so
    // join may wait about a second.
    stop = true;
    for (auto& t : threads) t.join();
    // Takes a copy so the sort stays local; with an even count the median is the upper middle one,
    // e.g. index 2 of 4.
    auto summary = [](std::vector<double> v) {
        if (v.empty()) return std::string("-");
        std::sort(v.begin(), v.end());
        char out[96];
        std::snprintf(out, sizeof out, "min %.1f median %.1f max %.1f", v.front(), v[v.size() / 2], v.back());
        return std::string(out);
    };
    std::printf("fast clients (%zu): frames/s %s; samples missed %ld\n", fast_rates.size(),
                summary(fast_rates).c_str(), missed);
    std::printf("slow clients (%zu): frames/s %s\n", slow_rates.size(), summary(slow_rates).c_str());
    std::printf("frames not byte-exact: %ld\n", corrupt);
    std::printf("dropped-frame notices received: %ld (last count %ld)\n", notices.load(),
                last_notice_count.load());
    std::printf("server resident memory: %ld KiB before, %ld KiB at most while running\n", baseline_kib,
                peak_kib);
    // Only frames that are not byte-exact make the run fail; misses and notices are only reported.
    return corrupt == 0 ? 0 : 1;
}

int run_abandoned(std::map<std::string, std::string> o) {
    const auto port = static_cast<std::uint16_t>(std::stoi(o["--port"]));
    const int count = std::stoi(o["--count"]);
    const std::string pid = o["--pid"];
    const long baseline = descriptors(pid);
    std::vector<Client> abandoned;
    for (int i = 0; i < count; ++i) {
        auto c = Client::connect(port);
        // The first failed connection ends the opening, so fewer than `count` may be held.
        if (!c) break;
        // Half of them send the start of a ClientHello and then nothing.
        if (i % 2 == 1) (void)c->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        // Kept in the vector, so every connection stays open on this side until the function
        // returns.
        abandoned.push_back(std::move(*c));
    }
    const long peak = descriptors(pid);
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        auto reply = get(port, http11_tls(), "/");
        if (reply && reply->status > 0) ++served;
    }
    const auto begin = Clock::now();
    long now = peak;
    // These connections are still open here, so descriptors can only come back when the server
    // closes them itself; this waits up to 15 s, checking every 50 ms.
    while (Clock::now() - begin < std::chrono::seconds(15)) {
        now = descriptors(pid);
        if (now <= baseline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double back = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("opened %zu abandoned handshakes; server descriptors: %ld before, %ld with them open\n",
                abandoned.size(), baseline, peak);
    std::printf("requests answered while they were open: %d of 5\n", served);
    std::printf("descriptors back to %ld after %.2f s (baseline %ld)\n", now, back, baseline);
    // Succeeds only when descriptors came back to the baseline and all five requests were
    // answered.
    return now <= baseline && served == 5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means a missing or unknown command.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ws|abandon OPTIONS\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    if (what == "ws") return run_websockets(options(argc, argv));
    if (what == "abandon") return run_abandoned(options(argc, argv));
    return 2;
}
