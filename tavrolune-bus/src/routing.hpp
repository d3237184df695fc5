#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/route.hpp"
#include "tavrolune-bus/src/route_index.hpp"
#include "tavrolune-bus/src/routing_tables.hpp"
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
//
// Cost. A declaration costs what it touches: the publications it may match are found through
// their first chunk, the routes of pushes it may change through generations, the declarations
// owed to each face through a hash. What a face is told in bulk (the initial declarations of a
// peer, the answer to an interest) is made by work() a slice at a time, in key order, between the
// network thread's other work, while the face's link has taken what it was given, and within a
// budget of bytes per face and second.
namespace tavrolune_bus::detail {

class Routing {
public:
    using FaceId = detail::FaceId;
    using Clock = std::chrono::steady_clock;

    // Memory a face's declarations may hold (expression ids, subscriptions, interests, each counted
    // as what the tables hold for it, see kSubscriptionBytes), and all faces together (with what we
    // hold of what we told each of them, and what the faces gone still hold until their
    // subscriptions have ended).
    struct Limits {
        std::size_t face_bytes = 4u << 20;
        std::size_t total_bytes = 64u << 20;
    };
    // The longest key a face may declare or use: what one suffix on the wire can carry.
    static constexpr std::size_t kMaxKeyBytes = 65535;
    // Matching costs the product of two keys' chunk counts: keys from faces have at most this many.
    static constexpr std::size_t kMaxKeyChunks = 256;
    // What the tables hold for a declaration, charged to its face: the entries it makes (nodes of
    // hash tables and trees, with their share of the buckets, up to two a node just after a table
    // grew) and its key's storage, as many times as the key is kept. Measured on the allocator of
    // the development machine (glibc, 64-bit) as the growth of resident memory per declaration.
    // A subscription is kept by its face's table, the index of keys with its order and sources, its
    // key twice; one with wildcards by the face's and the index's lists of those, its key once more.
    static constexpr std::size_t kSubscriptionBytes = 288;
    static constexpr std::size_t kWildcardBytes = 144;
    static constexpr std::size_t kExpressionBytes = 80;
    static constexpr std::size_t kInterestBytes = 96;
    // What we told a face of another's subscriptions (the declaration it holds of ours, its id):
    // state this session keeps for the face it tells, charged to what all faces hold together.
    static constexpr std::size_t kToldBytes = 96;
    // A key's storage beyond the string that holds it: none for a short one (held in place),
    // else its bytes and terminator in a block of the allocator.
    static constexpr std::size_t key_storage(std::size_t key_bytes) noexcept {
        return key_bytes <= 15 ? 0 : (key_bytes + 1 + 8 + 15) / 16 * 16;
    }
    static constexpr std::size_t subscription_bytes(std::string_view key) noexcept {
        const bool wild = key.find('*') != std::string_view::npos;
        return kSubscriptionBytes + 2 * key_storage(key.size()) +
               (wild ? kWildcardBytes + key_storage(key.size()) : 0);
    }
    static constexpr std::size_t expression_bytes(std::size_t key_bytes) noexcept {
        return kExpressionBytes + key_storage(key_bytes);
    }
    static constexpr std::size_t interest_bytes(std::size_t key_bytes) noexcept {
        return kInterestBytes + key_storage(key_bytes);
    }
    static constexpr std::size_t told_bytes(std::size_t key_bytes) noexcept {
        return kToldBytes + key_storage(key_bytes);
    }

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
        // What handling it cost, in steps: the message itself, each face and interest it was
        // weighed against, each declaration it queued on a link, each publication it changed.
        std::size_t cost = 1;
    };
    // Answers of a face made and not yet written to its socket, together with those still to be
    // made: past this many, while some of them wait for it to read (made and not written, or
    // held up by a link that does not read), it asks faster than it reads and is closed.
    static constexpr std::size_t kInterestsInFlight = 64;
    // Interests of a face waiting for their answers to be made: past this many it is closed
    // whatever it reads.
    static constexpr std::size_t kInterestsWaiting = 1024;

    // Tests hold a routing operation here, under the lock, to show what does not wait for it.
    // Null in production: one predictable branch per routing operation, none on a put's path.
    static inline std::atomic<void (*)()> hold_for_testing{nullptr};

    Routing(Mode mode, Limits limits);

