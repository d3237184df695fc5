#include "tavrolune-core/src/log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune::log {

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

namespace {

constexpr std::uint8_t kOff = 0;

bool parse_level(std::string_view text, std::uint8_t& level) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off")
        level = kOff;
    else if (lower == "error")
        level = 1;
    else if (lower == "warn" || lower == "warning")
        level = 2;
    else if (lower == "info")
        level = 3;
    else if (lower == "debug")
        level = 4;
    else if (lower == "trace")
        level = 5;
    else
        return false;
    return true;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A target directive covers the target itself and its sub-modules ("a::b" covers "a::b::c").
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

Filter::Filter() = default;

Filter Filter::at(Level level) {
    Filter f;
    f.default_level_ = static_cast<std::uint8_t>(level);
    f.max_level_ = f.default_level_;
    return f;
}

namespace {

// One directive of a filter text, read: a level alone (for every target), a target alone (every
// level of it), or target=level. Nothing for a directive the filter skips.
struct ReadDirective {
    std::string_view target;  // empty: the default level
    std::uint8_t level = 0;
};

std::optional<ReadDirective> read_directive(std::string_view item) {
    const auto eq = item.find('=');
    std::uint8_t level = 0;
    if (eq == std::string_view::npos) {
        if (parse_level(item, level)) return ReadDirective{{}, level};
        // A bare target turns everything of that target on.
        if (valid_target(item)) return ReadDirective{item, 5};
        return std::nullopt;
    }
    const std::string_view target = trim(item.substr(0, eq));
    if (valid_target(target) && parse_level(trim(item.substr(eq + 1)), level))
        return ReadDirective{target, level};
    return std::nullopt;
}

// Calls `each` with every directive of the text that is not empty, trimmed.
template <typename Each>
void for_each_directive(std::string_view directives, Each each) {
    std::string_view rest = directives;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) each(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
    Filter f;
    bool any_valid = false;
    bool default_set = false;
    std::uint8_t default_level = 3;
    for_each_directive(directives, [&](std::string_view item) {
        const auto directive = read_directive(item);
        if (!directive) return;
        any_valid = true;
        if (directive->target.empty()) {
            default_level = directive->level;
            default_set = true;
        } else {
            f.directives_.push_back({std::string(directive->target), directive->level});
        }
    });
    if (!any_valid) return Filter{};
    // With target directives only, other targets pass nothing.
    f.default_level_ = default_set ? default_level : kOff;
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    f.max_level_ = f.default_level_;
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

std::optional<std::string> Filter::skipped_directive(std::string_view directives) {
    std::optional<std::string> skipped;
    for_each_directive(directives, [&](std::string_view item) {
        if (!skipped && !read_directive(item)) skipped = std::string(item);
    });
    return skipped;
}

std::optional<Filter> Filter::from_level_text(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        Filter f;
        f.default_level_ = static_cast<std::uint8_t>(text[0] - '0');
        f.max_level_ = f.default_level_;
        return f;
    }
    std::uint8_t level = 0;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "warning" is a directive spelling, not one of the level names this form takes.
    if (lower == "warning" || !parse_level(lower, level)) return std::nullopt;
    Filter f;
    f.default_level_ = level;
    f.max_level_ = level;
    return f;
}

Filter Filter::from_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return Filter{};
    return parse(value);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto l = static_cast<std::uint8_t>(level);
    if (l > max_level_) return false;
    for (const auto& d : directives_) {
        if (covers(d.target, target)) return l <= d.level;
    }
    return l <= default_level_;
}

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<Sink>> captures;
    bool installed = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The least severe level any output takes (0: no output): a record above it is dropped before any
// lock is taken or any text formatted.
std::atomic<std::uint8_t> g_max_level{0};

// Called with the registry's lock held, after its outputs changed.
void update_max_level(const Registry& r) {
    std::uint8_t max = 0;
    for (const auto& s : r.sinks) max = std::max(max, s->max_level());
    for (const auto& s : r.captures) max = std::max(max, s->max_level());
    g_max_level.store(max, std::memory_order_relaxed);
}

thread_local std::string t_spans;

}  // namespace

