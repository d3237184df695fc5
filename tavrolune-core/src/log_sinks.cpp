/*
 * Turns records into output in three forms: console lines on standard output, plain lines on
 * standard error, and datagrams in the systemd journal's native protocol sent over a Unix socket.
 * Each sink keeps its own Filter and forwards enabled and max_level to it. Lines are built whole
 * in one string and written by write_all. The install functions build a sink list from the
 * environment or a given filter and hand it to install, turning a refused install into an Internal
 * error. A journal that cannot be reached yields a null sink, which install drops.
 */
#include "tavrolune-core/src/log_sinks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune::log {

namespace {

// RFC 3339 UTC with the given number of fraction digits (0 or 6).
std::string timestamp(std::chrono::system_clock::time_point t, int fraction_digits) {
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (fraction_digits == 6) {
        // Example: 2.5 seconds past the last whole second gives micros 500000, printed as
        // ".500000". Any value other than 6 prints no fraction.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
        n += static_cast<std::size_t>(
            std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros)));
    }
    return std::string(buf, n) + "Z";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Writes the whole text; a line goes out in one call so that lines from several threads never
// interleave.
void write_all(int fd, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, left); });
        // On an error or a zero-byte write the rest of the text is lost and no error is reported,
        // so logging itself never fails.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

class ConsoleSink final : public Sink {
public:
    ConsoleSink(Filter filter, bool color) : filter_(std::move(filter)), color_(color) {}
    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    std::uint8_t max_level() const override { return filter_.max_level(); }
    void write(const Record& r) override {
        std::string line = timestamp(r.time, 6);
        std::string level(level_name(r.level));
        // Right-aligns to width 5, the longest level name: "INFO" becomes " INFO", and "ERROR" is
        // unchanged.
        level.insert(0, 5 - level.size(), ' ');
        line += ' ';
        if (color_) line += level_colour(r.level);
        line += level;
        // The reset follows the level at once, so only the level is coloured.
        if (color_) line += "\x1b[0m";
        line += ' ';
        // Spans come before the target, as in "outer:inner: target: message".
        if (!r.spans.empty()) {
            line += r.spans;
            line += ": ";
        }
        line += r.target;
        line += ": ";
        line += r.message;
        line += '\n';
        write_all(STDOUT_FILENO, line);
    }

private:
    Filter filter_;
    bool color_;
};

// These are syslog priority numbers, from 3 (err) to 7 (debug). Info maps to 5 (notice).
int journal_priority(Level level) {
    switch (level) {
        case Level::Error:
            return 3;
        case Level::Warn:
            return 4;
        case Level::Info:
            return 5;
        case Level::Debug:
            return 6;
        case Level::Trace:
            return 7;
    }
    return 5;
}

// Appends one field of the journal's native protocol: KEY=value\n, or, for a value holding a
// line end, KEY\n + 64-bit little-endian length + value + \n.
void journal_field(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    if (value.find('\n') == std::string_view::npos) {
        out += '=';
        out += value;
    } else {
        out += '\n';
        std::uint64_t n = value.size();
        // Example: the value "a\nb" is written as "MESSAGE\n", then the bytes 03 followed by seven
        // 00 bytes, then "a\nb\n".
        for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
        out += value;
    }
    out += '\n';
}

class JournalSink final : public Sink {
public:
    JournalSink(Filter filter, std::string identifier, UniqueFd fd, sockaddr_un address, socklen_t length)
        : filter_(std::move(filter)),
          identifier_(std::move(identifier)),
          fd_(std::move(fd)),
          address_(address),
          length_(length) {}
    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    std::uint8_t max_level() const override { return filter_.max_level(); }
    void write(const Record& r) override {
        std::string datagram;
        journal_field(datagram, "PRIORITY", std::to_string(journal_priority(r.level)));
        journal_field(datagram, "SYSLOG_IDENTIFIER", identifier_);
        journal_field(datagram, "TARGET", r.target);
        if (!r.spans.empty()) journal_field(datagram, "SPANS", r.spans);
        journal_field(datagram, "MESSAGE", r.message);
        // MSG_NOSIGNAL stops a send to a broken peer from raising SIGPIPE in the process.
        if (::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address_), length_) >= 0)
            return;
        const int err = errno;
        // Logging never fails: a record the journal cannot take (journal gone) is lost.
        if (err == EMSGSIZE || err == ENOBUFS) send_in_memfd(datagram);
    }

