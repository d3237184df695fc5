#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tavrolune-bus/src/batch_reader.hpp"
#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/net.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The engine behind a Session: one network thread (epoll over listeners, links and scouting
// sockets), the handshake state machines, the routing tables and the subscriber queues.
namespace tavrolune_bus::detail {

using Clock = std::chrono::steady_clock;

// A subscriber's bounded first-in-first-out queue; a full queue drops the newest sample.
class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    void push(Sample sample);
    tavrolune::Result<Sample> pop(std::optional<Clock::time_point> deadline,
                                  const std::stop_token& stop = {});
    std::vector<Sample> take_all();
    void close();
    std::size_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Sample> samples_;
    std::size_t capacity_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

struct Route {
    std::vector<std::shared_ptr<SampleQueue>> local;
    std::vector<std::shared_ptr<Link>> remote;
};

// The cached targets of a publisher, refreshed when the routing tables change.
struct PublisherState {
    KeyExpr key;
    std::uint8_t qos = wire::kDefaultQos;
    CongestionControl congestion = CongestionControl::Drop;
    Encoding encoding;
    std::mutex mutex;
    std::uint64_t generation = 0;  // 0: never computed
    Route route;
    explicit PublisherState(KeyExpr k) : key(std::move(k)) {}
};

// What epoll reports on: the tag says what the pointer is.
struct Watch {
    enum class Kind : std::uint8_t { Wake, Listener, Connection, ScoutGroup, ScoutUnicast } kind;
    void* object = nullptr;
};

// One TCP connection, from the handshake on; a "face" of the routing once established.
struct Connection {
    enum class State : std::uint8_t {
        Connecting,
        InitSent,
        OpenSent,
        AwaitInit,
        AwaitOpen,
        Established,
        Closed
    };

    std::uint64_t id = 0;
    State state = State::Connecting;
    bool outbound = false;
    std::string endpoint;               // dialed endpoint, or the remote address
    std::optional<std::size_t> target;  // index of the connect endpoint it serves
    ZenohId hello_zid;                  // the id a Hello announced, when dialed because of it
    std::shared_ptr<Link> link;
    Watch watch{Watch::Kind::Connection, nullptr};
    Clock::time_point deadline;        // of the handshake
    std::vector<std::uint8_t> cookie;  // ours (acceptor)

    // Negotiated.
    ZenohId remote_zid;
    Mode remote_mode = Mode::Peer;
    std::uint16_t batch_size = 65535;
    std::uint8_t resolution = 0x0A;
    std::uint64_t patch = 0;
    std::uint64_t sn_mask = 0x0FFFFFFF;
    std::uint64_t remote_lease_ms = 10000;
    std::uint64_t rx_last_sn[2] = {0, 0};  // best effort, reliable

    // Receive side.
    BatchReader reader;
    struct Defrag {
        std::vector<std::uint8_t> buffer;
        bool active = false;
        std::uint64_t next_sn = 0;
        std::size_t last_size = 0;  // of the previous message, to size the next one's buffer
    } defrag[2];
    Clock::time_point last_rx;

    // Routing state of the face.
    std::unordered_map<std::uint16_t, std::string> remote_keyexprs;
    std::unordered_map<std::uint32_t, std::string> remote_subs;
    struct RemoteInterest {
        bool aggregate = false;
        std::optional<std::string> key;
    };
    std::unordered_map<std::uint32_t, RemoteInterest> interests;  // future interests in subscribers
    std::map<std::pair<std::optional<std::uint32_t>, std::string>, std::uint32_t> declared;
    std::uint32_t next_decl_id = 1;
    std::optional<std::uint32_t> our_interest;
    bool our_interest_final = false;
    bool initial_final = false;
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

    std::uint32_t add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue);
    void remove_subscriber(std::uint32_t id);
    tavrolune::Result<void> publish(PublisherState& publisher, const Encoding& encoding,
                                    std::span<const std::uint8_t> payload);
    tavrolune::Result<void> put(const KeyExpr& key, std::span<const std::uint8_t> payload,
                                const Encoding& encoding, const PutOptions& options);

private:
    explicit Runtime(Config config);

    tavrolune::Result<void> setup();
    tavrolune::Result<void> wait_for_first_connections();
    void run();
    void post(std::function<void()> command);
    void watch(int fd, Watch* w, std::uint32_t events);

