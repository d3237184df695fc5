#include "tavrolune-core/src/result.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/text.hpp"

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

namespace {

// What an errno value means to our callers and how the system's I/O kinds name it. The one errno
// table: every text form and every kind comes from here.
struct ErrnoMeaning {
    int err;
    ErrorKind kind;
    std::string_view io_name;
};

constexpr ErrnoMeaning kErrnoMeanings[] = {
    {ENOENT, ErrorKind::NotFound, "NotFound"},
    {ESRCH, ErrorKind::NotFound, "Uncategorized"},
    {ENODEV, ErrorKind::NotFound, "Uncategorized"},
    {ENXIO, ErrorKind::NotFound, "Uncategorized"},
    {EBADF, ErrorKind::NotFound, "Uncategorized"},
    {EPERM, ErrorKind::PermissionDenied, "PermissionDenied"},
    {EACCES, ErrorKind::PermissionDenied, "PermissionDenied"},
    {EINVAL, ErrorKind::InvalidArgument, "InvalidInput"},
    {ENAMETOOLONG, ErrorKind::InvalidArgument, "InvalidFilename"},
    {ERANGE, ErrorKind::InvalidArgument, "Uncategorized"},
    {E2BIG, ErrorKind::InvalidArgument, "ArgumentListTooLong"},
    {ETIMEDOUT, ErrorKind::Timeout, "TimedOut"},
    {ECONNREFUSED, ErrorKind::Io, "ConnectionRefused"},
    {ECONNRESET, ErrorKind::Io, "ConnectionReset"},
    {ECONNABORTED, ErrorKind::Io, "ConnectionAborted"},
    {ENOTCONN, ErrorKind::Io, "NotConnected"},
    {EADDRINUSE, ErrorKind::Io, "AddrInUse"},
    {EADDRNOTAVAIL, ErrorKind::Io, "AddrNotAvailable"},
    {EPIPE, ErrorKind::Io, "BrokenPipe"},
    {EEXIST, ErrorKind::Io, "AlreadyExists"},
    {EAGAIN, ErrorKind::Io, "WouldBlock"},
    {EINTR, ErrorKind::Io, "Interrupted"},
    {ENOSYS, ErrorKind::Io, "Unsupported"},
    {EOPNOTSUPP, ErrorKind::Io, "Unsupported"},
    {ENOMEM, ErrorKind::Io, "OutOfMemory"},
    {ENOSPC, ErrorKind::Io, "StorageFull"},
    {EROFS, ErrorKind::Io, "ReadOnlyFilesystem"},
    {ENOTDIR, ErrorKind::Io, "NotADirectory"},
    {EISDIR, ErrorKind::Io, "IsADirectory"},
    {ENOTEMPTY, ErrorKind::Io, "DirectoryNotEmpty"},
    {EBUSY, ErrorKind::Io, "ResourceBusy"},
    {ESPIPE, ErrorKind::Io, "NotSeekable"},
    {EFBIG, ErrorKind::Io, "FileTooLarge"},
    {EXDEV, ErrorKind::Io, "CrossesDevices"},
    {EMLINK, ErrorKind::Io, "TooManyLinks"},
    {EDEADLK, ErrorKind::Io, "Deadlock"},
    {ETXTBSY, ErrorKind::Io, "ExecutableFileBusy"},
    {ESTALE, ErrorKind::Io, "StaleNetworkFileHandle"},
    {EHOSTUNREACH, ErrorKind::Io, "HostUnreachable"},
    {ENETUNREACH, ErrorKind::Io, "NetworkUnreachable"},
    {ENETDOWN, ErrorKind::Io, "NetworkDown"},
};

const ErrnoMeaning* meaning_of(int err) noexcept {
    for (const ErrnoMeaning& m : kErrnoMeanings)
        if (m.err == err) return &m;
    return nullptr;
}

// The I/O kind of an error told in words, after its own kind.
std::string_view io_kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::InvalidArgument:
            return "InvalidInput";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::Timeout:
            return "TimedOut";
        case ErrorKind::Protocol:
            return "InvalidData";
        case ErrorKind::Io:
        case ErrorKind::Vendor:
        case ErrorKind::Internal:
            return "Other";
    }
    return "Other";
}

// A message and nothing more.
class Message final : public TypedError {
public:
    explicit Message(std::string_view text) : text_(text) {}
    std::string detailed() const override { return quote_text(text_); }

private:
    std::string text_;
};

}  // namespace

ErrorKind kind_of_errno(int err) noexcept {
    const ErrnoMeaning* m = meaning_of(err);
    return m != nullptr ? m->kind : ErrorKind::Io;
}

std::string_view io_kind_name(int err) noexcept {
    const ErrnoMeaning* m = meaning_of(err);
    return m != nullptr ? m->io_name : "Uncategorized";
}

std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text;
}

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

int os_error_of(const Error& error) noexcept {
    for (const Error* e = &error; e != nullptr; e = e->source.get())
        if (e->os_error != 0) return e->os_error;
    return 0;
}

std::string errno_text(const Error& error) {
    const int err = os_error_of(error);
    return err != 0 ? errno_text(err) : error.to_string();
}

std::string os_error_text(const Error& error) {
    const int err = os_error_of(error);
    return err != 0 ? os_error_text(err) : error.to_string();
}

Error message_error(ErrorKind kind, std::string text) {
    Error error{kind, std::move(text)};
    error.typed = std::make_shared<const Message>(error.message);
    return error;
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

std::string Error::detailed() const {
    if (typed) return typed->detailed();
    if (os_error != 0) return os_error_detailed(os_error);
    return RecordForm("Custom").field("kind", io_kind_name(kind)).text("error", to_string()).str();
}

void assertion_failed(const char* condition, std::string_view message, const char* file, int line) {
    fatal(std::string(file) + ":" + std::to_string(line) + ": assertion failed: " + condition + ": " +
          std::string(message));
}

}  // namespace tavrolune
