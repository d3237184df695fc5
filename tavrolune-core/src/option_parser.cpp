// Reading a command's arguments: each option's values from the command line, then from the
// environment, the checks that need them all (required options, conflicts), and the stores.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune::options {

namespace {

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

}  // namespace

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
            message += ": possible values: " + o.possible_text();
        }
        return error(message);
    }

    const Command& command_;
    const Environment& environment_;
    std::vector<Given> given_;
};

Outcome Command::parse(const std::vector<std::string>& args, const Environment& environment) const {
    return Parser(*this, environment).run(args);
}

}  // namespace tavrolune::options
