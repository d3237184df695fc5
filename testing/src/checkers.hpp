#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrolune_testing {

// The checkers that tests hold our output to: programs under Node.js with the npm packages of
// testing/npm, and headless Chromium. Each function says in one line why its checker cannot run
// here, or nothing when it can; a test that needs it skips with that line.

// No `node` on the search path (`search_path` when given, else the caller's PATH), or one older
// than 20, which the pinned checkers need. scripts/install-deps installs a Node.js 20 into
// testing/node where the machine's is older, and ctest puts it first on every test's PATH.
std::optional<std::string> node_unavailable(const std::optional<std::string>& search_path = std::nullopt);

// Node.js as above, or the npm package `package` (a folder under testing/npm/node_modules) missing.
std::optional<std::string> npm_package_unavailable(std::string_view package);

// playwright-core as above, or no headless Chromium at /usr/bin/chromium.
std::optional<std::string> browser_unavailable();

}  // namespace tavrolune_testing
