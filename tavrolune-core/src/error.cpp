#include "tavrolune-core/src/result.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavrolune-core/src/fatal.hpp"

namespace tavrolune {

std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::InvalidArgument:
            return "InvalidArgument";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::Timeout:
            return "Timeout";
        case ErrorKind::Protocol:
            return "Protocol";
        case ErrorKind::Vendor:
            return "Vendor";
        case ErrorKind::Internal:
            return "Internal";
    }
    return "Internal";
}

ErrorKind kind_of_errno(int err) noexcept {
    switch (err) {
        case ENOENT:
        case ESRCH:
        case ENODEV:
        case ENXIO:
        case EBADF:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case EINVAL:
        case ENAMETOOLONG:
        case ERANGE:
        case E2BIG:
            return ErrorKind::InvalidArgument;
        case ETIMEDOUT:
            return ErrorKind::Timeout;
        default:
            return ErrorKind::Io;
    }
}

std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text;
}

std::string Error::to_string() const {
    std::string out = message;
    if (os_error != 0) {
        if (!out.empty()) out += ": ";
        out += errno_text(os_error);
    }
    if (source) {
        if (!out.empty()) out += ": ";
        out += source->to_string();
    }
    return out;
}

void assertion_failed(const char* condition, std::string_view message, const char* file, int line) {
    fatal(std::string(file) + ":" + std::to_string(line) + ": assertion failed: " + condition + ": " +
          std::string(message));
}

}  // namespace tavrolune
