/*
 * Tests cgroup_cpu_limit and available_processors. cgroup_cpu_limit reads proc/self/cgroup and
 * proc/self/mountinfo under a given root and finds where the process's cpu group is mounted, under
 * cgroup v2 or the v1 cpu controller. It converts the quota and period it finds there into a
 * processor count. Each case builds that file tree in a fresh temporary directory.
 * available_processors is checked against the calling thread's affinity, capped by that limit.
 */
#include "tavrolune-core/src/processors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune {
namespace {

// A process's view of its control groups, written below a directory of the test's own.
struct GroupCase {
    const char* name;
    std::string groups;                        // proc/self/cgroup
    std::string mounts;                        // proc/self/mountinfo
    std::map<std::string, std::string> files;  // below the root
    // The expected processor count, or nullopt when no quota applies or it cannot be read.
    std::optional<std::size_t> limit;
};

// A single cgroup2 mount at /sys/fs/cgroup, so the group /user.slice/app maps to
// sys/fs/cgroup/user.slice/app.
const std::string kUnified = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// v1 controllers are mounted in subdirectories beside a cgroup2 at "unified", and the cpu
// controller is the "cpu,cpuacct" line.
const std::string kHybrid =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupCpuLimit, TheSmallestQuotaOnTheGroupOrAboveItRoundedUp) {
    // Quota divided by period, rounded up: 150000/100000 = 1.5 gives 2, and 250000/100000 gives 3.
    // A parent at 50000/100000 (0.5, so 1) beats its child's 4. "max" or a v1 quota of -1 means no
    // limit. A mount whose root is /docker places group /docker/abc at abc below the mount point,
    // and `\040` is mountinfo's escaped space.
    const std::vector<GroupCase> cases = {
        {"unified, no quota",
         "0::/user.slice/app\n",
         kUnified,
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"unified, a quota of one and a half processors",
         "0::/user.slice/app\n",
         kUnified,
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"}},
         2},
        {"unified, the group above is stricter",
         "0::/user.slice/app\n",
         kUnified,
         {{"sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/user.slice/app/cpu.max", "400000 100000\n"}},
         1},
        {"unified, the root of a namespace",
         "0::/\n",
         kUnified,
         {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         3},
        {"unified, an unreadable limit",
         "0::/app\n",
         kUnified,
         {{"sys/fs/cgroup/app/cpu.max", "lots\n"}},
         std::nullopt},
        {"v1 cpu controller",
         "4:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n0::/\n",
         kHybrid,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without a quota",
         "4:cpu,cpuacct:/docker/abc\n0::/\n",
         kHybrid,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 mounted from inside the hierarchy, at a path with a space",
         "4:cpu:/docker/abc\n",
         "33 32 0:30 /docker /sys/fs/cgroup/cpu\\040x rw - cgroup cgroup rw,cpu\n",
         {{"sys/fs/cgroup/cpu x/abc/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu x/abc/cpu.cfs_period_us", "100000\n"}},
         1},
        {"a controller named like cpu is not it",
         "4:cpuset:/a\n",
         "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
         {{"sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"no group files", "0::/app\n", kUnified, {}, std::nullopt},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir root;
        std::filesystem::create_directories(root / "proc/self");
        root.write("proc/self/cgroup", c.groups);
        root.write("proc/self/mountinfo", c.mounts);
        for (const auto& [path, text] : c.files) {
            // Each file's parent directories are created first, since the group paths are nested
            // several levels deep.
            std::filesystem::create_directories((root / path).parent_path());
            root.write(path, text);
        }
        // Passing the root makes the function read below the temporary directory instead of /.
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.limit);
    }
    tavrolune_testing::TempDir empty;
    // With no proc directory at all, the result is no limit rather than a failure.
    EXPECT_EQ(cgroup_cpu_limit(empty.path()), std::nullopt);  // no proc at all
}

TEST(AvailableProcessors, FollowTheThreadsAffinityWithinTheQuota) {
    const std::vector<int> allowed = tavrolune_testing::allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    // With no quota, the quota equals the affinity count, so the minimum is just the affinity.
    const std::size_t quota = cgroup_cpu_limit().value_or(allowed.size());
    EXPECT_EQ(available_processors(), std::min(allowed.size(), quota));
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        // Narrowing to n processors only makes sense when at least n are allowed.
        if (allowed.size() < n) continue;
        std::size_t seen = 0;
        // On a thread of its own, narrowed to n of the processors.
        std::thread([&] {
            ASSERT_TRUE(tavrolune_testing::pin_this_thread(
                {allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(n)}));
            seen = available_processors();
        }).join();
        EXPECT_EQ(seen, std::min(n, quota)) << n;
    }
}

}  // namespace
}  // namespace tavrolune
