#include "tavrolune-core/src/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune {

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// What a lead byte promises: the length of its sequence (0 for a byte that cannot begin one) and
// the range of the second byte, which excludes overlong forms, surrogates and code points past
// U+10FFFF. Later bytes are 80..BF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Utf8Lead utf8_lead(unsigned char b) noexcept {
    Utf8Lead lead;
    if (b >= 0xC2 && b <= 0xDF) {
        lead.length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        lead.length = 3;
        if (b == 0xE0) lead.low = 0xA0;
        if (b == 0xED) lead.high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        lead.length = 4;
        if (b == 0xF0) lead.low = 0x90;
        if (b == 0xF4) lead.high = 0x8F;
    }
    return lead;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Most texts (labels, frame ids, topics) are ASCII: skip whole words of it.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8_lead(b);
        if (lead.length == 0 || n - i < lead.length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < lead.low || second > lead.high) return false;
        for (std::size_t k = 2; k < lead.length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += lead.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    if (is_valid_utf8(in)) return std::string(in);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        const Utf8Lead lead = utf8_lead(b0);
        std::size_t valid = 1;  // bytes of the sequence that are a valid beginning so far
        while (valid < lead.length && i + valid < in.size()) {
            const auto b = static_cast<unsigned char>(in[i + valid]);
            const bool fits = valid == 1 ? (b >= lead.low && b <= lead.high) : (b & 0xC0) == 0x80;
            if (!fits) break;
            ++valid;
        }
        if (lead.length != 0 && valid == lead.length) {
            out.append(in.substr(i, lead.length));
        } else {
            out += kReplacement;
        }
        i += valid;
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    if (c <= 0x7F) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// The code point of the white-space candidate that begins at `at` and its length in bytes; every
// white-space character is at most three bytes long, so longer sequences need no decoding here.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) noexcept {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1};
    const auto continuation = [&](std::size_t k) {
        return at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
    };
    if ((b0 & 0xE0) == 0xC0 && continuation(1))
        return {((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu), 2};
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2))
        return {((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[at + 2]) & 0x3Fu),
                3};
    return {0xFFFD, 1};  // not white space; the caller only steps over it
}

// The length of the white-space character that begins at `at`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) noexcept {
    const auto [c, length] = code_point_at(text, at);
    return is_white_space(c) ? length : 0;
}

// The length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = white_space_at(text, start);
    return start + length == end ? length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t word_start = std::string_view::npos;
    while (at < text.size()) {
        const std::size_t n = white_space_at(text, at);
        if (n == 0) {
            if (word_start == std::string_view::npos) word_start = at;
            ++at;
            continue;
        }
        if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
        at += n;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

namespace {

// whole + up to `digits` fraction digits of `fraction` (which has exactly `digits` digits),
// without trailing zeros or a bare point.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string f = std::to_string(fraction);
        f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}

template <typename F>
std::string shortest(F value, std::chars_format format) {
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    if (ec != std::errc{}) return "?";
    return std::string(buf, end);
}

template <typename F>
std::string float_text(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return shortest(value, std::chars_format::fixed);
}

template <typename F>
std::string float_detailed(F value) {
    if (std::isnan(value) || std::isinf(value)) return float_text(value);
    const F magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16))) {
        std::string s = shortest(value, std::chars_format::scientific);  // 1.5e-07, 1e+20
        const auto e = s.find('e');
        std::string mantissa = s.substr(0, e);
        std::string exponent = s.substr(e + 1);
        bool negative = false;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            negative = exponent[0] == '-';
            exponent.erase(0, 1);
        }
        while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
        return mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    std::string s = float_text(value);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds span) {
    const auto ns = static_cast<std::uint64_t>(span.count() < 0 ? 0 : span.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    return std::to_string(ns) + "ns";
}

std::string format_float(double value) { return float_text(value); }
std::string format_float(float value) { return float_text(value); }
std::string format_float_detailed(double value) { return float_detailed(value); }
std::string format_float_detailed(float value) { return float_detailed(value); }

RecordForm& RecordForm::field(std::string_view name, std::string_view value) {
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
}

RecordForm& RecordForm::text(std::string_view name, std::string_view value) {
    return field(name, quote_text(value));
}

RecordForm& RecordForm::number(std::string_view name, std::int64_t value) {
    return field(name, std::to_string(value));
}

RecordForm& RecordForm::number(std::string_view name, std::uint64_t value) {
    return field(name, std::to_string(value));
}

std::string RecordForm::str() const { return has_fields_ ? out_ + " }" : out_; }

std::string list_form(const std::vector<std::string>& detailed_items) {
    std::string out = "[";
    for (std::size_t i = 0; i < detailed_items.size(); ++i) {
        if (i > 0) out += ", ";
        out += detailed_items[i];
    }
    out += ']';
    return out;
}

std::string_view io_kind_name(int err) noexcept {
    switch (err) {
        case ENOENT:
            return "NotFound";
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        case EAGAIN:
            return "WouldBlock";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        case ENOSPC:
            return "StorageFull";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EBUSY:
            return "ResourceBusy";
        case ESPIPE:
            return "NotSeekable";
        case EFBIG:
            return "FileTooLarge";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EDEADLK:
            return "Deadlock";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ENETDOWN:
            return "NetworkDown";
        default:
            return "Uncategorized";
    }
}

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_detailed(int err) {
    return RecordForm("Os")
        .number("code", static_cast<std::int64_t>(err))
        .field("kind", io_kind_name(err))
        .text("message", errno_text(err))
        .str();
}

}  // namespace tavrolune
