/*
 * Locates the recordings directory, reports how full its file system is, and keeps request paths
 * inside it. The directory comes either from the recorder's settings file or from the storage-path
 * option, and is refused when its canonical form is a folder of the operating system. Paths from
 * requests go through resolve_in_storage first, which canonicalises both the directory and the
 * path and checks containment. Its StoragePath result is what open_in_storage then walks one
 * component at a time, so the two calls are meant to be used in that order.
 */
#include "tavrolune-websrv/src/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_websrv {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// stat runs first, so a missing path gives nothing rather than a statvfs error. `available`
// chooses f_bavail, the blocks free to unprivileged users, over f_blocks, the total. Both are
// counted in f_frsize units: 4096 × 262144 = 2^30 bytes, reported as 1 GB.
std::optional<SpaceAmount> file_system_space(const std::string& path, bool available) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t blocks = available ? fs.f_bavail : fs.f_blocks;
    return space_amount(static_cast<std::uint64_t>(fs.f_frsize) * blocks);
}

// An unknown amount becomes JSON null, so the reply keeps its shape when the path is missing.
std::string space_json(const std::optional<SpaceAmount>& amount) {
    if (!amount) return "null";
    return "{\"value\":" + json_number(amount->value) + ",\"unit\":" + tavrolune::json_quote(amount->unit) +
           "}";
}

Result<std::string> canonical(const std::string& path) {
    // realpath with a null buffer allocates the result, which unique_ptr releases with free. It
    // follows links and removes "." and "..", and it fails for a path that does not exist.
    std::unique_ptr<char, decltype(&std::free)> resolved{::realpath(path.c_str(), nullptr), &std::free};
    if (!resolved) return tavrolune::last_os_error("resolve ", path);
    return std::string(resolved.get());
}

// The folders of the operating system itself. Recordings never live in them, nor does the
// browser application: a storage folder or document root there would hand the system's own
// files to the routes that list, serve and delete. `beneath` also refuses what lies below.
struct SystemFolder {
    std::string_view path;
    // With `beneath` set, every path under the folder counts as well as the folder itself.
    bool beneath;
    bool prefix = false;  // "/lib" stands for /lib, /lib32, /lib64 and /libx32 too
};
constexpr SystemFolder kSystemFolders[] = {
    {"/", false},         {"/etc", true},           {"/usr", false}, {"/usr/bin", true},
    {"/usr/sbin", true},  {"/usr/lib", true, true}, {"/bin", true},  {"/sbin", true},
    {"/lib", true, true}, {"/boot", true},          {"/proc", true}, {"/sys", true},
    {"/dev", true},       {"/run", true},           {"/var", false}, {"/home", false},
};

}  // namespace

// Trailing slashes are dropped, but "/" itself is kept. A match needs the whole remainder to be
// empty, or to start with "/" when `beneath` is set. So "/etcetera" does not match "/etc", and
// "/usr/local" is allowed. With `prefix`, "/lib64/x" strips "64" and matches, while "/library" is
// skipped because "rary" is not one of the variants.
bool is_system_folder(std::string_view path) noexcept {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    for (const SystemFolder& folder : kSystemFolders) {
        if (!path.starts_with(folder.path)) continue;
        std::string_view rest = path.substr(folder.path.size());
        if (folder.prefix) {
            const std::size_t end = rest.find('/');
            const std::string_view variant = rest.substr(0, end);
            if (!variant.empty() && variant != "32" && variant != "64" && variant != "x32") continue;
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        if (rest.empty()) return true;
        if (folder.beneath && rest.front() == '/') return true;
    }
    return false;
}

Result<void> check_usable_directory(const std::string& path) {
    // std::string can hold a NUL that c_str would cut short, so the NUL test comes before any
    // system call.
    if (!path.starts_with('/')) return Error{ErrorKind::InvalidArgument, path + " is not an absolute path"};
    if (path.find('\0') != std::string::npos) return Error{ErrorKind::InvalidArgument, "a path with a NUL"};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tavrolune::last_os_error("stat ", path);
    if (!S_ISDIR(st.st_mode)) return Error{ErrorKind::InvalidArgument, path + " is not a directory"};
    // The resolved path is what gets tested, so a link pointing at /etc is refused. The message
    // names both the path as given and its resolved form.
    TAVROLUNE_TRY(const std::string resolved, canonical(path));
    if (is_system_folder(resolved))
        return Error{ErrorKind::PermissionDenied,
                     path + " is a folder of the operating system (" + resolved + ")"};
    return tavrolune::ok();
}

Result<std::string> storage_dir_from_config(const SystemRoot& root) {
    std::optional<std::string> found;
    // The callback returns true to keep reading. Reading stops at the first line starting with
    // "STORAGE" whose value setting_value accepts; such lines that give no value are passed over.
    TAVROLUNE_TRY_VOID(read_lines(root.default_file("recorder"), [&](std::string_view line) {
        if (!line.starts_with("STORAGE")) return true;
        found = setting_value(line);
        return !found;
    }));
    if (!found) return Error{ErrorKind::NotFound, "STORAGE directory not found in configuration"};
    tavrolune::log::debug(kLogTarget, "MCAP Directory: {}", *found);
    return *found;
}

Result<std::string> storage_directory(const args::Args& settings, const SystemRoot& root) {
    std::string directory;
    if (settings.system) {
        TAVROLUNE_TRY(directory, storage_dir_from_config(root));
    } else {
        directory = settings.storage_path;
    }
    // A folder that does not exist holds nothing to list or delete; one of the system's own is
    // refused as though none were set, whoever wrote it there.
    if (auto resolved = canonical(directory); resolved && is_system_folder(*resolved)) {
        tavrolune::log::error(kLogTarget,
                              "Refused the storage directory {}: a folder of the operating system",
                              tavrolune::escape_controls(directory));
        return Error{ErrorKind::PermissionDenied,
                     "the storage directory " + directory + " is a folder of the operating system"};
    }
    return directory;
}

// Units are binary. 536870912 bytes is below 2^30 and gives 512 "MB", while 1.5 × 2^30 bytes gives
// 1.5 "GB".
SpaceAmount space_amount(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes < kGiB) return {static_cast<double>(bytes) / static_cast<double>(kMiB), "MB"};
    return {static_cast<double>(bytes) / static_cast<double>(kGiB), "GB"};
}

