#include "tavrolune-bus/src/routing.hpp"

#include <algorithm>

#include "tavrolune-bus/src/codec.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// Put keys whose routes are kept up to date like a publisher's.
constexpr std::size_t kPutKeys = 64;
// Push routes remembered between changes of the tables.
constexpr std::size_t kPushRoutes = 4096;

std::size_t chunk_count(std::string_view key) {
    return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) + 1;
}

}  // namespace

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

// ----- routes of the session's publications -----

void Routing::publisher_matches(const Face& face, const std::string& key, int delta) {
    publication_index_.candidates(key, [&](std::uint32_t id) {
        ++steps_;
        auto& publisher = publishers_.at(id);
        if (!key_exprs_intersect(publisher.key.as_string(), key)) return;
        auto& count = publisher.matches[face.id];
        const bool before = count > 0;
        count = delta > 0 ? count + 1 : count - 1;
        if (before != (count > 0)) rebuild(publisher);
    });
}

void Routing::rebuild(PublisherEntry& publisher) {
    auto route = std::make_shared<Route>();
    for (const auto& [id, sub] : subscribers_)
        if (key_exprs_intersect(sub.key.as_string(), publisher.key.as_string()))
            route->local.push_back(sub.queue);
    for (const auto& [fid, face] : faces_) {
        const auto it = publisher.matches.find(fid);
        if (wants_everything(face) || (it != publisher.matches.end() && it->second > 0))
            route->remote.push_back(face.link);
    }
    publisher.slot->store(std::move(route));
}

void Routing::rebuild_all() {
    for (auto& [id, publisher] : publishers_) rebuild(publisher);
}

std::uint32_t Routing::add_publisher_locked(const KeyExpr& key) {
    const std::uint32_t id = next_publisher_++;
    PublisherEntry entry{key, std::make_shared<RouteSlot>(), 0, {}};
    auto count = [&](const KeySources& sources) {
        for (const auto& [fid, n] : sources.faces) entry.matches[fid] += n;
    };
    const std::string& text = key.as_string();
    if (has_wildcard(text)) {
        for (const auto& [seq, sub] : index_.order())
            if (key_exprs_intersect(text, *sub->key)) count(sub->sources);
    } else {
        if (const auto* same = index_.find(text)) count(same->sources);
        for (const std::string_view sub : index_.wildcards()) {
            const auto* wild = index_.find(sub);
            if (wild != nullptr && key_exprs_intersect(text, sub)) count(wild->sources);
        }
    }
    publication_index_.add(id, text);
    rebuild(publishers_.emplace(id, std::move(entry)).first->second);
    return id;
}

void Routing::erase_publisher(std::uint32_t id) {
    const auto it = publishers_.find(id);
    if (it == publishers_.end()) return;
    publication_index_.remove(id, it->second.key.as_string());
    publishers_.erase(it);
}

// ----- the session's own entities -----

// A subscriber of this session came or went: the other nodes hear of it, and the routes of the
// publications it matches are made again.
void Routing::local_subscription_changed(const KeyExpr& key, bool added) {
    if (added) {
        auto& entry = index_.add(key.as_string(), nullptr);
        subscription_changed(nullptr, key.as_string(), entry.seq, &entry.told, true);
    } else {
        auto was = index_.remove(key.as_string(), nullptr);
        subscription_changed(nullptr, key.as_string(), was.seq, &was.told, false);
    }
    for (auto& [pid, publisher] : publishers_)
        if (publisher.key.intersects(key)) rebuild(publisher);
    forget_pushes();
}

std::uint32_t Routing::add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue) {
    Kicks kicks;
    std::uint32_t id = 0;
    {
        std::lock_guard lock{mutex_};
        held();
        id = next_subscriber_++;
        subscribers_.emplace(id, LocalSubscriber{key, std::move(queue)});
        local_subscription_changed(key, true);
        kicks.swap(deferred_);
    }
    kick(kicks);
    return id;
}

std::shared_ptr<SampleQueue> Routing::remove_subscriber(std::uint32_t id) {
    Kicks kicks;
    std::shared_ptr<SampleQueue> queue;
    {
        std::lock_guard lock{mutex_};
        held();
        const auto it = subscribers_.find(id);
        if (it == subscribers_.end()) return nullptr;
        const KeyExpr key = it->second.key;
        queue = std::move(it->second.queue);
        subscribers_.erase(it);
        local_subscription_changed(key, false);
        kicks.swap(deferred_);
    }
    kick(kicks);
    return queue;
}

Routing::Publication Routing::add_publisher(const KeyExpr& key) {
    Kicks kicks;
    Publication publication;
    {
        std::lock_guard lock{mutex_};
        const std::uint32_t id = add_publisher_locked(key);
        PublisherEntry& entry = publishers_.at(id);
        // Before the publisher's first put: its pushes follow the declaration on every link.
        declare_expression(entry, kicks);
        publication = {id, entry.slot, entry.expression};
    }
    kick(kicks);
    return publication;
}

