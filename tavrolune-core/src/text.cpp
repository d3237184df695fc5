/*
 * Text helpers for display and logs: quoting and escaping in three styles, UTF-8 checking and
 * lossy repair, white-space trimming and splitting, and number, duration and record formatting.
 * utf8_step is the single decoder behind quoting, validation and repair. The white-space functions
 * use their own narrower decoder, code_point_at, which only needs to recognise characters up to
 * three bytes long. RecordForm and list_form assemble the brace-and-bracket record text that error
 * descriptions such as os_error_detailed are built from, with text fields quoted by quote_text.
 */
#include "tavrolune-core/src/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_hex_byte(std::string& out, unsigned char b, const char* digits) {
    // The high nibble comes first, so 0x0a gives "0a" with kHexLower.
    out += digits[b >> 4];
    out += digits[b & 0x0F];
}

// One step through UTF-8 text: a well-formed sequence (valid), or the longest beginning of one
// that is cut short or broken, at least one byte (not valid).
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8_step(std::string_view text, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // An ASCII byte is always one valid step.
    if (b0 < 0x80) return {1, true};
    std::size_t length = 0;
    // Second-byte bounds exclude overlong forms, surrogates and code points past U+10FFFF; later
    // bytes are 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0, C1, F5 to FF and lone continuation bytes never start a sequence, so they fall to the
    // else branch as one invalid byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // For example, E0 80 fails the second-byte bound and is reported as {1, false}, and ED A0
        // fails the same way.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t valid = 1;
    // The loop also stops at the end of the text, so a sequence cut short, such as F0 90 80 at the
    // very end, gives {3, false} and is consumed as one broken step.
    while (valid < length && i + valid < text.size()) {
        const auto b = static_cast<unsigned char>(text[i + valid]);
        const bool fits = valid == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
        if (!fits) break;
        ++valid;
    }
    return {valid, valid == length};
}

// Debug: quote_text. Json: json_quote. Log: escape_controls (Debug without the quotes, and with
// quotation marks and backslashes left alone).
enum class QuoteStyle { Debug, Json, Log };

// The escapes both styles share; false for a character the style decides alone.
bool append_common_escape(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

std::string quoted(std::string_view text, QuoteStyle style) {
    std::string out;
    out.reserve(text.size() + 2);
    // Log style writes no surrounding quotes, which is why it leaves quotation marks inside
    // unescaped.
    if (style != QuoteStyle::Log) out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (style == QuoteStyle::Log && (c == '"' || c == '\\')) {
            out += c;
            ++i;
            continue;
        }
        if (u >= 0x80) {
            // Json passes every high byte unchanged, whether or not it forms valid UTF-8.
            if (style == QuoteStyle::Json) {
                out += c;
                ++i;
                continue;
            }
            const Utf8Step step = utf8_step(text, i);
            if (step.valid) {
                out.append(text.substr(i, step.length));
            } else {
                // Each byte of a broken or cut-short sequence becomes \x with two upper-case hex
                // digits, e.g. a lone FF becomes \xFF.
                for (std::size_t k = 0; k < step.length; ++k) {
                    out += "\\x";
                    append_hex_byte(out, static_cast<unsigned char>(text[i + k]), kHexUpper);
                }
            }
            i += step.length;
            continue;
        }
        ++i;
        // i was already advanced past c, so continue moves on to the next character.
        if (append_common_escape(out, c)) continue;
        if (style == QuoteStyle::Json) {
            if (c == '\b') {
                out += "\\b";
            } else if (c == '\f') {
                out += "\\f";
            } else if (u < 0x20) {
                out += "\\u00";
                append_hex_byte(out, u, kHexLower);
            } else {
                out += c;
            }
            continue;
        }
        if (c == '\0') {
            out += "\\0";
        } else if (u < 0x20 || u == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
            out += buf;
        } else {
            out += c;
        }
    }
    if (style != QuoteStyle::Log) out += '"';
    return out;
}

}  // namespace

std::string quote_text(std::string_view text) { return quoted(text, QuoteStyle::Debug); }

std::string escape_controls(std::string_view text) { return quoted(text, QuoteStyle::Log); }

std::string json_quote(std::string_view text) { return quoted(text, QuoteStyle::Json); }

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Most texts (labels, frame ids, topics) are ASCII: skip whole words of it.
        if (n - i >= 8) {
            // memcpy reads eight bytes without an unaligned access; a word in which no byte has
            // its high bit set is all ASCII.
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        // A word containing a high byte falls back to one step, and the word test resumes at the
        // new position.
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Step step = utf8_step(bytes, i);
        // Each broken step, however many bytes it spans, becomes a single kReplacement, e.g. F0 90
        // 80 followed by A gives kReplacement and then A.
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out += kReplacement;
        i += step.length;
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    // ASCII white space is the space plus tab through carriage return, 0x09 to 0x0D.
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
    // The lead and continuation bits alone pick the form, e.g. E3 80 80 decodes to (3 << 12) | 0 |
    // 0 = 0x3000, which is_white_space accepts.
    if ((b0 & 0xE0) == 0xC0 && continuation(1))
        return {((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu), 2};
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2))
        return {((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[at + 2]) & 0x3Fu),
                3};
    // Four-byte leads, stray continuation bytes and cut-short sequences all step one byte here.
    return {0xFFFD, 1};  // not white space; the caller only steps over it
}

