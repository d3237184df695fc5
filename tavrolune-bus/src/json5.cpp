/*
 * Parses JSON5 text into a Value with a recursive-descent Parser that walks one string_view with a
 * single cursor. Each value() call looks at the current character and hands off to object, array,
 * string, number or a literal word, and skip_space runs between tokens to pass over whitespace and
 * both comment styles. Every failure becomes an InvalidArgument Error whose message gives the
 * cursor's line and column. parse() builds a fresh Parser for each call, so no state carries over
 * from one document to the next.
 */
#include "tavrolune-bus/src/json5.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tavrolune_bus::json5 {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// Bound on nesting, checked in value(). The top value is depth 0 and depth 64 is still accepted,
// so 65 nested brackets parse and 66 fail with "nesting too deep".
constexpr int kMaxDepth = 64;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Surrounding space and comments are allowed, but anything else after the value is an error:
    // "1 2" fails at the "2".
    Result<Value> document() {
        TAVROLUNE_TRY_VOID(skip_space());
        TAVROLUNE_TRY(Value v, value(0));
        TAVROLUNE_TRY_VOID(skip_space());
        if (i_ < s_.size()) return fault("unexpected text after the value");
        return v;
    }

private:
    Error fault(std::string_view what) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return Error{ErrorKind::InvalidArgument, std::string(what) + " at line " + std::to_string(line) +
                                                     " column " + std::to_string(column)};
    }

    bool more() const { return i_ < s_.size(); }
    // Past the end this yields '\0', so callers test characters without bounds checks and simply
    // fail to match.
    char cur() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    Result<void> skip_space() {
        while (more()) {
            const char c = cur();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                while (more() && cur() != '\n') ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                const auto end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return fault("unterminated comment");
                i_ = end + 2;
            } else {
                break;
            }
        }
        return tavrolune::ok();
    }

    Result<Value> value(int depth) {
        if (depth > kMaxDepth) return fault("nesting too deep");
        const char c = cur();
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        // Either quote style opens a string; string() closes it only with the same quote.
        if (c == '"' || c == '\'') {
            TAVROLUNE_TRY(std::string text, string());
            return Value{std::move(text)};
        }
        // The literal words are tried before numbers. word() rejects a longer identifier, so
        // "nullx" falls through to "unexpected character".
        if (word("true")) return Value{true};
        if (word("false")) return Value{false};
        if (word("null")) return Value{};
        // A leading plus, a leading dot, Infinity and NaN may all start a number in JSON5.
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N')
            return number();
        return fault(more() ? "unexpected character" : "unexpected end of text");
    }

    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        const char next = i_ + w.size() < s_.size() ? s_[i_ + w.size()] : '\0';
        // A word matches only when the next character could not continue an identifier. For
        // example, "true," matches, but "true_" does not.
        if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '$') return false;
        i_ += w.size();
        return true;
    }

    Result<Value> number() {
        const std::size_t start = i_;
        // The sign is taken off first so that "-Infinity" and "-0x10" reuse the unsigned paths
        // below.
        double sign = 1.0;
        if (cur() == '+' || cur() == '-') {
            if (cur() == '-') sign = -1.0;
            ++i_;
        }
        if (word("Infinity")) return Value{sign * std::numeric_limits<double>::infinity()};
        // NaN ignores the sign, so "-NaN" is a quiet NaN as well.
        if (word("NaN")) return Value{std::numeric_limits<double>::quiet_NaN()};
        if (cur() == '0' && (i_ + 1 < s_.size()) && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
            i_ += 2;
            const std::size_t digits = i_;
            std::uint64_t v = 0;
            while (std::isxdigit(static_cast<unsigned char>(cur()))) {
                const char d = cur();
                const unsigned nibble =
                    d <= '9' ? static_cast<unsigned>(d - '0') : static_cast<unsigned>((d | 0x20) - 'a' + 10);
                // This test runs before each shift. Once v exceeds max>>4, four more bits would
                // overflow, so a hex literal whose digits need more than 64 bits fails.
                if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fault("number too large");
                v = (v << 4) | nibble;
                ++i_;
            }
            if (i_ == digits) return fault("hexadecimal number without digits");
            Value out{sign * static_cast<double>(v)};
            // Only magnitudes that fit a positive int64 get an integer. Larger ones, including
            // "-0x8000000000000000", stay double-only.
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.integral = true;
                out.integer = sign < 0 ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
            }
            return out;
        }
        bool any_digit = false;
        bool fraction_or_exponent = false;
        // Digits may sit before the dot, after it or both, so "5.", ".5" and "5.5" pass, while "."
        // or "-" alone fails as malformed.
        while (std::isdigit(static_cast<unsigned char>(cur()))) {
            ++i_;
            any_digit = true;
        }
        if (cur() == '.') {
            fraction_or_exponent = true;
            ++i_;
            while (std::isdigit(static_cast<unsigned char>(cur()))) {
                ++i_;
                any_digit = true;
            }
        }
        if (!any_digit) return fault("malformed number");
        if (cur() == 'e' || cur() == 'E') {
            fraction_or_exponent = true;
            ++i_;
            if (cur() == '+' || cur() == '-') ++i_;
            if (!std::isdigit(static_cast<unsigned char>(cur()))) return fault("malformed exponent");
            while (std::isdigit(static_cast<unsigned char>(cur()))) ++i_;
        }
        std::string text{s_.substr(start, i_ - start)};
        // The leading plus is removed, so both conversions below see the text from its first digit
        // or its minus sign.
        if (!text.empty() && text.front() == '+') text.erase(0, 1);
        Value out{std::strtod(text.c_str(), nullptr)};
        // An integer is recorded only for plain digit runs that strtoll consumes fully without
        // setting errno. "99999999999999999999" sets ERANGE, so it keeps just its double.
        if (!fraction_or_exponent) {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0 && end != nullptr && *end == '\0') {
                out.integral = true;
                out.integer = v;
            }
        }
        return out;
    }

    // Encodes one code point as 1 to 4 UTF-8 bytes by range. For example, 0xE9 becomes 0xC3 0xA9,
    // since 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits. Setting bit 0x20 folds upper-case letters to lower case, so
    // 'A' and 'a' both give 10.
    Result<std::uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return fault("short unicode escape");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char d = s_[i_++];
            if (!std::isxdigit(static_cast<unsigned char>(d))) return fault("bad unicode escape");
            v = (v << 4) | (d <= '9' ? static_cast<std::uint32_t>(d - '0')
                                     : static_cast<std::uint32_t>((d | 0x20) - 'a' + 10));
        }
        return v;
    }

    Result<std::string> string() {
        const char quote = cur();
        ++i_;
        std::string out;
        while (true) {
            if (!more()) return fault("unterminated string");
            const char c = s_[i_++];
            if (c == quote) return out;
            // A raw line break ends nothing here and is an error. Only an escaped one (the '\n'
            // and '\r' cases below) continues the string.
            if (c == '\n' || c == '\r') return fault("line break in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!more()) return fault("unterminated string");
            const char e = s_[i_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case '0':
                    out += '\0';
                    break;
                case '\n':  // line continuation
                    break;
                // A backslash before CRLF drops both characters, just as it drops a lone LF.
                case '\r':
                    if (cur() == '\n') ++i_;
                    break;
                // \xHH is a code point, not a raw byte, so "\xE9" appends two UTF-8 bytes.
                case 'x': {
                    if (i_ + 2 > s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])) ||
                        !std::isxdigit(static_cast<unsigned char>(s_[i_ + 1])))
                        return fault("bad hexadecimal escape");
                    append_utf8(out, static_cast<std::uint32_t>(
                                         std::stoul(std::string(s_.substr(i_, 2)), nullptr, 16)));
                    i_ += 2;
                    break;
                }
                case 'u': {
                    TAVROLUNE_TRY(std::uint32_t cp, hex4());
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        i_ += 2;
                        TAVROLUNE_TRY(std::uint32_t low, hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return fault("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    out += e;  // \" \' \\ \/ and any other character stand for themselves
            }
        }
    }

    // Unquoted keys take letters, '_', '$' and any byte from 0x80 up, so UTF-8 names pass byte by
    // byte. Digits may appear anywhere except first.
    static bool identifier_char(char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
               (!first && std::isdigit(static_cast<unsigned char>(c))) ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    // After a comma the loop goes back to the check for '}', so a trailing comma is accepted. A
    // repeated key keeps its last value, since insert_or_assign replaces the earlier one.
    Result<Value> object(int depth) {
        ++i_;
        Object members;
        while (true) {
            TAVROLUNE_TRY_VOID(skip_space());
            if (cur() == '}') {
                ++i_;
                return Value{std::move(members)};
            }
            std::string key;
            if (cur() == '"' || cur() == '\'') {
                TAVROLUNE_TRY(key, string());
            } else {
                const std::size_t start = i_;
                while (more() && identifier_char(cur(), i_ == start)) ++i_;
                if (i_ == start) return fault("expected an object key");
                key = std::string(s_.substr(start, i_ - start));
            }
            TAVROLUNE_TRY_VOID(skip_space());
            if (cur() != ':') return fault("expected ':' after an object key");
            ++i_;
            TAVROLUNE_TRY_VOID(skip_space());
            TAVROLUNE_TRY(Value v, value(depth + 1));
            members.insert_or_assign(std::move(key), std::move(v));
            TAVROLUNE_TRY_VOID(skip_space());
            if (cur() == ',') {
                ++i_;
            } else if (cur() != '}') {
                return fault("expected ',' or '}' in an object");
            }
        }
    }

    // This follows the same loop as object(), so "[1,2,]" parses to two items and "[,]" fails as
    // an unexpected character.
    Result<Value> array(int depth) {
        ++i_;
        Array items;
        while (true) {
            TAVROLUNE_TRY_VOID(skip_space());
            if (cur() == ']') {
                ++i_;
                return Value{std::move(items)};
            }
            TAVROLUNE_TRY(Value v, value(depth + 1));
            items.push_back(std::move(v));
            TAVROLUNE_TRY_VOID(skip_space());
            if (cur() == ',') {
                ++i_;
            } else if (cur() != ']') {
                return fault("expected ',' or ']' in an array");
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Returns the kind's name with its article, ready to be placed inside a message. A kind outside
// the listed ones falls through to "null".
std::string_view Value::type_name() const noexcept {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "a boolean";
        case Kind::Number:
            return "a number";
        case Kind::String:
            return "a string";
        case Kind::List:
            return "an array";
        case Kind::Map:
            return "an object";
    }
    return "null";
}

Result<Value> parse(std::string_view text) { return Parser{text}.document(); }

}  // namespace tavrolune_bus::json5
