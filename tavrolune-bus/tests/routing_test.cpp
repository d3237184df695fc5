#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "tavrolune-bus/src/routing.hpp"

namespace {

using namespace tavrolune_bus;
using detail::Routing;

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

}  // namespace
