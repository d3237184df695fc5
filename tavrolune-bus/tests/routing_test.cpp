#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/routing.hpp"

namespace {

using namespace tavrolune_bus;
using detail::Routing;
using Clock = std::chrono::steady_clock;

// A link over one end of a socket pair, the other end kept open for as long as the link lives.
struct PairedLink {
    PairedLink() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        far = tavrolune::UniqueFd{fds[1]};
        link = std::make_shared<Link>(
            tavrolune::UniqueFd{fds[0]}, [](bool) {}, [] {});
    }
    tavrolune::UniqueFd far;
    std::shared_ptr<Link> link;
};

// What a node was told through its link: the subscriptions declared to it and not withdrawn,
// by declaration id, and the interests whose answers ended (0 for a peer's initial declarations).
struct Told {
    std::map<std::uint32_t, std::string> held;
    std::vector<std::uint32_t> finals;

    std::multiset<std::string> keys() const {
        std::multiset<std::string> out;
        for (const auto& [id, key] : held) out.insert(key);
        return out;
    }
    // Bytes the node holds of what it was told, as it charges them.
    std::size_t charged() const {
        std::size_t bytes = 0;
        for (const auto& [id, key] : held) bytes += Routing::subscription_bytes(key);
        return bytes;
    }
};

// Reads what the link wrote so far, letting it write what it held back for the socket meanwhile.
void read_told(PairedLink& end, Told& told) {
    std::vector<std::uint8_t> stream;
    while (true) {
        end.link->on_writable();
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(end.far.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        stream.insert(stream.end(), buffer, buffer + n);
    }
    std::size_t pos = 0;
    while (stream.size() - pos >= 2) {
        const std::size_t len = stream[pos] | (static_cast<std::size_t>(stream[pos + 1]) << 8);
        ASSERT_GE(stream.size() - pos - 2, len) << "a batch cut short";
        codec::Reader r{std::span<const std::uint8_t>{stream.data() + pos + 2, len}};
        pos += 2 + len;
        wire::TransportMessage t;
        while (!r.empty() && wire::decode_transport(r, t)) {
            if (t.kind != wire::TransportKind::Frame) continue;
            wire::NetworkMessage m;
            while (!r.empty() && !wire::is_transport_header(r.peek()) && wire::decode_network(r, m)) {
                if (m.kind != wire::NetworkKind::Declare) continue;
                const wire::Declare& d = m.declare;
                if (d.kind == wire::DeclKind::Subscriber) {
                    EXPECT_TRUE(told.held.emplace(d.id, std::string(d.key.suffix)).second) << d.id;
                } else if (d.kind == wire::DeclKind::UndeclareSubscriber) {
                    EXPECT_EQ(told.held.erase(d.id), 1u) << d.id;
                } else if (d.kind == wire::DeclKind::Final) {
                    told.finals.push_back(d.interest_id.value_or(0));
                }
            }
        }
    }
    EXPECT_EQ(pos, stream.size());
}

// Runs the routing's bulk work to its end, reading what `end` is told.
void work_out(Routing& routing, PairedLink& end, Told& told) {
    for (int round = 0; round < 10'000; ++round) {
        const auto work = routing.work(Clock::now());
        EXPECT_TRUE(work.closings.empty());
        read_told(end, told);
        if (!work.more) return;
    }
    ADD_FAILURE() << "the bulk work does not end";
}

wire::Interest interest_in_subscribers(std::uint32_t id, bool future,
                                       std::optional<std::string_view> key = {}, bool aggregate = false) {
    wire::Interest i;
    i.id = id;
    i.current = true;
    i.future = future;
    i.options = wire::interest_option::kSubscribers | (aggregate ? wire::interest_option::kAggregate : 0);
    i.restricted = key.has_value();
    if (key) i.key.suffix = *key;
    return i;
}

std::string numbered_key(std::string_view prefix, int n) {
    std::string digits = std::to_string(n);
    return std::string(prefix) + std::string(4 - digits.size(), '0') + digits;
}

wire::Declare subscriber(std::uint32_t id, std::string_view key, bool undeclare = false) {
    wire::Declare d;
    d.kind = undeclare ? wire::DeclKind::UndeclareSubscriber : wire::DeclKind::Subscriber;
    d.id = id;
    d.key.suffix = key;
    d.has_key = !undeclare;
    return d;
}

// A subscription coming or going changes the routes of the publications it matches, and no
// other: the rest keep the very route they had.
TEST(Routing, ASubscriptionChangesOnlyTheRoutesItMatches) {
    struct Step {
        std::string_view name;
        wire::Declare declaration;
        bool camera_route_changes;  // of "rt/camera/dma"
        std::size_t camera_links;   // on it afterwards
    };
    const Step steps[] = {
        {"an unrelated subscription", subscriber(1, "rt/model/detect"), false, 0},
        {"a matching one", subscriber(2, "rt/camera/**"), true, 1},
        {"a second matching one from the same node", subscriber(3, "rt/*/dma"), false, 1},
        {"the unrelated one goes", subscriber(1, "", true), false, 1},
        {"the first matching one goes, the second still matches", subscriber(2, "", true), false, 1},
        {"the last matching one goes", subscriber(3, "", true), true, 0},
    };
    Routing routing{Mode::Peer, {}};
    PairedLink peer;
    routing.add_face(1, ZenohId::random(), Mode::Peer, peer.link);
    const auto camera = routing.add_publisher(*KeyExpr::autocanonize("rt/camera/dma"));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = camera.route->load();
        const auto answer = routing.on_declare(1, step.declaration);
        EXPECT_TRUE(answer.closings.empty());
        const auto after = camera.route->load();
        EXPECT_EQ(after != before, step.camera_route_changes);
        EXPECT_EQ(after->remote.size(), step.camera_links);
    }
}