    // ----- the session's own entities; any thread -----
    std::uint32_t add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue);
    // The queue of the removed subscriber (the caller closes it), if it existed.
    std::shared_ptr<SampleQueue> remove_subscriber(std::uint32_t id);
    // A publisher's entry. Its key has an expression id of ours (`expression`, 0 when the ids'
    // share of a face's bound is spent), declared to every face before any route reaches it,
    // which its pushes name instead of the key's text.
    struct Publication {
        std::uint32_t id = 0;
        std::shared_ptr<RouteSlot> route;
        std::uint16_t expression = 0;
    };
    Publication add_publisher(const KeyExpr& key);
    void remove_publisher(std::uint32_t id);
    // The route of a put without a publisher; the most recent keys keep theirs up to date.
    std::shared_ptr<const Route> route_of_put(const KeyExpr& key);
    // Every local subscriber's queue, taken out (the session is closing).
    std::vector<std::shared_ptr<SampleQueue>> take_subscribers();

    // ----- faces; the network thread -----
    // A transport is established: our interest in its subscriptions is queued if it answers only
    // to interests; our subscriptions follow, made by work(), then the initial final.
    void add_face(FaceId face, const ZenohId& zid, Mode remote_mode, std::shared_ptr<Link> link);
    // It leaves every route at once; its subscriptions go as if each had been undeclared, a
    // slice at a time in work().
    void remove_face(FaceId face);
    // A second transport with the node of `old` takes its place (of two, the one both ends keep):
    // remove_face(old) and add_face in one step, so that the node is never missing meanwhile.
    void replace_face(FaceId old, FaceId face, const ZenohId& zid, Mode remote_mode,
                      std::shared_ptr<Link> link);
    // What these queue on links is written by the next work().
    Answer on_declare(FaceId face, const wire::Declare& declare);
    Answer on_interest(FaceId face, const wire::Interest& interest);
    // Makes the next slices of what faces are owed in bulk (at most a round's worth), and writes
    // what was queued on links since the last call. `more`: work is left that could go on at
    // once; `waiting`: work is left that waits for a link to take what it was given, or for its
    // face's budget; `departing`: subscriptions of departed faces are still to end.
    struct Work {
        Closings closings;
        bool more = false;
        bool waiting = false;
        bool departing = false;
    };
    Work work(Clock::time_point now);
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
    // What the faces' declarations hold, as charged to them, with what we told each and what
    // departed faces still hold.
    std::size_t declared_bytes() const;
    // Whether every peer face has sent the final of its initial declarations.
    bool initial_declarations_done() const;

    // Of a slice of bulk declarations: what visiting one key costs, and the most one face's
    // slice and one round of work() may cost, in bytes of declarations.
    static constexpr std::size_t kVisitCost = 1;
    static constexpr std::size_t kSliceCost = std::size_t{8} * 1024;
    static constexpr std::size_t kRoundCost = std::size_t{16} * 1024;
    // Steps (counted as an Answer's cost) spent a round ending the subscriptions of departed
    // faces, and the time a round's work may take (as a link's turn: steps cost more on a busy
    // machine or with large tables); the clock is read once every kClockSteps steps, and after
    // each face's slice.
    static constexpr std::size_t kDepartSlice = 1024;
    static constexpr std::chrono::microseconds kRoundTime{1000};
    static constexpr std::size_t kClockSteps = 32;
    // A face's next slice waits while its link holds this much not yet written; a link that
    // wrote nothing of it for kStall does not read.
    static constexpr std::size_t kLinkBacklog = std::size_t{64} * 1024;
    static constexpr std::chrono::seconds kStall{1};

