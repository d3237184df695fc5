#include "tavrolune-bus/bench/bench_processes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using namespace tavrolune_bus;

// The benchmark's children must not hold the parent's sockets: a child holding the other
// child's connection keeps that one from ever seeing the end of its stream.
TEST(BenchProcesses, SpawnedChildrenInheritNoSocket) {
    std::uint16_t port = 0;
    const int listener = bench::listen_loopback(port);
    ASSERT_GE(listener, 0);
    const int dialed = bench::connect_loopback(port);
    ASSERT_GE(dialed, 0);
    const int accepted = bench::accept_connection(listener);
    ASSERT_GE(accepted, 0);
    // The shell fails when any of the numbers is open in it.
    std::vector<std::string> args = {"-c", "for fd; do [ -e /proc/$$/fd/$fd ] && exit 1; done; exit 0", "sh"};
    for (const int fd : {listener, dialed, accepted}) args.push_back(std::to_string(fd));
    const pid_t child = bench::spawn("/bin/sh", args);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int fd : {listener, dialed, accepted}) ::close(fd);
}

}  // namespace
