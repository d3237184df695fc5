#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The whole content of a file. The error carries the errno of the open or read that failed.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

}  // namespace tavrolune