private:
    // The tables' entries (routing_tables.hpp).
    using DeclaredKey = routing_tables::DeclaredKey;
    using DeclaredView = routing_tables::DeclaredView;
    using Declared = routing_tables::Declared;
    using DeclaredMap = routing_tables::DeclaredMap;
    using RemoteInterest = routing_tables::RemoteInterest;
    using Job = routing_tables::Job;
    using Face = routing_tables::Face;
    using PutSlot = routing_tables::PutSlot;
    using PutTable = routing_tables::PutTable;
    using PublisherEntry = routing_tables::PublisherEntry;
    using LocalSubscriber = routing_tables::LocalSubscriber;
    using Kicks = std::set<std::shared_ptr<Link>>;

    static void kick(const Kicks& kicks);
    void add_face_locked(FaceId id, const ZenohId& zid, Mode remote_mode, std::shared_ptr<Link> link,
                         Kicks& kicks);
    void remove_face_locked(FaceId id);
    Face* find(FaceId face);
    const Face* find(FaceId face) const;

    // Sources of subscriptions: the session itself (nullptr) or a face.
    bool pushed_to(const Face& target) const;
    bool passes_on(const Face* source, const Face& target) const;
    bool forwards(const Face* source, const Face& target) const;
    bool wants_everything(const Face& face) const;
    bool wants(const Face& face, std::string_view key) const;

    // ----- declarations owed to faces (routing_answers.cpp) -----
    // A subscription of `source` on `key` came or went: every other face hears of it. `seq` and
    // `told` are the key's in the index (as it was, for one that went).
    void subscription_changed(const Face* source, const std::string& key, std::uint64_t seq, bool* told,
                              bool added);
    // `sources` more (or fewer) subscriptions stand behind the declaration of `key` we owe `face`.
    // `in_answer`: the declaration answers the interest's current part and carries its id.
    // `told`: the index's mark of the key, when `key` is one of its keys (none declared it on its
    // own while false). What it queued on the link, roughly.
    std::size_t owe(Face& face, std::optional<std::uint32_t> interest, const std::string& key,
                    std::uint32_t sources, bool in_answer, bool* told);
    void forgive(Face& face, std::optional<std::uint32_t> interest, const std::string& key, bool told);
    // Withdraws one declaration we made to the face; the entry after it.
    DeclaredMap::iterator undeclare(Face& face, DeclaredMap::iterator it);
    const std::string& catch_all(const Face& face, std::optional<std::uint32_t> interest) const;
    // Whether the face's bulk work for `interest` has yet to reach the key of order `seq` (and
    // will count it then).
    static bool ahead_of_job(const Face& face, std::optional<std::uint32_t> interest, std::uint64_t seq);
    void queue_job(Face& face, Job job);
    // The face of a source of subscriptions, gone or not.
    const Face* source_face(FaceId id) const;
    // Ends the subscriptions of departed faces for about `cost` steps; whether some are left.
    bool depart(std::size_t cost, Clock::time_point deadline);
    // Runs the face's jobs for at most `cost` bytes; what it cost.
    std::size_t run_jobs(Face& face, std::size_t cost);
    // One job's next keys; true when it is done.
    bool run_job(Face& face, Job& job, std::size_t& cost);
    void finish_job(Face& face, const Job& job);
    // How many subscriptions on a key `face` may hear of from the others: for our pushes, those
    // we pass on to it.
    std::uint32_t sources_for(const Face& face, const Job& job, const KeySources& sources) const;
    // A Closing when the face asks faster than it reads (see kInterestsInFlight); `stalled`: its
    // link has not written what it holds for kStall.
    std::optional<Closing> overasked(Face& face, std::size_t more, bool stalled);
    void drop_interest(Face& face, std::uint32_t interest);

    // ----- routes of the session's publications -----
    void publisher_matches(const Face& face, const std::string& key, int delta);
    void rebuild(PublisherEntry& publisher);
    void rebuild_all();
    void local_subscription_changed(const KeyExpr& key, bool added);
    std::uint32_t add_publisher_locked(const KeyExpr& key);
    void erase_publisher(std::uint32_t id);
    // A publisher's expression id declared to every face, when one is left; and its end.
    void declare_expression(PublisherEntry& publisher, Kicks& kicks);
    void undeclare_expression(const PublisherEntry& publisher, Kicks& kicks);
    // Queues the declaration of the publisher's expression id on the face's link.
    static void tell_expression(const Face& face, const PublisherEntry& publisher);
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
    bool charge(Face& face, std::size_t bytes, bool add, Answer& answer);
    // What all faces hold together, departed ones and what we told each included.
    std::size_t held_bytes() const noexcept { return total_bytes_ + told_bytes_ + departed_bytes_; }
    // An entry of what we told a face came or went.
    void record_told(Face& face, std::string_view key, bool added);
    void on_interest_locked(FaceId id, const wire::Interest& interest, Answer& answer);
    // on_declare under the lock; its cost.
    std::size_t on_declare_locked(FaceId id, const wire::Declare& declare, Answer& answer);
    void add_remote_subscription(Face& face, std::uint32_t id, const std::string& key);
    void remove_remote_subscription(Face& face, std::uint32_t id, Answer& answer);

    const Mode mode_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, LocalSubscriber> subscribers_;
    std::uint32_t next_subscriber_ = 1;
    std::map<std::uint32_t, PublisherEntry> publishers_;
    PublicationIndex publication_index_;
    std::uint32_t next_publisher_ = 1;
    // Expression ids of publishers' keys: the next never used, those given back, and what the
    // declared ones cost a face that counts them as we count a face's (key bytes and an entry).
    std::uint16_t next_expression_ = 1;
    std::vector<std::uint16_t> free_expressions_;
    std::unordered_map<std::uint16_t, std::string> own_expressions_;  // the ids in use, in our mapping
    std::size_t expression_bytes_ = 0;
    std::atomic<std::shared_ptr<const PutTable>> put_table_{std::make_shared<const PutTable>()};
    std::map<FaceId, Face> faces_;
    SubscriptionIndex index_;
    std::set<FaceId> busy_;  // faces with jobs
    // Faces gone whose subscriptions the others have yet to hear the end of, oldest first; the
    // front one's are taken from the back of `leaving`.
    struct Departed {
        Face face;
        std::vector<std::string> leaving;
        std::size_t bytes = 0;  // what its subscriptions still hold, as they were charged
    };
    std::deque<Departed> departed_;
    FaceId last_served_ = 0;  // the face whose slice came last, for the round's order
    Kicks deferred_;          // links that network-thread calls queued on, written by work()
    std::uint32_t next_interest_ = 1;
    std::size_t total_bytes_ = 0;     // charged to the faces
    std::size_t told_bytes_ = 0;      // what we told faces
    std::size_t departed_bytes_ = 0;  // subscriptions of departed faces not yet ended
    // Routes of pushes by source face and key, for the tables as they were at their stamp.
    struct CachedPush {
        std::shared_ptr<const std::string> key;
        std::shared_ptr<const Route> route;
        Generations::Stamp stamp;
    };
    std::unordered_map<std::string, CachedPush> push_routes_;
    Generations generations_;
    std::string probe_;      // keeps its capacity: a cache hit allocates nothing
    std::size_t steps_ = 0;  // of the operation under way, for its Answer's cost
};

}  // namespace tavrolune_bus::detail