// What a node is owed in bulk (a peer's initial declarations, an interest's answer) is made a
// slice at a time; subscriptions that come and go between the slices, behind the slices' cursor
// or ahead of it, leave the node holding exactly what stands, once each.
TEST(Routing, WhatANodeIsToldInSlicesFollowsTheSubscriptionsThatComeAndGoMeanwhile) {
    constexpr int kKeys = 3000;
    struct Case {
        std::string_view name;
        Mode mode;                               // of the node told
        std::optional<wire::Interest> interest;  // it asks with
        bool aggregate;                          // told `k/**` for every `k/` key
    };
    const Case cases[] = {
        {"a peer, told our clients' subscriptions", Mode::Peer, std::nullopt, false},
        {"a client asking for current and future subscribers", Mode::Client, interest_in_subscribers(7, true),
         false},
        {"a client asking for `k/**`, aggregated", Mode::Client,
         interest_in_subscribers(7, true, "k/**", true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing routing{Mode::Peer, {}};
        PairedLink holder_link, other_link, told_link;
        routing.add_face(1, ZenohId::random(), Mode::Client, holder_link.link);
        routing.add_face(3, ZenohId::random(), Mode::Client, other_link.link);
        std::set<std::string> live;
        for (int n = 0; n < kKeys; ++n) {
            routing.on_declare(1, subscriber(static_cast<std::uint32_t>(n + 1), numbered_key("k/", n)));
            live.insert(numbered_key("k/", n));
        }
        routing.add_face(2, ZenohId::random(), c.mode, told_link.link);
        if (c.interest) routing.on_interest(2, *c.interest);
        Told told;
        (void)routing.work(Clock::now());
        read_told(told_link, told);
        if (!c.aggregate) {
            EXPECT_GT(told.held.size(), 0u);
            EXPECT_LT(told.held.size(), static_cast<std::size_t>(kKeys)) << "made in one go";
        }
        // Behind the cursor and ahead of it: keys go, gain and lose a second source, come back,
        // and a new one comes.
        routing.on_declare(1, subscriber(1, "", true));      // k/0000
        routing.on_declare(1, subscriber(kKeys, "", true));  // k/2999
        live.erase(numbered_key("k/", 0));
        live.erase(numbered_key("k/", kKeys - 1));
        routing.on_declare(3, subscriber(1, numbered_key("k/", 1)));
        routing.on_declare(1, subscriber(2, "", true));
        routing.on_declare(3, subscriber(2, numbered_key("k/", kKeys - 2)));
        routing.on_declare(1, subscriber(kKeys - 1, "", true));
        routing.on_declare(1, subscriber(kKeys - 2, "", true));
        routing.on_declare(1, subscriber(9000, numbered_key("k/", kKeys - 3)));
        routing.on_declare(1, subscriber(9001, "n/0001"));
        live.insert("n/0001");
        work_out(routing, told_link, told);
        auto expected = [&](const std::set<std::string>& keys) {
            if (!c.aggregate) return std::multiset<std::string>(keys.begin(), keys.end());
            const bool any = std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k[0] == 'k'; });
            return any ? std::multiset<std::string>{"k/**"} : std::multiset<std::string>{};
        };
        EXPECT_EQ(told.keys(), expected(live));
        EXPECT_EQ(told.finals, std::vector<std::uint32_t>{c.interest ? c.interest->id : 0u});
        // The holder goes: what only it held goes with it, a slice at a time.
        routing.remove_face(1);
        work_out(routing, told_link, told);
        EXPECT_EQ(told.keys(), expected({numbered_key("k/", 1), numbered_key("k/", kKeys - 2)}));
        routing.remove_face(3);
        work_out(routing, told_link, told);
        EXPECT_TRUE(told.held.empty());
    }
}

