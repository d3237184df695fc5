#include "tavrolune-websrv/src/server/beneath.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace tavrolune_websrv::server {

using tavrolune::Result;
using tavrolune::UniqueFd;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

Result<UniqueFd> by_kernel(int root, std::string_view relative, int flags) {
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    UniqueFd fd{static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how))};
    if (!fd) return tavrolune::last_os_error("open ", path);
    return fd;
}

// The names of a path in order. A path that ends in "/" names a folder: it gets a last ".", which
// opens the folder itself and fails with ENOTDIR after anything else.
void push_names(std::deque<std::string>& names, std::string_view path) {
    std::deque<std::string> these;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) these.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (path.ends_with('/') && !these.empty()) these.emplace_back(".");
    names.insert(names.begin(), these.begin(), these.end());
}

Result<UniqueFd> by_walk(int root, std::string_view relative, int flags) {
    const std::string path(relative);
    auto failed = [&path](int err) { return tavrolune::os_error("open " + path, err); };
    if (relative.starts_with('/')) return failed(EXDEV);
    if (relative.empty()) return failed(ENOENT);
    std::vector<UniqueFd> folders;  // below the root, the innermost last
    auto here = [&] { return folders.empty() ? root : folders.back().get(); };
    std::deque<std::string> names;
    push_names(names, relative);
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.front());
        names.pop_front();
        const bool last = names.empty();
        if (name == "..") {
            if (folders.empty()) return failed(EXDEV);
            folders.pop_back();
            if (last) names.emplace_back(".");
            continue;
        }
        if (name == "." && !last) continue;
        if (name == "." || last) {
            // O_NOFOLLOW: a name that became a link since it was looked at is refused, not followed.
            const int at_last = name == "." ? flags : flags | O_NOFOLLOW;
            UniqueFd opened{::openat(here(), name.c_str(), at_last | O_CLOEXEC)};
            if (opened) return opened;
            if (errno != ELOOP || name == ".") return failed(errno);
            // A link: looked at below like any other, and followed there.
        }
        UniqueFd at{::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (!at) return failed(errno);
        struct stat st {};
        if (::fstat(at.get(), &st) != 0) return failed(errno);
        if (S_ISLNK(st.st_mode)) {
            struct statfs fs {};
            if (::fstatfs(at.get(), &fs) != 0) return failed(errno);
            if (fs.f_type == PROC_SUPER_MAGIC || ++links > kMostLinks) return failed(ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(at.get(), "", target, sizeof target);
            if (n < 0) return failed(errno);
            if (static_cast<std::size_t>(n) >= sizeof target) return failed(ENAMETOOLONG);
            const std::string_view text(target, static_cast<std::size_t>(n));
            if (text.empty()) return failed(ENOENT);
            if (text.starts_with('/')) return failed(EXDEV);
            push_names(names, text);
            continue;
        }
        if (last) return failed(ELOOP);  // a link when it was opened, none now: changed meanwhile
        if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
        folders.push_back(std::move(at));
    }
    // Only ".." and "." names, which ended beneath a folder that was already passed.
    UniqueFd opened{::openat(here(), ".", flags | O_CLOEXEC)};
    if (!opened) return failed(errno);
    return opened;
}

std::atomic<bool> g_kernel_lacks_openat2{false};

}  // namespace

Result<UniqueFd> open_beneath(int root, std::string_view relative, int flags, Resolution resolution) {
    return resolution == Resolution::Kernel ? by_kernel(root, relative, flags)
                                            : by_walk(root, relative, flags);
}

Result<UniqueFd> open_beneath(int root, std::string_view relative, int flags) {
    if (!g_kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        auto opened = by_kernel(root, relative, flags);
        if (opened || tavrolune::os_error_of(opened.error()) != ENOSYS) return opened;
        g_kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    return by_walk(root, relative, flags);
}

}  // namespace tavrolune_websrv::server
