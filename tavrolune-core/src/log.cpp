/*
 * Keeps one process-wide set of outputs and hands each log record to every output that takes it. A
 * record flows from log() through enabled(), then formatting, then write(), which passes it to
 * each installed sink and then each live capture, each checked against its own filter. g_max_level
 * caches the least severe level any output takes, so a disabled record returns before any lock is
 * taken. Spans extend a per-thread string of names that every record written on that thread
 * carries. install succeeds once per process, while Capture objects may register and unregister at
 * any time, before or after it.
 */
#include "tavrolune-core/src/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tavrolune::log {

namespace {

// Both output lists share one shared_mutex: enabled() and write() hold it shared, while install
// and the Capture constructor and destructor hold it exclusively. Once install has set installed,
// nothing clears it.
struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<Sink>> captures;
    bool installed = false;
};

Registry& registry() {
    // A function-local static is constructed on first use, and its initialisation is thread-safe
    // in C++11 and later.
    static Registry r;
    return r;
}

// The least severe level any output takes (0: no output): a record above it is dropped before any
// lock is taken or any text formatted.
std::atomic<std::uint8_t> g_max_level{0};

// Called with the registry's lock held, after its outputs changed.
void update_max_level(const Registry& r) {
    // Starts at 0, so with no outputs every level (1 to 5) exceeds it. For example, a console
    // filter at info (3) plus a capture at trace (5) gives 5.
    std::uint8_t max = 0;
    for (const auto& s : r.sinks) max = std::max(max, s->max_level());
    for (const auto& s : r.captures) max = std::max(max, s->max_level());
    g_max_level.store(max, std::memory_order_relaxed);
}

// Each Span appends to this string and later cuts it back to its saved length. A Record holds only
// a view of it, so a sink that keeps the text must copy it during write.
thread_local std::string t_spans;

}  // namespace

bool install(std::vector<std::shared_ptr<Sink>> sinks) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // A second call returns false and leaves the first call's sinks in place; captures are not
    // affected.
    if (r.installed) return false;
    r.installed = true;
    // Null entries are dropped here, such as the null that journal_sink returns when the journal
    // cannot be reached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), nullptr), sinks.end());
    r.sinks = std::move(sinks);
    update_max_level(r);
    return true;
}

bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& s : r.sinks)
        if (s->enabled(level, target)) return true;
    for (const auto& s : r.captures)
        if (s->enabled(level, target)) return true;
    return false;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    // The time is taken once, before the lock, so every output of this record shows the same time
    // stamp.
    Record record{level, target, message, std::chrono::system_clock::now(), t_spans};
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    // Installed sinks get the record before captures do.
    for (const auto& s : r.sinks)
        if (s->enabled(level, target)) s->write(record);
    for (const auto& s : r.captures)
        if (s->enabled(level, target)) s->write(record);
}

void Span::enter(Level level, std::string_view target, std::string_view name, std::string_view fields) {
    // When no output takes the level, the span stays inactive: no clock is read, t_spans is
    // unchanged, and the destructor does nothing.
    if (!enabled(level, target)) return;
    active_ = true;
    start_ = std::chrono::steady_clock::now();
    // Example: with t_spans "a" (length 1), entering "b" with fields "x=1" gives "a:b{x=1}", and
    // the destructor resizes back to 1. Spans must therefore end in the reverse order of entering.
    saved_length_ = t_spans.size();
    if (!t_spans.empty()) t_spans += ':';
    t_spans += name;
    if (!fields.empty()) {
        t_spans += '{';
        t_spans += fields;
        t_spans += '}';
    }
}

Span::~Span() {
    if (active_) t_spans.resize(saved_length_);
}

std::chrono::nanoseconds Span::elapsed() const noexcept {
    if (!active_) return std::chrono::nanoseconds{0};
    return std::chrono::steady_clock::now() - start_;
}

class Capture::CaptureSink final : public Sink {
public:
    explicit CaptureSink(Filter filter) : filter_(std::move(filter)) {}
    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    std::uint8_t max_level() const override { return filter_.max_level(); }
    // The record's views live only for this call, so the strings are copied. The sink's own mutex
    // is needed because many threads can write at once under the registry's shared lock.
    void write(const Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({record.level, std::string(record.target), std::string(record.message),
                          std::string(record.spans)});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers iterate without holding the lock.
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    Filter filter_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Registering raises g_max_level at once, so a capture receives records even when no logger is
// installed.
Capture::Capture(Filter filter) : sink_(std::make_shared<CaptureSink>(std::move(filter))) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.captures.push_back(sink_);
    update_max_level(r);
}

Capture::~Capture() {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // The exclusive lock waits for any write that holds the shared lock, so once this returns the
    // capture receives nothing more.
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), sink_), r.captures.end());
    update_max_level(r);
}

std::vector<Capture::Line> Capture::lines() const { return sink_->lines(); }

// Only the message is searched, not the target or spans. An empty text matches as soon as any line
// exists.
bool Capture::contains(std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

bool Capture::contains(Level level, std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.level == level && l.message.find(text) != std::string::npos) return true;
    return false;
}

void Capture::clear() { sink_->clear(); }

}  // namespace tavrolune::log
