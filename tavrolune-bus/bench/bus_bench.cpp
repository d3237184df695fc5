// Two processes on loopback: this benchmark process publishes, a child process (this same
// program, started with --child) subscribes. Every bus figure is measured side by side with its
// reference, alternating passes of each within every iteration, and states its ratio to it:
//
//   throughput/<size>: messages per second of one pass after the other of
//     - plain TCP between two processes, given the batching the bus does: the messages (a 4-byte
//       length and the bytes) are gathered into writes of up to 64 KiB, a larger message goes out
//       in one write of its own, and the child reads whatever the socket has into one buffer and
//       takes every whole message from it (the rest of a larger one is read straight into place);
//     - the bus, from a publisher to a subscriber queue in the child drained with take_all;
//     - the bus, to a callback subscriber;
//     "queue_ratio_to_tcp" and "callback_ratio_to_tcp" are the bus's rates over TCP's.
//   rtt_60B: round trips of a 60-byte message echoed by the child, in each iteration 100 over TCP
//     (a blocking read waits for the echo), 100 over the bus waiting for the echo in a queue
//     subscriber's receive, and 100 over the bus where the echo's callback subscriber sends the
//     next message (on the network thread, as TCP's reader is woken where the echo arrives); the
//     child echoes from a callback subscriber. p50 and p99 in microseconds, and each bus form's
//     over TCP's ("queue_p50_ratio_to_tcp" and so on).
//   fanout/<subscribers>/<size>: one publisher, that many subscriber processes (each a queue
//     drained with take_all), messages per second received by all of them together, in passes
//     alternating with
//     - plain TCP from one sender to as many processes: the same stream, gathered the same way
//       into writes of up to 64 KiB, each written to every socket in turn;
//     - the bus to the first subscriber process alone (a key only it subscribes to), the others
//       connected and idle;
//     "fanout_ratio_to_tcp" is the bus's total over TCP's, "fanout_ratio_to_single" over what the
//     one subscriber received alone.
//
// A pass ends with a marker that the child answers with its count (an empty message on the bus, a
// zero length on TCP), so that every pass is counted to the message. Every row reports the same
// counters (0 where one does not apply), as the CSV output needs one set of columns for all rows.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/bench/bench_processes.hpp"
#include "tavrolune-bus/src/session.hpp"

