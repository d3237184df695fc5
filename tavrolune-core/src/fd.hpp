#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune {

// Owns one file descriptor; closes it when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);  // no EINTR retry: Linux has freed the number either way
        fd_ = fd;
    }

    // A new close-on-exec descriptor of the same open file.
    Result<UniqueFd> duplicate() const;

private:
    int fd_ = -1;
};

// Calls f until it does not fail with EINTR; returns its last result.
template <typename F>
auto retry_on_eintr(F&& f) -> decltype(f()) {
    decltype(f()) rc;
    do {
        rc = f();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// The whole content of a regular file of at most `max_bytes` bytes, as text (std::string) or as
// bytes (std::vector<std::uint8_t>). The file is opened without blocking, so that a FIFO without a
// writer cannot hold the caller, and refused unless it is a regular file: a device or a FIFO could
// feed it without end. Errors: the operating system's, with errno, for "open <path>" (the open or
// the look at what it opened) and "read <path>"; InvalidArgument for "<path> is not a regular
// file" (with EISDIR for a directory) and "<path> is larger than <max_bytes> bytes" (also when it
// grows past that while read).
template <typename Bytes>
Result<Bytes> read_file(const std::filesystem::path& path, std::size_t max_bytes);
extern template Result<std::string> read_file(const std::filesystem::path&, std::size_t);
extern template Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path&, std::size_t);

}  // namespace tavrolune
