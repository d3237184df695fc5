#include "tavrolune-bus/src/batch_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tavrolune_bus {

std::size_t BatchReader::take_kept(std::span<std::uint8_t> scratch) {
    std::copy(kept_.begin(), kept_.end(), scratch.begin());
    return kept_.size();
}

BatchReader::Outcome BatchReader::receive(int fd, std::span<std::uint8_t> into) {
    while (true) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) {
            const auto bytes = static_cast<std::size_t>(n);
            return {bytes >= into.size() / 2 ? Status::More : Status::Drained, 0, bytes};
        }
        if (n == 0) return {Status::Ended, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Status::Drained, 0, 0};
        return {Status::Failed, errno, 0};
    }
}

void BatchReader::keep(std::span<const std::uint8_t> rest) {
    if (rest.empty()) {
        kept_ = {};  // an idle link keeps no memory
        return;
    }
    kept_.assign(rest.begin(), rest.end());
}

}  // namespace tavrolune_bus
