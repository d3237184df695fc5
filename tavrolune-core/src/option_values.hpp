#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/text.hpp"

// The values an option takes: how a text becomes a field's value (the value parsers, one for each
// field type unless the option gives its own), and how a field's value is written back as a text
// the same parser takes (the form the help shows a default in).
namespace tavrolune::options {

// A value parser's refusal: InvalidArgument with the reason, which is shown after the option and
// the value (an empty reason lets the option show its possible values instead).
inline Error value_error(std::string reason) { return Error{ErrorKind::InvalidArgument, std::move(reason)}; }

template <typename T>
using ValueParser = std::function<Result<T>(std::string_view)>;

// Value kinds. Text must be valid UTF-8; a path is taken as it is.
Result<std::string> parse_text(std::string_view text);
Result<std::filesystem::path> parse_path(std::string_view text);
// Exactly "true" or "false" (a boolean option that takes a value, unlike a flag).
Result<bool> parse_bool(std::string_view text);
// Decimal floating-point numbers with an optional sign and exponent ("1", "-0.5", "+2e-3", "inf").
Result<double> parse_f64(std::string_view text);
Result<float> parse_f32(std::string_view text);

// 128-bit unsigned integers (the recorder's duration); GCC's own type, named once here.
__extension__ typedef unsigned __int128 UInt128;  // NOLINT(modernize-use-using): __extension__ needs typedef

namespace detail {
// Reasons given for a refused integer; they say which of the cases it was.
inline constexpr std::string_view kEmptyNumber = "an empty text is not a number";
inline constexpr std::string_view kInvalidDigit = "invalid digit in number";
inline constexpr std::string_view kTooLarge = "number too large";
inline constexpr std::string_view kTooSmall = "number too small";

template <typename T>
constexpr T largest() {
    if constexpr (std::is_same_v<T, UInt128>) {
        return ~T{0};
    } else {
        return std::numeric_limits<T>::max();
    }
}
}  // namespace detail

// Decimal integers: an optional '+' (or '-' for a signed type) and one or more digits, within the
// type's range.
template <typename T>
Result<T> parse_integer(std::string_view text) {
    static_assert(std::is_integral_v<T> || std::is_same_v<T, UInt128>);
    constexpr bool kIsSigned = !std::is_same_v<T, UInt128> && std::is_signed_v<T>;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (kIsSigned && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return value_error(std::string(detail::kEmptyNumber));
    // Accumulate towards the limit on the side of the sign, so that the most negative value fits.
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return value_error(std::string(detail::kInvalidDigit));
        const T digit = static_cast<T>(c - '0');
        if constexpr (kIsSigned) {
            if (negative) {
                if (value < (std::numeric_limits<T>::min() + digit) / 10)
                    return value_error(std::string(detail::kTooSmall));
                value = static_cast<T>(value * 10 - digit);
                continue;
            }
        }
        if (value > (detail::largest<T>() - digit) / 10) return value_error(std::string(detail::kTooLarge));
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The parser a field type gets when none is given.
template <typename T>
ValueParser<T> default_parser() {
    if constexpr (std::is_same_v<T, std::string>) {
        return parse_text;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return parse_path;
    } else if constexpr (std::is_same_v<T, bool>) {
        return parse_bool;
    } else if constexpr (std::is_same_v<T, double>) {
        return parse_f64;
    } else if constexpr (std::is_same_v<T, float>) {
        return parse_f32;
    } else {
        return parse_integer<T>;
    }
}

// How a field's value reads where the help shows it: a text the option's parser takes back to the
// same value. Empty for a type that has no text of its own (a program gives one where it needs it).
template <typename T>
using ValueForm = std::function<std::string(const T&)>;

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
    using Element = T;
};

// Values of a list as the list options split them: one space between each.
template <typename T>
std::string joined_values(const std::vector<T>& values, const ValueForm<T>& form) {
    std::string out;
    for (const T& value : values) {
        if (!out.empty()) out += ' ';
        out += form(value);
    }
    return out;
}
}  // namespace detail

// The text form a field type gets when none is given: texts and paths as they are, "true" and
// "false", integers in decimal, floating-point numbers as format_float writes them ("0.45", "1"),
// lists of those joined by single spaces.
template <typename T>
ValueForm<T> default_form() {
    if constexpr (std::is_same_v<T, std::string>) {
        return [](const std::string& text) { return text; };
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return [](const std::filesystem::path& path) { return path.native(); };
    } else if constexpr (std::is_same_v<T, bool>) {
        return [](bool value) { return std::string(value ? "true" : "false"); };
    } else if constexpr (std::is_floating_point_v<T>) {
        return [](T value) { return format_float(value); };
    } else if constexpr (std::is_integral_v<T>) {
        return [](T value) { return std::to_string(value); };
    } else if constexpr (detail::IsVector<T>::value) {
        using Element = typename detail::IsVector<T>::Element;
        ValueForm<Element> element = default_form<Element>();
        if (!element) return {};
        return [element](const T& values) { return detail::joined_values(values, element); };
    } else {
        return {};
    }
}

}  // namespace tavrolune::options
