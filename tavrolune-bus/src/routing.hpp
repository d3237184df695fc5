#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"
#include "tavrolune-core/src/result.hpp"

// Who hears what: the session's own subscribers and publishers, the subscriptions, expression ids
// and interests each remote node ("face") declared, the declarations we owe each face, and the
// routes of publications that follow from all of them.
//
// Lock discipline. One mutex guards every table, and every public method takes it for its whole
// run, so the tables can be changed from the network thread (what faces declare) and from the
// session's users (their subscribers and publishers) alike. Under it nothing blocks and nothing
// touches a socket: declarations for a face are appended to its link's queue (Link::enqueue, whose
// own lock nests inside this one), and the links are written to (Link::kick) after it is released.
// Puts never take it: a publisher reads its route from its RouteSlot, and a put without one finds
// the slot of its key in a table published whole (only a key put for the first time, or again
// after 64 others, waits for the lock once). The routing replaces a route when a subscription it
// matches comes or goes, and only those routes.
namespace tavrolune_bus::detail {

struct Route {
    std::vector<std::shared_ptr<SampleQueue>> local;
    std::vector<std::shared_ptr<Link>> remote;
};

// The current route of one publication key. A put loads it without a lock of the routing's (a
// few atomic steps, which a store holds no longer than a pointer's swap) and sends outside any
// lock; the routing stores a new route when subscriptions change.
class RouteSlot {
public:
    std::shared_ptr<const Route> load() const { return route_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const Route> route) {
        route_.store(std::move(route), std::memory_order_release);
    }

private:
    std::atomic<std::shared_ptr<const Route>> route_{std::make_shared<const Route>()};
};

class Routing {
public:
    using FaceId = std::uint64_t;

    // Memory a face's declarations may hold (expression ids, subscriptions, interests, counted as
    // their key bytes plus the cost of an entry), and all faces together.
    struct Limits {
        std::size_t face_bytes = 4u << 20;
        std::size_t total_bytes = 64u << 20;
    };
    // The longest key a face may declare or use: what one suffix on the wire can carry.
    static constexpr std::size_t kMaxKeyBytes = 65535;
    // Matching costs the product of two keys' chunk counts: keys from faces have at most this many.
    static constexpr std::size_t kMaxKeyChunks = 256;
    // The bookkeeping of one declaration, charged to its face on top of its key's bytes.
    static constexpr std::size_t kEntryBytes = 96;

    // Faces the network thread must close, with the Close reason and why (for the log): the face
    // that broke a bound, or, when all faces together hold too much, the one holding the most.
    struct Closing {
        FaceId face = 0;
        std::uint8_t reason = wire::close_reason::kInvalid;
        std::string why;
    };
    using Closings = std::vector<Closing>;
    // What handling a face's declaration or interest came to: faces to close, and when the
    // message was ignored, why (for the log, which is written outside the lock).
    struct Answer {
        Closings closings;
        std::string ignored;
        std::string refused;  // declarations refused past the face's bound (a warning)
    };
    // Current answers of a face not yet written to its socket: past this many it asks faster
    // than it reads, and is closed.
    static constexpr std::size_t kInterestsInFlight = 64;

    // Tests hold a routing operation here, under the lock, to show what does not wait for it.
    // Null in production: one predictable branch per routing operation, none on a put's path.
    static inline std::atomic<void (*)()> hold_for_testing{nullptr};

    Routing(Mode mode, Limits limits);

    // ----- the session's own entities; any thread -----
    std::uint32_t add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue);
    // The queue of the removed subscriber (the caller closes it), if it existed.
    std::shared_ptr<SampleQueue> remove_subscriber(std::uint32_t id);
    struct Publication {
        std::uint32_t id = 0;
        std::shared_ptr<RouteSlot> route;
    };
    Publication add_publisher(const KeyExpr& key);
    void remove_publisher(std::uint32_t id);
    // The route of a put without a publisher; the most recent keys keep theirs up to date.
    std::shared_ptr<const Route> route_of_put(const KeyExpr& key);
    // Every local subscriber's queue, taken out (the session is closing).
    std::vector<std::shared_ptr<SampleQueue>> take_subscribers();

    // ----- faces; the network thread -----
    // A transport is established: its initial declarations are queued (our interest in its
    // subscriptions if it answers only to interests, our subscriptions, the initial final).
    void add_face(FaceId face, const ZenohId& zid, Mode remote_mode, std::shared_ptr<Link> link);
    // Its declarations go as if each had been undeclared.
    void remove_face(FaceId face);
    Answer on_declare(FaceId face, const wire::Declare& declare);
    Answer on_interest(FaceId face, const wire::Interest& interest);
    // The key of a push resolved and checked, and its route; a Closing when the key breaks a
    // bound, nothing (with a reason for the log) when the push is to be dropped.
    struct PushRoute {
        std::shared_ptr<const std::string> key;  // canonical
        std::shared_ptr<const Route> route;
        std::optional<Closing> closing;
        std::string dropped;  // why the push goes nowhere, when it does not resolve
    };
    PushRoute route_of_push(FaceId source, const wire::WireExpr& key);

