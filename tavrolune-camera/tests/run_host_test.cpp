// scripts/run-host over the programs of this build, inside a private network namespace: when the
// camera publisher ends first, the script ends with the camera's status, in a timed run and in an
// open-ended one; a timed run whose time runs out ends with 0.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrolune-core/src/fd.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that holds its port while it lives.
struct TakenPort {
    tavrolune::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    TakenPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (::bind(fd.get(), raw, size) == 0 && ::listen(fd.get(), 1) == 0 &&
            ::getsockname(fd.get(), raw, &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
};

TEST(RunHost, EndsWithTheCameraStatusWhenTheCameraEndsFirst) {
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const TakenPort taken;
    ASSERT_NE(taken.port, 0);
    const std::string taken_endpoint = "tcp/127.0.0.1:" + std::to_string(taken.port);
    const std::string free_endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());

    // What the camera does on its own with its port taken.
    tavrolune_testing::ProgramProcess alone(TAVROLUNE_CAMERA_BIN,
                                            {"--camera", "synthetic:boxes", "--listen", taken_endpoint});
    const std::optional<int> camera_status = alone.wait_exit(10s);
    ASSERT_TRUE(camera_status) << alone.err();
    ASSERT_NE(*camera_status, 0) << alone.err();

    struct Case {
        std::string name;
        std::optional<std::string> run_seconds;
        std::string listen;
        int expected;
    };
    const Case cases[] = {
        {"timed run, the port taken", "60", taken_endpoint, *camera_status},
        {"open-ended run, the port taken", std::nullopt, taken_endpoint, *camera_status},
        {"timed run that runs out", "1", free_endpoint, 0},
    };
    const std::string build_dir = std::filesystem::path(TAVROLUNE_CAMERA_BIN).parent_path().parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::ProgramProcess script("/bin/bash", {TAVROLUNE_RUN_HOST},
                                                 {{"RUN_HOST_NO_BUILD", "1"},
                                                  {"TAVROLUNE_BUILD_DIR", build_dir},
                                                  {"RUN_SECONDS", c.run_seconds},
                                                  {"LISTEN", c.listen},
                                                  {"CAMERA", std::nullopt}});
        ASSERT_GT(script.pid(), 0);
        std::optional<int> status = script.wait_exit(20s);
        if (!status) {
            script.signal(SIGTERM);  // the script then stops the camera it started
            (void)script.wait_exit(10s);
        }
        ASSERT_TRUE(status) << script.out() << script.err();
        EXPECT_EQ(*status, c.expected) << script.err();
        if (c.expected != 0) {
            EXPECT_THAT(script.err(), ::testing::HasSubstr("camera publisher ended with status " +
                                                           std::to_string(c.expected)));
        }
    }
}

}  // namespace
