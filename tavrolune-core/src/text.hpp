#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// The system's text forms and the small text utilities every component shares: quoting for logs
// and detailed forms, UTF-8 checks and lossy conversion, fourcc texts, durations and numbers.
namespace tavrolune {

// A text in double quotes with backslash escapes for quotes, backslashes and control characters,
// and bytes that are not UTF-8 as \xNN: "a\"b", "tab\there", "\u{1b}", "\xFF". The form of texts
// in log lines, error messages and detailed forms.
std::string quote_text(std::string_view text);

// The text with control characters and bytes that are not UTF-8 escaped as quote_text escapes
// them, without quotes around it and with quotation marks and backslashes as they are: for text
// from outside (a request, a browser) in a log line, which then cannot break the line or carry
// terminal sequences.
std::string escape_controls(std::string_view text);

// The text as a compact JSON string: quotation marks, backslashes and control characters escaped
// ("\u001b"), everything else as it is.
std::string json_quote(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD: a byte that cannot
// begin a sequence is one such subsequence, a sequence cut short is another as far as it is a
// valid beginning.
std::string utf8_lossy(std::string_view bytes);

// Whether the code point has the Unicode White_Space property (tab to carriage return, blank,
// NEL, no-break space, the typographic spaces, line and paragraph separators, ideographic space).
bool is_white_space(char32_t c) noexcept;
// The UTF-8 text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) noexcept;
// The words of a UTF-8 text separated by runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

// Appends the byte as two lower-case hexadecimal digits ("0a").
void append_hex(std::string& out, std::uint8_t byte);

// The text of a fourcc: its four bytes, lowest first, when they are valid UTF-8; otherwise their
// escaped ASCII form ("\xff" for a byte 0xff, "\t", "\'"), which is longer than four characters.
std::string fourcc_text(std::uint32_t code);

// The standard time-span form: 2.000417s, 1.5ms, 830µs, 12ns.
std::string format_duration(std::chrono::nanoseconds span);

// Shortest decimal that reads back to the same value, never with an exponent: 0.5, 1, 1e20 as
// 100000000000000000000. NaN, inf and -inf as such.
std::string format_float(double value);
std::string format_float(float value);
// As format_float, but an integral value keeps ".0", and a magnitude below 0.0001 (zero aside) or
// from 1e16 up is written with an exponent (10.0, 0.5, 0.0001, 5e-5, 1e16): the detailed form of
// a number.
std::string format_float_detailed(double value);
std::string format_float_detailed(float value);

// The detailed record form: Name { field: value, other: "text" }, or just Name without fields.
class RecordForm {
public:
    explicit RecordForm(std::string_view name) : out_(name) {}

    // A field whose value is already in its detailed form (a number, a nested record).
    RecordForm& field(std::string_view name, std::string_view value);
    // A text field, quoted with escapes.
    RecordForm& text(std::string_view name, std::string_view value);
    RecordForm& number(std::string_view name, std::int64_t value);
    RecordForm& number(std::string_view name, std::uint64_t value);

    std::string str() const;

private:
    std::string out_;
    bool has_fields_ = false;
};

// The detailed form of a list from the detailed forms of its items: [1, 4, 8400], ["a", "b"], [].
std::string list_form(const std::vector<std::string>& detailed_items);

// The detailed form of an operating-system error: Os { code: 2, kind: NotFound, message: "No such
// file or directory" } (Error::detailed() shows every error with an errno so).
std::string os_error_detailed(int err);

}  // namespace tavrolune
