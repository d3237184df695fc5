#include "tavrolune-core/src/mapping.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tavrolune {

Result<Mapping> Mapping::map(int fd, std::size_t size, Access access) {
    if (size == 0) return Error{ErrorKind::InvalidArgument, "map fd " + std::to_string(fd) + ": size 0"};
    const int prot = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return last_os_error("map fd ", fd, " size ", size);
    return Mapping{p, size};
}

Result<Mapping> Mapping::map_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error("stat fd ", fd);
    if (st.st_size == 0) return Mapping{};
    return map(fd, static_cast<std::size_t>(st.st_size), Access::ReadOnly);
}

void Mapping::reset() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace tavrolune
