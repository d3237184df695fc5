#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/text.hpp"

// The command-line parser of the programs. Each option is bound to a field of the program's option
// record and takes its values from exactly one source: the command line when the option is there,
// else its environment variable when it has one and the variable is set. Otherwise the field keeps
// the value the record gives it, which is the option's default, and the help shows it.
//
//   CameraOptions args;  // std::string camera = "/dev/video3"; ...
//   options::Command command("tavrolune-camera", "2.3.1", "Tavrolune Camera Publisher");
//   command.value("camera", args.camera).short_name('c').env().default_from_field()
//       .help("camera capture device");
//   command.list("camera-size", args.camera_size).env().split_at_spaces().default_from_field();
//   const Outcome outcome = command.parse(options::process_arguments(argc, argv), Environment::process());
//
// Command-line forms: "--name value", "--name=value", "-c value", "-cvalue", "-c=value", and
// clusters of short flags ("-lo"); "--" ends the options. A separate value that begins with '-'
// followed by more characters is taken for an option, so "--x -1" lacks its value ("--x=-1" works).
// Single-valued options and flags may be given once; lists collect every occurrence in order.
// A flag is true when given; from its environment variable it takes exactly "true" or "false".
namespace tavrolune::options {

// A value parser's refusal: InvalidArgument with the reason, which is shown after the option and
// the value (an empty reason lets the option show its possible values instead).
inline Error value_error(std::string reason) { return Error{ErrorKind::InvalidArgument, std::move(reason)}; }

template <typename T>
using ValueParser = std::function<Result<T>(std::string_view)>;

// The process environment, or a fixed set of variables for tests.
class Environment {
public:
    static Environment process();
    explicit Environment(std::map<std::string, std::string> variables);
    // The value of a set variable (possibly empty), nothing when it is unset.
    std::optional<std::string> get(const std::string& name) const;

private:
    explicit Environment(std::function<std::optional<std::string>(const std::string&)> lookup)
        : lookup_(std::move(lookup)) {}
    std::function<std::optional<std::string>(const std::string&)> lookup_;
};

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
// A value refused while storing it: the error's message is the text (one piece of a split list),
// its source the parser's error when that gives a reason.
inline Error refused_value(std::string value, Error why) {
    Error refused{why.kind, std::move(value)};
    if (!why.message.empty()) refused.source = std::make_shared<const Error>(std::move(why));
    return refused;
}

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

// One option as declared; built through the setters below, which return the option for chaining.
class Option {
public:
    enum class Arity : std::uint8_t { Flag, Single, List };

    // A short name ('c' for -c).
    Option& short_name(char name);
    // The environment variable: the long name in upper case with '_' for '-', or the name given.
    Option& env();
    Option& env(std::string variable);
    // The field's value as the record gives it, when the option is declared, is the option's
    // default: the help shows it in the field's text form, and the field keeps it when neither
    // the command line nor the environment gives a value.
    Option& default_from_field();
    Option& help(std::string text);
    // The placeholder shown for the value; the long name in upper case with '_' for '-' unless set.
    Option& value_name(std::string name);
    // Lists only: every value, from any source, is split at each single space into values.
    Option& split_at_spaces();
    // Parsing fails when no source gives a value.
    Option& required();
    // Shown by --help only, not by -h.
    Option& long_help_only();
    // Accepted texts, listed in the help (enumerations set them themselves).
    Option& possible_values(std::vector<std::string> texts);
    // Parsing fails when this option and the other one are both given (on the command line or
    // through the environment; defaults never conflict).
    Option& conflicts_with(std::string other_long_name);

    // How messages and the help name the option: "--camera <CAMERA>", "--jpeg", "<MCAP>".
    std::string display() const;

private:
    friend class Command;
    friend class Parser;
    using Store = std::function<Result<void>(std::vector<std::string> values)>;
    Option(std::string long_name, Arity arity, bool positional, Store store);

    std::string long_name_;
    char short_name_ = 0;
    std::optional<std::string> env_;
    std::optional<std::string> default_;       // the field's value when declared, as the help shows it
    std::function<std::string()> field_text_;  // the bound field's current value in its text form
    std::string help_;
    std::string value_name_;
    std::vector<std::string> possible_;
    std::vector<std::string> conflicts_;
    Arity arity_;
    bool positional_ = false;
    bool split_ = false;
    bool required_ = false;
    bool long_help_only_ = false;
    Store store_;
};

// What parsing came to. Parsed: the bound fields hold the values. Help and Version: `text` is
// for standard output and the program ends with status 0. Error: `text` (the message, the usage
// line and a hint) is for standard error and the program ends with status 2.
struct Outcome {
    enum class Kind : std::uint8_t { Parsed, Help, Version, Error };
    Kind kind = Kind::Parsed;
    std::string text;
    int exit_status() const noexcept { return kind == Kind::Error ? 2 : 0; }
    bool parsed() const noexcept { return kind == Kind::Parsed; }
    // An error's message alone, as its first line gives it after "error: "; empty for the other
    // kinds.
    std::string message() const;
};

// A program's command: name, version, about line and its options, in the order they are declared
// (which is the order of the help). The command keeps references to the bound fields: they must
// outlive it. -h/--help and -V/--version are always there.
class Command {
public:
    Command(std::string name, std::string version, std::string about);

    // A flag: no value on the command line; false when found nowhere.
    Option& flag(std::string long_name, bool& target);

