#include "tavrolune-core/src/option_values.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <type_traits>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune::options {

namespace {

template <typename F>
Result<F> parse_float(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes a leading '-' but not '+'.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
        digits.remove_prefix(1);
    F value{};
    const char* end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
    if (digits.empty() || stop != end || ec == std::errc::invalid_argument)
        return value_error("not a decimal number");
    if (ec == std::errc::result_out_of_range) {
        // Like the standard conversion: too large a magnitude is infinite, too small is zero.
        const std::string copy(digits);
        if constexpr (std::is_same_v<F, float>) {
            value = std::strtof(copy.c_str(), nullptr);
        } else {
            value = std::strtod(copy.c_str(), nullptr);
        }
    }
    return value;
}

}  // namespace

Result<std::string> parse_text(std::string_view text) {
    if (!is_valid_utf8(text)) return value_error("not valid UTF-8 text");
    return std::string(text);
}

Result<std::filesystem::path> parse_path(std::string_view text) { return std::filesystem::path(text); }

Result<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return value_error("possible values: true, false");
}

Result<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
Result<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

}  // namespace tavrolune::options
