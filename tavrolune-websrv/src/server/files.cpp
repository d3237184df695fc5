/*
 * Turns an open regular file into an HTTP answer: media type, validators, conditional requests, at
 * most one byte range, and a body read with pread. NamedFile::open and open_beneath hand a
 * descriptor to checked(), which admits only regular files. respond() builds FileFacts from the
 * stat and calls file_answer with a factory that moves the descriptor into a FileRegion.
 * file_answer settles preconditions first, then Range and If-Range, and calls the factory last
 * with the chosen offset and length. A process-wide counter bounds how many FileRegions exist at
 * once; at the bound the factory returns null and the answer becomes 503.
 */
#include "tavrolune-websrv/src/server/files.hpp"
#include "tavrolune-websrv/src/server/beneath.hpp"

#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

namespace tavrolune_websrv::server {

using tavrolune::Result;

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// The usual extension-to-media-type pairs for what a web application ships.
constexpr std::array<MediaType, 44> kMediaTypes = {{
    {"html", "text/html"},        {"htm", "text/html"},
    {"css", "text/css"},          {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"txt", "text/plain"},
    {"csv", "text/csv"},          {"md", "text/markdown"},
    {"xml", "text/xml"},          {"json", "application/json"},
    {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
    {"zip", "application/zip"},   {"gz", "application/gzip"},
    {"tar", "application/x-tar"}, {"yaml", "application/yaml"},
    {"yml", "application/yaml"},  {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},
    {"avif", "image/avif"},       {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},      {"bmp", "image/bmp"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},
    {"ogv", "video/ogg"},         {"h264", "video/h264"},
    {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},   {"mcap", "application/octet-stream"},
}};

// These types get an inline disposition so a browser may show them in place; any other type, such
// as application/zip, is sent as an attachment.
bool inline_type(std::string_view type) {
    return type.starts_with("text/") || type.starts_with("image/") || type.starts_with("audio/") ||
           type.starts_with("video/") || type == "application/javascript" || type == "application/json" ||
           type == "application/wasm";
}

std::string hex(std::uint64_t v) {
    // Twenty bytes hold the at most sixteen hex digits of a 64-bit value plus the terminator.
    char out[20];
    std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(v));
    return out;
}

// A file name as a Content-Disposition parameter: quoted when it is plain printable ASCII,
// else percent-encoded UTF-8 (RFC 6266), so no name can break the header.
std::string disposition_name(std::string_view name) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Quote, backslash and percent are excluded from the plain form, so the quoted string
        // needs no escaping and cannot be read as percent-encoding.
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '%';
    });
    if (plain) return "filename=\"" + std::string(name) + "\"";
    std::string out = "filename*=UTF-8''";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Only unreserved ASCII passes through. Every other byte, including each byte of a
        // multibyte UTF-8 character, becomes %XX: a space gives %20.
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~') {
            out += c;
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned>(u));
            out += esc;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether an If-Match or If-None-Match list names the tag ("*" names any). Weak comparison
// ignores the W/ prefix; strong comparison refuses weak tags.
bool tag_listed(std::string_view list, std::string_view tag, bool weak) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Items are trimmed of spaces and tabs. An empty item from a stray comma never equals the
        // quoted tag.
        std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item == "*") return true;
        const bool is_weak = item.starts_with("W/");
        if (is_weak) {
            // In strong mode a W/ tag is skipped, so If-Match: W/"x" fails even when "x" is the
            // file's tag.
            if (!weak) continue;
            item.remove_prefix(2);
        }
        if (item == tag) return true;
    }
    return false;
}

struct Range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
enum class RangeKind : std::uint8_t { Ignore, Satisfiable, Unsatisfiable };

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // At most 19 digits cannot overflow, since 10^19 - 1 is below 2^64. A 20-digit number is
    // treated as bad syntax.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// One byte range of a Range header; several ranges, other units or bad syntax are ignored and the
// whole file is sent.
RangeKind parse_range(std::string_view header, std::uint64_t size, Range& out) {
    header = trim(header);
    if (header.size() < 6 || (header.substr(0, 6) != "bytes=" && header.substr(0, 6) != "Bytes="))
        return RangeKind::Ignore;
    const std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return RangeKind::Ignore;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeKind::Ignore;
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));
    // A suffix range: bytes=-500 on a 1200-byte file gives first 700, length 500. A suffix longer
    // than the file gives the whole file; bytes=-0, or any suffix on an empty file, is
    // unsatisfiable.
    if (a.empty()) {
        const auto suffix = parse_u64(b);
        if (!suffix) return RangeKind::Ignore;
        if (*suffix == 0 || size == 0) return RangeKind::Unsatisfiable;
        const std::uint64_t n = std::min(*suffix, size);
        out = {size - n, n};
        return RangeKind::Satisfiable;
    }
    const auto first = parse_u64(a);
    if (!first) return RangeKind::Ignore;
    // An open end (bytes=100-) runs to the last byte. A given end past the file is clamped, so
    // bytes=100-5000 on 1200 bytes gives 100-1199, length 1100.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        const auto given = parse_u64(b);
        // An end before the start makes the header invalid, which means it is ignored rather than
        // refused with 416.
        if (!given || *given < *first) return RangeKind::Ignore;
        last = std::min(last, *given);
    }
    // bytes=1200- on a 1200-byte file gives 416, and so does any first-position range on an empty
    // file, since every first is then >= 0.
    if (*first >= size) return RangeKind::Unsatisfiable;
    out = {*first, last - *first + 1};
    return RangeKind::Satisfiable;
}

