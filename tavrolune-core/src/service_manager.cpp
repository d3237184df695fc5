/*
 * Builds systemctl command lines, optionally run through sudo, and reads an environment file into
 * an ordered list of variables. parse_environment feeds every character of the text to an
 * EnvironmentReader. The reader is a state machine that gathers one key and one value at a time.
 * At each line end that closes an assignment, or at the end of the text, it trims them and stores
 * them through set_variable when the key passes is_variable_name. set_variable and variable search
 * the list linearly, so each name keeps the position where it was first set.
 */
#include "tavrolune-core/src/service_manager.hpp"

#include <algorithm>
#include <utility>

namespace tavrolune::service_manager {

namespace {

// Blanks are trimmed around keys and values; a newline is not a blank, because each state handles
// it on its own terms.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

process::Command command(std::string_view verb, std::vector<std::string> names,
                         std::vector<std::string> options) {
    std::vector<std::string> args;
    // Room for the verb, each option, the "--" and each name; e.g. command("stop", {"recorder"})
    // gives systemctl stop -- recorder.
    args.reserve(options.size() + names.size() + 2);
    args.emplace_back(verb);
    for (std::string& option : options) args.push_back(std::move(option));
    // Everything after this separator is a unit name, so all options go before it.
    args.emplace_back("--");
    for (std::string& name : names) args.push_back(std::move(name));
    return process::Command{"systemctl", std::move(args)};
}

process::Command as_superuser(process::Command command) {
    std::vector<std::string> args;
    args.reserve(command.args.size() + 1);
    // The wrapped program becomes sudo's first argument, followed by the command's arguments in
    // order: systemctl stop -- recorder turns into sudo systemctl stop -- recorder.
    args.push_back(std::move(command.program));
    for (std::string& arg : command.args) args.push_back(std::move(arg));
    command.program = "sudo";
    command.args = std::move(args);
    return command;
}

bool is_variable_name(std::string_view name) noexcept {
    // Empty names and names starting with a digit are rejected, and only ASCII letters, digits and
    // underscores pass, so "_A1" is accepted while "1A", "A-B" and "A B" are not.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

void set_variable(Environment& environment, const std::string& name, std::string value) {
    // Only the first entry with this key is replaced, so the name stays where it was first set; a
    // new name is appended at the end.
    for (auto& [key, old] : environment) {
        if (key != name) continue;
        old = std::move(value);
        return;
    }
    environment.emplace_back(name, std::move(value));
}

std::optional<std::string> variable(const Environment& environment, std::string_view name) {
    // Returns a copy of the first matching value; a name set to an empty string is still found,
    // unlike an unset name.
    for (const auto& [key, value] : environment)
        if (key == name) return value;
    return std::nullopt;
}

namespace {

// An environment file read one character at a time, as the service manager's parser reads it.
class EnvironmentReader {
public:
    // Dispatches one character to the current state; there is no lookahead, so each character is
    // settled once taken.
    void take(char c) {
        switch (state_) {
            case State::PreKey:
                return pre_key(c);
            case State::Key:
                return in_key(c);
            case State::PreValue:
                return pre_value(c);
            case State::Value:
                return in_value(c);
            case State::ValueEscape:
                // Outside quotes, a backslash makes the next character literal and kept, so an
                // escaped trailing blank survives the trim.
                state_ = State::Value;
                if (c != '\n') keep(c);  // a backslash before a line end joins the lines
                return;
            case State::SingleQuote:
                // Everything up to the closing quote is kept literally, line ends included; the
                // value then continues unquoted, so A='a b'c gives "a bc".
                if (c == '\'') {
                    state_ = State::Value;
                } else {
                    keep(c);
                }
                return;
            case State::DoubleQuote:
                return in_double_quotes(c);
            case State::DoubleQuoteEscape:
                return double_quote_escape(c);
            case State::Comment:
                // A backslash in a comment hides the next character, so a comment that ends in a
                // backslash also swallows the following line.
                if (c == '\\') state_ = State::CommentEscape;
                if (c == '\n') state_ = State::PreKey;
                return;
            case State::CommentEscape:
                state_ = State::Comment;
                return;
        }
    }

    // Input that ends after "=", even inside an open quote, is still committed, so "A=1" without a
    // final newline yields A=1; a trailing key without "=" or a trailing comment adds nothing.
    Environment finish() && {
        if (state_ != State::PreKey && state_ != State::Key && state_ != State::Comment &&
            state_ != State::CommentEscape)
            commit();
        return std::move(out_);
    }

private:
    enum class State {
        PreKey,
        Key,
        PreValue,
        Value,
        ValueEscape,
        SingleQuote,
        DoubleQuote,
        DoubleQuoteEscape,
        Comment,
        CommentEscape
    };

    void pre_key(char c) {
        // "#" and ";" start a comment only as the first non-blank character of a line; later on a
        // line they are ordinary key or value characters.
        if (c == '#' || c == ';') {
            state_ = State::Comment;
        } else if (!is_blank(c) && c != '\n') {
            state_ = State::Key;
            key_ += c;
            // The key's first character is never blank, so the key is kept up to here.
            key_kept_ = key_.size();
        }
    }
    void in_key(char c) {
        if (c == '\n') {  // a line without "="
            // The gathered key is discarded and nothing is stored.
            key_.clear();
            key_kept_ = 0;
            state_ = State::PreKey;
        } else if (c == '=') {
            state_ = State::PreValue;
        } else {
            key_ += c;
            // Blanks extend the key but not key_kept_, so "A = 1" commits the key "A"; a blank
            // inside, as in "A B=1", survives the trim, and is_variable_name then rejects the key.
            if (!is_blank(c)) key_kept_ = key_.size();
        }
    }
    void pre_value(char c) {
        // An "=" followed only by blanks commits the key with an empty value.
        if (c == '\n') {
            commit();
        } else if (c == '\'') {
            state_ = State::SingleQuote;
        } else if (c == '"') {
            state_ = State::DoubleQuote;
        } else if (c == '\\') {
            state_ = State::ValueEscape;
        } else if (!is_blank(c)) {
            // Blanks right after "=" are skipped, and quotes open only as the value's first
            // non-blank character.
            state_ = State::Value;
            keep(c);
        }
    }
    void in_value(char c) {
        if (c == '\n') {
            commit();
        } else if (c == '\\') {
            state_ = State::ValueEscape;
        } else {
            // Quote characters after the value has begun are literal, and blanks count only once a
            // later non-blank character follows, so "A=x y  " gives "x y".
            value_ += c;
            if (!is_blank(c)) value_kept_ = value_.size();
        }
    }
    void in_double_quotes(char c) {
        if (c == '"') {
            state_ = State::Value;
        } else if (c == '\\') {
            state_ = State::DoubleQuoteEscape;
        } else {
            keep(c);
        }
    }
    void double_quote_escape(char c) {
        state_ = State::DoubleQuote;
        // A backslash before a line end joins the lines and adds nothing.
        if (c == '\n') return;
        // Only these four characters lose their backslash; before any other character the
        // backslash stays, so a backslash before t remains two characters.
        if (c != '"' && c != '\\' && c != '`' && c != '$') value_ += '\\';
        keep(c);
    }
    // A character of the value that trailing blanks may not cut into.
    void keep(char c) {
        value_ += c;
        // Moving value_kept_ to the end also shields every earlier blank from the trim, which is
        // how quoted blanks are kept.
        value_kept_ = value_.size();
    }
    void commit() {
        // Trailing blanks are cut before the name check; a key that fails the check is dropped
        // with its value, and in both cases the reader resets for the next line.
        key_.resize(key_kept_);
        value_.resize(value_kept_);
        // Through set_variable, a later assignment of the same name replaces the earlier one in
        // place.
        if (is_variable_name(key_)) set_variable(out_, key_, value_);
        key_.clear();
        value_.clear();
        key_kept_ = value_kept_ = 0;
        state_ = State::PreKey;
    }

    // Assignments in the order each name was first stored.
    Environment out_;
    State state_ = State::PreKey;
    std::string key_, value_;
    std::size_t key_kept_ = 0;    // the key's length up to its last non-blank character
    std::size_t value_kept_ = 0;  // the value's length that trailing blanks may not cut into
};

}  // namespace

Environment parse_environment(std::string_view text) {
    EnvironmentReader reader;
    // Every character goes through the reader, and finish commits an assignment that the text ends
    // inside.
    for (const char c : text) reader.take(c);
    return std::move(reader).finish();
}

}  // namespace tavrolune::service_manager
