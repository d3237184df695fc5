#include "tavrolune-core/src/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <type_traits>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune::options {

namespace {

std::string upper_snake(std::string_view long_name) {
    std::string out(long_name);
    for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

// Every single space separates two values; neighbouring spaces give empty values.
std::vector<std::string> split_spaces(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto space = text.find(' ', start);
        out.push_back(text.substr(start, space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return out;
}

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

Environment Environment::process() {
    return Environment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

Environment::Environment(std::map<std::string, std::string> variables)
    : lookup_([variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
          const auto found = variables.find(name);
          if (found == variables.end()) return std::nullopt;
          return found->second;
      }) {}

std::optional<std::string> Environment::get(const std::string& name) const { return lookup_(name); }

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

Option::Option(std::string long_name, Arity arity, bool positional, Store store)
    : long_name_(std::move(long_name)),
      value_name_(upper_snake(long_name_)),
      arity_(arity),
      positional_(positional),
      store_(std::move(store)) {}

Option& Option::short_name(char name) {
    short_name_ = name;
    return *this;
}
Option& Option::env() { return env(upper_snake(long_name_)); }
Option& Option::env(std::string variable) {
    env_ = std::move(variable);
    return *this;
}
Option& Option::default_from_field() {
    TAVROLUNE_ASSERT(static_cast<bool>(field_text_),
                     "an option whose field has no text form shows no default");
    default_ = field_text_();
    return *this;
}
Option& Option::help(std::string text) {
    help_ = std::move(text);
    return *this;
}
Option& Option::value_name(std::string name) {
    value_name_ = std::move(name);
    return *this;
}
Option& Option::split_at_spaces() {
    TAVROLUNE_ASSERT(arity_ == Arity::List, "only a list option splits its values");
    split_ = true;
    return *this;
}
Option& Option::required() {
    required_ = true;
    return *this;
}
Option& Option::long_help_only() {
    long_help_only_ = true;
    return *this;
}
Option& Option::possible_values(std::vector<std::string> texts) {
    possible_ = std::move(texts);
    return *this;
}
Option& Option::conflicts_with(std::string other_long_name) {
    conflicts_.push_back(std::move(other_long_name));
    return *this;
}

Command::Command(std::string name, std::string version, std::string about)
    : name_(std::move(name)), version_(std::move(version)), about_(std::move(about)) {}

Option& Command::add(std::string long_name, Option::Arity arity, bool positional, Option::Store store) {
    options_.push_back(Option(std::move(long_name), arity, positional, std::move(store)));
    return options_.back();
}

Option& Command::flag(std::string long_name, bool& target) {
    Option::Store store = [&target](std::vector<std::string> values) -> Result<void> {
        // A flag's one value is "true" (given on the command line) or its variable's text.
        auto value = parse_bool(values.front());
        if (!value) return detail::refused_value(std::move(values.front()), std::move(value).error());
        target = *value;
        return {};
    };
    return add(std::move(long_name), Option::Arity::Flag, false, std::move(store));
}

std::string Option::display() const {
    if (positional_) return "<" + value_name_ + ">";
    if (arity_ == Arity::Flag) return "--" + long_name_;
    return "--" + long_name_ + " <" + value_name_ + ">";
}

// One run of parsing over a command: collects each option's values, then resolves the sources,
// checks required options and conflicts, and stores the converted values.
class Parser {
public:
    Parser(const Command& command, const Environment& environment)
        : command_(command), environment_(environment), given_(command.options_.size()) {}

    Outcome run(const std::vector<std::string>& args) {
        if (auto stop = read_arguments(args)) return *std::move(stop);
        return resolve();
    }

private:
    enum class Source : std::uint8_t { None, CommandLine, Environment, Default };

    struct Given {
        std::vector<std::string> values;
        Source source = Source::None;
        std::string variable;  // the environment variable the value came from
        int occurrences = 0;
    };

    Outcome error(const std::string& message) const {
        return {Outcome::Kind::Error, "error: " + message + "\n\n" + command_.usage() +
                                          "\n\nRun with --help to see every option.\n"};
    }

    // The named (not positional) option that matches, with its index.
    template <typename Match>
    const Option* find(Match matches, std::size_t& index) const {
        for (std::size_t i = 0; i < command_.options_.size(); ++i) {
            const Option& o = command_.options_[i];
            if (!o.positional_ && matches(o)) {
                index = i;
                return &o;
            }
        }
        return nullptr;
    }
    const Option* find_long(std::string_view name, std::size_t& index) const {
        return find([&](const Option& o) { return o.long_name_ == name; }, index);
    }
    const Option* find_short(char name, std::size_t& index) const {
        return find([&](const Option& o) { return o.short_name_ == name; }, index);
    }

    // A separate argument that begins with '-' and has more characters is an option, never a value.
    static bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

    // Records one command-line occurrence; refuses a second one of a single-valued option.
    std::optional<Outcome> occur(std::size_t index, std::string value) {
        const Option& o = command_.options_[index];
        Given& g = given_[index];
        if (g.occurrences > 0 && o.arity_ != Option::Arity::List)
            return error(o.display() + " is given more than once");
        ++g.occurrences;
        g.source = Source::CommandLine;
        if (o.split_) {
            for (auto& piece : split_spaces(value)) g.values.push_back(std::move(piece));
        } else {
            g.values.push_back(std::move(value));
        }
        return std::nullopt;
    }

    // Takes the value of an option that needs one: attached, or the next argument.
    std::optional<Outcome> take_value(std::size_t index, std::optional<std::string> attached,
                                      const std::vector<std::string>& args, std::size_t& i) {
        const Option& o = command_.options_[index];
        if (attached) return occur(index, std::move(*attached));
        if (i + 1 >= args.size()) return error(o.display() + " needs a value");
        if (!looks_like_option(args[i + 1])) return occur(index, args[++i]);
        return error(o.display() + " needs a value (" + quote_text(args[i + 1]) +
                     " is taken for an option; give such a value attached, as --" + o.long_name_ + "=" +
                     args[i + 1] + ")");
    }

    std::optional<Outcome> read_arguments(const std::vector<std::string>& args) {
        bool options_ended = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (!options_ended && arg == "--") {
                options_ended = true;
                continue;
            }
            if (options_ended || !looks_like_option(arg)) {
                if (auto stop = positional(arg)) return stop;
                continue;
            }
            if (arg[1] == '-') {
                if (auto stop = long_option(arg, args, i)) return stop;
            } else {
                if (auto stop = short_options(arg, args, i)) return stop;
            }
        }
        return std::nullopt;
    }

    std::optional<Outcome> long_option(const std::string& arg, const std::vector<std::string>& args,
                                       std::size_t& i) {
        const auto eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = arg.substr(eq + 1);
        if (name == "help" || name == "version") {
            if (attached)
                return error("--" + name + " takes no value, but " + quote_text(*attached) + " was given");
            return name == "help" ? Outcome{Outcome::Kind::Help, command_.help(true)}
                                  : Outcome{Outcome::Kind::Version, version_text()};
        }
        std::size_t index = 0;
        const Option* o = find_long(name, index);
        if (o == nullptr) return error("unknown option " + quote_text(arg.substr(0, eq)));
        if (o->arity_ == Option::Arity::Flag) {
            if (attached)
                return error(o->display() + " takes no value, but " + quote_text(*attached) + " was given");
            return occur(index, "true");
        }
        return take_value(index, std::move(attached), args, i);
    }

    std::optional<Outcome> short_options(const std::string& arg, const std::vector<std::string>& args,
                                         std::size_t& i) {
        for (std::size_t j = 1; j < arg.size(); ++j) {
            const char c = arg[j];
            if (c == 'h') return Outcome{Outcome::Kind::Help, command_.help(false)};
            if (c == 'V') return Outcome{Outcome::Kind::Version, version_text()};
            std::size_t index = 0;
            const Option* o = find_short(c, index);
            if (o == nullptr) return error("unknown option " + quote_text(std::string("-") + c));
            if (o->arity_ == Option::Arity::Flag) {
                if (auto stop = occur(index, "true")) return stop;
                continue;
            }
            // The rest of the argument is the value ("-c/dev/video0", "-c=/dev/video0").
            std::string rest = arg.substr(j + 1);
            if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
            std::optional<std::string> attached;
            if (j + 1 < arg.size()) attached = std::move(rest);
            return take_value(index, std::move(attached), args, i);
        }
        return std::nullopt;
    }

    std::optional<Outcome> positional(const std::string& arg) {
        for (std::size_t index = 0; index < command_.options_.size(); ++index) {
            const Option& o = command_.options_[index];
            if (!o.positional_) continue;
            if (o.arity_ == Option::Arity::Single && given_[index].occurrences > 0) continue;
            return occur(index, arg);
        }
        return error("unexpected argument " + quote_text(arg));
    }

    std::string version_text() const { return command_.name_ + " " + command_.version_ + "\n"; }

    Outcome resolve() {
        const auto& options = command_.options_;
        // Sources first: the command line, else the environment variable; else the field keeps
        // the default the record gave it (a flag is false).
        for (std::size_t index = 0; index < options.size(); ++index) {
            const Option& o = options[index];
            Given& g = given_[index];
            if (g.source == Source::CommandLine) continue;
            if (o.env_) {
                if (auto value = environment_.get(*o.env_)) {
                    g.source = Source::Environment;
                    g.variable = *o.env_;
                    g.values = o.split_ ? split_spaces(*value) : std::vector<std::string>{std::move(*value)};
                    continue;
                }
            }
            if (o.arity_ == Option::Arity::Flag) {
                g.source = Source::Default;
                g.values = {"false"};
            } else if (o.required_) {
                return error("the required " + std::string(o.positional_ ? "argument " : "option ") +
                             o.display() + " was not given");
            }
        }
        for (std::size_t index = 0; index < options.size(); ++index) {
            const Option& o = options[index];
            if (!explicitly_given(index)) continue;
            for (const std::string& other : o.conflicts_) {
                std::size_t other_index = 0;
                const Option* p = find_long(other, other_index);
                TAVROLUNE_ASSERT(p != nullptr,
                                 "an option conflicts with an option the command does not have");
                if (explicitly_given(other_index))
                    return error(o.display() + " cannot be used together with " + p->display());
            }
        }
        for (std::size_t index = 0; index < options.size(); ++index) {
            const Option& o = options[index];
            Given& g = given_[index];
            if (g.source == Source::None) continue;
            auto stored = o.store_(g.values);
            if (!stored) return refused(o, g, stored.error());
        }
        return {Outcome::Kind::Parsed, {}};
    }

    bool explicitly_given(std::size_t index) const {
        return given_[index].source == Source::CommandLine || given_[index].source == Source::Environment;
    }

    // `refused` names the value in its message and gives the parser's reason as its source.
    Outcome refused(const Option& o, const Given& g, const Error& refused) const {
        std::string message = "invalid value " + quote_text(refused.message) + " for " + o.display();
        if (g.source == Source::Environment) message += " (from the environment variable " + g.variable + ")";
        // An enumeration says nothing but its accepted texts; other parsers give their reason.
        if (refused.source) {
            message += ": " + refused.source->to_string();
        } else if (!o.possible_.empty()) {
            message += ": possible values: " + joined(o.possible_);
        }
        return error(message);
    }

    const Command& command_;
    const Environment& environment_;
    std::vector<Given> given_;
};

std::vector<std::string> Command::required_variables() const {
    std::vector<std::string> out;
    for (const Option& o : options_)
        if (o.required_ && o.env_) out.push_back(*o.env_);
    return out;
}

std::string Outcome::message() const {
    if (kind != Kind::Error) return {};
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (line.starts_with("error: ")) line.remove_prefix(7);
    return std::string(line);
}

Outcome Command::parse(const std::vector<std::string>& args, const Environment& environment) const {
    return Parser(*this, environment).run(args);
}

std::string Command::usage() const {
    std::string out = "Usage: " + name_ + " [OPTIONS]";
    for (const Option& o : options_) {
        if (o.positional_ || !o.required_) continue;
        out += " " + o.display();
    }
    for (const Option& o : options_) {
        if (!o.positional_) continue;
        const std::string placeholder = "<" + o.value_name_ + ">";
        const bool required = o.required_;
        if (o.arity_ == Option::Arity::List) {
            out += required ? " " + placeholder + "..." : " [" + o.value_name_ + "]...";
        } else {
            out += required ? " " + placeholder : " [" + o.value_name_ + "]";
        }
    }
    return out;
}

namespace {

constexpr std::string_view kIndent = "          ";

void describe(std::string& out, const std::string& heading, const std::string& help,
              const std::vector<std::string>& details) {
    out += "  " + heading + "\n";
    if (!help.empty()) out += std::string(kIndent) + help + "\n";
    std::string line;
    for (const auto& d : details) line += (line.empty() ? "" : "; ") + d;
    if (!line.empty()) out += std::string(kIndent) + line + "\n";
}

}  // namespace

std::string Command::help(bool long_form) const {
    std::string out = about_ + "\n\n" + usage() + "\n";
    auto details = [](const Option& o) {
        std::vector<std::string> d;
        if (o.env_) d.push_back("environment: " + *o.env_);
        if (o.default_) d.push_back("default: " + quote_text(*o.default_));
        if (!o.possible_.empty() && o.arity_ != Option::Arity::Flag)
            d.push_back("possible values: " + joined(o.possible_));
        if (o.arity_ == Option::Arity::List && !o.split_ && !o.positional_) d.push_back("may be repeated");
        return d;
    };
    bool any_positional = false;
    for (const Option& o : options_) {
        if (!o.positional_ || (o.long_help_only_ && !long_form)) continue;
        if (!any_positional) out += "\nArguments:\n";
        any_positional = true;
        describe(out, "<" + o.value_name_ + ">", o.help_, details(o));
    }
    out += "\nOptions:\n";
    for (const Option& o : options_) {
        if (o.positional_ || (o.long_help_only_ && !long_form)) continue;
        std::string heading =
            o.short_name_ != 0 ? std::string("-") + o.short_name_ + ", " : std::string("    ");
        heading += o.display();
        describe(out, heading, o.help_, details(o));
    }
    const bool some_left_out =
        std::any_of(options_.begin(), options_.end(), [](const Option& o) { return o.long_help_only_; });
    describe(out, "-h, --help",
             some_left_out ? "print help (-h leaves some options out, --help shows all)" : "print help", {});
    describe(out, "-V, --version", "print the version", {});
    return out;
}

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace tavrolune::options
