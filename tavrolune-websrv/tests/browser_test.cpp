// A real browser: headless Chromium loads pages over HTTPS (HTTP/2) from the server and receives
// a live topic's frames, published by a bus publisher in another process, over a WebSocket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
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

    // The application over the fakes of the service manager, as the board runs it.
    void serve_system(const std::filesystem::path& docroot) {
        args::Args a;
        a.system = true;
        a.docroot = docroot.string();
        control_server_.emplace(
            [a, s = std::make_shared<AppState>(fake_.root().root())](
                const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
            test_settings());
    }

    // What the steps (run_page.mjs) print on the page at PATH.
    nlohmann::json steps(const std::string& path, const std::vector<nlohmann::json>& steps) {
        const auto port = control_server_ ? control_server_->tls_port() : server_->tls_port();
        std::vector<std::string> arguments = {(kSource / "tests/browser/run_page.mjs").string(),
                                              "https://127.0.0.1:" + std::to_string(port) + path};
        for (const auto& step : steps) arguments.push_back(step.dump());
        ::setenv("TAVROLUNE_NPM_DIR", TAVROLUNE_NPM_DIR, 1);
        auto ran = tavrolune::process::output({"node", arguments});
        EXPECT_TRUE(ran) << ran.error().to_string();
        if (!ran) return nullptr;
        EXPECT_TRUE(tavrolune::process::succeeded(ran->status)) << ran->standard_error;
        return nlohmann::json::parse(ran->standard_output, nullptr, false);
    }

    // What RESULT gives on the page at PATH once CONDITION holds there.
    nlohmann::json run_page(const std::string& path, const std::string& condition,
                            const std::string& result) {
        const auto printed = steps(path, {{{"until", condition}}, {{"print", result}}});
        return printed.is_array() && printed.size() == 1 ? printed[0] : printed;
    }

    std::string endpoint_;
    std::unique_ptr<tavrolune_testing::ProgramProcess> publisher_;
    std::optional<TestServer> server_;
    FakeSystem fake_{{"systemctl", "sudo"}};
    std::optional<TestServer> control_server_;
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

// The settings pages of the board: the services with their state and start-up, and one
// service's settings read from its file and saved back, a value with characters the save escapes
// coming back as it was typed.
TEST_F(Browser, TheSettingsPagesShowTheServicesAndSaveTheirSettings) {
    fake_.fakes().reply_to("systemctl", {"is-active", "--", "camera"}, "active\n", "", 0);
    fake_.fakes().reply_to("systemctl", {"is-enabled", "--", "camera"}, "enabled\n", "", 0);
    fake_.root().write_default("camera", "CAMERA=\"/dev/video3\"\n# the size\nCAMERA_SIZE=\"1920 1080\"\n");
    serve_system(kSource / "webui");

    const auto services = run_page("/settings", "document.querySelectorAll('#services tr').length === 5",
                                   "Array.from(document.querySelectorAll('#services tr'), "
                                   "(tr) => Array.from(tr.cells, (td) => td.textContent).slice(0, 3))");
    ASSERT_TRUE(services.is_array()) << services.dump();
    EXPECT_EQ(services[0], nlohmann::json({"camera", "running", "enabled"}));
    EXPECT_EQ(services[1], nlohmann::json({"model", "not running", "unknown"}));

    const std::string typed = R"(/dev/v"$1`\)";
    const auto printed =
        steps("/config/camera",
              {{{"until", "document.querySelectorAll('#fields input').length === 2"}},
               {{"print", "tavrolune.settings"}},
               {{"do", "document.getElementById('setting-CAMERA').value = " + nlohmann::json(typed).dump() +
                           "; document.getElementById('setting-CAMERA_SIZE').value = '1280 720';"
                           " document.getElementById('settings').requestSubmit()"}},
               {{"until", "tavrolune.lastReply && tavrolune.settings.CAMERA_SIZE[0] === '1280'"}},
               {{"print",
                 "[tavrolune.lastReply.text, tavrolune.settings, "
                 "document.getElementById('setting-CAMERA').value]"}}});
    ASSERT_TRUE(printed.is_array() && printed.size() == 2) << printed.dump();
    EXPECT_EQ(printed[0], nlohmann::json({{"CAMERA", "/dev/video3"}, {"CAMERA_SIZE", {"1920", "1080"}}}));
    EXPECT_EQ(printed[1][0], "Configuration saved successfully and service status checked.");
    EXPECT_EQ(printed[1][1], nlohmann::json({{"CAMERA", typed}, {"CAMERA_SIZE", {"1280", "720"}}}));
    EXPECT_EQ(printed[1][2], typed);
    EXPECT_EQ(fake_.root().read_default("camera"), R"(CAMERA = "/dev/v\"\$1\`\\")"
                                                   "\n# the size\n"
                                                   R"(CAMERA_SIZE = "1280 720")"
                                                   "\n");
}

}  // namespace
}  // namespace tavrolune_websrv::testing
