#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/result.hpp"

// Where a recording goes and what it is called, the exclusive creation of its file, and the guard
// that stops a recording before the file system fills up.
namespace tavrolune_recorder {

// Every line the recorder logs has this target.
inline constexpr std::string_view kLogTarget = "tavrolune_recorder";

// The storage directory: the value of STORAGE exactly as set, created with its missing parents
// (0777 before the umask). Empty, creating nothing, when STORAGE is unset or not valid UTF-8. When
// the directory cannot be created, logs "Failed to create STORAGE ..." and returns the system's error.
tavrolune::Result<std::string> storage_dir(
    const tavrolune::options::Environment& environment = tavrolune::options::Environment::process());

// "<host>_%Y_%m_%d_%H_%M_%S.mcap" for the local time now; "pellix-recorder_<time>.mcap" when the
// host name cannot be read (with a warning) or is not valid UTF-8. Never fails.
std::string mcap_file_name();
// The same for a given instant and host name (the host name as gethostname gave it, or its error).
std::string mcap_file_name(std::chrono::system_clock::time_point when,
                           const tavrolune::Result<std::string>& host);
// The host name as the system gives it (up to its first zero byte), or gethostname's error.
tavrolune::Result<std::string> read_host_name();

// The directory joined with the file name; a bare name for an empty directory.
std::string recording_path(const std::string& dir, const std::string& file_name);

// A recording's file, created for writing and never over an existing one: when `path` is taken,
// "_1", "_2", ... go before ".mcap" until a free name is found.
struct RecordingFile {
    tavrolune::UniqueFd fd;
    std::string path;  // the name actually created
};
// `announce` is told each name before its creation is tried (more than one only when another
// process takes a name between the look and the creation). A failure other than a taken name is an
// Error "Failed to create <path>" with the system's error.
tavrolune::Result<RecordingFile> create_recording(const std::string& path,
                                                  const std::function<void(const std::string&)>& announce);

// Bytes available to unprivileged users on the file system that holds `path`. InvalidArgument "path
// contained a null" for a path with a zero byte, else statvfs's error.
tavrolune::Result<std::uint64_t> free_space(const std::string& path);

// What the guard saw when it found the storage too low; rates in bytes per second.
struct LowStorage {
    double growth_rate = 0;
    std::uint64_t available = 0;
    std::uint64_t needed = 0;
};

// Watches the recording's growth against the free space: after a written message, at most once
// every five seconds, it compares a minute of growth at the last measured rate with the space left.
// The clock and the free-space query are parameters so that a test can stand in for both.
class StorageGuard {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    using FreeSpace = std::function<tavrolune::Result<std::uint64_t>(const std::string&)>;

    explicit StorageGuard(std::string path, Now now = std::chrono::steady_clock::now,
                          FreeSpace space = free_space);

    // Low storage when a minute at the last growth rate needs more than is free; nothing otherwise.
    // The error of the file-size or free-space query.
    tavrolune::Result<std::optional<LowStorage>> check();

private:
    std::string path_;
    Now now_;
    FreeSpace free_space_;
    std::chrono::steady_clock::time_point last_check_;
    std::uint64_t last_size_ = 0;
    double growth_rate_ = 0.0;
};

}  // namespace tavrolune_recorder