namespace {

using namespace tavrolune_bus;
using Clock = std::chrono::steady_clock;

// The reference's largest write: what the bus puts into one batch.
constexpr std::size_t kGather = 65536;
constexpr std::uint32_t kPingBit = 0x80000000u;
constexpr std::int64_t kSizes[] = {8, 64, 1024, 65536, 1 << 20};
constexpr int kFanOuts[] = {1, 4, 16};
constexpr std::int64_t kFanOutSizes[] = {64, 65536};

// Messages in one pass: 64 MiB of payload, at least 64 and at most half a million messages.
std::uint64_t pass_length(std::int64_t size) {
    return std::clamp<std::uint64_t>((std::uint64_t{64} << 20) / static_cast<std::uint64_t>(size), 64,
                                     500000);
}

Config bench_config(std::vector<std::string> listen, std::vector<std::string> connect) {
    Config c;
    c.multicast_enabled = false;
    c.listen_endpoints = std::move(listen);
    c.connect_endpoints = std::move(connect);
    return c;
}

// The benchmark's own session, listening on a free port of loopback: `endpoint`, which the
// children connect to.
bool open_listening(std::optional<Session>& session, std::string& endpoint) {
    endpoint = "tcp/127.0.0.1:" + std::to_string(bench::free_port());
    auto s = Session::open(bench_config({endpoint}, {}));
    if (!s) return false;
    session.emplace(std::move(*s));
    return true;
}

std::span<const std::uint8_t> as_bytes(const std::uint64_t& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// ----- the children -----

// Takes every sample of `sub` with `take`, a batch at a time, until its session closes (0).
template <typename Take>
int take_until_closed(const Subscriber& sub, Take&& take) {
    std::vector<Sample> samples;
    while (true) {
        auto got = sub.recv_for(std::chrono::milliseconds(100));
        if (!got) {
            if (got.error().kind == tavrolune::ErrorKind::Io) return 0;
            continue;
        }
        take(*got);
        sub.take_all(samples);
        for (const Sample& s : samples) take(s);
    }
}

// Counts "bench/thr" samples (a queue) and "bench/thr_cb" samples (a callback); an empty sample
// ends a pass and is answered with the count on "bench/ack" or "bench/ack_cb". Echoes
// "bench/ping" on "bench/pong" from a callback.
int bus_child(const std::string& endpoint) {
    auto session = Session::open(bench_config({}, {endpoint}));
    if (!session) return 1;
    // Answers never wait: they are few and small, the send queue has room for them.
    PublisherOptions answer;
    answer.express = true;
    auto ack = session->declare_publisher("bench/ack", answer);
    auto ack_cb = session->declare_publisher("bench/ack_cb", answer);
    auto pong = session->declare_publisher("bench/pong", answer);
    auto pong_cb = session->declare_publisher("bench/pong_cb", answer);
    if (!ack || !ack_cb || !pong || !pong_cb) return 1;
    auto ping = session->declare_subscriber("bench/ping",
                                            [&](const Sample& s) { (void)pong->put(s.payload.span()); });
    auto ping_cb = session->declare_subscriber(
        "bench/ping_cb", [&](const Sample& s) { (void)pong_cb->put(s.payload.span()); });
    std::uint64_t counted = 0;  // by the callback, on the network thread
    auto thr_cb = session->declare_subscriber("bench/thr_cb", [&](const Sample& s) {
        if (!s.payload.empty()) {
            ++counted;
        } else {
            (void)ack_cb->put(as_bytes(counted));
        }
    });
    auto thr = session->declare_subscriber("bench/thr", std::size_t{1} << 20);
    if (!ping || !ping_cb || !thr_cb || !thr) return 1;
    std::uint64_t received = 0;
    auto take = [&](const Sample& s) {
        if (!s.payload.empty()) {
            ++received;
            return;
        }
        // Samples the queue had no room for did arrive here; they are reported, not hidden.
        const std::uint64_t report[2] = {received + thr->dropped(), thr->dropped()};
        (void)ack->put({reinterpret_cast<const std::uint8_t*>(report), sizeof report});
    };
    return take_until_closed(*thr, take);
}

// A fan-out subscriber: counts "bench/fan/all" samples (and "bench/fan/one" ones, the first child only)
// in a queue, and answers an empty one on "bench/fan_ack" with its index and its counts.
int fan_child(const std::string& endpoint, int index) {
    auto session = Session::open(bench_config({}, {endpoint}));
    if (!session) return 1;
    PublisherOptions answer;
    answer.express = true;
    auto ack = session->declare_publisher("bench/fan_ack", answer);
    if (!ack) return 1;
    auto fan =
        session->declare_subscriber(index == 0 ? "bench/fan/*" : "bench/fan/all", std::size_t{1} << 16);
    if (!fan) return 1;
    std::uint64_t received[2] = {0, 0};
    auto take = [&](const Sample& s) {
        const bool alone = s.key == "bench/fan/one";
        if (!s.payload.empty()) {
            ++received[alone ? 1 : 0];
            return;
        }
        const std::uint64_t report[4] = {static_cast<std::uint64_t>(index), received[0] + fan->dropped(),
                                         received[1], fan->dropped()};
        (void)ack->put({reinterpret_cast<const std::uint8_t*>(report), sizeof report});
    };
    return take_until_closed(*fan, take);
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

bool read_all(int fd, void* out, std::size_t n, int flags = 0) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, flags);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A message larger than a batch: one write for the length and the bytes; what a short write left
// goes in more.
bool write_large(int fd, std::uint32_t word, std::span<const std::uint8_t> payload) {
    iovec parts[2] = {{&word, 4}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    const ssize_t w = ::writev(fd, parts, 2);
    if (w < 0) return false;
    const auto done = static_cast<std::size_t>(w);
    if (done < 4 && !write_all(fd, reinterpret_cast<const std::uint8_t*>(&word) + done, 4 - done))
        return false;
    const std::size_t sent = done < 4 ? 0 : done - 4;
    return write_all(fd, payload.data() + sent, payload.size() - sent);
}

std::uint32_t length_at(const std::uint8_t* p) {
    std::uint32_t len = 0;
    std::memcpy(&len, p, sizeof len);
    return len;
}

// The plain-socket child: reads what the socket has into one buffer and takes every whole
// message from it; of a message larger than a batch, the rest is read straight into a buffer of
// its own. A ping
// is echoed at once; a zero length is answered with the count of messages before it.
int tcp_child(std::uint16_t port) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return 1;
    std::vector<std::uint8_t> buffer(4 * kGather);
    std::vector<std::uint8_t> message;
    std::size_t filled = 0;
    std::uint64_t count = 0;
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n <= 0) return 0;
        filled += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        while (filled - pos >= 4) {
            const std::uint32_t word = length_at(buffer.data() + pos);
            const std::size_t len = word & ~kPingBit;
            if (filled - pos - 4 < len) {
                if (len <= kGather) break;  // the rest comes with the next read
                // A large message: what came of it so far is moved out, the rest is read into place.
                const std::size_t have = filled - pos - 4;
                message.resize(len);
                std::memcpy(message.data(), buffer.data() + pos + 4, have);
                if (!read_all(fd, message.data() + have, len - have, MSG_WAITALL)) return 0;
                ++count;
                pos = filled;
                break;
            }
            if ((word & kPingBit) != 0) {
                if (!write_all(fd, buffer.data() + pos, 4 + len)) return 0;
            } else if (len == 0) {
                if (!write_all(fd, &count, sizeof count)) return 0;
            } else {
                ++count;
            }
            pos += 4 + len;
        }
        std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
        filled -= pos;
    }
}

