#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrolune-bus/src/keyexpr.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/route.hpp"
#include "tavrolune-bus/src/route_index.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"

// The entries of the routing's tables (routing.hpp), all guarded by its lock: what it keeps of
// each remote node ("face") and of the session's own publishers and subscribers.
namespace tavrolune_bus::detail::routing_tables {

using Clock = std::chrono::steady_clock;

// What we told a face: for our pushes (no interest) or for one of its interests, a key.
struct DeclaredKey {
    std::optional<std::uint32_t> interest;
    std::string key;
};
struct DeclaredView {
    std::optional<std::uint32_t> interest;
    std::string_view key;
};
struct DeclaredHash {
    using is_transparent = void;
    std::size_t operator()(const DeclaredView& v) const {
        return std::hash<std::string_view>{}(v.key) ^ (v.interest ? *v.interest * 0x9E3779B97F4A7C15ull : 0);
    }
    std::size_t operator()(const DeclaredKey& k) const { return (*this)(DeclaredView{k.interest, k.key}); }
};
struct DeclaredEqual {
    using is_transparent = void;
    static DeclaredView view(const DeclaredKey& k) { return {k.interest, k.key}; }
    static DeclaredView view(const DeclaredView& v) { return v; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a).interest == view(b).interest && view(a).key == view(b).key;
    }
};
struct Declared {
    std::uint32_t id = 0;
    std::uint32_t sources = 0;  // how many subscriptions this one declaration stands for
};
using DeclaredMap = std::unordered_map<DeclaredKey, Declared, DeclaredHash, DeclaredEqual>;
struct RemoteInterest {
    bool aggregate = false;
    std::optional<std::string> key;
};
// Declarations a face is owed in bulk, made a slice at a time in key order: our pushes to a
// peer (no interest), or the answer to one of its interests.
struct Job {
    std::optional<std::uint32_t> interest;
    bool subscribers = true;  // whether the interest asks for subscribers at all
    bool current = false;     // declarations carry the interest's id (current subscribers)
    RemoteInterest filter;
    bool remember = false;       // its declarations are kept and follow the subscriptions
    std::uint64_t cursor = 0;    // the order (seq) of the last key it went through
    std::size_t once_bytes = 0;  // what an answer that is not remembered has declared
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
    std::map<std::string, std::uint32_t, std::less<>> wild;       // those with wildcards, by count
    std::unordered_map<std::uint32_t, RemoteInterest> interests;  // future interests in subscribers
    DeclaredMap declared;                                         // what we told it
    std::size_t told_bytes = 0;                                   // what `declared` holds
    std::uint32_t next_declaration = 1;
    std::size_t bytes = 0;  // declaration memory charged to it
    // What we declared to it, counted as it counts what it holds of ours; past half its
    // bound, further subscriptions are covered by one on every key (or on the interest's key)
    // instead.
    std::size_t pushed_bytes = 0;
    std::deque<Job> jobs;
    std::deque<std::uint64_t> answers_in_flight;  // queued_through() of each current answer
    double budget = 0;                            // bytes of bulk declarations it may have made now
    Clock::time_point budget_at;
    std::uint64_t written = 0;  // its link's written_through() when last seen to move
    Clock::time_point written_at;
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
    std::uint16_t expression = 0;
    std::unordered_map<FaceId, std::size_t> matches;  // the face's subscriptions that intersect key
};
struct LocalSubscriber {
    KeyExpr key;
    std::shared_ptr<SampleQueue> queue;
};
}  // namespace tavrolune_bus::detail::routing_tables
