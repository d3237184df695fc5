// The routes of the session's own publications, and its own subscribers and publishers as they
// come and go.
#include <algorithm>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/routing.hpp"

namespace tavrolune_bus::detail {

namespace {

// Put keys whose routes are kept up to date like a publisher's.
constexpr std::size_t kPutKeys = 64;

}  // namespace

// ----- routes of the session's publications -----

void Routing::publisher_matches(const Face& face, const std::string& key, int delta) {
    // Called when a face's subscription on key appears (delta > 0) or goes away. The publication
    // index only narrows the candidates, so each candidate is checked for intersection again.
    // Matches are counted per face, and a route is rebuilt only when a count crosses zero: going
    // from 1 to 2 changes nothing, while going from 1 to 0 drops that face's link.
    publication_index_.candidates(key, [&](std::uint32_t id) {
        ++steps_;
        auto& publisher = publishers_.at(id);
        if (!key_exprs_intersect(publisher.key.as_string(), key)) return;
        // A face not seen before starts at a count of 0.
        auto& count = publisher.matches[face.id];
        const bool before = count > 0;
        count = delta > 0 ? count + 1 : count - 1;
        if (before != (count > 0)) rebuild(publisher);
    });
}

// Builds a whole new Route rather than editing the current one, so a holder of the previous route
// keeps a complete one. The local part holds each own subscriber whose key intersects. The remote
// part holds each face that either wants everything or has a positive match count for this
// publisher.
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

// Expects mutex_ to be held. Seeds the per-face match counts from the subscription index before
// the first route is built, so that route already reaches faces subscribed earlier.
std::uint32_t Routing::add_publisher_locked(const KeyExpr& key) {
    const std::uint32_t id = next_publisher_++;
    PublisherEntry entry{key, std::make_shared<RouteSlot>(), 0, {}};
    auto count = [&](const KeySources& sources) {
        for (const auto& [fid, n] : sources.faces) entry.matches[fid] += n;
    };
    const std::string& text = key.as_string();
    // A key without wildcards can only intersect its identical entry or an entry with wildcards,
    // so only those are looked up. A wildcard key has to walk every entry.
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
    // Entry was moved into the map, so the route is built on the stored copy.
    rebuild(publishers_.emplace(id, std::move(entry)).first->second);
    return id;
}

// An unknown id is ignored. Undeclaring the expression is left to the caller.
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
    // A null source marks the entry as the session's own. Its seq and told are handed on whether
    // the key is being added or removed.
    if (added) {
        auto& entry = index_.add(key.as_string(), nullptr);
        subscription_changed(nullptr, key.as_string(), entry.seq, &entry.told, true);
    } else {
        auto was = index_.remove(key.as_string(), nullptr);
        subscription_changed(nullptr, key.as_string(), was.seq, &was.told, false);
    }
    // Only publishers whose key intersects the changed subscription get a new route.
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
        // Deferred kicks are taken out under the lock and sent only after the lock is released.
        kicks.swap(deferred_);
    }
    kick(kicks);
    return id;
}

// Returns null for an unknown id. Otherwise it hands the queue back for the caller to close.
std::shared_ptr<SampleQueue> Routing::remove_subscriber(std::uint32_t id) {
    Kicks kicks;
    std::shared_ptr<SampleQueue> queue;
    {
        std::lock_guard lock{mutex_};
        held();
        const auto it = subscribers_.find(id);
        if (it == subscribers_.end()) return nullptr;
        // The key is copied because erasing the entry destroys it.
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

// The expression is undeclared before the entry is erased, because undeclaring reads the entry's
// key and id.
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

// Declarations are capped at a quarter of limits_.face_bytes; with 4096 that is 1024 bytes in all.
// If the cap is reached or no id is left, expression stays 0, which undeclare_expression treats as
// never declared. Ids freed earlier are reused before new ones are taken.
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
    // Every current face hears of the expression, and each link is queued for a kick.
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

// Reverses declare_expression. It refunds the same cost, computed from the same key size, so
// expression_bytes_ stays balanced, and the id returns to the free list.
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

// Finds a put's route through a copy-on-write table. The fast path reads the published table
// without the lock. The slow path takes the lock, checks again, copies the table, and publishes
// the new one.
std::shared_ptr<const Route> Routing::route_of_put(const KeyExpr& key) {
    // A key put before finds its slot in the published table, without the lock.
    auto find = [&key](const PutTable& table) -> const PutSlot* {
        const auto it = table.find(key.as_string());
        return it == table.end() ? nullptr : it->second.get();
    };
    if (const PutSlot* slot = find(*put_table_.load(std::memory_order_acquire))) {
        // The flag is written only when it is clear, so repeated puts of the same key only read
        // it.
        if (!slot->used.load(std::memory_order_relaxed)) slot->used.store(true, std::memory_order_relaxed);
        return slot->route->load();
    }
    std::lock_guard lock{mutex_};
    const auto table = put_table_.load(std::memory_order_acquire);
    if (const PutSlot* slot = find(*table)) return slot->route->load();  // another thread was first
    auto next = std::make_shared<PutTable>(*table);
    // Scanning clears each used flag until it finds one that was already clear. If all 64 keys
    // were used, every flag ends up cleared and the first entry is evicted.
    if (next->size() >= kPutKeys) {
        // Second chance: a key put since the last eviction keeps its slot for one more round.
        auto victim = std::find_if(next->begin(), next->end(), [](const auto& entry) {
            return !entry.second->used.exchange(false, std::memory_order_relaxed);
        });
        if (victim == next->end()) victim = next->begin();
        // The evicted key's publisher leaves publishers_, so its route is no longer rebuilt.
        erase_publisher(victim->second->publisher);
        next->erase(victim);
    }
    auto slot = std::make_shared<PutSlot>();
    slot->publisher = add_publisher_locked(key);
    slot->route = publishers_.at(slot->publisher).slot;
    auto route = slot->route->load();
    next->emplace(key.as_string(), std::move(slot));
    // This release store pairs with the acquire loads above, so readers see the slot's fields once
    // they see the table.
    put_table_.store(std::move(next), std::memory_order_release);
    return route;
}

// Removes every own subscriber from the index without going through subscription_changed. It
// rebuilds all routes so publications stop reaching them, and returns the queues for the caller to
// close.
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

}  // namespace tavrolune_bus::detail