std::atomic<std::size_t> g_open_regions{0};

// Takes a place among the answers sent from open files; false at the bound.
bool enter_open_region() {
    rlimit limit{};
    // The bound is a quarter of the soft descriptor limit, at least 16: a limit of 1024 gives 256.
    // It is 4096 when the limit is unreadable or unlimited.
    const std::size_t most = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                 ? std::size_t{4096}
                                 : std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 4);
    // A failed compare-exchange reloads `now`, so the bound is checked against the current count
    // each time.
    std::size_t now = g_open_regions.load();
    do {
        if (now >= most) return false;
    } while (!g_open_regions.compare_exchange_weak(now, now + 1));
    return true;
}

// A region of an open file, read with pread so that no file position is shared. It holds a place
// taken with enter_open_region.
class FileRegion final : public BodySource {
public:
    FileRegion(tavrolune::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), remaining_(length), length_(length) {}
    // Gives back the place taken by enter_open_region. The factory in NamedFile::respond
    // constructs a FileRegion only after a successful enter, so each decrement matches an
    // increment.
    ~FileRegion() override { --g_open_regions; }
    FileRegion(const FileRegion&) = delete;
    FileRegion& operator=(const FileRegion&) = delete;
    std::optional<std::uint64_t> length() const override { return length_; }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // remaining_ bounds each read to the agreed range, so bytes a file gains later are not
        // sent. If the file shrank, pread returns 0 and the body ends there.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
        if (want == 0) return std::size_t{0};
        const ssize_t n = tavrolune::retry_on_eintr(
            [&] { return ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset_)); });
        if (n < 0) return tavrolune::last_os_error("read file");
        offset_ += static_cast<std::uint64_t>(n);
        remaining_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

private:
    tavrolune::UniqueFd fd_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    std::uint64_t length_;
};

}  // namespace

std::string_view media_type_for(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    // A name with no dot, or ending in one, gets the generic binary type. Only the part after the
    // last dot counts, so a.tar.gz maps by gz.
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "application/octet-stream";
    const std::string_view ext = file_name.substr(dot + 1);
    for (const MediaType& m : kMediaTypes) {
        // Each byte of the extension is lowered and compared to the all-lowercase table, so PNG
        // matches png.
        if (m.extension.size() == ext.size() &&
            std::equal(ext.begin(), ext.end(), m.extension.begin(),
                       [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; }))
            return m.type;
    }
    return "application/octet-stream";
}

Response io_error_response(const tavrolune::Error& error) {
    const int err = tavrolune::os_error_of(error);
    // ENOENT gives 404, EACCES or EPERM gives 403, and any other error gives 500.
    const int status = err == ENOENT ? 404 : (err == EACCES || err == EPERM) ? 403 : 500;
    return Response::with_type(status, "text/plain; charset=utf-8", tavrolune::os_error_text(error));
}

Result<NamedFile> NamedFile::checked(tavrolune::UniqueFd fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tavrolune::last_os_error("stat ", path);
    // A directory reports EISDIR and any other non-regular file, such as a FIFO, device or socket,
    // reports EINVAL, so callers can tell them apart.
    if (S_ISDIR(st.st_mode)) return tavrolune::os_error("open " + path, EISDIR);
    if (!S_ISREG(st.st_mode)) return tavrolune::os_error("open " + path, EINVAL);
    const std::size_t slash = path.rfind('/');
    // Keeps only the last component: "css/site.css" gives "site.css", which later picks the media
    // type and the disposition name.
    return NamedFile(std::move(fd), slash == std::string::npos ? path : path.substr(slash + 1), st);
}

Result<NamedFile> NamedFile::open(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in the tree can never hold the worker.
    tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!fd) return tavrolune::last_os_error("open ", path);
    return checked(std::move(fd), path.string());
}

Result<NamedFile> NamedFile::open_beneath(int root, const std::string& relative) {
    auto fd = server::open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        // What lies outside the root is not there, as far as the root's pages go.
        const int err = tavrolune::os_error_of(fd.error());
        // A path escaping the root reports EXDEV, which becomes ENOENT and so a 404 through
        // io_error_response.
        return tavrolune::os_error("open " + relative, err == EXDEV ? ENOENT : err);
    }
    return checked(std::move(*fd), relative);
}

// The tag joins inode, size and modification time in hex: inode 0x1f, 10 bytes and mtime 5 s 0 ns
// give "1f-a-5.0". Last-Modified keeps only whole seconds.
FileFacts::FileFacts(std::string file_name, const struct stat& st)
    : name(std::move(file_name)),
      size(static_cast<std::uint64_t>(st.st_size)),
      modified(st.st_mtim.tv_sec),
      etag("\"" + hex(static_cast<std::uint64_t>(st.st_ino)) + "-" + hex(size) + "-" +
           hex(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) + "." +
           hex(static_cast<std::uint64_t>(st.st_mtim.tv_nsec)) + "\""),
      last_modified(http_date(modified)) {}