// ----- the parent -----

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
    std::optional<Publisher> thr_cb;
    std::optional<Publisher> ping;
    std::optional<Subscriber> ack;
    std::optional<Subscriber> ack_cb;
    std::optional<Subscriber> pong;
    std::uint64_t dropped = 0;

    // Round trips driven from the echo's callback: each echo is timed and sends the next message.
    struct Chain {
        std::mutex mutex;
        std::condition_variable done;
        int left = 0;
        Clock::time_point sent;
        std::vector<double> rtts;
        std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(60, 0x11);
    } chain;
    std::optional<Publisher> ping_cb;
    std::optional<Subscriber> pong_cb;

    bool start() {
        std::string endpoint;
        if (!open_listening(session, endpoint)) return false;
        PublisherOptions block;
        block.congestion_control = CongestionControl::Block;
        thr.emplace(std::move(*session->declare_publisher("bench/thr", block)));
        thr_cb.emplace(std::move(*session->declare_publisher("bench/thr_cb", block)));
        block.express = true;
        ping.emplace(std::move(*session->declare_publisher("bench/ping", block)));
        ack.emplace(std::move(*session->declare_subscriber("bench/ack")));
        ack_cb.emplace(std::move(*session->declare_subscriber("bench/ack_cb")));
        pong.emplace(std::move(*session->declare_subscriber("bench/pong")));
        // A callback may not put with Block: the chain's messages are Drop, and never dropped, one
        // being on its way at a time.
        PublisherOptions drop;
        drop.express = true;
        ping_cb.emplace(std::move(*session->declare_publisher("bench/ping_cb", drop)));
        pong_cb.emplace(std::move(*session->declare_subscriber("bench/pong_cb", [this](const Sample&) {
            const auto now = Clock::now();
            std::lock_guard lock{chain.mutex};
            if (chain.left == 0) return;  // the probe of start()
            chain.rtts.push_back(std::chrono::duration<double, std::micro>(now - chain.sent).count());
            if (--chain.left == 0) {
                chain.done.notify_all();
                return;
            }
            chain.sent = Clock::now();
            (void)ping_cb->put(chain.payload);
        })));
        child = spawn_child({"--child", endpoint});
        // Ready once a ping comes back and both counting subscribers answer.
        const std::vector<std::uint8_t> probe(60, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            (void)ping->put(probe);
            (void)ping_cb->put(probe);
            if (pong->recv_for(std::chrono::milliseconds(50))) {
                (void)pong->take_all();
                return count(false) && count(true);
            }
        }
        return false;
    }

    // Ends a pass and returns the count the child answers with.
    std::optional<std::uint64_t> count(bool callback) {
        (void)(callback ? thr_cb : thr)->put({});
        auto s = (callback ? ack_cb : ack)->recv_for(std::chrono::seconds(10));
        if (!s) return std::nullopt;
        std::uint64_t report[2] = {0, 0};
        std::memcpy(report, s->payload.data(), std::min(sizeof report, s->payload.size()));
        dropped = report[1];
        return report[0];
    }

    // `n` round trips of the chain, their times appended to `rtts`; false when the chain broke.
    bool chain_round_trips(int n, std::vector<double>& rtts) {
        std::unique_lock lock{chain.mutex};
        chain.rtts.clear();
        chain.left = n;
        chain.sent = Clock::now();
        lock.unlock();
        (void)ping_cb->put(chain.payload);
        lock.lock();
        const bool finished =
            chain.done.wait_for(lock, std::chrono::seconds(10), [&] { return chain.left == 0; });
        chain.left = 0;
        rtts.insert(rtts.end(), chain.rtts.begin(), chain.rtts.end());
        return finished;
    }

    ~BusPair() {
        if (child > 0) stop_child(child);
    }
};

