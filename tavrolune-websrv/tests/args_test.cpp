// The web server's options: sources, value forms and the conflicts with the system variant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tavrolune-websrv/src/args.hpp"

namespace tavrolune_websrv::args {
namespace {

using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// Every case that parses needs these cert and key options. The expected Args at 127–128 starts
// from these same two paths, so a case that takes them from here lists no TLS change.
const std::vector<std::string> kTls = {"--tls-cert", "c.pem", "--tls-key", "k.pem"};

// Takes `args` by value and appends the TLS options after the case's own words. For example,
// {"-d", "/srv/ui"} becomes {"-d", "/srv/ui", "--tls-cert", "c.pem", "--tls-key", "k.pem"}.
std::vector<std::string> with_tls(std::vector<std::string> args) {
    args.insert(args.end(), kTls.begin(), kTls.end());
    return args;
}

// Each case is parsed against an Environment built only from its own map, so the process's real
// variables never reach the parser.
TEST(Args, SourcesValuesAndConflicts) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::function<void(Args&)> expect;  // changes from the defaults; unset: refused
        // Each entry must appear somewhere in the refusal text. An empty list leaves only the
        // generic checks at 119–122.
        std::vector<std::string> error_words = {};
    };
    // A few cases need reading closely. "TLS paths from the environment" passes no arguments and
    // expects no change, because TLS_CERT and TLS_KEY give the same paths as the baseline.
    // CONNECT's comma-joined value stays one endpoint, while repeated --connect options each add
    // one.
    const Case cases[] = {
        {"only the TLS paths",
         with_tls({}),
         {},
         [](Args& a) {
             // These equal the baseline at 127–128, so this case expects every default to hold.
             a.tls_cert = "c.pem";
             a.tls_key = "k.pem";
         }},
        {"docroot short", with_tls({"-d", "/srv/ui"}), {}, [](Args& a) { a.docroot = "/srv/ui"; }},
        {"docroot long", with_tls({"--docroot", "/srv/ui"}), {}, [](Args& a) { a.docroot = "/srv/ui"; }},
        {"docroot from the environment",
         with_tls({}),
         {{"DOCROOT", "/srv/ui"}},
         [](Args& a) { a.docroot = "/srv/ui"; }},
        {"command line over environment",
         with_tls({"-d", "/a"}),
         {{"DOCROOT", "/b"}},
         [](Args& a) { a.docroot = "/a"; }},
        {"TLS paths from the environment", {}, {{"TLS_CERT", "c.pem"}, {"TLS_KEY", "k.pem"}}, [](Args&) {}},
        {"SYSTEM true", with_tls({}), {{"SYSTEM", "true"}}, [](Args& a) { a.system = true; }},
        {"SYSTEM false", with_tls({}), {{"SYSTEM", "false"}}, [](Args&) {}},
        {"SYSTEM 1", with_tls({}), {{"SYSTEM", "1"}}, {}, {"\"1\"", "SYSTEM"}},
        {"SYSTEM yes", with_tls({}), {{"SYSTEM", "yes"}}, {}, {"\"yes\""}},
        {"system flag with a word", with_tls({"--system", "true"}), {}, {}, {"unexpected argument \"true\""}},
        {"draw-box false", with_tls({"--draw-box", "false"}), {}, [](Args& a) { a.draw_box = false; }},
        {"draw-labels joined", with_tls({"--draw-labels=false"}), {}, [](Args& a) { a.draw_labels = false; }},
        {"mirror false", with_tls({"--mirror", "false"}), {}, [](Args& a) { a.mirror = false; }},
        {"draw-box without a value",
         {"--tls-cert", "c", "--tls-key", "k", "--draw-box"},
         {},
         {},
         {"--draw-box <DRAW_BOX> needs a value"}},
        {"draw-box FALSE", with_tls({"--draw-box", "FALSE"}), {}, {}, {"\"FALSE\"", "true, false"}},
        {"variables of command-line-only options change nothing",
         with_tls({}),
         {{"DRAW_BOX", "false"}, {"DRAW_LABELS", "false"}, {"MIRROR", "false"}, {"STORAGE_PATH", "/x"}},
         [](Args&) {}},
        {"system with storage-path",
         with_tls({"--system", "--storage-path", "/data"}),
         {},
         {},
         {"--storage-path <STORAGE_PATH> cannot be used together with --system"}},
        {"system alone keeps the storage path", with_tls({"--system"}), {}, [](Args& a) { a.system = true; }},
        {"system with draw-box",
         with_tls({"--system", "--draw-box", "true"}),
         {},
         {},
         {"--draw-box <DRAW_BOX> cannot be used together with --system"}},
        {"SYSTEM with MASK",
         with_tls({}),
         {{"SYSTEM", "true"}, {"MASK", "/m"}},
         {},
         {"--mask <MASK> cannot be used together with --system"}},
        {"SYSTEM with DETECT",
         with_tls({}),
         {{"SYSTEM", "true"}, {"DETECT", "/d"}},
         {},
         {"--detect <DETECT>"}},
        {"system with H264", with_tls({"--system"}), {{"H264", "/h"}}, {}, {"--h264 <H264>"}},
        {"mask without system", with_tls({"--mask", "/m"}), {}, [](Args& a) { a.mask = "/m"; }},
        {"CONNECT is one endpoint",
         with_tls({}),
         {{"CONNECT", "tcp/a:1,tcp/b:2"}},
         [](Args& a) { a.bus.connect = {"tcp/a:1,tcp/b:2"}; }},
        {"connect repeated",
         with_tls({"--connect", "tcp/a:1", "--connect", "tcp/b:2"}),
         {},
         [](Args& a) {
             // Repeated --connect values accumulate in the order given.
             a.bus.connect = {"tcp/a:1", "tcp/b:2"};
         }},
        {"mode option over MODE",
         with_tls({"--mode", "client"}),
         {{"MODE", "router"}},
         [](Args& a) { a.bus.mode = tavrolune_bus::Mode::Client; }},
        {"mode Peer", with_tls({"--mode", "Peer"}), {}, {}, {"\"Peer\""}},
        {"NO_MULTICAST_SCOUTING",
         with_tls({}),
         {{"NO_MULTICAST_SCOUTING", "true"}},
         [](Args& a) { a.bus.no_multicast_scouting = true; }},
        {"no TLS paths", {}, {}, {}, {"--tls-cert <TLS_CERT>"}},
        {"no key", {"--tls-cert", "c.pem"}, {}, {}, {"--tls-key <TLS_KEY>"}},
        {"unknown option", with_tls({"--port", "8443"}), {}, {}, {"unknown option \"--port\""}},
        {"positional argument", with_tls({"extra"}), {}, {}, {"unexpected argument \"extra\""}},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the case's name.
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse_args(c.args, tavrolune::options::Environment(c.env));
        // A case with no `expect` function must be refused.
        if (!c.expect) {
            EXPECT_EQ(parsed.outcome.kind, tavrolune::options::Outcome::Kind::Error);
            // A refusal exits with status 2. The help test expects 0 instead.
            EXPECT_EQ(parsed.outcome.exit_status(), 2);
            for (const auto& w : c.error_words) EXPECT_THAT(parsed.outcome.text, HasSubstr(w));
            // Every refusal, whatever its cause, carries the usage text.
            EXPECT_THAT(parsed.outcome.text, HasSubstr("Usage: tavrolune-websrv"));
            continue;
        }
        // An ASSERT failure ends the whole test, so the cases after it don't run. The streamed
        // outcome text shows the parser's message.
        ASSERT_TRUE(parsed.outcome.parsed()) << parsed.outcome.text;
        // Default Args plus the two TLS paths, then the case's lambda applies only its
        // differences.
        Args expected;
        expected.tls_cert = "c.pem";
        expected.tls_key = "k.pem";
        c.expect(expected);
        const Args& a = parsed.args;
        EXPECT_EQ(a.docroot, expected.docroot);
        EXPECT_EQ(a.system, expected.system);
        EXPECT_EQ(a.bus.mode, expected.bus.mode);
        EXPECT_EQ(a.bus.connect, expected.bus.connect);
        // No case sets `listen`, so this checks that nothing sets it by accident.
        EXPECT_EQ(a.bus.listen, expected.bus.listen);
        EXPECT_EQ(a.bus.no_multicast_scouting, expected.bus.no_multicast_scouting);
        EXPECT_EQ(a.mask, expected.mask);
        EXPECT_EQ(a.detect, expected.detect);
        EXPECT_EQ(a.h264, expected.h264);
        EXPECT_EQ(a.draw_box, expected.draw_box);
        EXPECT_EQ(a.draw_labels, expected.draw_labels);
        EXPECT_EQ(a.mirror, expected.mirror);
        EXPECT_EQ(a.storage_path, expected.storage_path);
        EXPECT_EQ(a.tls_cert, expected.tls_cert);
        EXPECT_EQ(a.tls_key, expected.tls_key);
    }
}

