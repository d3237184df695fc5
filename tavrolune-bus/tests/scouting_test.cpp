#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/scouting.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/testing.hpp"

extern char** environ;

namespace {

using namespace tavrolune_bus;
using namespace std::chrono_literals;

// Runs `body` on a thread inside a fresh private network namespace (only lo, multicast on).
void in_private_netns(const std::function<void()>& body) {
    std::thread t([&] {
        auto entered = tavrolune_testing::enter_private_netns();
        ASSERT_TRUE(entered) << entered.error().to_string();
        body();
    });
    t.join();
}

#define SKIP_WITHOUT_NETNS()                                                                 \
    do {                                                                                     \
        if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why; \
    } while (false)

// Packets the interface has sent, from the calling thread's own namespace (sysfs shows the
// namespace it was mounted in, /proc/thread-self/net the one of this thread).
std::uint64_t tx_packets(const std::string& interface) {
    std::ifstream in("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto name_start = line.find_first_not_of(' ');
        if (line.substr(name_start, colon - name_start) != interface) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) fields >> value;  // rx: 8 fields, then tx bytes, tx packets
        return value;
    }
    return 0;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The child's exit status, or -1 if it did not end within the timeout (it is then killed).
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended =
        tavrolune_testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, 20ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A UDP socket on loopback that scouts as zenoh-pico's z_scout does (routers and peers, no id)
// and hears the Hello that answers.
struct Scouter {
    Scouter() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    }
    ~Scouter() { ::close(fd); }
    Scouter(const Scouter&) = delete;
    Scouter& operator=(const Scouter&) = delete;

    // The Hello that answers a Scout to the group, and where it came from.
    std::optional<wire::Hello> scout() {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(7446);
        ::inet_pton(AF_INET, "224.0.0.224", &group.sin_addr);
        const std::uint8_t message[] = {0x01, 0x09, 0x03};
        if (::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) != 3)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return std::nullopt;
        std::uint8_t buffer[2048];
        responder_length = sizeof responder;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&responder),
                                     &responder_length);
        if (n <= 0) return std::nullopt;
        auto hello = wire::decode_hello({buffer, static_cast<std::size_t>(n)});
        EXPECT_TRUE(hello) << hello.error().to_string();
        if (!hello) return std::nullopt;
        return std::move(*hello);
    }

    int fd = -1;
    sockaddr_in responder{};
    socklen_t responder_length = sizeof responder;
};

Config multicast_peer() {
    Config c;
    c.multicast_interface = "lo";
    c.listen_endpoints = std::vector<std::string>{"tcp/127.0.0.1:0"};
    return c;
}

TEST(Scouting, SessionAnswersAScoutWithItsLocators) {
    SKIP_WITHOUT_NETNS();
    in_private_netns([] {
        auto session = Session::open(multicast_peer());
        ASSERT_TRUE(session) << session.error().to_string();
        Scouter scouter;
        const auto hello = scouter.scout();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->whatami, Mode::Peer);
        EXPECT_EQ(hello->zid, session->zid());
        EXPECT_EQ(hello->locators, session->locators());
    });
}

// Hellos go out at most sixteen in any second and one a second to one source; a second after a
// Hello its place comes back.
TEST(HelloBudget, SixteenASecondAndOneASecondToASource) {
    using detail::HelloBudget;
    const auto t0 = HelloBudget::Clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    HelloBudget budget;
    EXPECT_TRUE(budget.allow("10.0.0.1:7446", at(0)));
    EXPECT_FALSE(budget.allow("10.0.0.1:7446", at(500)));
    EXPECT_TRUE(budget.allow("10.0.0.1:7447", at(500)));  // another port, another node
    EXPECT_TRUE(budget.allow("10.0.0.1:7446", at(1000)));
    EXPECT_EQ(budget.take_refused(), 1u);
    std::size_t allowed = 0;
    for (int i = 0; i < 40; ++i)
        allowed += budget.allow("10.0.1." + std::to_string(i) + ":7446", at(2000)) ? 1 : 0;
    EXPECT_EQ(allowed, HelloBudget::kPerSecond);
    EXPECT_EQ(budget.take_refused(), 40 - HelloBudget::kPerSecond);
    EXPECT_FALSE(budget.allow("10.0.2.1:7446", at(2999)));
    EXPECT_TRUE(budget.allow("10.0.2.1:7446", at(3000)));
    EXPECT_EQ(budget.take_refused(), 1u);
}

// A flood of Scouts from one socket draws one Hello a second, and the session says once a second
// how many it left unanswered.
TEST(Scouting, AFloodOfScoutsDrawsOneHelloASecondToItsSource) {
    SKIP_WITHOUT_NETNS();
    in_private_netns([] {
        tavrolune::log::Capture capture{tavrolune::log::Filter::at(tavrolune::log::Level::Warn)};
        auto session = Session::open(multicast_peer());
        ASSERT_TRUE(session) << session.error().to_string();
        Scouter scouter;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(scouter.scout());
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(7446);
        ::inet_pton(AF_INET, "224.0.0.224", &group.sin_addr);
        const std::uint8_t message[] = {0x01, 0x09, 0x03};
        for (int i = 0; i < 500; ++i)
            ::sendto(scouter.fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group);
        // The Hellos that come until none has for half a second.
        std::size_t hellos = 1;
        std::uint8_t buffer[2048];
        for (pollfd p{scouter.fd, POLLIN, 0}; ::poll(&p, 1, 500) == 1;)
            if (::recv(scouter.fd, buffer, sizeof buffer, 0) > 0) ++hellos;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        EXPECT_LE(hellos, 1 + static_cast<std::size_t>(seconds.count()));
        EXPECT_TRUE(
            capture.contains(tavrolune::log::Level::Warn, "Scouts left unanswered: at most 16 Hellos"));
    });
}

