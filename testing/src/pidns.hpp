#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_testing {

// Why a private process namespace cannot be made here, or nothing when it can: no CAP_SYS_ADMIN,
// or a step that failed when one was made once, with nothing in it (a plain chroot, whose "/" is
// no mount point, cannot keep mounts to itself). Tests that need one skip with this text; CI runs
// as root and runs them.
std::optional<std::string> private_pidns_unavailable();

// Runs `body` of the GoogleTest test running now in the first process of a new process namespace,
// with /proc mounted afresh in a mount namespace of its own: the process table it sees holds only
// the processes it starts. Everything left in the namespace ends with it. The body's return value
// is the exit status of the run (128 + the signal number when a signal ended it; 126 when the test
// there ended before it reached the body). That first process is the test's program executed anew
// with this test alone, which calls this function again and runs the body there: a fork of this
// process would hold its threads' locks (those of pools an earlier test of the same run started)
// without the threads. So the test up to this call runs twice, and must not mind. A body that uses
// GoogleTest's EXPECT returns ::testing::Test::HasFailure() so that the caller sees its failures;
// they are printed as they happen.
tavrolune::Result<int> run_in_private_pidns(const std::function<int()>& body);

}  // namespace tavrolune_testing