struct TcpPair {
    pid_t child = -1;
    int fd = -1;
    std::vector<std::uint8_t> gathered;
    std::uint64_t counted = 0;

    bool start() {
        std::uint16_t port = 0;
        const int listener = bench::listen_loopback(port);
        if (listener < 0) return false;
        child = spawn_child({"--tcp-child", std::to_string(port)});
        fd = bench::accept_connection(listener);
        ::close(listener);
        gathered.reserve(kGather);
        return fd >= 0;
    }

    bool flush() {
        const bool ok = write_all(fd, gathered.data(), gathered.size());
        gathered.clear();
        return ok;
    }

    // One message, gathered with those before it, or in a write of its own when larger.
    bool send(std::uint32_t word, std::span<const std::uint8_t> payload) {
        if (gathered.size() + 4 + payload.size() > kGather && !flush()) return false;
        if (4 + payload.size() > kGather) return write_large(fd, word, payload);
        const auto* w = reinterpret_cast<const std::uint8_t*>(&word);
        gathered.insert(gathered.end(), w, w + 4);
        gathered.insert(gathered.end(), payload.begin(), payload.end());
        return true;
    }

    std::optional<std::uint64_t> count() {
        if (!send(0, {}) || !flush()) return std::nullopt;
        std::uint64_t n = 0;
        if (!read_all(fd, &n, sizeof n)) return std::nullopt;
        return n;
    }

    ~TcpPair() {
        if (fd >= 0) ::close(fd);
        if (child > 0) stop_child(child);
    }
};

// One publisher and `n` subscriber processes over the bus, and one sender and `n` reader
// processes over TCP.
struct FanOut {
    int n = 0;
    std::vector<pid_t> children;
    std::optional<Session> session;
    std::optional<Publisher> fan;
    std::optional<Publisher> fan1;
    std::optional<Subscriber> acks;
    std::vector<int> fds;
    std::vector<std::uint8_t> gathered;
    std::uint64_t tcp_counted = 0;
    std::vector<std::uint64_t> counted;  // per bus child, of "bench/fan/all"
    std::uint64_t alone_counted = 0;     // of "bench/fan/one"
    std::uint64_t dropped = 0;

