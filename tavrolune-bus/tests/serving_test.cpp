// A queue's receiver whose samples come quickly waits for the session's events in the network
// thread's place and does the work they bring: what it waits for still reaches it when it comes
// another way (a put of its own process, the session's close), and handlers still run on the
// network thread alone.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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
using Clock = std::chrono::steady_clock;
using tavrolune_testing::wait_until;

// Puts sample n on `pub` from a thread of its own once asked for it (ask(n + 1)): the asker's
// wait for it is as short as a wake of that thread, so the asker waits in the network's place.
class Putter {
public:
    explicit Putter(const Publisher& pub)
        : thread_([this, &pub] {
              std::uint64_t sent = 0;
              while (true) {
                  {
                      std::unique_lock lock{mutex_};
                      asked_.wait(lock, [&] { return wanted_ > sent || done_; });
                      if (wanted_ <= sent) return;
                  }
                  (void)pub.put(numbered(sent++));
              }
          }) {}
    ~Putter() {
        {
            std::lock_guard lock{mutex_};
            done_ = true;
        }
        asked_.notify_one();
        thread_.join();
    }
    void ask(std::uint64_t wanted) {
        {
            std::lock_guard lock{mutex_};
            wanted_ = wanted;
        }
        asked_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable asked_;
    std::uint64_t wanted_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// Longer than several ticks of the network thread, each of which makes it the thread that the
// next event goes to: a put's wake meant for the receiver is then passed on by it.
TEST(ServingReceiver, IsWokenByEveryPutOfItsOwnProcessAndByTheSessionsClose) {
    Session s = open_or_die(config_for(Mode::Peer, {}));
    auto sub = s.declare_subscriber("serve/local", 4);
    auto pub = s.declare_publisher("serve/local");
    ASSERT_TRUE(sub && pub);
    Clock::duration longest{0};
    std::uint64_t n = 0;
    {
        Putter putter{*pub};
        const auto until = Clock::now() + 1500ms;
        for (; Clock::now() < until; ++n) {
            const auto asked = Clock::now();
            putter.ask(n + 1);
            auto got = sub->recv_for(5s);
            ASSERT_TRUE(got) << "sample " << n << ": " << got.error().to_string();
            ASSERT_EQ(number_of(*got), n);
            longest = std::max(longest, Clock::now() - asked);
        }
    }
    EXPECT_GT(n, 100u);
    // A wake that never came would show as the longest wait of a serving receiver, a second.
    EXPECT_LT(longest, 500ms) << "over " << n << " samples";

    // Its receive right after those, with nothing to come: the close ends it.
    std::atomic<bool> receiving{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> closed_seen{false};
    std::thread receiver([&] {
        receiving = true;
        auto got = sub->recv();
        closed_seen = !got && got.error().message == "channel is empty and closed";
        returned = true;
    });
    ASSERT_TRUE(wait_until([&] { return receiving.load(); }, 5s));
    const auto closing = Clock::now();
    ASSERT_TRUE(s.close());
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 5s));
    EXPECT_LT(Clock::now() - closing, 500ms);
    receiver.join();
    EXPECT_TRUE(closed_seen.load());
}

std::string thread_name() {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Samples of another node, read by a serving receiver's turns, reach their handler on the
// network thread, as they do when the network thread reads them: code that waits in a receive
// never finds a handler running inside its own wait.
TEST(ServingReceiver, LeavesHandlersToTheNetworkThread) {
    const auto port = tavrolune_testing::free_tcp_port();
    Session s = open_or_die(config_for(Mode::Peer, {loopback(port)}));
    std::mutex mutex;
    std::set<std::string> handled_on;
    std::atomic<int> handled{0};
    auto remote = s.declare_subscriber("serve/remote", [&](Sample&&) {
        std::lock_guard lock{mutex};
        handled_on.insert(thread_name());
        ++handled;
    });
    auto sub = s.declare_subscriber("serve/local", 4);
    auto pub = s.declare_publisher("serve/local");
    ASSERT_TRUE(remote && sub && pub);
    // A sample every 10 ms from another process.
    tavrolune_testing::ProgramProcess peer{TAVROLUNE_TEST_PEER,
                                           {"--connect", loopback(port), "--pub", "serve/remote"}};
    ASSERT_GT(peer.pid(), 0);
    Putter putter{*pub};
    std::uint64_t n = 0;
    const bool enough = wait_until(
        [&] {
            // Receives in quick succession: this thread waits in the network's place.
            for (int i = 0; i < 50; ++i, ++n) {
                putter.ask(n + 1);
                auto got = sub->recv_for(5s);
                if (!got || number_of(*got) != n) return false;
            }
            return handled.load() >= 30;
        },
        20s);
    ASSERT_TRUE(enough) << "handled " << handled.load() << " after " << n << " local samples";
    std::lock_guard lock{mutex};
    EXPECT_EQ(handled_on, std::set<std::string>{"bus network"});
}

}  // namespace
