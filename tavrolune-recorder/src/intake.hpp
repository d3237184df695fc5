#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/result.hpp"

// Everything the recorder receives, from its first subscription on: each sample is stamped where it
// arrives, copied into memory of the recorder's own and kept in its topic's stream until the topic
// thread takes it. Discovery subscribes here and the topic threads read what the same
// subscriptions go on delivering, so that nothing received while the topics were being found is
// lost and nothing is received twice.
namespace tavrolune_recorder {

// Nanoseconds since 1970 by the wall clock; 0 for a clock set before 1970.
std::uint64_t wall_clock_ns();

// Bytes held between the arrival of samples and their writing to the file, with a bound for each
// topic and one for all of them. A sample is counted by its payload and kOverhead; one that does
// not fit is dropped. Thread-safe.
class ByteBudget {
public:
    static constexpr std::size_t kOverhead = 128;  // the bookkeeping that comes with each sample
    explicit ByteBudget(std::size_t total) : total_(total) {}
    std::size_t total() const noexcept { return total_; }
    std::size_t held() const noexcept { return held_.load(); }
    // Takes `bytes` from the budget; false, taking nothing, when that would pass the bound.
    bool take(std::size_t bytes) noexcept;
    void give(std::size_t bytes) noexcept { held_.fetch_sub(bytes); }

private:
    std::size_t total_;
    std::atomic<std::size_t> held_{0};
};

// How much a recorder holds of samples not yet written: per topic, and all topics together. A
// publisher flooding one topic can so fill its own share only.
inline constexpr std::size_t kTopicHeldBytes = 64u << 20;
inline constexpr std::size_t kTotalHeldBytes = 256u << 20;

// The payload buffers of one topic: each arriving sample is copied into one, and the writer loop
// gives it back once its message is written. A steady flow so allocates nothing, and no thread
// frees memory that another allocated, which glibc's allocator pays for with a lock that both
// threads then wait on. With budgets, a copy that would hold more than the topic's or the total
// bound is refused and counted. Thread-safe.
class PayloadPool {
public:
    // Without budgets: every copy is made.
    PayloadPool() = default;
    PayloadPool(std::size_t topic_bytes, std::shared_ptr<ByteBudget> total)
        : topic_(std::make_unique<ByteBudget>(topic_bytes)), total_(std::move(total)) {}

    // A buffer holding a copy of the bytes; nothing when the budget has no room for them.
    std::optional<std::vector<std::uint8_t>> copy(std::span<const std::uint8_t> bytes);
    // The buffer of a written message: its bytes go back to the budget, and it is kept for a later
    // copy, up to 64 of them and 4 MiB; freed beyond that. The writer is seldom more than a few
    // messages behind, more only while it compresses a chunk.
    void give_back(std::vector<std::uint8_t>&& buffer);
    // Copies refused for want of room so far.
    std::size_t dropped() const noexcept { return dropped_.load(); }
    // The bound of the topic's own share; 0 without budgets.
    std::size_t topic_bound() const noexcept { return topic_ ? topic_->total() : 0; }

private:
    static constexpr std::size_t kSpareBuffers = 64;
    static constexpr std::size_t kSpareBytes = 4u << 20;
    std::unique_ptr<ByteBudget> topic_;
    std::shared_ptr<ByteBudget> total_;
    std::atomic<std::size_t> dropped_{0};
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t spare_bytes_ = 0;
};

// One sample as it arrived.
struct Arrival {
    std::uint64_t log_time = 0;                      // wall clock, nanoseconds since 1970
    std::chrono::steady_clock::time_point received;  // the same instant by the monotonic clock
    std::vector<std::uint8_t> data;                  // the payload, in a buffer of the topic's pool
};

// The samples of one recorded topic, oldest first, waiting for its topic thread. Thread-safe.
class TopicStream {
public:
    TopicStream(std::size_t topic_bytes, std::shared_ptr<ByteBudget> total,
                std::shared_ptr<const std::atomic<bool>> stopped);

    // The next sample, waiting until the deadline or a stop; nothing when none came.
    std::optional<Arrival> recv_until(std::chrono::steady_clock::time_point deadline);
    // Every sample held at this moment, oldest first; never waits.
    std::deque<Arrival> take_all();
    // Whether the run was told to stop (a stop signal, also one that came before this topic's
    // thread could watch the stop bus).
    bool stop_requested() const noexcept { return stopped_->load(); }
    PayloadPool& pool() noexcept { return pool_; }
    const PayloadPool& pool() const noexcept { return pool_; }

