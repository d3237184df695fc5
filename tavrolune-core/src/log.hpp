#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/log_filter.hpp"

// The logger: records of a level and a target, handed to every installed output that takes them,
// with the spans of the writing thread.
namespace tavrolune::log {

// One log event as the sinks see it.
struct Record {
    Level level = Level::Info;
    std::string_view target;   // module path, e.g. "tavrolune_model::tracker"
    std::string_view message;  // already formatted
    std::chrono::system_clock::time_point time;
    // Names of the spans entered on the writing thread, outermost first, joined by ':'.
    std::string_view spans;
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

}  // namespace tavrolune::log
