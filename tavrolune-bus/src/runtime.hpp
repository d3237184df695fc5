#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/batch_reader.hpp"
#include "tavrolune-bus/src/buffer_pool.hpp"
#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/delivery.hpp"
#include "tavrolune-bus/src/handshake.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/publication.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"
#include "tavrolune-bus/src/reassembly.hpp"
#include "tavrolune-bus/src/routing.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"
#include "tavrolune-bus/src/scouting.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The engine behind a Session. The network thread owns the links: it accepts and dials, drives
// each link's handshake (Handshake), reads batches (BatchReader), puts fragments together
// (Reassembly), keeps the timers (handshake deadlines, leases, keep-alives, dial retries) and the
// scouting (Scouting). What was declared and who hears what is the Routing's, which the users'
// threads reach too.
//
// Locks. The network thread holds no lock while it reads or writes a socket, and none of its own:
// its state (links, handshakes, timers, scouting) is touched by it alone. Shared with other
// threads are the Routing (its own lock, see routing.hpp), each Link's send queue (its own lock,
// released around every write), `commands_mutex_` (work posted to the network thread) and
// `status_mutex_` (what the opening session waits for). No two of these are taken in another
// order than: status, then routing, then a link.
namespace tavrolune_bus::detail {

// A publisher: its settings and the route the routing keeps up to date. Removing it from the
// routing is its destructor's job.
struct PublisherState {
    PublisherState(std::shared_ptr<Routing> routing, KeyExpr k);
    ~PublisherState();
    PublisherState(const PublisherState&) = delete;
    PublisherState& operator=(const PublisherState&) = delete;

    KeyExpr key;
    std::uint8_t qos = wire::kDefaultQos;
    CongestionControl congestion = CongestionControl::Drop;
    Encoding encoding;
    std::shared_ptr<Routing> routing;
    Routing::Publication publication;
};

// What epoll reports on: the tag says what the pointer is.
struct Watch {
    enum class Kind : std::uint8_t { Wake, Listener, Connection, ScoutGroup, ScoutUnicast } kind;
    void* object = nullptr;
};

// One TCP connection, from the connect or accept on; a face of the routing once established.
// The network thread's alone.
struct Connection {
    Connection(std::uint64_t id, bool outbound, std::string endpoint, ReassemblyBudget& budget,
               std::size_t max_message);

    std::uint64_t id;
    bool outbound;
    std::string endpoint;               // dialed endpoint, or the remote address
    std::optional<std::size_t> target;  // index of the connect endpoint it serves
    ZenohId hello_zid;                  // the id a Hello announced, when dialed because of it
    std::shared_ptr<Link> link;
    Watch watch{Watch::Kind::Connection, nullptr};

    bool connecting = false;  // a dial whose connect is under way
    bool closed = false;
    std::optional<Handshake> handshake;  // until established
    Clock::time_point accepted;          // when it was accepted or dialed
    Clock::time_point deadline;          // of the handshake

    bool established = false;
    bool face = false;  // a face of the routing
    Negotiated negotiated;
    BatchReader reader;
    std::uint64_t rx_last_sn[2] = {0, 0};  // best effort, reliable
    Reassembly defrag[2];
    Clock::time_point last_rx;
    bool routing_heavy = false;  // its last read brought many declarations or interests
};

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    static tavrolune::Result<std::shared_ptr<Runtime>> start(Config config);
    ~Runtime();

    void close();
    bool closed() const noexcept { return stopping_.load(); }
    const ZenohId& zid() const noexcept { return zid_; }
    Mode mode() const noexcept { return mode_; }
    std::vector<std::string> locators() const;
    std::vector<ZenohId> connected() const;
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
    // Dials to scouted nodes under way at once; Zenoh dials the nodes it scouts one at a time.
    static constexpr std::size_t kHelloDials = 4;

private:
    explicit Runtime(Config config);

    tavrolune::Result<void> setup();
    tavrolune::Result<void> wait_for_first_connections();
    void run();
    void post(std::function<void()> command);
    void watch(int fd, Watch* w, std::uint32_t events);
    void notify_status();