    // Network thread; `mutex_` held unless said otherwise.
    void on_accept(int listener_fd);
    void on_connection_event(Connection& c, std::uint32_t events);
    void on_readable(Connection& c);
    bool process_batch(Connection& c, std::span<const std::uint8_t> batch);
    bool process_handshake(Connection& c, const wire::TransportMessage& m);
    bool accept_sn(Connection& c, bool reliable, std::uint64_t sn);
    bool process_fragment(Connection& c, const wire::TransportMessage& m);
    bool handle_network(Connection& c, const wire::NetworkMessage& m,
                        const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    void handle_push(Connection& c, const wire::Push& push,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& storage);
    void handle_declare(Connection& c, const wire::Declare& d);
    void handle_interest(Connection& c, const wire::Interest& i);
    std::optional<std::string> resolve(const Connection& c, const wire::WireExpr& key) const;
    void established(Connection& c);
    void fail(Connection& c, std::uint8_t reason, const std::string& why);
    void teardown(Connection& c);
    void reap();
    void periodic(Clock::time_point now);
    void start_connect(std::size_t target);
    Connection& add_connection(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                               std::optional<std::size_t> target);
    Connection* dial(const std::string& endpoint, const net::Address& address,
                     std::optional<std::size_t> target);
    void on_scout_datagram(int fd, bool group);
    void send_scout();

    // Routing.
    void changed();
    void sync_if_changed();
    void sync_declarations(Connection& face);
    bool face_gets_pushed_declarations(const Connection& face) const;
    std::set<std::string> pushed_keys_for(const Connection& face) const;
    std::vector<std::string> subscriptions_for(const Connection& face) const;
    bool face_wants(const Connection& face, std::string_view key) const;
    bool forwards(const Connection* source, const Connection& target) const;
    Route compute_route(const Connection* source, std::string_view key) const;
    template <typename Encode>
    void send_control(Connection& face, Encode&& encode) {
        face.link->send(encode, {}, 64, CongestionControl::Block, true);
    }

    Config config_;
    ZenohId zid_;
    Mode mode_;

    tavrolune::UniqueFd epoll_;
    tavrolune::UniqueFd wake_;
    Watch wake_watch_{Watch::Kind::Wake, nullptr};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex commands_mutex_;
    std::vector<std::function<void()>> commands_;

    mutable std::mutex mutex_;
    std::condition_variable state_changed_;
    std::atomic<std::uint64_t> generation_{1};
    bool declarations_dirty_ = false;

    struct Listener {
        tavrolune::UniqueFd fd;
        net::Address bound;
        Watch watch{Watch::Kind::Listener, nullptr};
    };
    std::vector<std::unique_ptr<Listener>> listeners_;

    struct LocalSubscriber {
        KeyExpr key;
        std::shared_ptr<SampleQueue> queue;
    };
    std::map<std::uint32_t, LocalSubscriber> local_subs_;
    std::uint32_t next_sub_id_ = 1;
    std::uint32_t next_interest_id_ = 1;

    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t next_connection_id_ = 1;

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

    // Scouting.
    std::optional<net::ScoutingSockets> scouting_;
    in_addr scouting_interface_{};
    Watch scout_group_watch_{Watch::Kind::ScoutGroup, nullptr};
    Watch scout_unicast_watch_{Watch::Kind::ScoutUnicast, nullptr};
    Clock::time_point next_scout_;
    std::chrono::milliseconds scout_period_{1000};
    // Zids by their bytes (a set's order; ZenohId's own order is by value, where 01 and 01 00 tie).
    struct ZidOrder {
        bool operator()(const ZenohId& a, const ZenohId& b) const noexcept {
            if (a.size != b.size) return a.size < b.size;
            return std::memcmp(a.bytes.data(), b.bytes.data(),
                               std::min<std::size_t>(a.size, a.bytes.size())) < 0;
        }
    };
    std::set<ZenohId, ZidOrder> dialing_;                // zids being dialed after a Hello
    std::map<std::string, Clock::time_point> scouters_;  // where Scouts came from lately

    // Routes of received pushes, by source connection and key, for the current generation.
    std::uint64_t route_cache_generation_ = 0;
    std::unordered_map<std::string, Route> route_cache_;
    std::string route_probe_;
    // The batch being handled, and its shared copy once a sample needed one.
    std::span<const std::uint8_t> batch_;
    std::shared_ptr<const std::vector<std::uint8_t>> batch_copy_;
    std::vector<std::uint8_t> read_scratch_;  // shared by every link's reads
    Clock::time_point last_periodic_;
};

}  // namespace tavrolune_bus::detail
