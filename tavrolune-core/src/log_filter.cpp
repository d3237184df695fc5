/*
 * Reads filter texts into a default level plus a list of target directives, and decides for each
 * record whether its level passes. parse splits the text on commas, reads each item with
 * read_directive and skips the ones it cannot read. It then orders target directives longest first
 * and computes max_level_, which lets enabled reject a record before searching. skipped_directive
 * runs the same reading to report the first skipped item. at and from_level_text build filters
 * with no targets, and from_env passes an environment value to parse.
 */
#include "tavrolune-core/src/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tavrolune::log {

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value outside the enumerators.
    return "INFO";
}

namespace {

constexpr std::uint8_t kOff = 0;

// Matching ignores letter case; the numbers match the Level values, with 0 meaning off and
// "warning" read as warn.
bool parse_level(std::string_view text, std::uint8_t& level) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off")
        level = kOff;
    else if (lower == "error")
        level = 1;
    else if (lower == "warn" || lower == "warning")
        level = 2;
    else if (lower == "info")
        level = 3;
    else if (lower == "debug")
        level = 4;
    else if (lower == "trace")
        level = 5;
    else
        return false;
    return true;
}

// An item holding any other character, such as "a.b", fails here, and its whole directive is
// skipped.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A target directive covers the target itself and its sub-modules ("a::b" covers "a::b::c").
bool covers(std::string_view directive, std::string_view target) {
    // Example: directive "a::b" covers "a::b" and "a::b::c", but not "a::bc", because the two
    // characters after the prefix are "c" rather than "::".
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

Filter::Filter() = default;

Filter Filter::at(Level level) {
    Filter f;
    f.default_level_ = static_cast<std::uint8_t>(level);
    f.max_level_ = f.default_level_;
    return f;
}

namespace {

// One directive of a filter text, read: a level alone (for every target), a target alone (every
// level of it), or target=level. Nothing for a directive the filter skips.
struct ReadDirective {
    std::string_view target;  // empty: the default level
    std::uint8_t level = 0;
};

std::optional<ReadDirective> read_directive(std::string_view item) {
    const auto eq = item.find('=');
    std::uint8_t level = 0;
    if (eq == std::string_view::npos) {
        // A level is tried before a target, so a bare "debug" is always the default level, never a
        // target named debug.
        if (parse_level(item, level)) return ReadDirective{{}, level};
        // A bare target turns everything of that target on.
        if (valid_target(item)) return ReadDirective{item, 5};
        return std::nullopt;
    }
    const std::string_view target = trim(item.substr(0, eq));
    // "=debug" fails because the target is empty, and "a=" fails because an empty level text
    // parses to nothing.
    if (valid_target(target) && parse_level(trim(item.substr(eq + 1)), level))
        return ReadDirective{target, level};
    return std::nullopt;
}

// Calls `each` with every directive of the text that is not empty, trimmed.
template <typename Each>
void for_each_directive(std::string_view directives, Each each) {
    std::string_view rest = directives;
    while (true) {
        const auto comma = rest.find(',');
        // Example: "info, ,a::b=debug," yields "info" and "a::b=debug"; the blank item and the
        // trailing empty one are passed over.
        const std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) each(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
    Filter f;
    bool any_valid = false;
    bool default_set = false;
    std::uint8_t default_level = 3;
    for_each_directive(directives, [&](std::string_view item) {
        const auto directive = read_directive(item);
        if (!directive) return;
        any_valid = true;
        if (directive->target.empty()) {
            // When bare levels repeat, the last one wins: "warn,debug" gives a default of 4.
            default_level = directive->level;
            default_set = true;
        } else {
            f.directives_.push_back({std::string(directive->target), directive->level});
        }
    });
    // Nothing readable gives the plain default filter (info), not an off filter.
    if (!any_valid) return Filter{};
    // With target directives only, other targets pass nothing.
    f.default_level_ = default_set ? default_level : kOff;
    // The sort is stable, so entries of equal length keep their written order. Because enabled
    // stops at the first directive that covers the target, a target given twice takes its earlier
    // directive.
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    f.max_level_ = f.default_level_;
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

std::optional<std::string> Filter::skipped_directive(std::string_view directives) {
    std::optional<std::string> skipped;
    for_each_directive(directives, [&](std::string_view item) {
        // Only the first unreadable item is kept.
        if (!skipped && !read_directive(item)) skipped = std::string(item);
    });
    return skipped;
}

std::optional<Filter> Filter::from_level_text(std::string_view text) {
    // Only a single digit from 0 to 5 takes this path; "6" and "05" go on to parse_level and fail
    // there.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        Filter f;
        f.default_level_ = static_cast<std::uint8_t>(text[0] - '0');
        f.max_level_ = f.default_level_;
        return f;
    }
    std::uint8_t level = 0;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "warning" is a directive spelling, not one of the level names this form takes.
    if (lower == "warning" || !parse_level(lower, level)) return std::nullopt;
    Filter f;
    f.default_level_ = level;
    f.max_level_ = level;
    return f;
}

Filter Filter::from_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return Filter{};
    return parse(value);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto l = static_cast<std::uint8_t>(level);
    // No Level is 0, so a filter whose max is 0 (off) passes nothing.
    if (l > max_level_) return false;
    for (const auto& d : directives_) {
        // Longest first means the most specific directive decides. With "a::b=trace,a=warn", a
        // debug record from "a::b::c" passes, but one from "a::x" does not.
        if (covers(d.target, target)) return l <= d.level;
    }
    return l <= default_level_;
}
}  // namespace tavrolune::log
