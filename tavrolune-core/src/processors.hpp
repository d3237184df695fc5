#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

// How many processors a program may use, for the pools sized one thread per processor.
namespace tavrolune {

// The processors the calling thread may run on: those of its affinity mask (which a cpuset also
// narrows), no more than its control group's CPU quota allows, and at least 1. A pool sized "one
// per available processor" starts this many threads; a thread started later inherits the mask.
std::size_t available_processors();

// The processors the CPU quota of the process's control group allows, rounded up: the smallest
// limit set on its group or on a group above it, from cgroup v2's cpu.max or v1's
// cpu.cfs_quota_us and cpu.cfs_period_us. Nothing when no limit is set or none can be read. `root`
// is where the file system begins: proc/self/cgroup, proc/self/mountinfo and the mounted groups
// are read below it (a test gives a directory of its own).
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

}  // namespace tavrolune
