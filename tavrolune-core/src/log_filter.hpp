#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Log levels and the filter that decides which records pass, as LOG_LEVEL and the level options
// give it.
namespace tavrolune::log {

// Levels from most to least severe; a filter lets a level and everything more severe through.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Which records pass: comma-separated directives, each a level ("debug") or "target=level"
// ("tavrolune_model::tracker=trace"); a target directive covers the target and its sub-modules,
// the longest matching target wins. "off" passes nothing. Directives that do not parse are
// skipped; a text with no valid directive passes info and above.
class Filter {
public:
    Filter();  // info and above
    static Filter parse(std::string_view directives);
    // The first directive of the text that parse skips, trimmed; nothing when it reads them all.
    static std::optional<std::string> skipped_directive(std::string_view directives);
    // From the variable's value; unset or empty gives info and above.
    static Filter from_env(const char* variable = "LOG_LEVEL");
    // A filter with one default level and no target directives.
    static Filter at(Level level);
    // One level for every target, as a level option gives it: "off", "error", "warn", "info",
    // "debug" or "trace" in any letter case, or a digit from 0 (off) to 5 (trace). Nothing for
    // any other text.
    static std::optional<Filter> from_level_text(std::string_view text);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The least severe level any target can pass, 0 for none: a fast first check.
    std::uint8_t max_level() const noexcept { return max_level_; }

private:
    struct Directive {
        std::string target;  // empty: the default
        std::uint8_t level;  // 0: off
    };
    std::vector<Directive> directives_;  // longest target first
    std::uint8_t default_level_ = 3;
    std::uint8_t max_level_ = 3;
};

}  // namespace tavrolune::log
