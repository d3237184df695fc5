#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

// A document root to answer files from.
namespace tavrolune_websrv::server {

// The directory is opened once and looked at again at most once a second, so that a root
// replaced by another directory is followed. The bytes and answer fields of its small regular
// files are kept while their path names the same file unchanged (device, inode, type, size,
// modification and change times, one status call to tell): such an answer costs no open and no
// read. A small file's answer, kept or not, holds no descriptor however long its client takes to
// read it. A file changed within
// the last two seconds is not kept, since a change within the same tick of the file system's
// clock would leave its times as they were. Thread-safe. (The times are options for tests.)
class DocumentRoot {
public:
    static constexpr std::size_t kLargestKept = std::size_t{64} * 1024;

    struct Options {
        std::size_t most_kept = std::size_t{1} << 20;        // bytes of all the files kept
        std::chrono::milliseconds settled{2000};             // since a file's last change
        std::chrono::milliseconds look_at_root_again{1000};  // the root's path
    };

    explicit DocumentRoot(std::string path) : DocumentRoot(std::move(path), Options{}) {}
    DocumentRoot(std::string path, Options options) : path_(std::move(path)), options_(options) {}
    DocumentRoot(const DocumentRoot&) = delete;
    DocumentRoot& operator=(const DocumentRoot&) = delete;

    const std::string& path() const noexcept { return path_; }
    // Whether the path names a directory (as last looked at).
    bool is_directory();
    // The answer for `relative` beneath the root, as NamedFile::open_beneath(...).respond gives it;
    // the open's error when it fails (ENOENT when the root is no directory).
    tavrolune::Result<Response> respond(const std::string& relative, const Request& request);

    // The files kept now and their bytes.
    std::size_t kept_files();
    std::size_t kept_bytes();

private:
    struct Identity {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint32_t mode = 0;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Kept {
        Identity identity;
        FileFacts facts;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    };
    static Identity identity_of(const struct stat& st);
    // Opens the root again when its path names another directory now; under mutex_.
    void look_at_root();
    std::size_t cost(const std::string& relative, std::size_t size) const {
        return relative.size() + size + 128;
    }

    const std::string path_;
    const Options options_;
    std::mutex mutex_;
    tavrolune::UniqueFd root_;
    Identity root_identity_;
    std::chrono::steady_clock::time_point looked_at_{};
    bool looked_ = false;
    std::unordered_map<std::string, Kept> kept_;
    std::size_t kept_bytes_ = 0;  // with cost()
};

}  // namespace tavrolune_websrv::server