// Only the TLS options and an empty environment, so every other field must come out at its
// default.
TEST(Args, DefaultsAreTheDocumentedOnes) {
    const Parsed parsed = parse_args(kTls, tavrolune::options::Environment(Env{}));
    ASSERT_TRUE(parsed.outcome.parsed());
    const Args& a = parsed.args;
    EXPECT_EQ(a.docroot, "/usr/share/webui");
    EXPECT_FALSE(a.system);
    EXPECT_EQ(a.bus.mode, tavrolune_bus::Mode::Peer);
    EXPECT_TRUE(a.bus.connect.empty() && a.bus.listen.empty());
    EXPECT_FALSE(a.bus.no_multicast_scouting);
    EXPECT_EQ(a.mask, "/rt/model/mask_compressed");
    EXPECT_EQ(a.detect, "/rt/model/boxes2d");
    EXPECT_EQ(a.h264, "/rt/camera/h264");
    EXPECT_TRUE(a.draw_box && a.draw_labels && a.mirror);
    EXPECT_EQ(a.storage_path, ".");
}

// `--version` and `-h` are accepted without the TLS options that every other parse needs.
TEST(Args, HelpAndVersion) {
    const auto version = parse_args({"--version"}, tavrolune::options::Environment(Env{}));
    EXPECT_EQ(version.outcome.kind, tavrolune::options::Outcome::Kind::Version);
    EXPECT_EQ(version.outcome.text, "tavrolune-websrv 3.6.5\n");
    const auto help = parse_args({"-h"}, tavrolune::options::Environment(Env{}));
    EXPECT_EQ(help.outcome.exit_status(), 0);
    // Each phrase must appear verbatim, spelling included.
    for (const char* words : {"Tavrolune Web UI Server", "The web document root for serving html pages",
                              "environment: DOCROOT", "Run the applitation in user mode",
                              "zenoh connection mode", "--tls-cert <TLS_CERT>", "environment: TLS_KEY"})
        EXPECT_THAT(help.outcome.text, HasSubstr(words));
}

}  // namespace
}  // namespace tavrolune_websrv::args