bool install(std::vector<std::shared_ptr<Sink>> sinks) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    if (r.installed) return false;
    r.installed = true;
    sinks.erase(std::remove(sinks.begin(), sinks.end(), nullptr), sinks.end());
    r.sinks = std::move(sinks);
    update_max_level(r);
    return true;
}

bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& s : r.sinks)
        if (s->enabled(level, target)) return true;
    for (const auto& s : r.captures)
        if (s->enabled(level, target)) return true;
    return false;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    Record record{level, target, message, std::chrono::system_clock::now(), t_spans};
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& s : r.sinks)
        if (s->enabled(level, target)) s->write(record);
    for (const auto& s : r.captures)
        if (s->enabled(level, target)) s->write(record);
}

void Span::enter(Level level, std::string_view target, std::string_view name, std::string_view fields) {
    if (!enabled(level, target)) return;
    active_ = true;
    start_ = std::chrono::steady_clock::now();
    saved_length_ = t_spans.size();
    if (!t_spans.empty()) t_spans += ':';
    t_spans += name;
    if (!fields.empty()) {
        t_spans += '{';
        t_spans += fields;
        t_spans += '}';
    }
}

Span::~Span() {
    if (active_) t_spans.resize(saved_length_);
}

std::chrono::nanoseconds Span::elapsed() const noexcept {
    if (!active_) return std::chrono::nanoseconds{0};
    return std::chrono::steady_clock::now() - start_;
}

class Capture::CaptureSink final : public Sink {
public:
    explicit CaptureSink(Filter filter) : filter_(std::move(filter)) {}
    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    std::uint8_t max_level() const override { return filter_.max_level(); }
    void write(const Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({record.level, std::string(record.target), std::string(record.message),
                          std::string(record.spans)});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    Filter filter_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

Capture::Capture(Filter filter) : sink_(std::make_shared<CaptureSink>(std::move(filter))) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.captures.push_back(sink_);
    update_max_level(r);
}

Capture::~Capture() {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), sink_), r.captures.end());
    update_max_level(r);
}

std::vector<Capture::Line> Capture::lines() const { return sink_->lines(); }

bool Capture::contains(std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

bool Capture::contains(Level level, std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.level == level && l.message.find(text) != std::string::npos) return true;
    return false;
}

void Capture::clear() { sink_->clear(); }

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
        level.insert(0, 5 - level.size(), ' ');
        line += ' ';
        if (color_) line += level_colour(r.level);
        line += level;
        if (color_) line += "\x1b[0m";
        line += ' ';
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
        if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return;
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
    if (socket_path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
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
    Filter filter = (level == nullptr || *level == '\0') ? Filter::parse("info") : Filter::parse(level);
    const char* style = std::getenv("LOG_STYLE");
    const std::string s = style != nullptr ? style : "auto";
    const bool color = s == "always" || (s != "never" && ::isatty(STDERR_FILENO) == 1);
    return std::make_shared<PlainSink>(std::move(filter), color);
}

std::string executable_name() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

Result<void> install_program_logger(std::vector<std::shared_ptr<Sink>> sinks) {
    if (!install(std::move(sinks))) return Error{ErrorKind::Internal, "setting default subscriber failed"};
    return {};
}

}  // namespace

Result<void> install_structured_logger() { return install_structured_logger(Filter::from_env("LOG_LEVEL")); }

Result<void> install_structured_logger(const Filter& filter) {
    std::vector<std::shared_ptr<Sink>> sinks;
    sinks.push_back(console_sink(filter, color_from_env()));
    sinks.push_back(journal_sink(filter, executable_name()));
    return install_program_logger(std::move(sinks));
}

Result<void> install_plain_logger() { return install_program_logger({plain_sink()}); }

}  // namespace tavrolune::log
