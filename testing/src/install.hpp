#pragma once

#include <filesystem>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_testing {

// What `cmake --install` of this build puts on a device, with the prefix /usr, stripped, under
// `destdir` (the DESTDIR of the install): the programs, the PC builds of the vendor libraries, the
// model package, the browser application, the units and their /etc/default files.
tavrolune::Result<void> install_tree(const std::filesystem::path& destdir);

}  // namespace tavrolune_testing
