#include "tavrolune-core/src/options.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tavrolune-core/src/text.hpp"

namespace tavrolune::options {

namespace {

std::string upper_snake(std::string_view long_name) {
    std::string out(long_name);
    for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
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

std::string Option::possible_text() const {
    std::string out;
    for (const auto& text : possible_) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

std::string Option::display() const {
    if (positional_) return "<" + value_name_ + ">";
    if (arity_ == Arity::Flag) return "--" + long_name_;
    return "--" + long_name_ + " <" + value_name_ + ">";
}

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
            d.push_back("possible values: " + o.possible_text());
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