private:
    // A datagram is limited by the socket's send buffer; the journal also accepts an empty
    // datagram carrying a sealed memfd that holds the record.
    void send_in_memfd(const std::string& datagram) const {
        UniqueFd memfd{::memfd_create("journal-record", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
        if (!memfd) return;
        write_all(memfd.get(), datagram);
        // The seals fix the size and contents before the descriptor is passed, and F_SEAL_SEAL
        // blocks further seal changes. If sealing fails, the record is dropped.
        if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return;
        // No iovec is set, so the datagram carries no bytes, only the one descriptor passed as
        // SCM_RIGHTS ancillary data.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_un*>(&address_);  // NOLINT: sendmsg does not write it
        message.msg_namelen = length_;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = memfd.get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        (void)::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    }

    Filter filter_;
    std::string identifier_;
    UniqueFd fd_;
    sockaddr_un address_;
    socklen_t length_;
};

class PlainSink final : public Sink {
public:
    PlainSink(Filter filter, bool color) : filter_(std::move(filter)), color_(color) {}
    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    std::uint8_t max_level() const override { return filter_.max_level(); }
    void write(const Record& r) override {
        std::string level(level_name(r.level));
        level.resize(5, ' ');
        std::string line = "[" + timestamp(r.time, 0) + " ";
        if (color_) line += level_colour(r.level);
        line += level;
        if (color_) line += "\x1b[0m";
        line += " ";
        line += r.target;
        line += "] ";
        line += r.message;
        line += '\n';
        write_all(STDERR_FILENO, line);
    }

private:
    Filter filter_;
    bool color_;
};

}  // namespace

std::shared_ptr<Sink> console_sink(Filter filter, bool color) {
    return std::make_shared<ConsoleSink>(std::move(filter), color);
}

bool color_from_env() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

std::shared_ptr<Sink> journal_sink(Filter filter, std::string identifier, const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of sizeof sun_path bytes or more leaves no room for the terminating NUL, so no sink
    // is made.
    if (socket_path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // The address length counts the family field, the path and its NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
    UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd) return nullptr;
    // The probe: an empty datagram. A journal that cannot be reached leaves this output out.
    if (::sendto(fd.get(), "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return nullptr;
    return std::make_shared<JournalSink>(std::move(filter), std::move(identifier), std::move(fd), address,
                                         length);
}

std::shared_ptr<Sink> plain_sink() {
    const char* level = std::getenv("LOG_LEVEL");
    // An empty or unset LOG_LEVEL falls back to "info".
    Filter filter = (level == nullptr || *level == '\0') ? Filter::parse("info") : Filter::parse(level);
    const char* style = std::getenv("LOG_STYLE");
    const std::string s = style != nullptr ? style : "auto";
    // "always" forces colour and "never" turns it off; any other value, unset included, colours
    // only when standard error is a terminal.
    const bool color = s == "always" || (s != "never" && ::isatty(STDERR_FILENO) == 1);
    return std::make_shared<PlainSink>(std::move(filter), color);
}

std::string executable_name() {
    char buf[4096];
    // readlink does not NUL-terminate, so n is used as the length. Everything up to the last slash
    // is removed.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

Result<void> install_program_logger(std::vector<std::shared_ptr<Sink>> sinks) {
    // install reports refusal only as false; this turns it into the error the programs stop on.
    if (!install(std::move(sinks))) return Error{ErrorKind::Internal, "setting default subscriber failed"};
    return {};
}

}  // namespace

Result<void> install_structured_logger() { return install_structured_logger(Filter::from_env("LOG_LEVEL")); }

Result<void> install_structured_logger(const Filter& filter) {
    std::vector<std::shared_ptr<Sink>> sinks;
    sinks.push_back(console_sink(filter, color_from_env()));
    // Both sinks take copies of the same filter. When the journal is unreachable, its null entry
    // is dropped and the console remains alone.
    sinks.push_back(journal_sink(filter, executable_name()));
    return install_program_logger(std::move(sinks));
}

// Here the single sink takes its filter and colour from LOG_LEVEL and LOG_STYLE, not from any
// argument.
Result<void> install_plain_logger() { return install_program_logger({plain_sink()}); }

}  // namespace tavrolune::log
