/*
 * Checks the JSON5 reader and the configuration built on it. json5::parse yields either a value
 * tree, read here through as_object and its text, integer and number fields, or an InvalidArgument
 * error whose message names the line. Config::insert_json5 takes a slash-separated key, with or
 * without a leading slash, parses the value text and stores it in typed fields, and get_json
 * writes a field back as compact JSON. A refused insert leaves the defaults in place: mode Peer
 * and no connect endpoints.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/json5.hpp"

namespace {

using namespace tavrolune_bus;
using ::testing::HasSubstr;

TEST(Json5, ReadsTheJson5Extensions) {
    const auto v = json5::parse(R"(
        // configuration
        { mode: 'peer', "n": 0x1F, f: .5, g: +2., list: [1, 2,], /* trailing */ s: 'it\'s', }
    )");
    ASSERT_TRUE(v) << v.error().to_string();
    ASSERT_NE(v->as_object(), nullptr);
    const json5::Object& obj = *v->as_object();
    EXPECT_EQ(obj.at("mode").text, "peer");
    // The hex literal lands in the integer field: 0x1F is 16 + 15 = 31.
    EXPECT_EQ(obj.at("n").integer, 31);
    // A number may start or end with a bare dot and carry a leading plus sign, as .5 and +2. show.
    EXPECT_DOUBLE_EQ(obj.at("f").number, 0.5);
    EXPECT_DOUBLE_EQ(obj.at("g").number, 2.0);
    EXPECT_EQ(obj.at("list").kind, json5::Value::Kind::List);
    EXPECT_EQ(obj.at("s").text, "it's");
    EXPECT_TRUE(std::isinf(json5::parse("-Infinity")->number));
    // The escape is stored as its two UTF-8 bytes, followed by a real newline.
    EXPECT_EQ(json5::parse(R"("\u00e9\n")")->text, "\xc3\xa9\n");
}

TEST(Json5, RefusesMalformedTextWithItsPosition) {
    constexpr std::string_view kBad[] = {"", "[1 2]", "{a 1}", "'open", "tru", "[1] x", "/* open", "0x"};
    for (const auto text : kBad) {
        SCOPED_TRACE(text);
        const auto v = json5::parse(text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind, tavrolune::ErrorKind::InvalidArgument);
        EXPECT_THAT(v.error().message, HasSubstr("line 1"));
    }
    // A hundred matched brackets are well formed, so refusing them shows a nesting limit below
    // 100.
    std::string deep(100, '[');
    EXPECT_FALSE(json5::parse(deep + std::string(100, ']')));
}

TEST(Config, InsertsTheValuesTheProgramsSet) {
    Config config;
    EXPECT_EQ(config.mode, Mode::Peer);
    ASSERT_TRUE(config.insert_json5("mode", "\"client\""));
    ASSERT_TRUE(config.insert_json5("connect/endpoints", R"(["tcp/127.0.0.1:7447","tcp/[::1]:7447"])"));
    ASSERT_TRUE(config.insert_json5("listen/endpoints", "['tcp/0.0.0.0:0']"));
    ASSERT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
    // The leading slash is accepted and names the same key as without it.
    ASSERT_TRUE(config.insert_json5("/scouting/multicast/interface", "\"lo\""));
    EXPECT_EQ(config.mode, Mode::Client);
    EXPECT_EQ(config.connect_endpoints, (std::vector<std::string>{"tcp/127.0.0.1:7447", "tcp/[::1]:7447"}));
    EXPECT_EQ(config.effective_listen_endpoints(), std::vector<std::string>{"tcp/0.0.0.0:0"});
    EXPECT_FALSE(config.multicast_enabled);
    EXPECT_EQ(config.multicast_interface, "lo");
    // The list comes back compact, with no spaces between items.
    EXPECT_EQ(*config.get_json("connect/endpoints"), R"(["tcp/127.0.0.1:7447","tcp/[::1]:7447"])");
    EXPECT_EQ(*config.get_json("mode"), "\"client\"");
}

TEST(Config, RefusesBadValuesWithZenohsTextAndKeepsTheOldOnes) {
    struct Case {
        std::string_view key, value, words;
    };
    constexpr Case kCases[] = {
        {"mode", "\"boss\"", "unknown variant `boss`, expected one of `router`, `peer`, `client`"},
        {"mode", "3", "invalid type: a number, expected a string"},
        {"connect/endpoints", "[\"127.0.0.1:7447\"]",
         "Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]: 127.0.0.1:7447"},
        {"connect/endpoints", "[\"\"]", "Endpoints must be of the form"},
        {"listen/endpoints", "[\"tcp/\"]", "Endpoints must be of the form"},
        {"connect/endpoints", "\"tcp/127.0.0.1:7447\"", "expected a sequence of endpoints"},
        {"scouting/multicast/enabled", "\"no\"", "expected a boolean"},
        {"scouting/multicast/enabled", "[", "invalid JSON5"},
        // A port that is no number would only fail where the scouting sockets are made.
        {"scouting/multicast/address", "\"224.0.0.224:port\"", "expected <ip>:<port>"},
        {"scouting/multicast/address", "\"224.0.0.224:99999999999\"", "expected <ip>:<port>"},
        {"scouting/multicast/address", "\"224.0.0.224:65536\"", "expected <ip>:<port>"},
        {"no/such/key", "1", "unknown configuration key `no/such/key`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
        // A fresh Config for each case lets the checks below show that the failed insert changed
        // nothing.
        Config config;
        const auto r = config.insert_json5(c.key, c.value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::InvalidArgument);
        EXPECT_THAT(r.error().to_string(), HasSubstr(c.words));
        EXPECT_EQ(config.mode, Mode::Peer);
        EXPECT_TRUE(config.connect_endpoints.empty());
    }
}

TEST(Config, EndpointFormAndModeWords) {
    constexpr std::string_view kGood[] = {"tcp/127.0.0.1:7447", "tcp/[::1]:7447",
                                          "udp/224.0.0.224:7447#iface=lo", "tcp/a:1?prio=1",
                                          "tcp/a:1?x=1#y=2"};
    for (const auto e : kGood) EXPECT_TRUE(validate_endpoint(e)) << e;
    // Refused: no slash, an empty protocol, an empty address, an empty part after ? or #, and ?
    // placed after #.
    constexpr std::string_view kBad[] = {"tcp", "/a", "tcp/", "tcp/a:1?", "tcp/a:1#", "tcp/a#x?y"};
    for (const auto e : kBad) EXPECT_FALSE(validate_endpoint(e)) << e;
    EXPECT_EQ(*parse_mode("router"), Mode::Router);
    // Mode words are matched case-sensitively, so the capitalised word is refused.
    const auto bad = parse_mode("Peer");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "Peer is not a valid WhatAmI value. Valid values are: router, peer, client.");
}

}  // namespace
