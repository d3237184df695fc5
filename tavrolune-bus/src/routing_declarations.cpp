// What a face declares: its keys resolved and checked, its expression ids and subscriptions
// charged to its bound, and the routes of what it pushes.
#include <algorithm>

#include "tavrolune-bus/src/routing.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// Push routes remembered between changes of the tables.
constexpr std::size_t kPushRoutes = 4096;

std::size_t chunk_count(std::string_view key) {
    return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) + 1;
}

}  // namespace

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

}  // namespace tavrolune_bus::detail
