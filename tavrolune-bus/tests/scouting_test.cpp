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
#include "tavrolune-bus/src/session.hpp"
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
        // A scout as zenoh-pico's z_scout sends it: routers and peers, no id.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(7446);
        ::inet_pton(AF_INET, "224.0.0.224", &group.sin_addr);
        const std::uint8_t scout[] = {0x01, 0x09, 0x03};
        ASSERT_EQ(::sendto(fd, scout, sizeof scout, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 3);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        std::uint8_t buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        ASSERT_GT(n, 0);
        auto hello = wire::decode_hello({buffer, static_cast<std::size_t>(n)});
        ASSERT_TRUE(hello) << hello.error().to_string();
        EXPECT_EQ(hello->whatami, Mode::Peer);
        EXPECT_EQ(hello->zid, session->zid());
        EXPECT_EQ(hello->locators, session->locators());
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
