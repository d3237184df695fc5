#include "tavrolune-core/src/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace tavrolune {

Result<UniqueFd> UniqueFd::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        return os_error("duplicate fd " + std::to_string(fd_), err);
    }
    return UniqueFd{fd};
}

template <typename Bytes>
Result<Bytes> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const std::string shown = path.string();
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!fd) {
        const int err = errno;
        return os_error("open " + shown, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return os_error("open " + shown, err);
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory says so as a read of it would.
        return Error{ErrorKind::InvalidArgument, shown + " is not a regular file",
                     S_ISDIR(st.st_mode) ? EISDIR : 0};
    }
    const auto too_large = [&] {
        return Error{ErrorKind::InvalidArgument,
                     shown + " is larger than " + std::to_string(max_bytes) + " bytes"};
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    // Room for what the file held when it was measured and one byte more, which tells whether it
    // has grown since.
    Bytes bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes) + 1, 0);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > max_bytes) return too_large();
            bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
        }
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd.get(), bytes.data() + used, bytes.size() - used); });
        if (n < 0) {
            const int err = errno;
            return os_error("read " + shown, err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return too_large();
    bytes.resize(used);
    return bytes;
}

template Result<std::string> read_file(const std::filesystem::path&, std::size_t);
template Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path&, std::size_t);

}  // namespace tavrolune
