#pragma once

#include <cstdint>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// Opening a path that a request names beneath a directory, and nowhere else.
namespace tavrolune_websrv::server {

// Who resolves the path: the kernel (openat2, Linux 5.6 and newer), or a walk of our own over its
// components, for kernels without openat2 and emulators that lack it (qemu-user).
enum class Resolution : std::uint8_t { Kernel, Walk };

// Opens `relative` beneath the directory `root` (a descriptor; O_PATH serves) with the open
// `flags` (O_CLOEXEC is added). Both resolutions give the same guarantees: no ".." leads above the
// root and no symbolic link leads out of it (EXDEV, as an absolute path or link does), a link
// inside is followed (at most 40, then ELOOP), and no magic link of /proc is followed (ELOOP; the
// walk refuses every link on /proc's file system). Otherwise the error is the open's own errno.
// The walk takes the names one at a time, never through a link the kernel would follow, and holds
// each folder it has passed, so that a ".." goes back to the very folder it came from.
tavrolune::Result<tavrolune::UniqueFd> open_beneath(int root, std::string_view relative, int flags,
                                                    Resolution resolution);

// As above, by the kernel while it has openat2, by the walk from the first ENOSYS on.
tavrolune::Result<tavrolune::UniqueFd> open_beneath(int root, std::string_view relative, int flags);

}  // namespace tavrolune_websrv::server
