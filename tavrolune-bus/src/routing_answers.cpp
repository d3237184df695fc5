// What the routing owes each face: the declarations of the subscriptions it hears of, as they
// come and go, and those it is told in bulk (a peer's initial declarations, the answer to an
// interest), made a slice at a time by work().
#include <algorithm>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/routing.hpp"

namespace tavrolune_bus::detail {

using tavrolune::ErrorKind;

namespace {

// The subscription that stands for those a face's budget has no room for.
const std::string kEveryKey = "**";

// Sizes of control messages, roughly, for the link's choice between a batch and fragments.
std::size_t declaration_size(const std::string& key) { return key.size() + 24; }

}  // namespace

const std::string& Routing::catch_all(const Face& face, std::optional<std::uint32_t> interest) const {
    if (!interest) return kEveryKey;
    const auto it = face.interests.find(*interest);
    return it != face.interests.end() && it->second.key ? *it->second.key : kEveryKey;
}

bool Routing::ahead_of_job(const Face& face, std::optional<std::uint32_t> interest, std::uint64_t seq) {
    for (const Job& job : face.jobs)
        if (job.remember && job.interest == interest) return seq > job.cursor;
    return false;
}

std::size_t Routing::owe(Face& face, std::optional<std::uint32_t> interest, const std::string& key,
                         std::uint32_t sources, bool in_answer, bool* told) {
    std::size_t queued = 0;
    // A key the index never saw declared on its own is not looked for.
    auto it =
        told == nullptr || *told ? face.declared.find(DeclaredView{interest, key}) : face.declared.end();
    if (it == face.declared.end()) {
        // Honest forwarding must never pass the bound the face holds us to (ours, unless told
        // otherwise): beyond half of it, one subscription on every key (or on the key the
        // interest names) covers the rest, and we filter what comes of it ourselves. Room is
        // kept for that one.
        const std::string& all = catch_all(face, interest);
        const bool covered =
            key != all &&
            face.pushed_bytes + subscription_bytes(key) + subscription_bytes(all) > limits_.face_bytes / 2;
        const std::string& declared = covered ? all : key;
        if (covered) it = face.declared.find(DeclaredView{interest, declared});
        if (!covered && told != nullptr) *told = true;
        if (it == face.declared.end()) {
            const std::uint32_t id = face.next_declaration++;
            it = face.declared.emplace(DeclaredKey{interest, declared}, Declared{id, 0}).first;
            record_told(face, declared, true);
            face.pushed_bytes += subscription_bytes(declared);
            const std::optional<std::uint32_t> answering = in_answer ? interest : std::nullopt;
            queued = declaration_size(declared);
            ++steps_;
            face.link->enqueue(
                [&](codec::Writer& w) { wire::encode_declare_subscriber(w, answering, id, declared); },
                queued);
            deferred_.insert(face.link);
        }
    }
    it->second.sources += sources;
    return queued;
}

void Routing::forgive(Face& face, std::optional<std::uint32_t> interest, const std::string& key, bool told) {
    auto it = told ? face.declared.find(DeclaredView{interest, key}) : face.declared.end();
    // Not declared on its own: it was covered by the catch-all, which goes with the last it covers.
    if (it == face.declared.end()) it = face.declared.find(DeclaredView{interest, catch_all(face, interest)});
    if (it == face.declared.end() || --it->second.sources > 0) return;
    undeclare(face, it);
}

Routing::DeclaredMap::iterator Routing::undeclare(Face& face, DeclaredMap::iterator it) {
    const std::uint32_t id = it->second.id;
    ++steps_;
    face.link->enqueue([id](codec::Writer& w) { wire::encode_undeclare_subscriber(w, id); }, 16);
    deferred_.insert(face.link);
    face.pushed_bytes -= subscription_bytes(it->first.key);
    record_told(face, it->first.key, false);
    return face.declared.erase(it);
}

void Routing::subscription_changed(const Face* source, const std::string& key, std::uint64_t seq, bool* told,
                                   bool added) {
    // Every other face hears of it: pushed to those that get our declarations, and through each
    // of its interests that the key falls under. Where the face's bulk work has yet to reach the
    // key, that work counts it when it does.
    for (auto& entry : faces_) {
        Face& face = entry.second;  // named: the lambda below takes it
        if (&face == source) continue;
        steps_ += 1 + face.interests.size();
        // The key's own declaration, or the key an aggregating interest declares for it.
        auto change = [&](std::optional<std::uint32_t> interest, const std::string* aggregate) {
            if (ahead_of_job(face, interest, seq)) return;
            const std::string& declared = aggregate ? *aggregate : key;
            if (added) {
                owe(face, interest, declared, 1, false, aggregate ? nullptr : told);
            } else {
                forgive(face, interest, declared, aggregate || *told);
            }
        };
        if (pushed_to(face) && passes_on(source, face)) change(std::nullopt, nullptr);
        for (const auto& [iid, interest] : face.interests) {
            if (interest.key && !key_exprs_intersect(*interest.key, key)) continue;
            change(iid, interest.aggregate && interest.key ? &*interest.key : nullptr);
        }
    }
}

// ----- bulk work -----

void Routing::queue_job(Face& face, Job job) {
    face.jobs.push_back(std::move(job));
    busy_.insert(face.id);
}

std::uint32_t Routing::sources_for(const Face& face, const Job& job, const KeySources& sources) const {
    if (job.interest) return sources.total() - sources.of(face.id);
    std::uint32_t n = sources.local;
    for (const auto& [fid, count] : sources.faces) {
        if (fid == face.id) continue;
        const Face* source = source_face(fid);
        if (source != nullptr && passes_on(source, face)) n += count;
    }
    return n;
}

bool Routing::run_job(Face& face, Job& job, std::size_t& cost) {
    if (!job.subscribers) return true;
    const std::size_t half = limits_.face_bytes / 2;
    for (auto it = index_.after(job.cursor); it != index_.order().end(); ++it) {
        if (cost <= kVisitCost) return false;
        cost -= kVisitCost;
        SubscriptionIndex::Entry& entry = *it->second;
        const std::string& sub = *entry.key;
        job.cursor = entry.seq;
        const std::uint32_t n = sources_for(face, job, entry.sources);
        if (n == 0 || (job.filter.key && !key_exprs_intersect(*job.filter.key, sub))) continue;
        const bool aggregate = job.filter.aggregate && job.filter.key;
        const std::string& key = aggregate ? *job.filter.key : sub;
        if (job.remember) {
            cost -= std::min(cost,
                             owe(face, job.interest, key, n, job.current, aggregate ? nullptr : &entry.told));
            continue;
        }
        // Declared once and forgotten: past half the face's bound, the catch-all stands for the
        // rest of the answer.
        const std::string& all = job.filter.key ? *job.filter.key : kEveryKey;
        const bool covered =
            !aggregate && job.once_bytes + subscription_bytes(key) + subscription_bytes(all) > half;
        const std::string& declared = covered ? all : key;
        const std::uint32_t id = face.next_declaration++;
        const std::optional<std::uint32_t> interest = job.interest;
        face.link->enqueue(
            [&](codec::Writer& w) { wire::encode_declare_subscriber(w, interest, id, declared); },
            declaration_size(declared));
        deferred_.insert(face.link);
        job.once_bytes += subscription_bytes(declared);
        cost -= std::min(cost, declaration_size(declared));
        if (aggregate || covered) return true;  // one declaration stands for all
    }
    return true;
}

void Routing::finish_job(Face& face, const Job& job) {
    if (job.interest) {
        const std::uint32_t id = *job.interest;
        face.link->enqueue([id](codec::Writer& w) { wire::encode_declare_final(w, id); }, 8);
        face.answers_in_flight.push_back(face.link->queued_through());
    } else if (mode_ != Mode::Client && face.remote_mode != Mode::Client) {
        face.link->enqueue([](codec::Writer& w) { wire::encode_declare_final(w, 0u); }, 8);
    }
    deferred_.insert(face.link);
}

std::size_t Routing::run_jobs(Face& face, std::size_t cost) {
    std::size_t used = 0;
    while (!face.jobs.empty() && used < cost) {
        std::size_t left = cost - used;
        const bool done = run_job(face, face.jobs.front(), left);
        used = cost - left;
        if (!done) break;
        const Job finished = std::move(face.jobs.front());
        face.jobs.pop_front();
        finish_job(face, finished);
        used += 8;
    }
    if (face.jobs.empty()) busy_.erase(face.id);
    return used;
}

std::optional<Routing::Closing> Routing::overasked(Face& face, std::size_t more, bool stalled) {
    const std::uint64_t written = face.link->written_through();
    while (!face.answers_in_flight.empty() && face.answers_in_flight.front() <= written)
        face.answers_in_flight.pop_front();
    const std::size_t waiting =
        more + static_cast<std::size_t>(std::count_if(face.jobs.begin(), face.jobs.end(), [](const Job& job) {
            return job.interest.has_value();
        }));
    if (waiting >= kInterestsWaiting)
        return Closing{face.id, wire::close_reason::kGeneric,
                       "keeps " + std::to_string(kInterestsWaiting) + " interests waiting for their answers"};
    // Nothing of what it asked for lately has left: a Close would not reach it either.
    if ((stalled || !face.answers_in_flight.empty()) &&
        face.answers_in_flight.size() + waiting >= kInterestsInFlight)
        return Closing{face.id, wire::close_reason::kGeneric,
                       "asks faster than it reads (" + std::to_string(kInterestsInFlight) +
                           " interests answered and not read or waiting)"};
    return std::nullopt;
}

const Routing::Face* Routing::source_face(FaceId id) const {
    if (const Face* face = find(id)) return face;
    for (const Departed& departed : departed_)
        if (departed.face.id == id) return &departed.face;
    return nullptr;
}

bool Routing::depart(std::size_t cost, Clock::time_point deadline) {
    steps_ = 0;
    std::size_t ended = 0;
    while (!departed_.empty() && steps_ < cost) {
        Departed& departed = departed_.front();
        while (!departed.leaving.empty() && steps_ < cost) {
            if (++ended % kClockSteps == 0 && Clock::now() >= deadline) return true;
            const std::string key = std::move(departed.leaving.back());
            departed.leaving.pop_back();
            auto was = index_.remove(key, &departed.face.id);
            subscription_changed(&departed.face, key, was.seq, &was.told, false);
            const std::size_t bytes = std::min(departed.bytes, subscription_bytes(key));
            departed.bytes -= bytes;
            departed_bytes_ -= bytes;
            ++steps_;
        }
        if (!departed.leaving.empty()) break;
        departed_bytes_ -= departed.bytes;
        // Publications declared meanwhile may have counted its subscriptions.
        for (auto& [pid, publisher] : publishers_) publisher.matches.erase(departed.face.id);
        departed_.pop_front();
    }
    return !departed_.empty();
}

Routing::Work Routing::work(Clock::time_point now) {
    Work out;
    Kicks kicks;
    {
        std::lock_guard lock{mutex_};
        if (!busy_.empty() || !departed_.empty()) held();
        // Subscriptions of faces gone end first, a slice's worth.
        const auto deadline = now + kRoundTime;
        if (depart(kDepartSlice, deadline)) out.more = out.departing = true;
        // Faces take turns, starting after the one served last.
        std::vector<FaceId> order(busy_.upper_bound(last_served_), busy_.end());
        order.insert(order.end(), busy_.begin(), busy_.upper_bound(last_served_));
        // A face's budget: half its bound at once (the most that honest answers make), and twice
        // its bound a second.
        const double burst = static_cast<double>(limits_.face_bytes) / 2;
        const double rate = 2.0 * static_cast<double>(limits_.face_bytes);
        std::size_t round = kRoundCost;
        for (const FaceId id : order) {
            Face* face = find(id);
            if (face == nullptr || face->link->closed()) {
                busy_.erase(id);
                continue;
            }
            if (round == 0 || (round < kRoundCost && Clock::now() >= deadline)) {
                out.more = true;
                break;
            }
            if (face->budget_at == Clock::time_point{}) face->budget = burst;
            face->budget = std::min(
                burst, face->budget + rate * std::chrono::duration<double>(now - face->budget_at).count());
            face->budget_at = now;
            const bool backlog = face->link->unwritten() >= kLinkBacklog;
            if (const std::uint64_t written = face->link->written_through();
                !backlog || written != face->written || face->written_at == Clock::time_point{}) {
                face->written = written;
                face->written_at = now;
            }
            if (auto closing = overasked(*face, 0, backlog && now - face->written_at >= kStall)) {
                out.closings.push_back(std::move(*closing));
                continue;
            }
            if (face->budget < static_cast<double>(kSliceCost) / 4 || backlog) {
                out.waiting = true;
                continue;
            }
            const std::size_t slice =
                std::min({kSliceCost, round, static_cast<std::size_t>(face->budget) + 1});
            const std::size_t used = run_jobs(*face, slice);
            face->budget -= static_cast<double>(used);
            round -= std::min(round, used);
            last_served_ = id;
            if (!face->jobs.empty()) out.more = true;
        }
        kicks.swap(deferred_);
    }
    kick(kicks);
    return out;
}

// ----- interests -----

void Routing::drop_interest(Face& face, std::uint32_t interest) {
    face.interests.erase(interest);
    std::erase_if(face.jobs, [interest](const Job& job) { return job.interest == interest; });
    if (face.jobs.empty()) busy_.erase(face.id);
    for (auto it = face.declared.begin(); it != face.declared.end();)
        it = it->first.interest == interest ? undeclare(face, it) : std::next(it);
}

Routing::Answer Routing::on_interest(FaceId id, const wire::Interest& i) {
    Answer answer;
    std::lock_guard lock{mutex_};
    held();
    steps_ = 0;
    on_interest_locked(id, i, answer);
    answer.cost = 1 + steps_;
    return answer;
}

void Routing::on_interest_locked(FaceId id, const wire::Interest& i, Answer& answer) {
    Face* face = find(id);
    if (face == nullptr) return;
    // A Final withdraws what was declared for the interest; a repeated id replaces it.
    if (const auto old = face->interests.find(i.id); old != face->interests.end()) {
        charge(*face, interest_bytes(old->second.key ? old->second.key->size() : 0), false, answer);
        drop_interest(*face, i.id);
    } else if (!i.current && !i.future) {
        drop_interest(*face, i.id);
    }
    if (!i.current && !i.future) return;
    if (auto closing = overasked(*face, 1, false)) {
        answer.closings.push_back(std::move(*closing));
        return;
    }
    Job job;
    job.interest = i.id;
    job.current = i.current;
    job.subscribers = (i.options & wire::interest_option::kSubscribers) != 0;
    if (job.subscribers) {
        job.filter.aggregate = (i.options & wire::interest_option::kAggregate) != 0;
        if (i.restricted) {
            auto key = remote_key(*face, i.key);
            if (key) {
                job.filter.key = key->as_string();
            } else if (key.error().kind == ErrorKind::Protocol) {
                refuse(id, key.error(), "asks for", "", answer);
                return;
            } else {
                // An interest it cannot narrow down covers everything, as it always has here.
                answer.ignored = "the key of interest " + std::to_string(i.id) + ": " + key.error().message;
            }
        }
        // Past the face's bound it is answered for now and not remembered.
        job.remember = i.future && charge(*face, interest_bytes(job.filter.key ? job.filter.key->size() : 0),
                                          true, answer);
        if (job.remember) face->interests[i.id] = job.filter;
    }
    queue_job(*face, std::move(job));
}

}  // namespace tavrolune_bus::detail
