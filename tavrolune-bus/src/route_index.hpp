#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Indexes of the routing, so that a declaration costs what it touches: the keys subscribed to
// and by whom, in key order (answers to interests walk it a slice at a time, a cursor between
// slices), publications by their first chunk, and generations that tell a remembered route of a
// push whether a subscription that may change it came or went since. Not thread-safe: the
// routing's lock guards them.
namespace tavrolune_bus::detail {

using FaceId = std::uint64_t;

// Whether a canonical key holds a wildcard (every one of them has a star).
inline bool has_wildcard(std::string_view key) { return key.find('*') != std::string_view::npos; }
// The text before the first '/'. Two keys whose first chunks hold no wildcard match only when
// those chunks are the same.
inline std::string_view first_chunk(std::string_view key) { return key.substr(0, key.find('/')); }

// Who subscribes to a key: the session itself and each face, by count.
struct KeySources {
    std::uint32_t local = 0;
    std::vector<std::pair<FaceId, std::uint32_t>> faces;

    std::uint32_t of(FaceId face) const {
        for (const auto& [id, n] : faces)
            if (id == face) return n;
        return 0;
    }
    std::uint32_t total() const {
        std::uint32_t n = local;
        for (const auto& entry : faces) n += entry.second;
        return n;
    }
};

// The keys subscribed to, each with its sources, found by hash, and in the order in which they
// were first subscribed to: bulk work walks that order a slice at a time, and a key that comes
// after its cursor is one it has yet to reach. The hash table is split in kShards by hash, so
// that growing one (rehashing all its keys at once) takes a share of the keys' time, not the
// time of them all; one that emptied gives its buckets back.
class SubscriptionIndex {
public:
    struct Entry {
        std::uint64_t seq = 0;  // order of its first subscription; from 1
        KeySources sources;
        // Whether some face may hold a declaration of this very key (not one standing for it).
        bool told = false;
        const std::string* key = nullptr;
    };
    using Order = std::map<std::uint64_t, Entry*>;

    // A subscription of `face` (nullptr: the session's own) on `key` came or went; for one that
    // went, the entry as it was (its seq and told), which may be gone now.
    Entry& add(const std::string& key, const FaceId* face);
    Entry remove(const std::string& key, const FaceId* face);

    const Entry* find(std::string_view key) const {
        const std::size_t hash = Hash{}(key);
        const auto& table = keys_[shard(hash)];
        const auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    }
    // The keys in order; those first subscribed to after `seq`.
    const Order& order() const noexcept { return order_; }
    Order::const_iterator after(std::uint64_t seq) const { return order_.upper_bound(seq); }
    // The keys that hold a wildcard (views of the keys above).
    const std::set<std::string_view>& wildcards() const noexcept { return wildcards_; }

private:
    struct Hash {
        using is_transparent = void;
        // Not noexcept: the table then keeps each key's hash with it.
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    static constexpr std::size_t kShards = 64;
    // By the high bits, which the tables' own buckets (the hash modulo their count) hardly use.
    static std::size_t shard(std::size_t hash) noexcept { return (hash >> 32) % kShards; }
    using Table = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
    std::array<Table, kShards> keys_;
    Order order_;
    std::set<std::string_view> wildcards_;
    std::uint64_t next_seq_ = 1;
};

// Publications by the first chunk of their key, so that a subscription meets only those it may
// match: a literal first chunk meets the publications of that chunk and those whose first chunk
// is a wildcard; a wildcard one meets them all.
class PublicationIndex {
public:
    void add(std::uint32_t id, std::string_view key);
    void remove(std::uint32_t id, std::string_view key);
    // Calls `each(id)` for every publication that may match `key` (and perhaps some more).
    template <typename Each>
    void candidates(std::string_view key, Each&& each) const {
        const std::string_view chunk = first_chunk(key);
        if (has_wildcard(chunk)) {
            for (const auto& [c, ids] : by_chunk_)
                for (const std::uint32_t id : ids) each(id);
        } else if (const auto it = by_chunk_.find(std::string(chunk)); it != by_chunk_.end()) {
            for (const std::uint32_t id : it->second) each(id);
        }
        for (const std::uint32_t id : wild_) each(id);
    }

private:
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_chunk_;
    std::vector<std::uint32_t> wild_;  // publications whose first chunk is a wildcard
};

// Generations of subscriptions by the first chunk of their key, hashed into buckets. A route
// remembered for a key is still good while the generations it was made under are unchanged: a
// subscription with a literal first chunk moves its bucket's generation only, one with a
// wildcard first chunk moves the generation of every bucket (`wild_`), and every change moves
// `any_`, which routes of wildcard keys are checked against.
class Generations {
public:
    struct Stamp {
        std::uint64_t bucket = 0;
        std::uint64_t wild = 0;
        std::uint64_t any = 0;
    };
    void changed(std::string_view key);
    Stamp stamp(std::string_view key) const;
    bool current(std::string_view key, const Stamp& stamp) const;

private:
    static constexpr std::size_t kBuckets = 256;
    static std::size_t bucket(std::string_view key);
    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t wild_ = 0;
    std::uint64_t any_ = 0;
};

}  // namespace tavrolune_bus::detail
