#include "tavrolune-core/src/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune {

namespace {

// Bounds of what is read: a process's group list is a few lines, a mount table at most a few
// thousand, a group's limit one.
constexpr std::size_t kGroupListBytes = std::size_t{64} * 1024;
constexpr std::size_t kMountTableBytes = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kLimitBytes = 256;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::int64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A quota of `quota` microseconds of processor time in every `period`: so many processors, rounded
// up; nothing for no quota.
std::optional<std::size_t> processors_of(std::optional<std::int64_t> quota,
                                         std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<std::int64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
    auto text = read_file<std::string>(path, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The limit written in one group's directory.
std::optional<std::size_t> limit_in(const std::filesystem::path& dir, bool unified) {
    if (unified) {
        // "max 100000" (none) or "150000 100000"
        const auto text = read_text(dir / "cpu.max", kLimitBytes);
        if (!text) return std::nullopt;
        const auto fields = split(*text, ' ');
        if (fields.size() != 2) return std::nullopt;
        return processors_of(number(fields[0]), number(fields[1]));
    }
    const auto quota = read_text(dir / "cpu.cfs_quota_us", kLimitBytes);  // -1: none
    const auto period = read_text(dir / "cpu.cfs_period_us", kLimitBytes);
    if (!quota || !period) return std::nullopt;
    return processors_of(number(*quota), number(*period));
}

// A mount table's path, whose spaces, tabs, line ends and backslashes are octal escapes.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            int value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
            if (ec == std::errc() && end == digits.data() + digits.size()) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Mount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
    bool unified = false;
};

// The mounts of the unified hierarchy and of a v1 hierarchy with the cpu controller.
std::vector<Mount> cpu_mounts(std::string_view table) {
    std::vector<Mount> out;
    for (const std::string_view line : split(table, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || after.size() < 3) continue;
        const bool unified = after[0] == "cgroup2";
        if (!unified) {
            if (after[0] != "cgroup") continue;
            const auto options = split(after[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        }
        out.push_back({unescaped(fields[3]), unescaped(fields[4]), unified});
    }
    return out;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) {
    const auto groups = read_text(root / "proc/self/cgroup", kGroupListBytes);
    const auto table = read_text(root / "proc/self/mountinfo", kMountTableBytes);
    if (!groups || !table) return std::nullopt;
    const std::vector<Mount> mounts = cpu_mounts(*table);
    std::optional<std::size_t> limit;
    for (const std::string_view line : split(*groups, '\n')) {
        // "0::/user.slice" (the unified hierarchy) or "4:cpu,cpuacct:/docker/abc" (v1)
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view group = line.substr(second + 1);
        const bool unified = line.substr(0, first) == "0" && controllers.empty();
        if (!unified) {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
        }
        for (const Mount& mount : mounts) {
            if (mount.unified != unified) continue;
            // The group as seen below this mount, which may hold only part of the hierarchy.
            std::string_view below = group;
            if (mount.root != "/") {
                if (!below.starts_with(mount.root)) continue;
                below.remove_prefix(mount.root.size());
                if (!below.empty() && below.front() != '/') continue;
            }
            const std::filesystem::path top = root / std::filesystem::path(mount.point).relative_path();
            std::vector<std::filesystem::path> dirs = {top};
            for (const auto& part : std::filesystem::path(below).relative_path()) {
                if (part.empty() || part == "." || part == "..") continue;
                dirs.push_back(dirs.back() / part);
            }
            // The group and every group above it up to the top of the mount: a quota on any holds.
            for (const auto& dir : dirs)
                if (const auto here = limit_in(dir, unified)) limit = std::min(limit.value_or(*here), *here);
        }
    }
    return limit;
}

std::size_t available_processors() {
    std::size_t allowed = 0;
    // A mask large enough for the machine's processors: grown until the kernel takes it.
    for (std::size_t cpus = 1024; cpus <= (1u << 16) && allowed == 0; cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0)
            allowed = static_cast<std::size_t>(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (allowed == 0 && errno != EINVAL) break;
    }
    if (allowed == 0) allowed = std::thread::hardware_concurrency();
    if (const auto limit = cgroup_cpu_limit()) allowed = std::min(allowed, *limit);
    return std::max<std::size_t>(1, allowed);
}

}  // namespace tavrolune