// Honest answers never pass the bound the asking node holds us to (ours): past half of it, one
// subscription on every key (or on the interest's key) stands for the rest, and goes with the
// last it stands for.
TEST(Routing, WhatANodeIsToldStaysWithinHalfItsBound) {
    struct Case {
        std::string_view name;
        Mode mode;
        std::optional<wire::Interest> interest;
        std::string_view catch_all;
        bool remembered;  // withdrawn as the subscriptions go
    };
    const Case cases[] = {
        {"a peer, told our clients' subscriptions", Mode::Peer, std::nullopt, "**", true},
        {"current and future subscribers", Mode::Client, interest_in_subscribers(5, true), "**", true},
        {"current subscribers", Mode::Client, interest_in_subscribers(5, false), "**", false},
        {"current and future subscribers on `c/**`", Mode::Client, interest_in_subscribers(5, true, "c/**"),
         "c/**", true},
    };
    const Routing::Limits limits{.face_bytes = 64 * 1024, .total_bytes = 1u << 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing routing{Mode::Peer, limits};
        PairedLink holder_link, told_link;
        routing.add_face(1, ZenohId::random(), Mode::Client, holder_link.link);
        // 600 subscriptions, ~61 KB as charged: within the holder's bound, twice half of it.
        for (int n = 0; n < 600; ++n)
            routing.on_declare(1, subscriber(static_cast<std::uint32_t>(n + 1), numbered_key("c/", n)));
        routing.add_face(2, ZenohId::random(), c.mode, told_link.link);
        if (c.interest) routing.on_interest(2, *c.interest);
        Told told;
        work_out(routing, told_link, told);
        routing.on_declare(1, subscriber(601, "c/late"));
        work_out(routing, told_link, told);
        EXPECT_LE(told.charged(), limits.face_bytes / 2);
        EXPECT_EQ(told.keys().count(std::string(c.catch_all)), 1u);
        EXPECT_GT(told.held.size(), 100u);
        routing.remove_face(1);
        work_out(routing, told_link, told);
        EXPECT_EQ(told.held.empty(), c.remembered);
    }
}

