#include "tavrolune-core/src/fd.hpp"

#include <fcntl.h>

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

Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        const int err = errno;
        return os_error("open " + path, err);
    }
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 65536) bytes.resize(std::max<std::size_t>(bytes.size() * 2, used + 65536));
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd.get(), bytes.data() + used, bytes.size() - used); });
        if (n < 0) {
            const int err = errno;
            return os_error("read " + path, err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace tavrolune
