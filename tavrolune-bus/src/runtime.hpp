#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/acceptor.hpp"
#include "tavrolune-bus/src/buffer_pool.hpp"
#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/connection.hpp"
#include "tavrolune-bus/src/connections.hpp"
#include "tavrolune-bus/src/dialler.hpp"
#include "tavrolune-bus/src/handshake_driver.hpp"
#include "tavrolune-bus/src/inbound.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/publisher.hpp"
#include "tavrolune-bus/src/reassembly.hpp"
#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"
#include "tavrolune-bus/src/scouting.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The engine behind a Session, and its network thread, which it starts and joins. The thread's
// loop waits on one epoll set and hands each event to the part it concerns: the listeners
// (Acceptor), the dials (Dialler), a connection's handshake (HandshakeDriver) or what it reads
// (Inbound), the scouting sockets (Scouting, whose Hellos go to the Dialler); between rounds it
// runs the work posted to it, the routing's bulk declarations and, every tick, the connections'
// timers (keep_leases) and the dials due again. The connections themselves are the
// ConnectionTable's. What was declared and who hears what is the Routing's, which the users'
// threads reach too; their publications go out on their own thread (publisher.hpp).
//
// Turns. The loop's work, for the events of one wait, is a turn, taken under `turn_mutex_`. A
// receiver whose queue is empty and whose answers come soon may take the turns in the network
// thread's place while it waits (QueueServer): it waits on the same epoll set, which hands an
// event to the thread that began its wait last, so the socket that brings its answer wakes it
// and not the network thread, which would then have to wake it. Such a turn leaves the samples of
// handlers to the network thread. Events fetched before a turn of the other thread began may
// name connections freed since: they are dropped, and the epoll set (level-triggered) reports
// again what is still ready.
//
// Locks. The network thread holds no lock while it reads or writes a socket, and none of its own
// but the turn's: its state (connections, handshakes, timers, scouting) is touched in turns alone.
// Shared with other threads are the Routing (its own lock, see routing.hpp), each Link's send
// queue (its own lock, released around every write), `commands_mutex_` (work posted to the
// network thread) and the Status lock (what the opening session waits for). No two of these are
// taken in another order than: the turn, status, then routing, then a link; a serving receiver
// only tries the turn's lock, holding no other.
namespace tavrolune_bus::detail {

class Runtime : public std::enable_shared_from_this<Runtime>, public QueueServer {
public:
    static tavrolune::Result<std::shared_ptr<Runtime>> start(Config config);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void close();
    bool closed() const noexcept { return stopping_.load(); }
    const ZenohId& zid() const noexcept { return zid_; }
    Mode mode() const noexcept { return mode_; }
    std::vector<std::string> locators() const;
    std::vector<ZenohId> connected() const;
    HeldForPeers held_for_peers() const {
        return {routing_->declared_bytes(), send_budget_->used(), reassembly_.used()};
    }
    SendCounters send_counters() const {
        return {send_budget_->dropped.load(std::memory_order_relaxed),
                send_budget_->block_timeouts.load(std::memory_order_relaxed)};
    }

    std::uint32_t add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue);
    void remove_subscriber(std::uint32_t id);
    std::unique_ptr<PublisherState> declare_publisher(KeyExpr key, PublisherOptions options);
    tavrolune::Result<void> publish(const PublisherState& publisher, const Encoding& encoding,
                                    std::span<const std::uint8_t> payload);
    tavrolune::Result<void> put(const KeyExpr& key, std::span<const std::uint8_t> payload,
                                const Encoding& encoding, const PutOptions& options);

    // The descriptors kept free for the program itself: the sessions a process accepts and
    // dials stay this many below its limit of open files.
    static constexpr std::size_t kReservedDescriptors = 256;

private:
    explicit Runtime(Config config);

    tavrolune::Result<void> setup();
    std::size_t session_limit() const;
    void log_listeners() const;
    tavrolune::Result<void> wait_for_first_connections();
    void run();
    // One turn of the session's work, for the events `events[0, n)`: by the network thread or a
    // serving receiver, under turn_mutex_. Returns how long the next wait may be.
    std::chrono::milliseconds turn(const epoll_event* events, int n);
    // QueueServer: a receiver waiting on an empty queue waits for the session's events in the
    // network thread's place and takes the turns they bring.
    bool enter() override;
    bool serve(std::optional<Clock::time_point> until) override;
    void leave() override;
    void rouse() override;
    // The network thread took a rouse meant for the serving receiver: it is written again, and
    // after the turn the network thread waits a moment for the receiver to take it.
    void pass_rouse_on();
    void await_passed_rouse();
    void handle(const epoll_event& event);
    void on_connection_event(Connection& c, std::uint32_t events);
    void on_scouting(bool group);
    void post(std::function<void()> command);
    void wake();
    void run_commands();
    void periodic(Clock::time_point now);
    void give_memory_back(Clock::time_point now);

    Config config_;
    ZenohId zid_;
    Mode mode_;
    std::shared_ptr<Routing> routing_;
    std::shared_ptr<SendBudget> send_budget_;
    std::shared_ptr<DeferredWrites> deferred_writes_;
    std::shared_ptr<BufferPool> buffers_;  // of received messages and batches
    ReassemblyBudget reassembly_;
    Status status_;
    Poller poller_;
    tavrolune::UniqueFd wake_;
    Watch wake_watch_{Watch::Kind::Wake, nullptr};
    Watch deferred_watch_{Watch::Kind::DeferredWrites, nullptr};
    std::atomic<bool> stopping_{false};
    // Held through every turn of the session's work, the network thread's and a serving receiver's.
    std::mutex turn_mutex_;
    std::atomic<bool> served_{false};       // a receiver serves (QueueServer)
    std::atomic<std::uint64_t> serves_{0};  // waits a receiver has served so far
    // Turns taken so far, by either: events fetched before the last turn began are stale.
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<bool> rouse_wanted_{false};  // a rouse was written that the serving receiver has not seen
    bool rouse_passed_ = false;              // the network thread's: it wrote the rouse again
    tavrolune::UniqueFd rouse_;
    Watch rouse_watch_{Watch::Kind::Rouse, nullptr};
    // A queue that left samples of a link behind has room again: the network thread looks.
    std::atomic<bool> room_{false};

    std::mutex commands_mutex_;
    std::vector<std::function<void()>> commands_;

    // The network thread's parts (and, once it is gone, the closing thread's).
    Dialler dialler_;
    ConnectionTable table_;
    HandshakeDriver handshakes_;
    Acceptor acceptor_;
    Inbound inbound_;
    std::optional<Scouting> scouting_;
    Watch scout_group_watch_{Watch::Kind::ScoutGroup, nullptr};
    Watch scout_unicast_watch_{Watch::Kind::ScoutUnicast, nullptr};
    Clock::time_point last_periodic_;
    std::size_t held_peak_ = 0;    // of what peers made us hold, since the last trim
    std::size_t held_last_ = 0;    // at the last tick
    Clock::time_point held_rose_;  // when it last grew
    Clock::time_point last_trim_;

    std::jthread thread_;  // the network thread, joined by close()
};

}  // namespace tavrolune_bus::detail
