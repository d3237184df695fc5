/*
 * Reads the library's version from its stored text and prints a version back as
 * major.minor.patch:build. parse_g2d_version drops a fixed prefix and refuses a cut that falls
 * inside a UTF-8 character. It then splits the rest at ':' and '.' with piece and reads each
 * number with version_number, which turns anything unreadable into 0 instead of failing.
 */
#include "g2d-sys/src/version.hpp"

#include <limits>

#include "tavrolune-core/src/text.hpp"

namespace g2d_sys {

using tavrolune::ErrorKind;

std::string format_g2d_version(const G2DVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + ":" +
           std::to_string(v.build);
}

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, and such a byte never begins a
// character.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A signed decimal with one optional sign; anything else, or a value beyond 64 bits, gives 0.
std::int64_t version_number(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // A lone sign, like empty text, gives 0.
    if (piece.empty()) return 0;
    // A negative value may reach 2^63 because int64 holds -2^63 but only 2^63 - 1 on the positive
    // side.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying so magnitude never wraps: "9223372036854775807" is read,
        // "9223372036854775808" gives 0, and "-9223372036854775808" gives the int64 minimum.
        if (magnitude > (limit - digit) / 10) return 0;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 cannot be negated as an int64, so the minimum is returned directly.
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// The n-th piece of text split at every `separator`, empty when there are fewer pieces.
std::string_view piece(std::string_view text, char separator, std::size_t n) {
    // Example: piece("6.4.11", '.', 1) skips "6." and returns "4"; with n = 3 the separators run
    // out and the result is empty, which version_number reads as 0.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) return {};
        text.remove_prefix(at + 1);
    }
    return text.substr(0, text.find(separator));
}

}  // namespace

G2DResult<G2DVersion> parse_g2d_version(std::string_view stored_text) {
    // The stored text opens with two bytes, then nine more, before the numbers.
    constexpr std::size_t kSkipped = 2;
    constexpr std::size_t kDropped = 9;
    if (stored_text.size() < kSkipped)
        return G2DError::failure(
            ErrorKind::InvalidArgument,
            "G2D version text " + tavrolune::quote_text(stored_text) + " is shorter than its prefix");
    // The two bytes are skipped on the raw text, but the nine are dropped after the UTF-8
    // conversion, so they count bytes of the converted text.
    const std::string text = tavrolune::utf8_lossy(stored_text.substr(kSkipped));
    if (text.size() < kDropped)
        return G2DError::failure(
            ErrorKind::InvalidArgument,
            "G2D version text " + tavrolune::quote_text(stored_text) + " is shorter than its prefix");
    // A continuation byte at the cut means the nine dropped bytes ended partway through a
    // character.
    if (text.size() > kDropped && is_continuation(static_cast<unsigned char>(text[kDropped])))
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "G2D version text " + tavrolune::quote_text(stored_text) +
                                     ": its prefix ends inside a UTF-8 character");
    const std::string_view rest = std::string_view(text).substr(kDropped);
    // The text before the first ':' holds major.minor.patch and the next piece is the build, so
    // "6.4.11:1049711" gives {6, 4, 11, 1049711} and "6.4" gives {6, 4, 0, 0}.
    const std::string_view numbers = piece(rest, ':', 0);
    return G2DVersion{version_number(piece(numbers, '.', 0)), version_number(piece(numbers, '.', 1)),
                      version_number(piece(numbers, '.', 2)), version_number(piece(rest, ':', 1))};
}

}  // namespace g2d_sys