// A subscription meets the publications it may match through their first chunk, wildcards on
// either side included; a publication declared later counts the subscriptions already there.
TEST(Routing, PublicationsAreOnTheRouteOfEverySubscriptionTheyMatchAndNoOther) {
    const std::vector<std::string> publications = {"rt/camera/dma", "**/dma", "r$*/x", "a/b"};
    struct Case {
        std::string_view subscription;
        std::set<std::string> matched;
    };
    const Case cases[] = {
        {"rt/camera/dma", {"rt/camera/dma", "**/dma"}},
        {"rt/**", {"rt/camera/dma", "**/dma", "r$*/x"}},
        {"*/camera/dma", {"rt/camera/dma", "**/dma"}},
        {"a/b", {"a/b"}},
        {"other/dma", {"**/dma"}},
        {"rx/x", {"r$*/x"}},
        {"**", {"rt/camera/dma", "**/dma", "r$*/x", "a/b"}},
        {"b/a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subscription));
        Routing routing{Mode::Peer, {}};
        PairedLink peer;
        routing.add_face(1, ZenohId::random(), Mode::Peer, peer.link);
        std::vector<Routing::Publication> before;
        for (const auto& key : publications) before.push_back(routing.add_publisher(*KeyExpr::create(key)));
        routing.on_declare(1, subscriber(1, c.subscription));
        for (std::size_t i = 0; i < publications.size(); ++i) {
            SCOPED_TRACE(publications[i]);
            const auto later = routing.add_publisher(*KeyExpr::create(publications[i]));
            const std::size_t links = c.matched.contains(publications[i]) ? 1 : 0;
            EXPECT_EQ(before[i].route->load()->remote.size(), links);
            EXPECT_EQ(later.route->load()->remote.size(), links);
        }
        routing.on_declare(1, subscriber(1, "", true));
        for (const auto& publication : before) EXPECT_TRUE(publication.route->load()->remote.empty());
    }
}

// The route of a push is remembered until a subscription that may change it comes or goes, or
// the expression id it was named by changes.
TEST(Routing, ARememberedRouteOfAPushLastsUntilWhatMayChangeItChanges) {
    Routing routing{Mode::Peer, {}};
    PairedLink client, peer;
    routing.add_face(1, ZenohId::random(), Mode::Client, client.link);
    routing.add_face(2, ZenohId::random(), Mode::Peer, peer.link);
    wire::Declare expression;
    expression.kind = wire::DeclKind::KeyExpr;
    expression.id = 5;
    expression.key.suffix = "rt/camera";
    expression.has_key = true;
    ASSERT_TRUE(routing.on_declare(1, expression).closings.empty());
    wire::WireExpr pushed;
    pushed.scope = 5;
    pushed.suffix = "/dma";
    struct Step {
        std::string_view name;
        std::optional<wire::Declare> by_peer;   // declared by the peer the client's push may reach
        std::optional<std::string> expression;  // id 5 declared again by the client, as this key
        std::optional<bool> same_route;         // the very route of before (when it must be)
        std::size_t links;
    };
    const Step steps[] = {
        {"a subscription of another first chunk", subscriber(1, "other/dma"), std::nullopt, true, 0},
        {"a matching subscription", subscriber(2, "rt/**"), std::nullopt, false, 1},
        {"nothing changed", std::nullopt, std::nullopt, true, 1},
        {"a wildcard first chunk that does not match", subscriber(3, "*/model"), std::nullopt, std::nullopt,
         1},
        {"the matching one goes", subscriber(2, "", true), std::nullopt, false, 0},
        {"a matching wildcard first chunk", subscriber(4, "**/camera/dma"), std::nullopt, false, 1},
        {"the id names another key", std::nullopt, "other/model", false, 0},
    };
    auto previous = routing.route_of_push(1, pushed);
    ASSERT_TRUE(previous.route);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.by_peer) routing.on_declare(2, *step.by_peer);
        if (step.expression) {
            expression.key.suffix = *step.expression;
            routing.on_declare(1, expression);
        }
        const auto now = routing.route_of_push(1, pushed);
        ASSERT_TRUE(now.route);
        if (step.same_route) {
            EXPECT_EQ(now.route == previous.route, *step.same_route);
        }
        EXPECT_EQ(now.route->remote.size(), step.links);
        previous = now;
    }
}

}  // namespace