    // ----- what users and the start-up wait read -----
    std::vector<ZenohId> connected() const;
    bool any_face() const;
    // What the faces' declarations hold, as charged to them.
    std::size_t declared_bytes() const;
    // Whether every peer face has sent the final of its initial declarations.
    bool initial_declarations_done() const;

private:
    struct Declared {
        std::uint32_t id = 0;
        std::uint32_t sources = 0;  // how many subscriptions this one declaration stands for
    };
    using DeclaredKey = std::pair<std::optional<std::uint32_t>, std::string>;  // interest, key
    struct RemoteInterest {
        bool aggregate = false;
        std::optional<std::string> key;
    };
    struct Face {
        FaceId id = 0;
        ZenohId zid;
        Mode remote_mode = Mode::Peer;
        std::shared_ptr<Link> link;
        std::optional<std::uint32_t> our_interest;
        bool our_interest_final = false;
        bool initial_final = false;
        std::unordered_map<std::uint16_t, std::string> expressions;   // ids it declared, in its mapping
        std::unordered_map<std::uint32_t, std::string> subscribers;   // canonical keys
        std::unordered_map<std::uint32_t, RemoteInterest> interests;  // future interests in subscribers
        std::map<DeclaredKey, Declared> declared;                     // what we declared to it
        std::uint32_t next_declaration = 1;
        std::size_t bytes = 0;  // declaration memory charged to it
        // What we pushed to it, counted as it counts what it holds of ours; past half its bound,
        // further subscriptions are covered by one on every key instead (`aggregated` of them).
        std::size_t pushed_bytes = 0;
        std::size_t aggregated = 0;
        std::uint32_t catch_all = 0;                  // the id of that subscription while declared
        std::deque<std::uint64_t> answers_in_flight;  // queued_through() of each current answer
    };
    struct PutSlot {
        std::uint32_t publisher = 0;
        std::shared_ptr<RouteSlot> route;
        mutable std::atomic<bool> used{true};  // put since the last eviction looked
    };
    using PutTable = std::unordered_map<std::string, std::shared_ptr<PutSlot>>;
    struct PublisherEntry {
        KeyExpr key;
        std::shared_ptr<RouteSlot> slot;
        std::unordered_map<FaceId, std::size_t> matches;  // the face's subscriptions that intersect key
    };
    struct LocalSubscriber {
        KeyExpr key;
        std::shared_ptr<SampleQueue> queue;
    };
    using Kicks = std::set<std::shared_ptr<Link>>;

    static void kick(const Kicks& kicks);
    Face* find(FaceId face);
    const Face* find(FaceId face) const;

    // Sources of subscriptions: the session itself (nullptr) or a face.
    bool pushed_to(const Face& target) const;
    bool passes_on(const Face* source, const Face& target) const;
    bool forwards(const Face* source, const Face& target) const;
    bool wants_everything(const Face& face) const;
    bool wants(const Face& face, std::string_view key) const;

    void subscription_changed(const Face* source, const std::string& key, bool added, Kicks& kicks);
    void owe(Face& face, std::optional<std::uint32_t> interest, const std::string& key, Kicks& kicks);
    void forgive(Face& face, std::optional<std::uint32_t> interest, const std::string& key, Kicks& kicks);
    template <typename Each>
    void each_subscription_except(const Face* except, Each&& each) const;

    void publisher_matches(const Face& face, const std::string& key, int delta);
    void rebuild(PublisherEntry& publisher);
    void rebuild_all();
    void local_subscription_changed(const KeyExpr& key, bool added, Kicks& kicks);
    std::uint32_t add_publisher_locked(const KeyExpr& key);
    // Remembered routes of pushes that a subscription on `key` may change, or all of them.
    void forget_pushes(const std::string& key);
    void forget_pushes() { push_routes_.clear(); }
    static void held();

    // The key a face names, prefix and suffix joined: NotFound for an expression id it never
    // declared, Protocol when the key would be longer than kMaxKeyBytes.
    tavrolune::Result<std::string> resolve(const Face& face, const wire::WireExpr& key) const;
    // The same in canonical form, for a subscription, push or interest: InvalidArgument when it is
    // not a key expression, Protocol when it has more than kMaxKeyChunks chunks too.
    tavrolune::Result<KeyExpr> remote_key(const Face& face, const wire::WireExpr& key) const;
    // A key that breaks a bound (Protocol) closes the face ("<verb> <why>"); any other failure
    // ignores the message ("<what> <why>").
    static void refuse(FaceId face, const tavrolune::Error& error, std::string_view verb,
                       std::string_view what, Answer& answer);
    // Charges (or gives back) a declaration to its face; false, with the refusal in `answer`,
    // when the face would pass its bound.
    bool charge(Face& face, std::size_t key_bytes, bool add, Answer& answer);
    bool interest_in_flight_room(Face& face, Answer& answer);
    void drop_interest(Face& face, std::uint32_t interest, Kicks& kicks);
    void answer_interest(Face& face, const wire::Interest& interest, Kicks& kicks, Answer& answer);
    void remove_remote_subscription(Face& face, std::uint32_t id, Kicks& kicks, Answer& answer);

    const Mode mode_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, LocalSubscriber> subscribers_;
    std::uint32_t next_subscriber_ = 1;
    std::map<std::uint32_t, PublisherEntry> publishers_;
    std::uint32_t next_publisher_ = 1;
    std::atomic<std::shared_ptr<const PutTable>> put_table_{std::make_shared<const PutTable>()};
    std::map<FaceId, Face> faces_;
    std::uint32_t next_interest_ = 1;
    std::size_t total_bytes_ = 0;
    // Routes of pushes by source face and key, for the tables as they are now.
    struct CachedPush {
        std::shared_ptr<const std::string> key;
        std::shared_ptr<const Route> route;
    };
    std::unordered_map<std::string, CachedPush> push_routes_;
    std::string probe_;  // keeps its capacity: a cache hit allocates nothing
};

}  // namespace tavrolune_bus::detail