void Routing::remove_publisher(std::uint32_t id) {
    Kicks kicks;
    {
        std::lock_guard lock{mutex_};
        if (const auto it = publishers_.find(id); it != publishers_.end())
            undeclare_expression(it->second, kicks);
        erase_publisher(id);
    }
    kick(kicks);
}

void Routing::declare_expression(PublisherEntry& publisher, Kicks& kicks) {
    const std::string& key = publisher.key.as_string();
    const std::size_t cost = expression_bytes(key.size());
    if (expression_bytes_ + cost > limits_.face_bytes / 4) return;
    if (!free_expressions_.empty()) {
        publisher.expression = free_expressions_.back();
        free_expressions_.pop_back();
    } else if (next_expression_ != 0) {
        publisher.expression = next_expression_++;  // 0 once all 65535 were given
    } else {
        return;
    }
    expression_bytes_ += cost;
    own_expressions_.emplace(publisher.expression, key);
    forget_pushes();  // a node's pushes may name it
    for (auto& [fid, face] : faces_) {
        tell_expression(face, publisher);
        kicks.insert(face.link);
    }
}

void Routing::tell_expression(const Face& face, const PublisherEntry& publisher) {
    const std::uint16_t id = publisher.expression;
    const std::string& key = publisher.key.as_string();
    face.link->enqueue([&](codec::Writer& w) { wire::encode_declare_keyexpr(w, id, key); }, key.size() + 8);
}

void Routing::undeclare_expression(const PublisherEntry& publisher, Kicks& kicks) {
    if (publisher.expression == 0) return;
    const std::uint16_t id = publisher.expression;
    for (auto& [fid, face] : faces_) {
        face.link->enqueue([id](codec::Writer& w) { wire::encode_undeclare_keyexpr(w, id); }, 8);
        kicks.insert(face.link);
    }
    expression_bytes_ -= expression_bytes(publisher.key.as_string().size());
    own_expressions_.erase(id);
    forget_pushes();
    free_expressions_.push_back(id);
}

std::shared_ptr<const Route> Routing::route_of_put(const KeyExpr& key) {
    // A key put before finds its slot in the published table, without the lock.
    auto find = [&key](const PutTable& table) -> const PutSlot* {
        const auto it = table.find(key.as_string());
        return it == table.end() ? nullptr : it->second.get();
    };
    if (const PutSlot* slot = find(*put_table_.load(std::memory_order_acquire))) {
        if (!slot->used.load(std::memory_order_relaxed)) slot->used.store(true, std::memory_order_relaxed);
        return slot->route->load();
    }
    std::lock_guard lock{mutex_};
    const auto table = put_table_.load(std::memory_order_acquire);
    if (const PutSlot* slot = find(*table)) return slot->route->load();  // another thread was first
    auto next = std::make_shared<PutTable>(*table);
    if (next->size() >= kPutKeys) {
        // Second chance: a key put since the last eviction keeps its slot for one more round.
        auto victim = std::find_if(next->begin(), next->end(), [](const auto& entry) {
            return !entry.second->used.exchange(false, std::memory_order_relaxed);
        });
        if (victim == next->end()) victim = next->begin();
        erase_publisher(victim->second->publisher);
        next->erase(victim);
    }
    auto slot = std::make_shared<PutSlot>();
    slot->publisher = add_publisher_locked(key);
    slot->route = publishers_.at(slot->publisher).slot;
    auto route = slot->route->load();
    next->emplace(key.as_string(), std::move(slot));
    put_table_.store(std::move(next), std::memory_order_release);
    return route;
}