    bool start(int subscribers) {
        n = subscribers;
        counted.assign(static_cast<std::size_t>(n), 0);
        std::string endpoint;
        if (!open_listening(session, endpoint)) return false;
        PublisherOptions block;
        block.congestion_control = CongestionControl::Block;
        fan.emplace(std::move(*session->declare_publisher("bench/fan/all", block)));
        fan1.emplace(std::move(*session->declare_publisher("bench/fan/one", block)));
        acks.emplace(std::move(*session->declare_subscriber("bench/fan_ack", 1024)));
        for (int i = 0; i < n; ++i)
            children.push_back(spawn_child({"--fan-child", endpoint, std::to_string(i)}));
        std::uint16_t port = 0;
        const int listener = bench::listen_loopback(port);
        if (listener < 0) return false;
        ::listen(listener, n);
        for (int i = 0; i < n; ++i) {
            children.push_back(spawn_child({"--tcp-child", std::to_string(port)}));
            const int fd = bench::accept_connection(listener);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        ::close(listener);
        gathered.reserve(kGather);
        if (static_cast<int>(fds.size()) != n) return false;
        // Ready once every child answers: its subscription has reached the publisher.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (bus_counts(false, std::chrono::milliseconds(200)))
                return bus_counts(true, std::chrono::seconds(10));
        }
        return false;
    }

    // Ends a pass of "bench/fan/all" (every child answers) or of "bench/fan/one" (the first): true when
    // every answer came, `counted` and `alone_counted` then hold the counts.
    bool bus_counts(bool alone, Clock::duration patience) {
        (void)(alone ? fan1 : fan)->put({});
        std::vector<bool> answered(static_cast<std::size_t>(n), false);
        int left = alone ? 1 : n;
        const auto deadline = Clock::now() + patience;
        while (left > 0) {
            auto s = acks->recv_until(deadline);
            if (!s) return false;
            std::uint64_t report[4] = {0, 0, 0, 0};
            std::memcpy(report, s->payload.data(), std::min(sizeof report, s->payload.size()));
            const auto i = static_cast<std::size_t>(report[0]);
            if (i >= answered.size()) continue;
            if (alone) {
                if (i != 0) continue;
                alone_counted = report[2];
            } else {
                if (answered[i]) continue;
                answered[i] = true;
                counted[i] = report[1];
                dropped = std::max(dropped, report[3]);
            }
            --left;
        }
        return true;
    }

    bool tcp_flush() {
        bool ok = true;
        for (const int fd : fds) ok = write_all(fd, gathered.data(), gathered.size()) && ok;
        gathered.clear();
        return ok;
    }

    // One message to every reader, gathered with those before it, or when larger in one write of
    // its own to each, as to the single reader.
    bool tcp_send(std::uint32_t word, std::span<const std::uint8_t> payload) {
        if (gathered.size() + 4 + payload.size() > kGather && !tcp_flush()) return false;
        if (4 + payload.size() > kGather) {
            for (const int fd : fds)
                if (!write_large(fd, word, payload)) return false;
            return true;
        }
        const auto* w = reinterpret_cast<const std::uint8_t*>(&word);
        gathered.insert(gathered.end(), w, w + 4);
        gathered.insert(gathered.end(), payload.begin(), payload.end());
        return true;
    }

    // One pass over TCP to every reader; false when a count is off.
    bool tcp_pass(std::span<const std::uint8_t> payload, std::uint64_t pass) {
        for (std::uint64_t i = 0; i < pass; ++i)
            if (!tcp_send(static_cast<std::uint32_t>(payload.size()), payload)) return false;
        if (!tcp_send(0, {}) || !tcp_flush()) return false;
        bool right = true;
        for (const int fd : fds) {
            std::uint64_t c = 0;
            if (!read_all(fd, &c, sizeof c)) return false;
            right = right && c == tcp_counted + pass;
        }
        tcp_counted += pass;
        return right;
    }

