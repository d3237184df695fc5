#pragma once

#include <cstdint>
#include <string>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/control_support.hpp"

// The directory of the recordings: where it comes from, how full its file system is, and how a
// path from a request is kept inside it.
namespace tavrolune_websrv {

// The STORAGE setting of the recorder's settings file: the first line that begins with "STORAGE"
// and splits into exactly two pieces at "=", its value trimmed and stripped of surrounding double
// quotes. NotFound "STORAGE directory not found in configuration" without such a line; the OS
// error of reading the file; InvalidArgument for a line before it that is not UTF-8.
tavrolune::Result<std::string> storage_dir_from_config(const SystemRoot& root);

// Whether a canonical path is a folder of the operating system, where neither recordings nor the
// browser application may be: /, /usr, /var and /home themselves; /etc, /usr/bin, /usr/sbin,
// /usr/lib*, /bin, /sbin, /lib*, /boot, /proc, /sys, /dev and /run with everything below them.
bool is_system_folder(std::string_view path) noexcept;

// A directory that a setting may name: an absolute path of an existing directory that is not a
// folder of the operating system (links resolved).
tavrolune::Result<void> check_usable_directory(const std::string& path);

// The storage directory as the options choose it: with `system`, the recorder's settings file;
// otherwise the storage-path option. Looked up afresh at every call, never checked to exist;
// PermissionDenied when it resolves to a folder of the operating system.
tavrolune::Result<std::string> storage_directory(const args::Args& settings, const SystemRoot& root);

struct SpaceAmount {
    double value = 0;
    std::string unit;  // "MB" below 2^30 bytes, "GB" from there
};
SpaceAmount space_amount(std::uint64_t bytes);

// GET /check-storage: the directory, whether it exists and the available and total space of its
// file system.
Reply check_storage(const args::Args& settings, const SystemRoot& root);

// A path that lies inside the storage directory, both in canonical form (absolute, no links, no
// "." or ".." segments).
struct StoragePath {
    std::string storage;  // the storage directory
    std::string path;     // the entry; equal to `storage` for the directory itself
};

// Resolves `path` (relative to the working directory, links followed) and the storage directory
// the same way. NotFound when either does not exist, or when the path is neither inside the
// directory nor, with `directory_itself`, the directory itself.
tavrolune::Result<StoragePath> resolve_in_storage(const std::string& storage, const std::string& path,
                                                  bool directory_itself);

// Opens a resolved path for reading, one component at a time from the storage directory without
// following any link, so that a link swapped in after the path was resolved is refused (ELOOP)
// instead of followed. Opened without waiting (a FIFO does not block); `flags` are added.
tavrolune::Result<tavrolune::UniqueFd> open_in_storage(const StoragePath& resolved, int flags = 0);

}  // namespace tavrolune_websrv
