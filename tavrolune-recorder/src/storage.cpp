#include "tavrolune-recorder/src/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_recorder {

namespace log = tavrolune::log;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

constexpr std::string_view kFallbackPrefix = "pellix-recorder_";
constexpr double kMebibyte = 1024.0 * 1024.0;

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir for the path, and first for its parents when they are missing. A path that exists must
// be a directory; otherwise the error of its own mkdir is the answer (EEXIST for a regular file,
// ENOTDIR below one).
Result<void> make_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        TAVROLUNE_TRY_VOID(make_directories(path.parent_path()));
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        err = errno;
    }
    if (is_directory(path.string())) return {};
    return tavrolune::os_error("create directory " + path.string(), err);
}

std::string time_text(std::chrono::system_clock::time_point when) {
    ::tzset();  // TZ is read again, as localtime_r need not
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &local);
    return {text, n};
}

// "<stem>_<n>.mcap" for "<stem>.mcap"; n 0 is the path itself.
std::string numbered(const std::string& path, unsigned n) {
    if (n == 0) return path;
    constexpr std::string_view kExtension = ".mcap";
    const std::string suffix = "_" + std::to_string(n);
    if (path.size() >= kExtension.size() && path.ends_with(kExtension))
        return path.substr(0, path.size() - kExtension.size()) + suffix + std::string(kExtension);
    return path + suffix;
}

bool name_taken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;  // a dangling link takes its name too
}

}  // namespace

Result<std::string> storage_dir(const tavrolune::options::Environment& environment) {
    const std::optional<std::string> value = environment.get("STORAGE");
    if (!value || !tavrolune::is_valid_utf8(*value)) return std::string();
    log::debug(kLogTarget, "STORAGE={}", *value);
    auto created = make_directories(*value);
    if (!created) {
        log::error(kLogTarget, "Failed to create STORAGE {}: {}", *value,
                   tavrolune::errno_text(created.error()));
        return std::move(created).error();
    }
    return *value;
}

Result<std::string> read_host_name() {
    const long limit = ::sysconf(_SC_HOST_NAME_MAX);
    const std::size_t n = limit >= 256 ? static_cast<std::size_t>(limit) : 255;
    std::vector<char> buffer(n + 1, '\0');  // the last byte stays zero whatever gethostname does
    if (::gethostname(buffer.data(), n) != 0) return tavrolune::last_os_error("gethostname");
    return std::string(buffer.data());
}

std::string mcap_file_name(std::chrono::system_clock::time_point when, const Result<std::string>& host) {
    const std::string time = time_text(when);
    if (!host) {
        log::warn(kLogTarget, "Failed to get hostname: {}", tavrolune::errno_text(host.error()));
        return std::string(kFallbackPrefix) + time + ".mcap";
    }
    if (!tavrolune::is_valid_utf8(*host)) return std::string(kFallbackPrefix) + time + ".mcap";
    return *host + "_" + time + ".mcap";
}

std::string mcap_file_name() {
    const auto now = std::chrono::system_clock::now();  // the time is taken before the host name
    return mcap_file_name(now, read_host_name());
}

std::string recording_path(const std::string& dir, const std::string& file_name) {
    return (std::filesystem::path(dir) / file_name).string();
}

Result<RecordingFile> create_recording(const std::string& path,
                                       const std::function<void(const std::string&)>& announce) {
    unsigned n = 0;
    for (;;) {
        while (name_taken(numbered(path, n))) ++n;
        RecordingFile file;
        file.path = numbered(path, n);
        announce(file.path);
        // O_EXCL: a recording that exists is never truncated, even one created a moment ago.
        file.fd = tavrolune::UniqueFd{tavrolune::retry_on_eintr(
            [&] { return ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); })};
        if (file.fd) return file;
        const int err = errno;
        if (err != EEXIST) return Error{tavrolune::kind_of_errno(err), "Failed to create " + file.path, err};
        ++n;
    }
}

Result<std::uint64_t> free_space(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return Error{ErrorKind::InvalidArgument, "path contained a null"};
    struct statvfs fs {};
    if (tavrolune::retry_on_eintr([&] { return ::statvfs(path.c_str(), &fs); }) != 0)
        return tavrolune::last_os_error("statvfs ", path);
    return static_cast<std::uint64_t>(fs.f_frsize) * static_cast<std::uint64_t>(fs.f_bavail);
}

StorageGuard::StorageGuard(std::string path, Now now, FreeSpace space)
    : path_(std::move(path)), now_(std::move(now)), free_space_(std::move(space)), last_check_(now_()) {}

Result<std::optional<LowStorage>> StorageGuard::check() {
    using Seconds = std::chrono::duration<double>;
    const auto since = now_() - last_check_;
    if (std::chrono::duration_cast<std::chrono::seconds>(since).count() <= 4) return std::nullopt;
    log::debug(kLogTarget, "Storage check - Time since last check: {:.2f}s", Seconds(since).count());

    // The size on disk trails what was written by the write buffer and the chunk still being built.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return tavrolune::last_os_error("stat ", path_);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto now = now_();
    const double d = Seconds(now - last_check_).count();
    // The first check that sees the file only notes its size: there is no rate to go by yet.
    if (last_size_ != 0) growth_rate_ = (static_cast<double>(size) - static_cast<double>(last_size_)) / d;

    TAVROLUNE_TRY(const std::uint64_t available, free_space_(path_));
    const double minute = growth_rate_ * 60.0;
    std::uint64_t needed = 0;
    if (minute >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        needed = std::numeric_limits<std::uint64_t>::max();
    } else if (minute > 0) {  // also false for NaN
        needed = static_cast<std::uint64_t>(minute);
    }
    log::debug(
        kLogTarget,
        "Storage stats:\n- Current file size: {:.2f} MB\n- Last file size: {:.2f} MB\n- Growth rate: "
        "{:.2f} MB/s\n- Available space: {:.2f} MB\n- Estimated space needed (1min): {:.2f} MB\n- Time "
        "difference: {:.2f}s",
        static_cast<double>(size) / kMebibyte, static_cast<double>(last_size_) / kMebibyte,
        growth_rate_ / kMebibyte, static_cast<double>(available) / kMebibyte,
        static_cast<double>(needed) / kMebibyte, d);
    if (needed > available) return LowStorage{growth_rate_, available, needed};
    last_check_ = now;
    last_size_ = size;
    return std::nullopt;
}

}  // namespace tavrolune_recorder
