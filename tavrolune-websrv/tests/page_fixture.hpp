#pragma once

// Pages in a real browser: headless Chromium, driven by playwright-core from testing/npm
// through run_page.mjs, loads pages over HTTPS from a server on loopback. Tests skip when the
// browser, the driver or a Node.js new enough for it is missing (scripts/install-deps installs
// them).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/checkers.hpp"

namespace tavrolune_websrv::testing {

inline const std::filesystem::path kSource = TAVROLUNE_WEBSRV_SOURCE_DIR;
// The browser application as the build puts it together (with its schemas/).
inline const std::filesystem::path kDocroot = TAVROLUNE_WEBUI_DOCROOT;
inline const std::filesystem::path kNpm = TAVROLUNE_NPM_DIR;

class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tavrolune_testing::browser_unavailable()) GTEST_SKIP() << *why;
    }

    // The program's own start-up (the process variant unless `a.system`), with the test's TLS
    // identity and the browser application as document root unless `a` names another. The
    // pages' live topics never scout for peers by multicast: they find them on loopback.
    void serve(args::Args a) {
        a.bus.no_multicast_scouting = true;
        if (a.docroot == args::Args{}.docroot) a.docroot = kDocroot.string();
        a.tls_cert = test_identity().cert;
        a.tls_key = test_identity().key;
        auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, test_settings());
        ASSERT_TRUE(started) << started.error().to_string();
        server_.emplace(std::move(*started));
    }

    // The application over the fakes of the service manager, as the board runs it; its live
    // topics come from the bus nodes at `connect`.
    void serve_system(const std::vector<std::string>& connect = {}) {
        args::Args a;
        a.system = true;
        a.bus.no_multicast_scouting = true;
        a.docroot = kDocroot.string();
        a.bus.connect = connect;
        server_.emplace([a, s = std::make_shared<AppState>(fake_.root().root())](
                            const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
                        test_settings());
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->tls_port()); }

    // What the steps (run_page.mjs) print on the page at PATH; null when the browser failed.
    nlohmann::json steps(const std::string& path, const std::vector<nlohmann::json>& steps) {
        return steps_at(base() + path, steps);
    }

    // The same on the page at URL, of this server or another.
    nlohmann::json steps_at(const std::string& url, const std::vector<nlohmann::json>& steps) {
        std::vector<std::string> arguments = {(kSource / "tests/browser/run_page.mjs").string(), url};
        for (const auto& step : steps) arguments.push_back(step.dump());
        ::setenv("TAVROLUNE_NPM_DIR", kNpm.c_str(), 1);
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

    FakeSystem fake_{{"systemctl", "sudo"}};
    std::optional<TestServer> server_;
};

// How the browser fetched the page: "h2" for HTTP/2, "http/1.1".
inline constexpr const char* kPageProtocol = "performance.getEntriesByType('navigation')[0].nextHopProtocol";

}  // namespace tavrolune_websrv::testing
