#pragma once

#include <optional>
#include <string>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_testing {

// Why a private network namespace cannot be entered here (no CAP_SYS_ADMIN or CAP_NET_ADMIN, or
// the kernel refused one when a child made one once), or nothing when it can. Tests that need one
// skip with this text; CI runs as root and runs them.
std::optional<std::string> private_netns_unavailable();

// Moves the calling thread into a new network namespace, so that every thread and process it
// starts afterwards is inside too. The namespace has one interface, `lo`, up with multicast on,
// and 224.0.0.0/4 routed on it: nothing a test sends can leave the machine. It disappears when the
// last thread in it ends. PermissionDenied without the capabilities; Io when setting up `lo` fails.
tavrolune::Result<void> enter_private_netns();

}  // namespace tavrolune_testing
