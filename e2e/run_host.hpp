#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-websrv/tests/client.hpp"
#include "testing/src/program.hpp"

// scripts/run-host as the tests run it: over this build, inside a private process namespace that
// the test has made, with a /run and a network namespace of its own; and what it leaves behind.
namespace tavrolune_e2e {

// The build whose programs the script runs.
inline const std::filesystem::path kBuild = TAVROLUNE_BUILD_DIR;

// This namespace's own /run (the script makes its namespace under /run/netns) and loopback.
void enter_private_system();

// Why the script's units cannot run in this build, if they cannot: under AddressSanitizer a
// program finds the host libraries only through LD_LIBRARY_PATH (the sanitizer's dlopen hides the
// program's run path from the loader), and the service manager gives its units none, as the
// board's gives none.
std::optional<std::string> units_unavailable();

// The processes of this process namespace other than this one, which is its first, as "PID NAME":
// what the script left behind is orphaned to it, so the ones that have ended are reaped first.
std::vector<std::string> other_processes();
// The pids of this namespace's processes whose name begins with `name` (names are cut to 15
// characters).
std::set<std::string> processes_named(const std::string& name);
// The network namespaces under /run/netns.
std::vector<std::string> namespaces();

// A POST with an empty body through the forwarder on `port`.
std::optional<tavrolune_websrv::testing::Reply> send_post(std::uint16_t port, const std::string& path);

// The script's arguments, and the environment a case adds, as a list: a table of cases that each
// hold a map in place makes GCC 12 at -O3 take the maps for uninitialized where they are destroyed.
struct Run {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

// Starts the script with its folder (run/) at `folder` and its forwarder on `port` when given.
std::unique_ptr<tavrolune_testing::ProgramProcess> run_host(const Run& run,
                                                            const std::filesystem::path& folder,
                                                            std::optional<std::uint16_t> port = std::nullopt);

// Waits for the script's end; stops it when it runs on.
std::optional<int> finish(tavrolune_testing::ProgramProcess& script, std::chrono::seconds timeout);

// Runs the script until the page is served through the forwarder on `port`.
std::unique_ptr<tavrolune_testing::ProgramProcess> serving(const std::filesystem::path& folder,
                                                           std::uint16_t port);

// Waits until the recordings folder holds one finished recording, and names it.
std::optional<std::filesystem::path> finished_recording(const std::filesystem::path& recordings);

}  // namespace tavrolune_e2e
