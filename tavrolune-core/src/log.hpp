#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune::log {

// Levels from most to least severe; a filter lets a level and everything more severe through.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// One log event as the sinks see it.
struct Record {
    Level level = Level::Info;
    std::string_view target;   // module path, e.g. "tavrolune_model::tracker"
    std::string_view message;  // already formatted
    std::chrono::system_clock::time_point time;
    // Names of the spans entered on the writing thread, outermost first, joined by ':'.
    std::string_view spans;
};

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

// An output of the logger. Thread-safe: write may be called from any thread.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // The least severe level this sink can take for any target, 0 for none (a cheap first check).
    virtual std::uint8_t max_level() const { return static_cast<std::uint8_t>(Level::Trace); }
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sinks. Returns false, changing nothing, when a logger is already
// installed (the caller stops with "setting default subscriber failed").
bool install(std::vector<std::shared_ptr<Sink>> sinks);

// Whether any installed sink would take this record.
bool enabled(Level level, std::string_view target) noexcept;
// Hands one record to every sink that takes it.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    write(level, target, message);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// A named, timed section of work, entered on the constructing thread for the object's lifetime.
// Records written inside carry the span's name (with its fields: "camera_dma_serialize{width=1920
// height=1080 format=YUYV}"); spans nest. Cheap when no sink takes its level: the fields are then
// not even formatted. Not movable: a span belongs to one scope of one thread.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name) { enter(level, target, name, {}); }
    Span(std::string_view target, std::string_view name) : Span(Level::Info, target, name) {}
    // An info-level span with fields, given as a format: Span(target, "h264_tile", "tile={}", name).
    template <typename... Args>
    Span(std::string_view target, std::string_view name, fmt::format_string<Args...> fields, Args&&... args) {
        if (!enabled(Level::Info, target)) return;
        enter(Level::Info, target, name, fmt::format(fields, std::forward<Args>(args)...));
    }
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    std::chrono::nanoseconds elapsed() const noexcept;
    bool active() const noexcept { return active_; }

private:
    void enter(Level level, std::string_view target, std::string_view name, std::string_view fields);

    std::chrono::steady_clock::time_point start_;
    std::size_t saved_length_ = 0;
    bool active_ = false;
};

// Records every event that passes its filter, for tests. While a capture lives it receives
// events in addition to the installed sinks (or alone, when none is installed).
class Capture {
public:
    struct Line {
        Level level;
        std::string target;
        std::string message;
        std::string spans;
    };
    explicit Capture(Filter filter = Filter::at(Level::Trace));
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Whether some captured message contains the text (at the level, when one is given).
    bool contains(std::string_view text) const;
    bool contains(Level level, std::string_view text) const;
    void clear();

private:
    class CaptureSink;
    std::shared_ptr<CaptureSink> sink_;
};

// Console lines on standard output: "2026-12-16T05:35:17.123456Z  INFO target: message", with
// ANSI colours when `color` is set.
std::shared_ptr<Sink> console_sink(Filter filter, bool color);

// Whether colours are on for the console: off when NO_COLOR holds a non-empty value.
bool color_from_env();

// The systemd journal over its native datagram protocol. Probes the socket with an empty datagram
// first; returns null, silently, when the journal cannot be reached. `identifier` is the
// SYSLOG_IDENTIFIER (the executable's file name for the programs). A record too large for one
// datagram is handed over in a sealed memfd, as the journal's protocol provides.
std::shared_ptr<Sink> journal_sink(Filter filter, std::string identifier,
                                   const std::string& socket_path = "/run/systemd/journal/socket");

// The plain levelled logger of the recorder and the web server: "[2026-12-16T05:35:17Z INFO  target] message"
// on standard error, filter from LOG_LEVEL (default "info"), colours chosen by LOG_STYLE
// ("auto", "always", "never").
std::shared_ptr<Sink> plain_sink();
// The styles LOG_STYLE names; the plain logger takes any other text for "auto".
inline constexpr std::array<std::string_view, 3> kLogStyles = {"auto", "always", "never"};

// The file name of the running executable, empty when it cannot be read.
std::string executable_name();

// Installs console and journal outputs, both filtered by LOG_LEVEL: the logger of the camera and
// detection programs. Internal "setting default subscriber failed", changing nothing, when a
// logger was already installed.
Result<void> install_structured_logger();
// The same outputs, each with the given filter (the replay passes its level option).
Result<void> install_structured_logger(const Filter& filter);
// Installs the plain logger; the error of install_structured_logger when one is already there.
Result<void> install_plain_logger();

}  // namespace tavrolune::log