Reply check_storage(const args::Args& settings, const SystemRoot& root) {
    // Any failure to find the directory, including the system-folder refusal, becomes the same
    // fixed 500 body. The detail goes to the log only.
    auto directory = storage_directory(settings, root);
    if (!directory) {
        tavrolune::log::error(kLogTarget, "Error reading storage directory from config: {}",
                              tavrolune::os_error_text(directory.error()));
        return Reply::json(500, R"({"error":"Error reading storage directory from config"})");
    }
    const std::string& path = *directory;
    struct stat st {};
    // Existence and space are reported separately, so a missing directory still gets a 200 reply
    // with both spaces null.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    return Reply::json(200, "{\"path\":" + tavrolune::json_quote(path) +
                                ",\"exists\":" + (exists ? "true" : "false") +
                                ",\"available_space\":" + space_json(file_system_space(path, true)) +
                                ",\"total_space\":" + space_json(file_system_space(path, false)) + "}");
}

Result<StoragePath> resolve_in_storage(const std::string& storage, const std::string& path,
                                       bool directory_itself) {
    // A NUL would cut the path short where the system reads it, naming another file.
    if (path.find('\0') != std::string::npos || storage.find('\0') != std::string::npos)
        return Error{ErrorKind::NotFound, "a path with a NUL character"};
    TAVROLUNE_TRY(std::string base, canonical(storage));
    TAVROLUNE_TRY(std::string resolved, canonical(path));
    // Containment is decided on canonical forms, so "..", "." and links in the request cannot lead
    // outside.
    const bool same = resolved == base;
    // The separator is added so that a sibling with a longer name fails the check: with storage
    // /data/rec, the path /data/rec2/x does not start with "/data/rec/". For storage "/", the
    // prefix stays "/" rather than becoming "//".
    const std::string prefix = base == "/" ? base : base + "/";
    const bool inside = resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
    // The directory itself passes only when the caller asks for it with directory_itself.
    if (!inside && !(same && directory_itself))
        return Error{ErrorKind::NotFound, path + " is not inside the storage directory " + storage};
    return StoragePath{std::move(base), std::move(resolved)};
}

Result<tavrolune::UniqueFd> open_in_storage(const StoragePath& resolved, int flags) {
    // The walk starts from an O_PATH handle on the canonical storage directory, and `rest` is
    // whatever follows it in the canonical path. This relies on `resolved.path` beginning with
    // `resolved.storage`, as resolve_in_storage ensures.
    tavrolune::UniqueFd dir{::open(resolved.storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) return tavrolune::last_os_error("open ", resolved.storage);
    std::string_view rest = std::string_view(resolved.path).substr(resolved.storage.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty())
        return Error{ErrorKind::InvalidArgument,
                     "open the storage directory " + resolved.storage + " as a file"};
    // For "/data/rec/a/b.mcap" under "/data/rec", "a" is opened as a directory handle and "b.mcap"
    // is opened for reading relative to it.
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        // O_NOFOLLOW on every component means a link anywhere along the path fails the open
        // instead of being followed. O_NONBLOCK keeps a FIFO from stalling the open.
        const int how = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags
                             : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        tavrolune::UniqueFd next{::openat(dir.get(), component.c_str(), how)};
        if (!next) return tavrolune::last_os_error("open ", resolved.path);
        if (last) return next;
        // The next component is opened relative to this handle, never by name from the root, so a
        // directory renamed after resolution is not looked up again.
        dir = std::move(next);
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace tavrolune_websrv