    // The network thread.
    struct Listener;
    void on_accept(Listener& listener);
    bool admit(const std::string& remote);
    void pause(Listener& listener, int err);
    Connection* dial(const std::string& endpoint, const net::Address& address,
                     std::optional<std::size_t> target);
    Connection& add_connection(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                               std::optional<std::size_t> target);
    void start_connect(std::size_t target);
    void on_connection_event(Connection& c, std::uint32_t events);
    void on_readable(Connection& c);
    bool process_batch(Connection& c, std::span<const std::uint8_t> batch);
    bool step_handshake(Connection& c, const wire::TransportMessage& m);
    bool accept_sn(Connection& c, bool reliable, std::uint64_t sn);
    bool process_fragment(Connection& c, const wire::TransportMessage& m);
    bool handle_network(Connection& c, const wire::NetworkMessage& m,
                        const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    bool handle_push(Connection& c, const wire::Push& push,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    bool apply(Connection& c, const Routing::Answer& answer, std::string_view what);
    // Closes the faces; false when `current` (the link being read, if any) was among them.
    bool close_faces(const Connection* current, const Routing::Closings& closings);
    void established(Connection& c);
    void fail(Connection& c, std::uint8_t reason, const std::string& why);
    void leave_routing(Connection& c);
    void teardown(Connection& c);
    void reap();
    void periodic(Clock::time_point now);
    void on_scouting(bool group);
    void give_memory_back(Clock::time_point now);
    Connection* find(std::uint64_t id);

    Config config_;
    ZenohId zid_;
    Mode mode_;
    std::shared_ptr<Routing> routing_;
    std::shared_ptr<SendBudget> send_budget_;

    tavrolune::UniqueFd epoll_;
    tavrolune::UniqueFd wake_;
    Watch wake_watch_{Watch::Kind::Wake, nullptr};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex commands_mutex_;
    std::vector<std::function<void()>> commands_;

    // What the opening session waits for; the network thread changes it under the lock.
    mutable std::mutex status_mutex_;
    std::condition_variable status_changed_;
    struct ConnectTarget {
        std::string endpoint;
        Connection* active = nullptr;
        Clock::time_point next_attempt;
        std::uint64_t backoff_ms = 0;
        bool tried = false;      // the first attempt has finished, one way or the other
        bool connected = false;  // an attempt reached the established state
        std::string last_error;
        std::optional<ZenohId> zid;  // of the node found there
    };
    std::vector<ConnectTarget> targets_;

    // Set up before the network thread starts, read-only afterwards (but for the pause state,
    // which only the network thread touches).
    struct Listener {
        tavrolune::UniqueFd fd;
        net::Address bound;
        Watch watch{Watch::Kind::Listener, nullptr};
        bool paused = false;  // out of descriptors: not watched until `resume_at`
        Clock::time_point resume_at;
        std::chrono::milliseconds backoff{0};
    };
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::optional<Scouting> scouting_;
    Watch scout_group_watch_{Watch::Kind::ScoutGroup, nullptr};
    Watch scout_unicast_watch_{Watch::Kind::ScoutUnicast, nullptr};
    std::size_t session_limit_ = 0;

    // The network thread's.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::uint64_t next_connection_id_ = 1;
    // Zids by their bytes (a set's order; ZenohId's own order is by value, where 01 and 01 00 tie).
    struct ZidOrder {
        bool operator()(const ZenohId& a, const ZenohId& b) const noexcept {
            if (a.size != b.size) return a.size < b.size;
            return std::memcmp(a.bytes.data(), b.bytes.data(),
                               std::min<std::size_t>(a.size, a.bytes.size())) < 0;
        }
    };
    std::set<ZenohId, ZidOrder> dialing_;  // zids being dialed after a Hello
    std::shared_ptr<BufferPool> buffers_;  // of received messages and batches
    ReassemblyBudget reassembly_;
    ReadScratch read_scratch_;  // shared by every link's reads
    Clock::time_point last_periodic_;
    RateLimit refusals_;
    RateLimit descriptor_warnings_;
    RateLimit closing_warnings_;
    RateLimit refusal_warnings_;
    RateLimit evictions_;
    std::size_t held_peak_ = 0;  // of what peers made us hold, since the last trim
    Clock::time_point last_trim_;
    std::size_t routed_ = 0;  // declarations and interests of the link being read, this round
    bool departing_ = false;  // the routing is still ending the subscriptions of links gone
    // The batch being handled, and its shared copy once a sample needed one.
    std::span<const std::uint8_t> batch_;
    std::shared_ptr<const std::vector<std::uint8_t>> batch_copy_;
    Delivery delivery_;  // the batch's samples for this session's subscribers
    // The route of the batch's last push: pushes in a row on one key look it up once a batch.
    // Forgotten with the batch, and at any other network message (it may change routes); a
    // subscription of this session's made meanwhile is found at the next batch.
    struct LastPush {
        bool valid = false;
        std::uint16_t scope = 0;
        bool sender_mapping = false;
        std::string suffix;
        Routing::PushRoute found;
        bool matches(const wire::WireExpr& key) const noexcept {
            return valid && key.scope == scope && key.sender_mapping == sender_mapping &&
                   key.suffix == suffix;
        }
        void remember(const wire::WireExpr& key, Routing::PushRoute route) {
            valid = true;
            scope = key.scope;
            sender_mapping = key.sender_mapping;
            suffix.assign(key.suffix);
            found = std::move(route);
        }
        void reset() {
            if (!valid) return;
            valid = false;
            found = {};
        }
    } last_push_;
};

}  // namespace tavrolune_bus::detail