namespace {

Response with_validators(int status, const FileFacts& facts) {
    Response r(status);
    r.headers.set("etag", facts.etag);
    r.headers.set("last-modified", facts.last_modified);
    return r;
}

// The answer that the request's preconditions give before any body: 304 or 412, in the order of
// RFC 9110, section 13.2.2; nothing when the file is to be sent.
std::optional<Response> precondition_answer(const FileFacts& facts, const Request& request) {
    const bool get_or_head = request.method == "GET" || request.method == "HEAD";
    // If-Match takes precedence; If-Unmodified-Since is consulted only without it. An unparsable
    // date is ignored.
    if (const auto if_match = request.headers.get("if-match")) {
        if (!tag_listed(*if_match, facts.etag, false)) return with_validators(412, facts);
    } else if (const auto since = request.headers.get("if-unmodified-since")) {
        // facts.modified is whole seconds, the resolution of HTTP dates, so a file modified within
        // the named second still passes.
        if (const auto date = parse_http_date(*since); date && facts.modified > *date)
            return with_validators(412, facts);
    }
    if (const auto none_match = request.headers.get("if-none-match")) {
        // A matching If-None-Match gives 304 for GET and HEAD and 412 otherwise. If-Modified-Since
        // counts only without If-None-Match, and only for GET or HEAD.
        if (tag_listed(*none_match, facts.etag, true)) return with_validators(get_or_head ? 304 : 412, facts);
    } else if (const auto since = request.headers.get("if-modified-since"); since && get_or_head) {
        if (const auto date = parse_http_date(*since); date && facts.modified <= *date)
            return with_validators(304, facts);
    }
    return std::nullopt;
}

}  // namespace

Response file_answer(const FileFacts& facts, const Request& request, const FileBody& body) {
    if (auto answered = precondition_answer(facts, request)) return std::move(*answered);
    const std::uint64_t size = facts.size;
    const std::string_view type = media_type_for(facts.name);
    Response r = with_validators(200, facts);
    r.headers.set("content-type",
                  type.starts_with("text/") ? std::string(type) + "; charset=utf-8" : std::string(type));
    r.headers.set("content-disposition", std::string(inline_type(type) ? "inline; " : "attachment; ") +
                                             disposition_name(facts.name));
    r.headers.set("accept-ranges", "bytes");

    Range range{0, size};
    // Ranges are honoured for GET only; HEAD and other methods get the full length.
    if (const auto header = request.headers.get("range"); header && request.method == "GET") {
        // If-Range: the range applies only to the copy the client names.
        bool applies = true;
        if (const auto if_range = request.headers.get("if-range")) {
            const std::string_view v = trim(*if_range);
            // A value starting with a quote is compared exactly with the strong tag, and anything
            // else with the exact Last-Modified string. A mismatch sends the whole file with 200.
            applies = v.starts_with('"') ? v == facts.etag : v == facts.last_modified;
        }
        Range asked;
        const RangeKind kind = applies ? parse_range(*header, size, asked) : RangeKind::Ignore;
        if (kind == RangeKind::Unsatisfiable) {
            Response refused = with_validators(416, facts);
            refused.headers.set("content-range", "bytes */" + std::to_string(size));
            return refused;
        }
        if (kind == RangeKind::Satisfiable) {
            range = asked;
            r.status = 206;
            // Content-Range uses inclusive positions: first 700 and length 500 of 1200 bytes give
            // "bytes 700-1199/1200".
            r.headers.set("content-range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.first + range.length - 1) + "/" +
                                               std::to_string(size));
        }
    }
    // The body is built last, after every early return, so a 304, 412 or 416 neither takes an
    // open-region place nor moves the descriptor.
    r.source = body(range.first, range.length);
    // A null source is how the factory signals that the open-region bound is reached.
    if (!r.source) {
        Response busy = Response::with_type(503, "text/plain; charset=utf-8",
                                            "Too many files are being sent at once; try again later");
        busy.headers.set("retry-after", "1");
        return busy;
    }
    return r;
}

// Rvalue-qualified because the factory moves fd_ out of the object, which is spent after this
// call.
Response NamedFile::respond(const Request& request) && {
    const FileFacts facts(name_, stat_);
    return file_answer(facts, request, [this](std::uint64_t first, std::uint64_t length) {
        std::unique_ptr<BodySource> body;
        // The descriptor moves only when a place was taken; at the bound, body stays null and fd_
        // stays in the NamedFile.
        if (enter_open_region()) body = std::make_unique<FileRegion>(std::move(fd_), first, length);
        return body;
    });
}

// Counts the FileRegions alive now across the whole process, whichever worker sends them.
std::size_t open_file_answers() noexcept { return g_open_regions.load(); }

}  // namespace tavrolune_websrv::server