TEST(Scouting, AFloodOfHellosIsDialledAFewAtATime) {
    SKIP_WITHOUT_NETNS();
    in_private_netns([] {
        auto session = Session::open(multicast_peer());
        ASSERT_TRUE(session) << session.error().to_string();
        // A listener that takes connections and never answers a handshake.
        const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(silent, 512), 0);
        socklen_t len = sizeof addr;
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::string locator = "tcp/127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // The session's scouting socket is where the Hello that answers a Scout comes from.
        Scouter scouter;
        ASSERT_TRUE(scouter.scout());
        // Three hundred routers (which a peer always dials) that all name the silent listener.
        for (std::uint16_t n = 0; n < 300; ++n) {
            wire::Hello hello{Mode::Router, {}, {locator}};
            for (std::uint8_t i = 0; i < 16; ++i) hello.zid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
            hello.zid.bytes[0] = static_cast<std::uint8_t>(n);
            hello.zid.bytes[1] = static_cast<std::uint8_t>(n >> 8);
            hello.zid.size = 16;
            std::vector<std::uint8_t> datagram;
            codec::Writer w{datagram};
            wire::encode_hello(w, hello);
            ::sendto(scouter.fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&scouter.responder), scouter.responder_length);
        }
        // The connections that reach the listener within a second, while each dial waits for
        // its handshake.
        std::vector<tavrolune::UniqueFd> taken;
        tavrolune_testing::wait_until(
            [&] {
                while (true) {
                    tavrolune::UniqueFd fd{::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)};
                    if (!fd) return false;
                    taken.push_back(std::move(fd));
                }
            },
            1000ms, 10ms);
        EXPECT_GE(taken.size(), 1u);
        EXPECT_LE(taken.size(), 4u);
        ::close(silent);
    });
}

TEST(Scouting, ProcessesFindEachOtherAndNothingLeavesThroughOtherInterfaces) {
    SKIP_WITHOUT_NETNS();
    in_private_netns([] {
        // A second interface carrying the default route: a dummy one, or one end of a veth pair
        // where the kernel has no dummy interfaces (both ends stay in this namespace).
        ASSERT_EQ(std::system("{ ip link add d0 type dummy 2>/dev/null || "
                              "{ ip link add d0 type veth peer name d1 && ip link set d1 up; }; } && "
                              // no IPv6 autoconfiguration chatter of the kernel's own on it
                              "sysctl -qw net.ipv6.conf.d0.disable_ipv6=1 && "
                              "ip link set d0 up multicast on && ip addr add 198.51.100.1/24 dev d0 && "
                              "ip route add default dev d0 && ip route del 224.0.0.0/4 dev lo"),
                  0);
        // Without the group route on lo, the group is reached through the default route unless
        // the sender names its interface.
        // The counter sees a leak: a group datagram sent without IP_MULTICAST_IF goes out there.
        const std::uint64_t idle = tx_packets("d0");
        {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(7446);
            ::inet_pton(AF_INET, "224.0.0.224", &group.sin_addr);
            const std::uint8_t scout[] = {0x01, 0x09, 0x03};
            ::sendto(fd, scout, sizeof scout, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
            ::close(fd);
        }
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return tx_packets("d0") > idle; }));
        const std::uint64_t before = tx_packets("d0");
        const std::string peer = TAVROLUNE_TEST_PEER;
        // Default listen endpoint (every address, port chosen by the system), as the programs run.
        const pid_t sub = spawn({peer, "--multicast", "--sub", "rt/model/boxes2d", "--expect", "5"});
        const pid_t pub = spawn({peer, "--multicast", "--pub", "rt/model/boxes2d"});
        const pid_t client_sub =
            spawn({peer, "--multicast", "--mode", "client", "--sub", "rt/**", "--expect", "1"});
        ASSERT_GT(sub, 0);
        ASSERT_GT(pub, 0);
        ASSERT_GT(client_sub, 0);
        EXPECT_EQ(wait_exit(sub, 10s), 0);
        EXPECT_EQ(wait_exit(client_sub, 10s), 0);
        ::kill(pub, SIGKILL);
        ::waitpid(pub, nullptr, 0);
        EXPECT_EQ(tx_packets("d0"), before);
    });
}

TEST(Scouting, APeerKilledMidStreamIsReplacedByTheNextOne) {
    SKIP_WITHOUT_NETNS();
    in_private_netns([] {
        auto session = Session::open(multicast_peer());
        ASSERT_TRUE(session) << session.error().to_string();
        auto sub = session->declare_subscriber("rt/camera/dma");
        ASSERT_TRUE(sub);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const pid_t pub = spawn({TAVROLUNE_TEST_PEER, "--multicast", "--pub", "rt/camera/dma"});
            ASSERT_GT(pub, 0);
            (void)sub->take_all();
            EXPECT_TRUE(sub->recv_for(8s));
            ::kill(pub, SIGKILL);  // no Close: the socket just ends
            ::waitpid(pub, nullptr, 0);
            EXPECT_TRUE(tavrolune_testing::wait_until([&] { return session->connected().empty(); }, 3000ms));
        }
    });
}

}  // namespace
