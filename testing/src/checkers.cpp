/*
 * Probes whether each checker a test needs can run here and, when one cannot, returns a one-line
 * reason for the test to skip with. The probes are layered: browser_unavailable checks for
 * Chromium and then defers to npm_package_unavailable, which asks node_unavailable before looking
 * for the package folder. The first missing piece is therefore the one reported.
 */
#include "testing/src/checkers.hpp"

#include <charconv>
#include <filesystem>

#include "tavrolune-core/src/process.hpp"

namespace tavrolune_testing {

namespace {

constexpr int kOldestNode = 20;

}  // namespace

std::optional<std::string> node_unavailable(const std::optional<std::string>& search_path) {
    // Runs `node --version` through the given search path, or the caller's PATH when none is
    // given.
    auto ran = tavrolune::process::output({"node", {"--version"}, {}, search_path});
    // A node that cannot be started and one that exits unsuccessfully are reported the same way.
    if (!ran || !tavrolune::process::succeeded(ran->status))
        return "no node on the search path (scripts/install-deps installs one)";
    std::string version = ran->standard_output;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    int major = 0;
    // Skips the leading 'v' that node prints, so "v20.11.1" leaves the digits "20.11.1".
    const char* digits = version.data() + (version.starts_with('v') ? 1 : 0);
    // from_chars reads only the leading digits and stops at the first '.', so "20.11.1" gives
    // major 20 and "18.19.0" gives 18.
    const auto [end, error] = std::from_chars(digits, version.data() + version.size(), major);
    if (error != std::errc{} || end == digits)
        return "node on the search path answers \"" + version + "\" for its version, no version number";
    // Only the major number is compared: "v18.19.0" fails here, while any 20.x passes.
    if (major < kOldestNode)
        return "Node.js " + version + " is older than " + std::to_string(kOldestNode) +
               ", which the checkers need (scripts/install-deps installs one into testing/node)";
    return std::nullopt;
}

std::optional<std::string> npm_package_unavailable(std::string_view package) {
    if (auto why = node_unavailable()) return why;
    const std::filesystem::path folder = std::filesystem::path(TAVROLUNE_NPM_DIR) / "node_modules" / package;
    if (!std::filesystem::exists(folder))
        return "no " + std::string(package) + " under testing/npm/node_modules (scripts/install-deps)";
    return std::nullopt;
}

std::optional<std::string> browser_unavailable() {
    if (!std::filesystem::exists("/usr/bin/chromium")) return "no /usr/bin/chromium (scripts/install-deps)";
    return npm_package_unavailable("playwright-core");
}

}  // namespace tavrolune_testing
