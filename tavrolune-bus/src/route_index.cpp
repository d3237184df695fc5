/*
 * Keeps the routing's indexes. Subscriptions are sharded by key hash, with per-source counts and a
 * creation order. Publication ids are grouped by their key's first chunk. Change counters tell
 * whether a result cached for a key may be stale.
 */
#include "tavrolune-bus/src/route_index.hpp"

#include <algorithm>

namespace tavrolune_bus::detail {

SubscriptionIndex::Entry& SubscriptionIndex::add(const std::string& key, const FaceId* face) {
    // The shard comes from the key's hash, so add and remove of one key always reach the same
    // table.
    const auto [it, fresh] = keys_[shard(Hash{}(key))].try_emplace(key);
    Entry& entry = it->second;
    if (fresh) {
        entry.seq = next_seq_++;
        entry.key = &it->first;
        // Each new seq is the largest yet, so inserting at the end of order_ keeps it sorted by
        // creation.
        order_.emplace_hint(order_.end(), entry.seq, &entry);
        if (has_wildcard(key)) wildcards_.insert(it->first);
    }
    KeySources& sources = entry.sources;
    // A null face counts a subscriber of this session; faces are counted per id, so two adds from
    // one face need two removes.
    if (face == nullptr) {
        ++sources.local;
        return entry;
    }
    for (auto& [id, n] : sources.faces) {
        if (id == *face) {
            ++n;
            return entry;
        }
    }
    sources.faces.emplace_back(*face, 1);
    return entry;
}

SubscriptionIndex::Entry SubscriptionIndex::remove(const std::string& key, const FaceId* face) {
    Table& table = keys_[shard(Hash{}(key))];
    const auto it = table.find(key);
    if (it == table.end()) return {};
    Entry& entry = it->second;
    KeySources& sources = entry.sources;
    if (face == nullptr) {
        if (sources.local > 0) --sources.local;
    } else {
        const auto source = std::find_if(sources.faces.begin(), sources.faces.end(),
                                         [face](const auto& e) { return e.first == *face; });
        if (source != sources.faces.end() && --source->second == 0) sources.faces.erase(source);
    }
    // Copies seq and told, not sources or key, because the entry itself may be erased below.
    Entry was{entry.seq, {}, entry.told, nullptr};
    if (sources.local > 0 || !sources.faces.empty()) return was;
    order_.erase(entry.seq);
    if (has_wildcard(it->first)) wildcards_.erase(it->first);
    table.erase(it);
    // Buckets for eight times its keys: a storm's, gone. Shrunk to its keys, it grows again as
    // it would have; shrinking again takes an eighth of the keys to go, so each costs its share.
    if (table.bucket_count() > 8 * (table.size() + 64)) table.rehash(0);
    return was;
}

void PublicationIndex::add(std::uint32_t id, std::string_view key) {
    const std::string_view chunk = first_chunk(key);
    // A wildcard first chunk may match any chunk, so such ids are kept apart in wild_.
    if (has_wildcard(chunk)) {
        wild_.push_back(id);
    } else {
        by_chunk_[std::string(chunk)].push_back(id);
    }
}

void PublicationIndex::remove(std::uint32_t id, std::string_view key) {
    const std::string_view chunk = first_chunk(key);
    if (has_wildcard(chunk)) {
        std::erase(wild_, id);
        return;
    }
    const auto it = by_chunk_.find(std::string(chunk));
    if (it == by_chunk_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) by_chunk_.erase(it);
}

std::size_t Generations::bucket(std::string_view key) {
    return std::hash<std::string_view>{}(first_chunk(key)) % kBuckets;
}

void Generations::changed(std::string_view key) {
    ++any_;
    if (has_wildcard(first_chunk(key))) {
        ++wild_;
    } else {
        ++buckets_[bucket(key)];
    }
}

Generations::Stamp Generations::stamp(std::string_view key) const {
    return {buckets_[bucket(key)], wild_, any_};
}

bool Generations::current(std::string_view key, const Stamp& stamp) const {
    // A wildcard key can be touched by a change under any chunk, so only any_ proves it current.
    // Other keys also need wild_ unchanged.
    if (has_wildcard(first_chunk(key))) return stamp.any == any_;
    return stamp.bucket == buckets_[bucket(key)] && stamp.wild == wild_;
}

}  // namespace tavrolune_bus::detail
