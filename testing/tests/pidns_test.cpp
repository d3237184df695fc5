#include "testing/src/pidns.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavrolune_testing {
namespace {

int processes_in_proc() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
    }
    ::closedir(dir);
    return n;
}

TEST(PrivatePidns, SeesOnlyItsOwnProcesses) {
    if (auto why = private_pidns_unavailable()) GTEST_SKIP() << *why;
    auto code = run_in_private_pidns([] {
        if (::getpid() != 1 || processes_in_proc() != 1) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        const int seen = processes_in_proc();
        ::kill(child, SIGKILL);
        return seen == 2 ? 7 : 2;
    });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 7);
    EXPECT_GT(processes_in_proc(), 1);  // the test's own /proc is untouched
}

// The body runs in the test's program run anew: a test that ends there before it reaches the body
// (as a skip that only that run took would end it) is no pass.
TEST(PrivatePidns, ATestThatNeverReachesItsBodyThereIsNoPass) {
    if (auto why = private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (std::getenv("TAVROLUNE_PIDNS_BODY") != nullptr) return;
    auto code = run_in_private_pidns([] { return 0; });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 126);
}

}  // namespace
}  // namespace tavrolune_testing
