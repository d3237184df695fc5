#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/text.hpp"

// A small JSON5 reader for configuration values: JSON plus comments, trailing commas, unquoted
// object keys, single-quoted strings, hexadecimal numbers, leading or trailing decimal points,
// explicit plus signs, Infinity and NaN.
namespace tavrolune_bus::json5 {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, List, Map };

    Value() = default;
    explicit Value(bool b) : kind(Kind::Boolean), boolean(b) {}
    explicit Value(double n) : kind(Kind::Number), number(n) {}
    explicit Value(std::string s) : kind(Kind::String), text(std::move(s)) {}
    explicit Value(Array a) : kind(Kind::List), items(std::make_shared<Array>(std::move(a))) {}
    explicit Value(Object o) : kind(Kind::Map), members(std::make_shared<Object>(std::move(o))) {}

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    // Set for numbers written without fraction or exponent that fit 64 bits.
    bool integral = false;
    std::int64_t integer = 0;
    std::string text;
    std::shared_ptr<const Array> items;
    std::shared_ptr<const Object> members;

    bool is_null() const noexcept { return kind == Kind::Null; }
    const bool* as_bool() const noexcept { return kind == Kind::Boolean ? &boolean : nullptr; }
    const double* as_number() const noexcept { return kind == Kind::Number ? &number : nullptr; }
    const std::string* as_string() const noexcept { return kind == Kind::String ? &text : nullptr; }
    const Array* as_array() const noexcept { return kind == Kind::List ? items.get() : nullptr; }
    const Object* as_object() const noexcept { return kind == Kind::Map ? members.get() : nullptr; }
    // "null", "a boolean", "a number", "a string", "an array", "an object".
    std::string_view type_name() const noexcept;
};

// The text as a compact JSON string: quotation marks, backslashes and control characters escaped.
inline std::string quote(std::string_view text) { return tavrolune::json_quote(text); }

// Parses one value, with white space and comments around it. InvalidArgument with the line and
// column of the first fault.
tavrolune::Result<Value> parse(std::string_view text);

}  // namespace tavrolune_bus::json5