// The length of the white-space character that begins at `at`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) noexcept {
    const auto [c, length] = code_point_at(text, at);
    return is_white_space(c) ? length : 0;
}

// The length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
    // Callers pass end > begin >= 0, so end - 1 is in range; the loop below backs up over at most
    // two continuation bytes, far enough to reach a three-byte lead, e.g. start lands on E3 at end
    // - 3 for text ending in E3 80 80.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = white_space_at(text, start);
    // The character found must end exactly at end; otherwise the final bytes belong to something
    // else, and nothing is trimmed.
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
    // The scan stops at begin, so text made only of white space gives an empty view and the two
    // scans never cross.
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    // The result is a view into text and is valid only as long as text is.
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t word_start = std::string_view::npos;
    while (at < text.size()) {
        const std::size_t n = white_space_at(text, at);
        // Non-white-space is stepped one byte at a time, so a multibyte character simply extends
        // the current word.
        if (n == 0) {
            if (word_start == std::string_view::npos) word_start = at;
            ++at;
            continue;
        }
        // A run of white space closes at most one word, so leading, trailing or repeated white
        // space yields no empty words, e.g. " a  b " gives "a" and "b".
        if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
        at += n;
    }
    // A word that runs to the end of the text has no white space after it to close it, so it is
    // added here.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

void append_hex(std::string& out, std::uint8_t byte) { append_hex_byte(out, byte, kHexLower); }

std::string fourcc_text(std::uint32_t code) {
    char bytes[4];
    // The lowest byte comes first, e.g. 0x64636261 gives "abcd".
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((code >> (8 * i)) & 0xff);
    const std::string_view text(bytes, 4);
    // Any valid UTF-8 is returned as is, NUL bytes included, so code 0 gives four NUL characters.
    if (is_valid_utf8(text)) return std::string(text);
    // The escaped ASCII form of each byte.
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\'') {
            out += "\\'";
        } else if (!append_common_escape(out, c)) {
            // Printable ASCII is kept and everything else becomes lower-case \xhh, e.g. bytes FF
            // 00 00 00 give \xff\x00\x00\x00.
            if (b >= 0x20 && b < 0x7F) {
                out += c;
            } else {
                out += "\\x";
                append_hex_byte(out, b, kHexLower);
            }
        }
    }
    return out;
}

namespace {

// whole + up to `digits` fraction digits of `fraction` (which has exactly `digits` digits),
// without trailing zeros or a bare point.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    // For example, whole 1, fraction 50 and digits 6 is padded to 000050, trimmed to 00005, and
    // gives 1.00005 followed by the unit.
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string f = std::to_string(fraction);
        // Callers pass a remainder below 10 to the power of digits, so f never has more than
        // digits characters and the pad count stays non-negative; trailing zeros are then trimmed.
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
    // With a format but no precision, to_chars writes the shortest text that reads back to the
    // same value; 512 bytes exceed the longest fixed-form double, and "?" is returned if the text
    // still does not fit.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    if (ec != std::errc{}) return "?";
    return std::string(buf, end);
}

template <typename F>
std::string float_text(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed form never uses an exponent, so 1e-7 comes out as 0.0000001 and 1e20 as a 21-digit
    // integer.
    return shortest(value, std::chars_format::fixed);
}

template <typename F>
std::string float_detailed(F value) {
    if (std::isnan(value) || std::isinf(value)) return float_text(value);
    const F magnitude = std::fabs(value);
    // Zero and magnitudes from 1e-4 up to just below 1e16 stay in fixed form; smaller or larger
    // magnitudes switch to scientific.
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
        // A '+' sign and leading zeros in the exponent were dropped, so 1.5e-07 gives 1.5e-7 and
        // 1e+20 gives 1e20.
        return mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    std::string s = float_text(value);
    // A whole number gets ".0" so it still reads as a float: 3 gives 3.0, and -0 gives -0.0.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds span) {
    // Negative spans are clamped to 0 ns.
    const auto ns = static_cast<std::uint64_t>(span.count() < 0 ? 0 : span.count());
    // The largest unit reached is used: 1500000000 ns gives 1.5s, exactly 1000000000 ns gives 1s,
    // 1000050 ns gives 1.00005ms, and 999 ns gives 999ns.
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
    // The first field opens the braces, and each later field is preceded by a comma.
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

// Braces are closed only when a field was added, so a record without fields is returned as built,
// with no braces.
std::string RecordForm::str() const { return has_fields_ ? out_ + " }" : out_; }

std::string list_form(const std::vector<std::string>& detailed_items) {
    // Items are joined as given, without quoting, e.g. "a" and "b" give [a, b], and an empty list
    // gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < detailed_items.size(); ++i) {
        if (i > 0) out += ", ";
        out += detailed_items[i];
    }
    out += ']';
    return out;
}

std::string os_error_detailed(int err) {
    // Fields come in this order: the code as a number, the kind unquoted, and the message quoted.
    return RecordForm("Os")
        .number("code", static_cast<std::int64_t>(err))
        .field("kind", io_kind_name(err))
        .text("message", errno_text(err))
        .str();
}

}  // namespace tavrolune