    // The intake's side: keeps a copy of the payload, or counts it dropped.
    void push(std::uint64_t log_time, std::chrono::steady_clock::time_point received,
              std::span<const std::uint8_t> payload);
    // Gives every held buffer back; later pushes are ignored.
    void discard();
    // Ends a wait of recv_until once the run was told to stop.
    void wake();

private:
    PayloadPool pool_;
    std::shared_ptr<const std::atomic<bool>> stopped_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Arrival> held_;
    bool discarded_ = false;
};

class Intake {
public:
    using Clock = std::chrono::steady_clock;

    // At most `max_keys` keys get a stream; samples of any further key are not kept, and the
    // distinct keys so left out are counted.
    explicit Intake(std::shared_ptr<const tavrolune_bus::Session> session,
                    std::size_t topic_bytes = kTopicHeldBytes, std::size_t total_bytes = kTotalHeldBytes,
                    std::size_t max_keys = std::numeric_limits<std::size_t>::max());
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;
    // Undeclares every subscription first: nothing arrives while the streams go.
    ~Intake();

    // Subscribes to a key expression. With `by_key` every sample goes to the stream of the key it
    // was published on (the window of --all-topics, on "**"); otherwise all go to the stream named
    // `key_expr` (a listed topic). A key expression subscribed to already is not subscribed twice.
    // The bus's error when it refuses the subscription.
    tavrolune::Result<void> subscribe(const std::string& key_expr, bool by_key);

    // Samples received so far, of every key together.
    std::uint64_t arrivals() const;
    // Waits until more than `seen` samples have arrived, until the deadline (none: no end) or a
    // stop; the number of samples arrived by then.
    std::uint64_t wait_for_arrivals(std::uint64_t seen, std::optional<Clock::time_point> deadline) const;
    // The keys with a stream, in the order their first sample came.
    std::vector<std::string> keys() const;
    // How many distinct keys sent samples that were not kept because `max_keys` keys had a stream
    // already; counted up to kCountedLeftOut (then "at least" that many).
    static constexpr std::size_t kCountedLeftOut = 65536;
    std::size_t keys_left_out() const;

    // From now on every stream notes the encoding of the next sample it gets.
    void start_probes();
    // The encoding text of the first sample of `key` since start_probes (or since its first sample
    // when probes were never started), waiting until the deadline or a stop; nothing when none came.
    std::optional<std::string> probe(const std::string& key, std::optional<Clock::time_point> deadline) const;
    // The encoding text of the latest noted sample of `key`: that of the probe, or else that of its
    // first sample. For a stop, which leaves no time to wait for a probe.
    std::optional<std::string> known_encoding(const std::string& key) const;

    // Keeps the streams of these keys and drops the others with what they hold; samples of any
    // other key are ignored from now on, and subscriptions that feed none of these are undeclared.
    void keep_only(const std::set<std::string>& keys);
    // The stream of a kept key (null for any other).
    std::shared_ptr<TopicStream> stream(const std::string& key) const;

    // Bytes of samples held, in the streams and on their way to the file.
    std::size_t held_bytes() const noexcept { return total_->held(); }

    // Ends every wait of discovery and of the streams and tells the topic threads to stop. From any
    // thread.
    void stop();
    bool stopped() const noexcept { return stopped_->load(); }

private:
    struct Subscription {
        std::string key_expr;
        bool by_key = false;
        std::optional<tavrolune_bus::Subscriber> subscriber;
    };
    struct KeyState {
        std::shared_ptr<TopicStream> stream;
        std::optional<std::string> first_encoding;
        std::optional<std::string> probe_encoding;
    };
    void deliver(const std::string& stream_key, tavrolune_bus::Sample&& sample);
    KeyState* key_state(const std::string& key);  // with mutex_ held

    std::shared_ptr<const tavrolune_bus::Session> session_;
    std::size_t topic_bytes_;
    std::size_t max_keys_;
    std::shared_ptr<ByteBudget> total_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::map<std::string, KeyState> states_;
    std::vector<std::string> order_;            // keys by their first sample
    std::unordered_set<std::size_t> left_out_;  // hashes of the keys past max_keys_, so many at most
    std::uint64_t arrivals_ = 0;
    bool probing_ = false;
    bool open_ = true;  // new keys get a stream (until keep_only)
};

}  // namespace tavrolune_recorder