    // One value, converted by `parse`.
    template <typename T>
    Option& value(std::string long_name, T& target, ValueParser<T> parse = default_parser<T>(),
                  ValueForm<T> form = default_form<T>()) {
        Option::Store store = single_store(target, std::move(parse));
        Option& o = add(std::move(long_name), Option::Arity::Single, false, std::move(store));
        o.field_text_ = field_text(target, std::move(form));
        if constexpr (std::is_same_v<T, bool>) o.possible_values({"true", "false"});
        return o;
    }
    // One value or none: the field stays empty when no source gives one.
    template <typename T>
    Option& value(std::string long_name, std::optional<T>& target,
                  ValueParser<T> parse = default_parser<T>()) {
        Option::Store store = single_store(target, std::move(parse));
        return add(std::move(long_name), Option::Arity::Single, false, std::move(store));
    }
    // Repeatable: every occurrence adds its value(s) in order.
    template <typename T>
    Option& list(std::string long_name, std::vector<T>& target, ValueParser<T> parse = default_parser<T>(),
                 ValueForm<T> form = default_form<T>()) {
        Option::Store store = list_store(target, std::move(parse));
        Option& o = add(std::move(long_name), Option::Arity::List, false, std::move(store));
        if (form)
            o.field_text_ = [&target, form = std::move(form)] { return detail::joined_values(target, form); };
        return o;
    }
    // One of a fixed set of texts, matched exactly; the accepted texts are listed in the help and
    // in the error for any other text.
    template <typename T>
    Option& choice(std::string long_name, T& target, std::vector<std::pair<std::string, T>> choices) {
        std::vector<std::string> texts;
        texts.reserve(choices.size());
        for (const auto& entry : choices) texts.push_back(entry.first);
        ValueForm<T> form = [choices](const T& chosen) {
            for (const auto& [name, value] : choices)
                if (value == chosen) return name;
            return std::string();
        };
        ValueParser<T> parse = [choices = std::move(choices)](std::string_view text) -> Result<T> {
            for (const auto& [name, value] : choices)
                if (name == text) return value;
            return value_error("");  // the possible values are added to the message
        };
        return value(std::move(long_name), target, std::move(parse), std::move(form))
            .possible_values(std::move(texts));
    }
    // Positional arguments, taken in declaration order; `name` names the field (its placeholder
    // is the upper-case name). A positional list takes every remaining argument.
    template <typename T>
    Option& positional(std::string name, T& target, ValueParser<T> parse = default_parser<T>()) {
        Option::Store store = single_store(target, std::move(parse));
        return add(std::move(name), Option::Arity::Single, true, std::move(store));
    }
    template <typename T>
    Option& positional(std::string name, std::optional<T>& target,
                       ValueParser<T> parse = default_parser<T>()) {
        Option::Store store = single_store(target, std::move(parse));
        return add(std::move(name), Option::Arity::Single, true, std::move(store));
    }
    template <typename T>
    Option& positional_list(std::string name, std::vector<T>& target,
                            ValueParser<T> parse = default_parser<T>()) {
        Option::Store store = list_store(target, std::move(parse));
        return add(std::move(name), Option::Arity::List, true, std::move(store));
    }

    // Parses the arguments that follow the program name.
    Outcome parse(const std::vector<std::string>& args, const Environment& environment) const;

    const std::string& name() const noexcept { return name_; }
    // The environment variables of the required options, which parsing fails without when the
    // command line does not give their values.
    std::vector<std::string> required_variables() const;
    // "Usage: tavrolune-model [OPTIONS] --model <MODEL>"
    std::string usage() const;
    // -h gives the short help, --help the long one (with the options marked long_help_only).
    std::string help(bool long_form) const;

private:
    friend class Parser;
    Option& add(std::string long_name, Option::Arity arity, bool positional, Option::Store store);

    template <typename T>
    static std::function<std::string()> field_text(const T& target, ValueForm<T> form) {
        if (!form) return {};
        return [&target, form = std::move(form)] { return form(target); };
    }

    // Single-valued stores get exactly one value; `Field` is T or std::optional<T>.
    template <typename Field, typename T>
    static Option::Store single_store(Field& target, ValueParser<T> parse) {
        return [&target, parse = std::move(parse)](std::vector<std::string> values) -> Result<void> {
            auto converted = parse(values.front());
            if (!converted)
                return detail::refused_value(std::move(values.front()), std::move(converted).error());
            target = std::move(converted).value();
            return {};
        };
    }
    template <typename T>
    static Option::Store list_store(std::vector<T>& target, ValueParser<T> parse) {
        return [&target, parse = std::move(parse)](std::vector<std::string> values) -> Result<void> {
            std::vector<T> out;
            out.reserve(values.size());
            for (std::string& v : values) {
                auto converted = parse(v);
                if (!converted) return detail::refused_value(std::move(v), std::move(converted).error());
                out.push_back(std::move(converted).value());
            }
            target = std::move(out);
            return {};
        };
    }

    std::string name_;
    std::string version_;
    std::string about_;
    std::deque<Option> options_;  // a deque keeps references to earlier options valid
};

// The process's arguments after the program name (argv[0]).
std::vector<std::string> process_arguments(int argc, const char* const* argv);

// What a program's parser makes of its arguments: the outcome and the record it filled.
template <typename Args>
struct Parsed {
    Outcome outcome;
    Args args;
};

// Parses the arguments that follow the program name against `environment` into a fresh record,
// through the command that `build` binds to its fields.
template <typename Args>
Parsed<Args> parse_into(Command (*build)(Args&), const std::vector<std::string>& arguments,
                        const Environment& environment) {
    Parsed<Args> parsed;
    const Command command = build(parsed.args);
    parsed.outcome = command.parse(arguments, environment);
    return parsed;
}

}  // namespace tavrolune::options
