#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrolune-core/src/option_values.hpp"
#include "tavrolune-core/src/result.hpp"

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

namespace detail {
// A value refused while storing it: the error's message is the text (one piece of a split list),
// its source the parser's error when that gives a reason.
inline Error refused_value(std::string value, Error why) {
    Error refused{why.kind, std::move(value)};
    if (!why.message.empty()) refused.source = std::make_shared<const Error>(std::move(why));
    return refused;
}
}  // namespace detail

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
    // The accepted texts as the help and the errors list them: "auto, always, never".
    std::string possible_text() const;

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
    // Repeatable like a list, kept in a field of another type (a size of two values): `gather`
    // makes the field's value of every value given, in order, and `items` gives its values back,
    // for the help's default.
    template <typename T, typename Item>
    Option& list_as(const std::string& long_name, T& target, ValueParser<Item> parse,
                    std::function<T(std::vector<Item>)> gather,
                    std::function<std::vector<Item>(const T&)> items) {
        Option& o = add(long_name, Option::Arity::List, false,
                        [&target, parse = std::move(parse),
                         gather = std::move(gather)](std::vector<std::string> values) -> Result<void> {
                            TAVROLUNE_TRY(std::vector<Item> converted, parse_each(std::move(values), parse));
                            target = gather(std::move(converted));
                            return {};
                        });
        o.field_text_ = [&target, items = std::move(items)] {
            return detail::joined_values(items(target), default_form<Item>());
        };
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
    static Result<std::vector<T>> parse_each(std::vector<std::string> values, const ValueParser<T>& parse) {
        std::vector<T> out;
        out.reserve(values.size());
        for (std::string& v : values) {
            auto converted = parse(v);
            if (!converted) return detail::refused_value(std::move(v), std::move(converted).error());
            out.push_back(std::move(converted).value());
        }
        return out;
    }
    template <typename T>
    static Option::Store list_store(std::vector<T>& target, ValueParser<T> parse) {
        return [&target, parse = std::move(parse)](std::vector<std::string> values) -> Result<void> {
            TAVROLUNE_TRY(target, parse_each(std::move(values), parse));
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