    // One pass over the bus to every subscriber, or to the first alone.
    bool bus_pass(bool alone, std::span<const std::uint8_t> payload, std::uint64_t pass) {
        const Publisher& publisher = alone ? *fan1 : *fan;
        const std::vector<std::uint64_t> before = counted;
        const std::uint64_t alone_before = alone_counted;
        for (std::uint64_t i = 0; i < pass; ++i) (void)publisher.put(payload);
        if (!bus_counts(alone, std::chrono::seconds(60))) return false;
        if (alone) return alone_counted == alone_before + pass;
        for (std::size_t i = 0; i < counted.size(); ++i)
            if (counted[i] != before[i] + pass) return false;
        return true;
    }

    ~FanOut() {
        for (const int fd : fds) ::close(fd);
        session.reset();
        for (const pid_t pid : children)
            if (pid > 0) stop_child(pid);
    }
};

FanOut& fan_out(int subscribers) {
    static std::map<int, FanOut> sets;
    auto [it, fresh] = sets.try_emplace(subscribers);
    if (fresh && !it->second.start(subscribers)) std::abort();
    return it->second;
}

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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The counters of a row; those that do not apply to it stay 0.
struct Figures {
    double tcp_msg_per_s = 0;
    double queue_msg_per_s = 0;
    double callback_msg_per_s = 0;
    double queue_ratio_to_tcp = 0;
    double callback_ratio_to_tcp = 0;
    double dropped_in_child_queue = 0;
    double tcp_p50_us = 0;
    double tcp_p99_us = 0;
    double queue_p50_us = 0;
    double queue_p99_us = 0;
    double queue_p50_ratio_to_tcp = 0;
    double queue_p99_ratio_to_tcp = 0;
    double callback_p50_us = 0;
    double callback_p99_us = 0;
    double callback_p50_ratio_to_tcp = 0;
    double callback_p99_ratio_to_tcp = 0;
    double fanout_tcp_msg_per_s = 0;
    double fanout_bus_msg_per_s = 0;
    double single_bus_msg_per_s = 0;
    double fanout_ratio_to_tcp = 0;
    double fanout_ratio_to_single = 0;
};

void set_counters(benchmark::State& state, const Figures& f) {
    state.counters["tcp_msg_per_s"] = f.tcp_msg_per_s;
    state.counters["queue_msg_per_s"] = f.queue_msg_per_s;
    state.counters["callback_msg_per_s"] = f.callback_msg_per_s;
    state.counters["queue_ratio_to_tcp"] = f.queue_ratio_to_tcp;
    state.counters["callback_ratio_to_tcp"] = f.callback_ratio_to_tcp;
    state.counters["dropped_in_child_queue"] = f.dropped_in_child_queue;
    state.counters["tcp_p50_us"] = f.tcp_p50_us;
    state.counters["tcp_p99_us"] = f.tcp_p99_us;
    state.counters["queue_p50_us"] = f.queue_p50_us;
    state.counters["queue_p99_us"] = f.queue_p99_us;
    state.counters["queue_p50_ratio_to_tcp"] = f.queue_p50_ratio_to_tcp;
    state.counters["queue_p99_ratio_to_tcp"] = f.queue_p99_ratio_to_tcp;
    state.counters["callback_p50_us"] = f.callback_p50_us;
    state.counters["callback_p99_us"] = f.callback_p99_us;
    state.counters["callback_p50_ratio_to_tcp"] = f.callback_p50_ratio_to_tcp;
    state.counters["callback_p99_ratio_to_tcp"] = f.callback_p99_ratio_to_tcp;
    state.counters["fanout_tcp_msg_per_s"] = f.fanout_tcp_msg_per_s;
    state.counters["fanout_bus_msg_per_s"] = f.fanout_bus_msg_per_s;
    state.counters["single_bus_msg_per_s"] = f.single_bus_msg_per_s;
    state.counters["fanout_ratio_to_tcp"] = f.fanout_ratio_to_tcp;
    state.counters["fanout_ratio_to_single"] = f.fanout_ratio_to_single;
}

