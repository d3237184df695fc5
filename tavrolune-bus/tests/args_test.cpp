/*
 * Checks the bus command-line options: how flags and environment variables fill BusOptions, which
 * configuration key/value pairs bus_config_values derives from them, which inputs the parser
 * refuses with exit status 2, and that args_to_zenoh_config turns them into a Config that
 * Session::open accepts. Every case parses through a freshly built command, so no option state
 * carries over from one case to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace tavrolune_bus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
namespace options = tavrolune::options;

// One parse's outcome together with the options it filled; outcome.text holds the parser's message
// and outcome.exit_status() its status.
struct Parsed {
    options::Outcome outcome;
    BusOptions bus;
};

// Builds a new command on each call and binds the bus options to p.bus; env stands in for the
// process environment, keyed by bare names such as MODE and CONNECT.
Parsed parse(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    Parsed p;
    options::Command command("tavrolune-test", "0.0.0", "bus options");
    add_bus_options(command, p.bus);
    p.outcome = command.parse(args, options::Environment(std::move(env)));
    return p;
}

// Values come out as configuration text, as the expected pairs show: strings quoted, lists as
// bracketed arrays, booleans bare.
std::vector<std::pair<std::string, std::string>> values_of(const BusOptions& b) {
    return bus_config_values(b);
}

TEST(BusOptions, ConfigurationValuesFollowTheOptions) {
    // With no arguments only the mode and the multicast interface come out, at their defaults;
    // keys without a value are left out rather than written empty.
    auto p = parse({});
    ASSERT_TRUE(p.outcome.parsed()) << p.outcome.text;
    EXPECT_THAT(values_of(p.bus),
                ElementsAre(Pair("mode", "\"peer\""), Pair("scouting/multicast/interface", "\"lo\"")));

    // The flag wins over the environment: MODE says router, but --mode client is what ends up in
    // p.bus.
    p = parse({"--mode", "client"}, {{"MODE", "router"}});
    ASSERT_TRUE(p.outcome.parsed());
    EXPECT_EQ(p.bus.mode, Mode::Client);

    // The separate and the = form of --connect both append, in the order given, to one list.
    p = parse({"--connect", "tcp/127.0.0.1:7447", "--connect=tcp/[::1]:7447"});
    ASSERT_TRUE(p.outcome.parsed());
    EXPECT_THAT(values_of(p.bus),
                ElementsAre(Pair("mode", "\"peer\""),
                            Pair("connect/endpoints", R"(["tcp/127.0.0.1:7447","tcp/[::1]:7447"])"),
                            Pair("scouting/multicast/interface", "\"lo\"")));

    // The environment gives exactly one endpoint, never split.
    p = parse({}, {{"CONNECT", "tcp/a:1,tcp/b:2 tcp/c:3"}, {"LISTEN", "tcp/0.0.0.0:7447"}});
    ASSERT_TRUE(p.outcome.parsed());
    EXPECT_THAT(values_of(p.bus), ElementsAre(Pair("mode", "\"peer\""),
                                              Pair("connect/endpoints", R"(["tcp/a:1,tcp/b:2 tcp/c:3"])"),
                                              Pair("listen/endpoints", R"(["tcp/0.0.0.0:7447"])"),
                                              Pair("scouting/multicast/interface", "\"lo\"")));

    // Quotes and a backslash in an endpoint are escaped inside the list's string, so the value
    // stays well-formed text for its key.
    p = parse({"--no-multicast-scouting", "--listen", R"(tcp/"q"\:1)"});
    ASSERT_TRUE(p.outcome.parsed());
    EXPECT_THAT(values_of(p.bus),
                ElementsAre(Pair("mode", "\"peer\""), Pair("listen/endpoints", R"(["tcp/\"q\"\\:1"])"),
                            Pair("scouting/multicast/enabled", "false"),
                            Pair("scouting/multicast/interface", "\"lo\"")));

    // The environment takes the word true for the flag; the next test shows that 1 is refused.
    p = parse({}, {{"NO_MULTICAST_SCOUTING", "true"}});
    ASSERT_TRUE(p.outcome.parsed());
    EXPECT_TRUE(p.bus.no_multicast_scouting);
}

TEST(BusOptions, BadModesAndFlagValuesAreParserErrors) {
    // Mode names are case sensitive: Peer is refused with the parser's status 2 and a message
    // listing the valid values.
    auto p = parse({}, {{"MODE", "Peer"}});
    EXPECT_EQ(p.outcome.exit_status(), 2);
    EXPECT_THAT(p.outcome.text,
                HasSubstr("Peer is not a valid WhatAmI value. Valid values are: router, peer, client."));
    p = parse({"--mode", "boss"});
    EXPECT_EQ(p.outcome.exit_status(), 2);
    p = parse({}, {{"NO_MULTICAST_SCOUTING", "1"}});
    EXPECT_EQ(p.outcome.exit_status(), 2);
    // Giving --mode twice is an error rather than letting the last one win.
    p = parse({"--mode", "peer", "--mode", "client"});
    EXPECT_EQ(p.outcome.exit_status(), 2);
}

TEST(BusOptions, ArgsToZenohConfigBuildsTheConfigurationOrNamesTheRefusedKey) {
    // Only connect and the scouting flag are set; the mode stays Peer, the interface lo, and
    // listen stays unset (no value) rather than an empty list.
    BusOptions b;
    b.connect = {"tcp/127.0.0.1:7447"};
    b.no_multicast_scouting = true;
    auto config = args_to_zenoh_config(b);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->mode, Mode::Peer);
    EXPECT_EQ(config->connect_endpoints, b.connect);
    EXPECT_FALSE(config->listen_endpoints.has_value());
    EXPECT_FALSE(config->multicast_enabled);
    EXPECT_EQ(config->multicast_interface, "lo");

    // An empty endpoint and one without its protocol prefix are both refused with InvalidArgument
    // and a message that names the listen/endpoints key and the expected form.
    for (const auto& bad : std::vector<std::vector<std::string>>{{""}, {"127.0.0.1:7447"}}) {
        BusOptions broken;
        broken.listen = bad;
        auto refused = args_to_zenoh_config(broken);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, tavrolune::ErrorKind::InvalidArgument);
        EXPECT_THAT(refused.error().to_string(), HasSubstr("listen/endpoints"));
        EXPECT_THAT(refused.error().to_string(), HasSubstr("Endpoints must be of the form"));
    }
}

TEST(BusOptions, TheBuiltConfigurationOpensSessionsThatMeet) {
    BusOptions listener;
    // Port 0 lets the system pick a free port; locators() reports the real one, which the client
    // then connects to.
    listener.listen = {"tcp/127.0.0.1:0"};
    listener.no_multicast_scouting = true;
    auto a = Session::open(*args_to_zenoh_config(listener));
    ASSERT_TRUE(a) << a.error().to_string();
    BusOptions client;
    client.mode = Mode::Client;
    client.connect = a->locators();
    client.no_multicast_scouting = true;
    auto b = Session::open(*args_to_zenoh_config(client));
    ASSERT_TRUE(b) << b.error().to_string();
    // The client's open returns once its side of the transport is up; the listener's network
    // thread may take a moment longer over its own.
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return a->connected().size() == 1u; }));
}

}  // namespace
