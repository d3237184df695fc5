// A real browser: headless Chromium loads pages over HTTPS (HTTP/2) from the server and receives
// a live topic's frames, published by a bus publisher in another process, over a WebSocket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "tavrolune-websrv/tests/page_fixture.hpp"
#include "tavrolune-websrv/tests/payload.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::testing {
namespace {

class Browser : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        if (IsSkipped()) return;
        endpoint_ = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        publisher_ = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_WEBSRV_PUBLISHER,
            std::vector<std::string>{"--listen", endpoint_, "--key", "rt/test/browser", "--size", "300"});
        ASSERT_TRUE(publisher_->wait_for_output("ready"));
    }

    void serve(const std::filesystem::path& docroot) {
        args::Args a;
        a.docroot = docroot.string();
        a.bus.connect = {endpoint_};
        a.bus.no_multicast_scouting = true;
        PageTest::serve(a);
    }

    std::string endpoint_;
    std::unique_ptr<tavrolune_testing::ProgramProcess> publisher_;
};

// The bytes that the page wrote in hexadecimal.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

TEST_F(Browser, AFixturePageReceivesTheTopicsFramesByteForByte) {
    serve(kSource / "tests/browser/fixture");
    // The page comes over HTTP/2; its WebSocket opens on a connection of its own over HTTP/1.1.
    const auto page =
        run_page("/index.html?topic=rt/test/browser", "window.received.length >= 3",
                 std::string("({protocol: ") + kPageProtocol + ", frames: window.received.slice(0, 3)})");
    ASSERT_TRUE(page.is_object()) << page.dump();
    EXPECT_EQ(page["protocol"], "h2");
    const auto& frames = page["frames"];
    ASSERT_TRUE(frames.is_array()) << frames.dump();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& frame : frames) {
        const std::string bytes = unhex(frame.get<std::string>());
        const auto number = payload_number(bytes);
        ASSERT_TRUE(number);
        EXPECT_EQ(bytes, test_payload(*number, 300));
    }
}

TEST_F(Browser, TheApplicationPageShowsALiveTopic) {
    serve(kDocroot);
    const auto page =
        run_page("/?topics=rt/test/browser",
                 "Number(document.querySelector('tr[data-topic=\"rt/test/browser\"] "
                 "td:nth-child(3)')?.textContent) >= 3",
                 std::string("({protocol: ") + kPageProtocol +
                     ", row: Array.from(document.querySelectorAll('tr[data-topic=\"rt/test/browser\"] "
                     "td'), (td) => td.textContent)})");
    ASSERT_TRUE(page.is_object()) << page.dump();
    EXPECT_EQ(page["protocol"], "h2");
    const auto& row = page["row"];
    ASSERT_TRUE(row.is_array()) << row.dump();
    ASSERT_GE(row.size(), 5u);
    EXPECT_EQ(row[0], "rt/test/browser");
    EXPECT_EQ(row[1], "open");
    EXPECT_EQ(row[4], "300 B");
}

// A page of another site (another loopback address and port, served by a server of its own)
// drives the device as any page may without asking: body-less text POSTs to /stop, /start and
// /replay-end, and a WebSocket on the camera. The device, over the fakes of the service manager,
// runs nothing for it and streams nothing to it; the same page from the device itself is served.
class CrossSitePage : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        if (IsSkipped()) return;
        const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        camera_ = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_WEBSRV_PUBLISHER,
            std::vector<std::string>{"--listen", endpoint, "--key", "rt/camera/h264", "--size", "300"});
        ASSERT_TRUE(camera_->wait_for_output("ready"));
        args::Args a;
        a.system = true;
        a.bus.connect = {endpoint};
        a.bus.no_multicast_scouting = true;
        a.docroot = (kSource / "tests/browser/fixture").string();
        server_.emplace([a, s = std::make_shared<AppState>(fake_.root().root())](
                            const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
                        test_settings());
        args::Args other;
        other.docroot = a.docroot;
        other.tls_cert = test_identity().cert;
        other.tls_key = test_identity().key;
        auto started = program::start_server(other, {{"127.0.0.2:0"}, {"127.0.0.2:0"}}, test_settings());
        ASSERT_TRUE(started) << started.error().to_string();
        other_site_.emplace(std::move(*started));
    }

    std::unique_ptr<tavrolune_testing::ProgramProcess> camera_;
    std::optional<TestServer> other_site_;
};

TEST_F(CrossSitePage, AnotherSitesPageRunsNothingAndReceivesNothingWhereTheDevicesOwnPageDoes) {
    const std::string other = "https://127.0.0.2:" + std::to_string(other_site_->tls_port());
    const auto foreign = steps_at(other + "/cross_site.html?target=" + base(),
                                  {{{"until", "window.outcome"}}, {{"print", "window.outcome"}}});
    ASSERT_TRUE(foreign.is_array() && foreign.size() == 1) << foreign.dump();
    // Each POST was answered (an answer of another origin is opaque to the page), none ran.
    EXPECT_EQ(foreign[0]["posts"], nlohmann::json::parse(R"({"/stop":"opaque","/start":"opaque",
                                                             "/replay-end":"opaque"})"));
    EXPECT_EQ(foreign[0]["opened"], false);
    EXPECT_EQ(foreign[0]["frames"], 0);
    EXPECT_THAT(fake_.calls(), ::testing::IsEmpty());

    const auto own =
        steps("/cross_site.html", {{{"until", "window.outcome"}}, {{"print", "window.outcome"}}});
    ASSERT_TRUE(own.is_array() && own.size() == 1) << own.dump();
    for (const char* path : {"/stop", "/start", "/replay-end"}) {
        EXPECT_TRUE(own[0]["posts"][path].is_number()) << own.dump();
        EXPECT_NE(own[0]["posts"][path], 403) << path;
    }
    EXPECT_EQ(own[0]["opened"], true);
    EXPECT_GE(own[0]["frames"], 3);
    using Call = std::vector<std::string>;
    EXPECT_THAT(fake_.calls(), ::testing::IsSupersetOf({Call{"sudo", "systemctl", "stop", "--", "recorder"},
                                                        Call{"sudo", "systemctl", "start", "--", "recorder"},
                                                        Call{"sudo", "systemctl", "stop", "--", "replay"}}));
}

}  // namespace
}  // namespace tavrolune_websrv::testing