// One pass over TCP; false when the child's count is off.
bool tcp_pass(TcpPair& p, std::span<const std::uint8_t> payload, std::uint64_t pass) {
    for (std::uint64_t i = 0; i < pass; ++i)
        if (!p.send(static_cast<std::uint32_t>(payload.size()), payload)) return false;
    const auto counted = p.count();
    const bool right = counted && *counted == p.counted + pass;
    p.counted = counted.value_or(0);
    return right;
}

// One pass over the bus to the queue or the callback subscriber.
bool bus_pass(BusPair& p, bool callback, std::span<const std::uint8_t> payload, std::uint64_t pass,
              std::uint64_t& counted) {
    const Publisher& publisher = callback ? *p.thr_cb : *p.thr;
    for (std::uint64_t i = 0; i < pass; ++i) (void)publisher.put(payload);
    const auto now = p.count(callback);
    const bool right = now && *now == counted + pass;
    counted = now.value_or(0);
    return right;
}

// Each iteration is one pass of every kind, one after the other: a change in the machine's load
// falls on all three alike, and the ratios compare passes made side by side.
void throughput(benchmark::State& state, std::int64_t size) {
    auto& tcp_pair = tcp();
    auto& bus_pair = bus();
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(size), 0x5A);
    const std::uint64_t pass = pass_length(size);
    std::uint64_t queue_counted = bus_pair.count(false).value_or(0);
    std::uint64_t callback_counted = bus_pair.count(true).value_or(0);
    Clock::duration spent[3] = {};  // tcp, queue, callback
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool right = tcp_pass(tcp_pair, payload, pass);
        auto t1 = Clock::now();
        right = bus_pass(bus_pair, false, payload, pass, queue_counted) && right;
        auto t2 = Clock::now();
        right = bus_pass(bus_pair, true, payload, pass, callback_counted) && right;
        auto t3 = Clock::now();
        spent[0] += t1 - t0;
        spent[1] += t2 - t1;
        spent[2] += t3 - t2;
        if (!right) state.SkipWithError("a child's count is off");
    }
    const auto messages = static_cast<double>(state.iterations() * pass);
    Figures f;
    f.tcp_msg_per_s = messages / seconds(spent[0]);
    f.queue_msg_per_s = messages / seconds(spent[1]);
    f.callback_msg_per_s = messages / seconds(spent[2]);
    f.queue_ratio_to_tcp = f.queue_msg_per_s / f.tcp_msg_per_s;
    f.callback_ratio_to_tcp = f.callback_msg_per_s / f.tcp_msg_per_s;
    f.dropped_in_child_queue = static_cast<double>(bus_pair.dropped);
    set_counters(state, f);
}

// The median and the 99th percentile of the round trips, in microseconds.
std::pair<double, double> percentiles(std::vector<double>& rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty()) return {0, 0};
    return {rtts[rtts.size() / 2], rtts[rtts.size() * 99 / 100]};
}

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Each iteration is 100 round trips over TCP, then 100 over the bus to a queue, then 100 of the
// callback chain.
void rtt(benchmark::State& state) {
    auto& tcp_pair = tcp();
    auto& bus_pair = bus();
    std::vector<std::uint8_t> message(64, 0x11);
    const std::uint32_t word = 60u | kPingBit;
    std::memcpy(message.data(), &word, sizeof word);
    const std::vector<std::uint8_t> payload(60, 0x11);
    std::vector<double> tcp_rtts;
    std::vector<double> bus_rtts;
    std::vector<double> chain_rtts;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            const auto t0 = Clock::now();
            if (!write_all(tcp_pair.fd, message.data(), message.size()) ||
                !read_all(tcp_pair.fd, message.data(), message.size()))
                state.SkipWithError("the child is gone");
            tcp_rtts.push_back(micros_since(t0));
        }
        for (int i = 0; i < 100; ++i) {
            const auto t0 = Clock::now();
            (void)bus_pair.ping->put(payload);
            if (!bus_pair.pong->recv_for(std::chrono::seconds(5))) state.SkipWithError("no pong");
            bus_rtts.push_back(micros_since(t0));
        }
        if (!bus_pair.chain_round_trips(100, chain_rtts)) state.SkipWithError("the chain broke");
    }
    Figures f;
    std::tie(f.tcp_p50_us, f.tcp_p99_us) = percentiles(tcp_rtts);
    std::tie(f.queue_p50_us, f.queue_p99_us) = percentiles(bus_rtts);
    std::tie(f.callback_p50_us, f.callback_p99_us) = percentiles(chain_rtts);
    f.queue_p50_ratio_to_tcp = f.queue_p50_us / f.tcp_p50_us;
    f.queue_p99_ratio_to_tcp = f.queue_p99_us / f.tcp_p99_us;
    f.callback_p50_ratio_to_tcp = f.callback_p50_us / f.tcp_p50_us;
    f.callback_p99_ratio_to_tcp = f.callback_p99_us / f.tcp_p99_us;
    set_counters(state, f);
}

