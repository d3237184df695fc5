// A real browser: headless Chromium loads pages over HTTPS (HTTP/2) from the server and receives
// a live topic's frames, published by a bus publisher in another process, over a WebSocket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "tavrolune-websrv/tests/payload.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

const std::filesystem::path kSource = TAVROLUNE_WEBSRV_SOURCE_DIR;

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps)";
        if (!std::filesystem::exists(std::filesystem::path(TAVROLUNE_NPM_DIR) /
                                     "node_modules/playwright-core"))
            GTEST_SKIP() << "no playwright-core under testing/npm (scripts/install-deps)";
        endpoint_ = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
        publisher_ = std::make_unique<tavrolune_testing::ProgramProcess>(
            TAVROLUNE_WEBSRV_PUBLISHER,
            std::vector<std::string>{"--listen", endpoint_, "--key", "rt/test/browser", "--size", "300"});
        ASSERT_TRUE(publisher_->wait_for_output("ready"));
    }

    void serve(const std::filesystem::path& docroot) {
        args::Args a;
        a.docroot = docroot.string();
        a.tls_cert = test_identity().cert;
        a.tls_key = test_identity().key;
        a.connect = {endpoint_};
        a.no_multicast_scouting = true;
        auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, test_settings());
        ASSERT_TRUE(started) << started.error().to_string();
        server_.emplace(std::move(*started));
    }

    // What RESULT gives on the page at PATH once CONDITION holds there.
    nlohmann::json run_page(const std::string& path, const std::string& condition,
                            const std::string& result) {
        const std::string url = "https://127.0.0.1:" + std::to_string(server_->tls_port()) + path;
        ::setenv("TAVROLUNE_NPM_DIR", TAVROLUNE_NPM_DIR, 1);
        auto ran = tavrolune::process::output(
            {"node", {(kSource / "tests/browser/run_page.mjs").string(), url, condition, result}});
        EXPECT_TRUE(ran) << ran.error().to_string();
        if (!ran) return nullptr;
        EXPECT_TRUE(tavrolune::process::succeeded(ran->status)) << ran->standard_error;
        return nlohmann::json::parse(ran->standard_output, nullptr, false);
    }

    std::string endpoint_;
    std::unique_ptr<tavrolune_testing::ProgramProcess> publisher_;
    std::optional<TestServer> server_;
};

// The bytes that the page wrote in hexadecimal.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// How the browser fetched the page: "h2" for HTTP/2, "http/1.1".
constexpr const char* kPageProtocol = "performance.getEntriesByType('navigation')[0].nextHopProtocol";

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
    serve(kSource / "webui");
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

}  // namespace
}  // namespace tavrolune_websrv::testing
