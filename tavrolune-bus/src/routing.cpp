#include "tavrolune-bus/src/routing.hpp"

#include <algorithm>

#include "tavrolune-bus/src/codec.hpp"

namespace tavrolune_bus::detail {

Routing::Routing(Mode mode, Limits limits) : mode_(mode), limits_(limits) {}

void Routing::held() {
    if (auto* hold = hold_for_testing.load(std::memory_order_relaxed)) [[unlikely]]
        hold();
}

void Routing::kick(const Kicks& kicks) {
    for (const auto& link : kicks) link->kick();
}

Routing::Face* Routing::find(FaceId face) {
    const auto it = faces_.find(face);
    return it == faces_.end() ? nullptr : &it->second;
}

const Routing::Face* Routing::find(FaceId face) const {
    const auto it = faces_.find(face);
    return it == faces_.end() ? nullptr : &it->second;
}

// ----- who is told what -----

bool Routing::pushed_to(const Face& target) const {
    // Clients are told only what they ask for through interests; everyone else gets our
    // subscriptions pushed, and so does whatever a client connects to.
    return mode_ == Mode::Client || target.remote_mode != Mode::Client;
}

bool Routing::passes_on(const Face* source, const Face& /*target*/) const {
    if (source == nullptr) return true;
    if (mode_ == Mode::Client) return false;
    // A peer passes on its clients' subscriptions only (peers meet in a full mesh); a router
    // passes on everyone's.
    return mode_ == Mode::Router || source->remote_mode == Mode::Client;
}

bool Routing::forwards(const Face* source, const Face& target) const {
    if (source == nullptr) return true;
    if (source == &target || mode_ == Mode::Client) return false;
    // A peer network is a full mesh: what came from a peer or router reaches the others directly.
    if (mode_ == Mode::Peer && source->remote_mode != Mode::Client) return target.remote_mode == Mode::Client;
    return true;
}

bool Routing::wants_everything(const Face& face) const {
    // Nodes that tell us their subscriptions only when asked get everything until they answered.
    return (mode_ == Mode::Client || face.remote_mode == Mode::Router) && !face.our_interest_final;
}

bool Routing::wants(const Face& face, std::string_view key) const {
    if (wants_everything(face)) return true;
    if (has_wildcard(key)) {
        return std::any_of(face.subscribers.begin(), face.subscribers.end(),
                           [key](const auto& sub) { return key_exprs_intersect(sub.second, key); });
    }
    // A key without wildcards meets the same key, or a subscription with wildcards.
    if (const auto* same = index_.find(key); same != nullptr && same->sources.of(face.id) > 0) return true;
    return std::any_of(face.wild.begin(), face.wild.end(),
                       [key](const auto& sub) { return key_exprs_intersect(sub.first, key); });
}

// ----- faces -----

void Routing::add_face(FaceId id, const ZenohId& zid, Mode remote_mode, std::shared_ptr<Link> link) {
    Kicks kicks;
    {
        std::lock_guard lock{mutex_};
        held();
        add_face_locked(id, zid, remote_mode, std::move(link), kicks);
    }
    kick(kicks);
}

void Routing::remove_face(FaceId id) {
    std::lock_guard lock{mutex_};
    held();
    remove_face_locked(id);
}

void Routing::replace_face(FaceId old, FaceId id, const ZenohId& zid, Mode remote_mode,
                           std::shared_ptr<Link> link) {
    Kicks kicks;
    {
        // Under one hold of the lock: nobody sees the node gone in between.
        std::lock_guard lock{mutex_};
        held();
        remove_face_locked(old);
        add_face_locked(id, zid, remote_mode, std::move(link), kicks);
    }
    kick(kicks);
}

void Routing::add_face_locked(FaceId id, const ZenohId& zid, Mode remote_mode, std::shared_ptr<Link> link,
                              Kicks& kicks) {
    Face& face = faces_[id];
    face.id = id;
    face.zid = zid;
    face.remote_mode = remote_mode;
    face.link = std::move(link);
    kicks.insert(face.link);
    // The publishers' expression ids, before any of their pushes can reach it.
    for (const auto& [pid, publisher] : publishers_)
        if (publisher.expression != 0) tell_expression(face, publisher);
    // Upstream nodes that do not push their subscriptions (routers, and anyone we are a
    // client of) are asked for them; until they answer, everything is sent to them.
    if (mode_ == Mode::Client || remote_mode == Mode::Router) {
        face.our_interest = next_interest_++;
        const std::uint32_t interest = *face.our_interest;
        face.link->enqueue([interest](codec::Writer& w) { wire::encode_interest(w, interest, std::nullopt); },
                           16);
    }
    // Its initial declarations go before the final that ends them, made by work().
    if (pushed_to(face)) {
        Job push;
        push.remember = true;
        queue_job(face, std::move(push));
    }
    // Until it has subscriptions it is on no route, unless it gets everything.
    if (wants_everything(face)) rebuild_all();
    forget_pushes();
}

void Routing::remove_face_locked(FaceId id) {
    const auto it = faces_.find(id);
    if (it == faces_.end()) return;
    total_bytes_ -= it->second.bytes;
    told_bytes_ -= it->second.told_bytes;
    const bool everything = wants_everything(it->second);
    Departed departed{std::move(it->second), {}};
    faces_.erase(it);
    busy_.erase(id);
    // Only the routes it was on change, and at once.
    for (auto& [pid, publisher] : publishers_) {
        const auto match = publisher.matches.find(id);
        const bool on_route = everything || (match != publisher.matches.end() && match->second > 0);
        if (match != publisher.matches.end()) publisher.matches.erase(match);
        if (on_route) rebuild(publisher);
    }
    forget_pushes();
    // What it was told and owed goes with it; the others hear of its subscriptions' end in slices.
    Face& face = departed.face;
    face.link.reset();
    face.jobs.clear();
    face.declared.clear();
    face.interests.clear();
    face.expressions.clear();
    face.wild.clear();
    face.told_bytes = 0;
    // Its subscriptions hold what they were charged until they have ended.
    departed.leaving.reserve(face.subscribers.size());
    for (auto& [sid, key] : face.subscribers) {
        departed.bytes += subscription_bytes(key);
        departed.leaving.push_back(std::move(key));
    }
    face.subscribers.clear();
    if (departed.leaving.empty()) return;
    departed_bytes_ += departed.bytes;
    departed_.push_back(std::move(departed));
}

std::vector<ZenohId> Routing::connected() const {
    std::lock_guard lock{mutex_};
    std::vector<ZenohId> out;
    for (const auto& [id, face] : faces_) out.push_back(face.zid);
    return out;
}

std::size_t Routing::declared_bytes() const {
    std::lock_guard lock{mutex_};
    return held_bytes();
}

bool Routing::any_face() const {
    std::lock_guard lock{mutex_};
    return !faces_.empty();
}

bool Routing::initial_declarations_done() const {
    std::lock_guard lock{mutex_};
    // A peer pushes its declarations and ends them with the initial final. A router (and anyone
    // we are a client of) tells them in answer to our interest, and until that answer ends all is
    // sent to it. The switch to what it declared is made before open returns: made under a
    // publisher's puts, it would leave without a route those put between the answer's final and
    // a subscription the router learned of after answering.
    return std::all_of(faces_.begin(), faces_.end(), [this](const auto& entry) {
        const Face& face = entry.second;
        if (mode_ != Mode::Client && face.remote_mode == Mode::Peer && !face.initial_final) return false;
        return !wants_everything(face);
    });
}

}  // namespace tavrolune_bus::detail
