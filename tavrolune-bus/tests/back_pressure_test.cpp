// A queue subscriber that reads slower than it is fed, in a process of its own: what a Block
// publisher sends it waits in its link, and its publisher waits, rather than being lost; a
// subscriber of the same stream on another link is not held up by it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-bus/tests/sessions.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace tavrolune_bus;
using namespace tavrolune_bus::sessiontest;
using namespace std::chrono_literals;
using tavrolune_testing::wait_until;

TEST(BackPressure, ASlowQueueSubscriberOfABlockPublisherGetsEverythingInOrderWhileAnotherKeepsUp) {
    // More than the publisher's send queue and both sockets hold: the publisher has to wait.
    constexpr std::uint64_t kMessages = 600;
    constexpr std::size_t kSize = 64 * 1024;
    const auto port = tavrolune_testing::free_tcp_port();
    Session publishing = open_or_die(config_for(Mode::Peer, {loopback(port)}));
    auto ready = publishing.declare_subscriber("flow/ready", 64);
    PublisherOptions block;
    block.congestion_control = CongestionControl::Block;
    auto pub = publishing.declare_publisher("flow/stream", block);
    ASSERT_TRUE(ready && pub);
    // A queue of 16 samples read one every 10 ms: some 100 times slower than it is fed.
    tavrolune_testing::ProgramProcess slow{
        TAVROLUNE_TEST_PEER,
        {"--connect", loopback(port), "--sub", "flow/stream", "--capacity", "16", "--pace-ms", "10",
         "--numbered", "--expect", std::to_string(kMessages), "--ready", "flow/ready", "--within", "120"}};
    ASSERT_GT(slow.pid(), 0);
    // The other, on a link of its own: a session of this process, read as fast as it comes.
    Session keeping_up = open_or_die(config_for(Mode::Peer, {}, {loopback(port)}));
    auto fast = keeping_up.declare_subscriber("flow/stream", 64);
    auto here = keeping_up.declare_publisher("flow/ready");
    ASSERT_TRUE(fast && here);
    // A subscriber's ready sample follows its subscription on its link: once both came, the
    // stream reaches both.
    bool slow_ready = false;
    bool fast_ready = false;
    ASSERT_TRUE(wait_until(
        [&] {
            (void)here->put(text_bytes("here"));
            for (const Sample& s : ready->take_all()) (s.payload.empty() ? slow_ready : fast_ready) = true;
            return slow_ready && fast_ready;
        },
        20s));

    std::atomic<std::uint64_t> fast_got{0};
    std::atomic<bool> fast_in_order{true};
    std::thread reader([&] {
        while (fast_got.load() < kMessages) {
            auto s = fast->recv_for(60s);
            if (!s) return;
            if (number_of(*s) != fast_got.load()) fast_in_order = false;
            ++fast_got;
        }
    });
    for (std::uint64_t n = 0; n < kMessages; ++n) ASSERT_TRUE(pub->put(numbered(n, kSize)));
    reader.join();
    EXPECT_EQ(fast_got.load(), kMessages);
    EXPECT_TRUE(fast_in_order.load());
    EXPECT_EQ(fast->dropped(), 0u);
    // The slow one has what its link holds still to read, at its own pace.
    EXPECT_FALSE(slow.wait_exit(0ms)) << "the other subscriber waited for the slow one";
    EXPECT_EQ(slow.wait_exit(120s), 0) << slow.out() << slow.err();
    EXPECT_NE(slow.out().find("received " + std::to_string(kMessages)), std::string::npos) << slow.out();
    EXPECT_EQ(publishing.send_counters().dropped, 0u);
    EXPECT_EQ(publishing.send_counters().block_timeouts, 0u);
}

}  // namespace
