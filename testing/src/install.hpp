#pragma once

#include <filesystem>
#include <optional>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_testing {

// What `cmake --install` of this build puts on a device, with the prefix /usr, stripped, under
// `destdir` (the DESTDIR of the install): the programs, the PC builds of the vendor libraries, the
// model package, the browser application, the units and their /etc/default files.
tavrolune::Result<void> install_tree(const std::filesystem::path& destdir);

// `cmake --install` of this build with `prefix`, and with `destdir` as DESTDIR when given, run in a
// mount namespace of its own where every file system is read-only except the build tree and the
// folder the install is meant to write (`destdir`, else `prefix`): an install that writes anywhere
// else fails, and its output says where. Needs CAP_SYS_ADMIN (see private_pidns_unavailable).
tavrolune::Result<void> install_confined(const std::filesystem::path& prefix,
                                         const std::optional<std::filesystem::path>& destdir);

}  // namespace tavrolune_testing