std::vector<std::shared_ptr<SampleQueue>> Routing::take_subscribers() {
    std::lock_guard lock{mutex_};
    std::vector<std::shared_ptr<SampleQueue>> out;
    for (auto& [id, sub] : subscribers_) {
        index_.remove(sub.key.as_string(), nullptr);
        out.push_back(std::move(sub.queue));
    }
    subscribers_.clear();
    rebuild_all();
    forget_pushes();
    return out;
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

Result<std::string> Routing::resolve(const Face& face, const wire::WireExpr& key) const {
    if (key.scope == 0) {
        if (key.suffix.empty()) return Error{ErrorKind::NotFound, "an empty key"};
        return std::string(key.suffix);  // a suffix on the wire is never longer than the bound
    }
    // An id of ours when the key is in the receiver's mapping (a node may name our publishers'
    // ids); otherwise, and for an id we never gave, the sender's.
    const std::string* prefix = nullptr;
    if (const auto own = own_expressions_.find(key.scope);
        !key.sender_mapping && own != own_expressions_.end())
        prefix = &own->second;
    if (const auto theirs = face.expressions.find(key.scope);
        prefix == nullptr && theirs != face.expressions.end())
        prefix = &theirs->second;
    if (prefix == nullptr)
        return Error{ErrorKind::NotFound, "an unknown expression id " + std::to_string(key.scope)};
    if (prefix->size() + key.suffix.size() > kMaxKeyBytes)
        return Error{ErrorKind::Protocol, "a key of more than " + std::to_string(kMaxKeyBytes) + " bytes"};
    return *prefix + std::string(key.suffix);
}

Result<KeyExpr> Routing::remote_key(const Face& face, const wire::WireExpr& wire_key) const {
    TAVROLUNE_TRY(std::string text, resolve(face, wire_key));
    auto key = KeyExpr::autocanonize(text);
    if (!key) return Error{ErrorKind::InvalidArgument, "an invalid key: " + key.error().to_string()};
    if (chunk_count(key->as_string()) > kMaxKeyChunks)
        return Error{ErrorKind::Protocol, "a key of more than " + std::to_string(kMaxKeyChunks) + " chunks"};
    return key;
}

void Routing::refuse(FaceId face, const Error& error, std::string_view verb, std::string_view what,
                     Answer& answer) {
    if (error.kind == ErrorKind::Protocol) {
        answer.closings.push_back(
            {face, wire::close_reason::kInvalid, std::string(verb) + " " + error.message});
    } else {
        answer.ignored = std::string(what) + " " + error.message;
    }
}

bool Routing::charge(Face& face, std::size_t bytes, bool add, Answer& answer) {
    if (!add) {
        face.bytes -= bytes;
        total_bytes_ -= bytes;
        return true;
    }
    if (face.bytes + bytes > limits_.face_bytes) {
        // The link may carry what the system needs: the declarations past the bound are refused,
        // not the link.
        answer.refused = "declarations past its " + std::to_string(limits_.face_bytes) + " bytes";
        return false;
    }
    const std::size_t live = total_bytes_ + told_bytes_ + bytes;  // of the faces still here
    if (live <= limits_.total_bytes && live + departed_bytes_ > limits_.total_bytes) {
        // What nodes gone declared still holds the room until it has been taken down: meanwhile
        // further declarations are refused, as past a node's own bound.
        answer.refused = "declarations while those of nodes gone still fill the " +
                         std::to_string(limits_.total_bytes) + " bytes of all peers' declarations";
        return false;
    }
    face.bytes += bytes;
    total_bytes_ += bytes;
    if (live > limits_.total_bytes) {
        // The faces together hold too much: the one holding the most goes, which is this one
        // only when nobody holds more.
        const Face* largest = &face;
        for (const auto& [fid, other] : faces_)
            if (other.bytes > largest->bytes) largest = &other;
        answer.closings.push_back({largest->id, wire::close_reason::kInvalid,
                                   "holds the largest share of " + std::to_string(limits_.total_bytes) +
                                       " bytes of declarations held by all peers"});
    }
    return true;
}

void Routing::record_told(Face& face, std::string_view key, bool added) {
    const std::size_t bytes = told_bytes(key.size());
    if (added) {
        face.told_bytes += bytes;
        told_bytes_ += bytes;
    } else {
        face.told_bytes -= bytes;
        told_bytes_ -= bytes;
    }
}

void Routing::add_remote_subscription(Face& face, std::uint32_t id, const std::string& key) {
    const std::string& stored = face.subscribers.emplace(id, key).first->second;
    if (has_wildcard(stored)) ++face.wild[stored];
    auto& entry = index_.add(stored, &face.id);
    subscription_changed(&face, stored, entry.seq, &entry.told, true);
    publisher_matches(face, stored, +1);
    generations_.changed(stored);
}

void Routing::remove_remote_subscription(Face& face, std::uint32_t id, Answer& answer) {
    const auto it = face.subscribers.find(id);
    if (it == face.subscribers.end()) return;
    const std::string key = std::move(it->second);
    face.subscribers.erase(it);
    if (const auto wild = face.wild.find(key); wild != face.wild.end() && --wild->second == 0)
        face.wild.erase(wild);
    auto was = index_.remove(key, &face.id);
    subscription_changed(&face, key, was.seq, &was.told, false);
    publisher_matches(face, key, -1);
    generations_.changed(key);
    charge(face, subscription_bytes(key), false, answer);
}

Routing::Answer Routing::on_declare(FaceId id, const wire::Declare& d) {
    Answer answer;
    std::lock_guard lock{mutex_};
    held();
    steps_ = 0;
    answer.cost = on_declare_locked(id, d, answer);
    return answer;
}

std::size_t Routing::on_declare_locked(FaceId id, const wire::Declare& d, Answer& answer) {
    Face* face = find(id);
    if (face == nullptr) return 1;
    switch (d.kind) {
        case wire::DeclKind::KeyExpr: {
            wire::WireExpr key = d.key;
            key.sender_mapping = true;
            auto text = resolve(*face, key);
            if (!text) {
                refuse(id, text.error(), "declares", "an expression on", answer);
                break;
            }
            const auto slot = static_cast<std::uint16_t>(d.id);
            if (const auto old = face->expressions.find(slot); old != face->expressions.end()) {
                // Remembered routes of pushes that named the id are no longer its.
                charge(*face, expression_bytes(old->second.size()), false, answer);
                face->expressions.erase(old);
                forget_pushes();
            }
            if (charge(*face, expression_bytes(text->size()), true, answer))
                face->expressions.emplace(slot, std::move(*text));
            break;
        }
        case wire::DeclKind::UndeclareKeyExpr: {
            const auto old = face->expressions.find(static_cast<std::uint16_t>(d.id));
            if (old == face->expressions.end()) break;
            charge(*face, expression_bytes(old->second.size()), false, answer);
            face->expressions.erase(old);
            forget_pushes();
            break;
        }
        case wire::DeclKind::Subscriber: {
            auto key = remote_key(*face, d.key);
            if (!key) {
                refuse(id, key.error(), "subscribes to", "a subscriber on", answer);
                break;
            }
            const auto same = face->subscribers.find(d.id);
            if (same != face->subscribers.end() && same->second == key->as_string()) break;
            remove_remote_subscription(*face, d.id, answer);
            if (!charge(*face, subscription_bytes(key->as_string()), true, answer)) break;
            add_remote_subscription(*face, d.id, key->as_string());
            break;
        }
        case wire::DeclKind::UndeclareSubscriber:
            remove_remote_subscription(*face, d.id, answer);
            break;
        case wire::DeclKind::Final:
            if (!d.interest_id) break;
            if (*d.interest_id == 0) face->initial_final = true;
            if (face->our_interest && *face->our_interest == *d.interest_id && !face->our_interest_final) {
                face->our_interest_final = true;
                rebuild_all();
                forget_pushes();
            }
            break;
        case wire::DeclKind::Queryable:
        case wire::DeclKind::UndeclareQueryable:
        case wire::DeclKind::Token:
        case wire::DeclKind::UndeclareToken:
            break;  // nothing here answers queries or watches liveliness
    }
    return 1 + steps_;
}

Routing::PushRoute Routing::route_of_push(FaceId source_id, const wire::WireExpr& wire_key) {
    std::lock_guard lock{mutex_};
    PushRoute out;
    const Face* source = find(source_id);
    if (source == nullptr) {
        out.dropped = "its link is gone";
        return out;
    }
    // The cache key is the source face and the key as sent; the probe keeps its capacity, so a
    // hit allocates nothing.
    probe_.assign(reinterpret_cast<const char*>(&source_id), sizeof source_id);
    probe_ += static_cast<char>(wire_key.scope & 0xFF);
    probe_ += static_cast<char>(wire_key.scope >> 8);
    probe_ += wire_key.sender_mapping ? 'S' : 'R';
    probe_ += wire_key.suffix;
    auto make_route = [&](const std::string& canonical) {
        auto route = std::make_shared<Route>();
        for (const auto& [id, sub] : subscribers_)
            if (key_exprs_intersect(sub.key.as_string(), canonical)) route->local.push_back(sub.queue);
        for (const auto& [fid, face] : faces_)
            if (forwards(source, face) && wants(face, canonical)) route->remote.push_back(face.link);
        return route;
    };
    if (const auto hit = push_routes_.find(probe_); hit != push_routes_.end()) {
        CachedPush& cached = hit->second;
        // A subscription that may change the route came or went since it was made.
        if (!generations_.current(*cached.key, cached.stamp)) {
            cached.route = make_route(*cached.key);
            cached.stamp = generations_.stamp(*cached.key);
        }
        out.key = cached.key;
        out.route = cached.route;
        return out;
    }
    auto key = remote_key(*source, wire_key);
    if (!key) {
        if (key.error().kind == ErrorKind::Protocol) {
            out.closing =
                Closing{source_id, wire::close_reason::kInvalid, "publishes on " + key.error().message};
        } else {
            out.dropped = key.error().message;
        }
        return out;
    }
    const std::string& canonical = key->as_string();
    if (push_routes_.size() >= kPushRoutes) push_routes_.clear();
    CachedPush cached{std::make_shared<const std::string>(canonical), make_route(canonical),
                      generations_.stamp(canonical)};
    push_routes_.emplace(probe_, cached);
    out.key = std::move(cached.key);
    out.route = std::move(cached.route);
    return out;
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