// Each iteration is a pass over TCP to every reader, one over the bus to every subscriber and
// one over the bus to the first subscriber alone. A pass carries as many bytes in all as a
// two-process pass does.
void fanout(benchmark::State& state, int subscribers, std::int64_t size) {
    FanOut& set = fan_out(subscribers);
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(size), 0x5A);
    const std::uint64_t pass =
        std::max<std::uint64_t>(pass_length(size) / static_cast<std::uint64_t>(subscribers), 64);
    Clock::duration spent[3] = {};  // tcp, bus to all, bus to one
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bool right = set.tcp_pass(payload, pass);
        const auto t1 = Clock::now();
        right = set.bus_pass(false, payload, pass) && right;
        const auto t2 = Clock::now();
        right = set.bus_pass(true, payload, pass) && right;
        const auto t3 = Clock::now();
        spent[0] += t1 - t0;
        spent[1] += t2 - t1;
        spent[2] += t3 - t2;
        if (!right) state.SkipWithError("a child's count is off");
    }
    const auto total = static_cast<double>(state.iterations() * pass);
    Figures f;
    f.fanout_tcp_msg_per_s = total * subscribers / seconds(spent[0]);
    f.fanout_bus_msg_per_s = total * subscribers / seconds(spent[1]);
    f.single_bus_msg_per_s = total / seconds(spent[2]);
    f.fanout_ratio_to_tcp = f.fanout_bus_msg_per_s / f.fanout_tcp_msg_per_s;
    f.fanout_ratio_to_single = f.fanout_bus_msg_per_s / f.single_bus_msg_per_s;
    f.dropped_in_child_queue = static_cast<double>(set.dropped);
    set_counters(state, f);
}

void register_benchmarks() {
    for (const std::int64_t size : kSizes)
        benchmark::RegisterBenchmark(("throughput/" + std::to_string(size)).c_str(), throughput, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2);
    benchmark::RegisterBenchmark("rtt_60B", rtt)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const int subscribers : kFanOuts)
        for (const std::int64_t size : kFanOutSizes)
            benchmark::RegisterBenchmark(
                ("fanout/" + std::to_string(subscribers) + "/" + std::to_string(size)).c_str(), fanout,
                subscribers, size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2);
}

// A child ends with the benchmark that started it, even one that aborted.
bool tie_to_parent(const char* parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return std::to_string(::getppid()) == parent;  // else the parent was gone before prctl
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child")
        return tie_to_parent(argv[3]) ? bus_child(argv[2]) : 1;
    if (argc == 5 && std::string(argv[1]) == "--fan-child")
        return tie_to_parent(argv[4]) ? fan_child(argv[2], std::stoi(argv[3])) : 1;
    if (argc == 4 && std::string(argv[1]) == "--tcp-child")
        return tie_to_parent(argv[3]) ? tcp_child(static_cast<std::uint16_t>(std::stoi(argv[2]))) : 1;
    ::signal(SIGPIPE, SIG_IGN);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
