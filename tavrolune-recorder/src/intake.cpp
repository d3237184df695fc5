/*
 * Receives samples from bus subscriptions, stamps each with wall and monotonic time, copies its
 * payload into a per-topic pool under byte budgets, and queues it in its key's TopicStream until a
 * topic thread takes it. Intake keeps the subscriptions and a map of key states under one mutex;
 * deliver runs on bus threads, finds or creates the key's state, notes encodings, pushes to the
 * stream, then raises an arrival count that discovery waits on. keep_only closes the map to new
 * keys and drops unchosen streams and subscriptions; stop sets a shared flag that every stream
 * reads and wakes all waits.
 */
#include "tavrolune-recorder/src/intake.hpp"

#include <algorithm>
#include <utility>

namespace tavrolune_recorder {

std::uint64_t wall_clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A negative count means a clock set before 1970; it is clamped so the unsigned cast cannot
    // wrap.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

using Clock = std::chrono::steady_clock;

namespace {

// Even an empty payload costs 128 bytes of budget.
std::size_t cost_of(std::size_t payload) { return payload + ByteBudget::kOverhead; }

}  // namespace

bool ByteBudget::take(std::size_t bytes) noexcept {
    std::size_t held = held_.load();
    do {
        // Two tests so that held + bytes cannot overflow: total 100, held 60, bytes 50 gives 60 >
        // 50, refused. A failed compare-exchange reloads `held` and the bound is checked again, so
        // concurrent takes together never pass the total.
        if (bytes > total_ || held > total_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

std::optional<std::vector<std::uint8_t>> PayloadPool::copy(std::span<const std::uint8_t> bytes) {
    const std::size_t cost = cost_of(bytes.size());
    // A pool without a topic budget counts nothing and makes every copy; the total budget is
    // consulted only alongside a topic one.
    if (topic_) {
        if (!topic_->take(cost)) {
            ++dropped_;
            return std::nullopt;
        }
        // The topic's share goes back when the total refuses, so a refusal leaves both budgets as
        // they were.
        if (total_ && !total_->take(cost)) {
            topic_->give(cost);
            ++dropped_;
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard lock(mutex_);
        // spare_bytes_ counts capacities, so it drops by the same capacity it gained in give_back;
        // assign below reuses that capacity when it is large enough.
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
            spare_bytes_ -= buffer.capacity();
        }
    }
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
}

void PayloadPool::give_back(std::vector<std::uint8_t>&& buffer) {
    if (topic_) {
        // The cost is computed from the buffer's size, which matches what copy took as long as the
        // buffer was not resized in between.
        const std::size_t cost = cost_of(buffer.size());
        topic_->give(cost);
        if (total_) total_->give(cost);
    }
    std::vector<std::uint8_t> dropped;
    {
        std::lock_guard lock(mutex_);
        // With 3.5 MiB already spare, a buffer of 1 MiB capacity is freed rather than kept.
        if (spare_.size() >= kSpareBuffers || spare_bytes_ + buffer.capacity() > kSpareBytes) {
            dropped = std::move(buffer);  // freed outside the lock
        } else {
            spare_bytes_ += buffer.capacity();
            spare_.push_back(std::move(buffer));
        }
    }
}

TopicStream::TopicStream(std::size_t topic_bytes, std::shared_ptr<ByteBudget> total,
                         std::shared_ptr<const std::atomic<bool>> stopped)
    : pool_(topic_bytes, std::move(total)), stopped_(std::move(stopped)) {}

std::optional<Arrival> TopicStream::recv_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // After a stop, held samples still come out one per call until the queue is empty; only then
    // is nothing returned.
    ready_.wait_until(lock, deadline, [&] { return !held_.empty() || stopped_->load(); });
    if (held_.empty()) return std::nullopt;
    Arrival a = std::move(held_.front());
    held_.pop_front();
    return a;
}

std::deque<Arrival> TopicStream::take_all() {
    std::lock_guard lock(mutex_);
    // The whole queue leaves in one swap under the lock, so no sample is split between callers.
    return std::exchange(held_, {});
}

void TopicStream::push(std::uint64_t log_time, Clock::time_point received,
                       std::span<const std::uint8_t> payload) {
    {
        std::lock_guard lock(mutex_);
        // A discarded stream skips the copy; the copy itself runs without this lock so allocation
        // does not hold up the reader.
        if (discarded_) return;
    }
    auto data = pool_.copy(payload);
    if (!data) return;
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        // Checked again because discard may have run during the copy; the buffer then goes back so
        // its budget bytes are returned.
        if (discarded_) {
            pool_.give_back(std::move(*data));
            return;
        }
        was_empty = held_.empty();
        held_.push_back(Arrival{log_time, received, std::move(*data)});
    }
    // A reader waits only while the queue is empty, so only the push that fills an empty queue
    // needs to notify.
    if (was_empty) ready_.notify_one();
}

void TopicStream::discard() {
    std::deque<Arrival> held;
    {
        std::lock_guard lock(mutex_);
        // Set in the same lock as the swap: a push that checks after this sees it and gives its
        // buffer back instead of queueing it.
        discarded_ = true;
        held.swap(held_);
    }
    for (Arrival& a : held) pool_.give_back(std::move(a.data));
}

Intake::Intake(std::shared_ptr<const tavrolune_bus::Session> session, std::size_t topic_bytes,
               std::size_t total_bytes, std::size_t max_keys)
    : session_(std::move(session)),
      topic_bytes_(topic_bytes),
      max_keys_(max_keys),
      total_(std::make_shared<ByteBudget>(total_bytes)) {}

Intake::~Intake() {
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    {
        std::lock_guard lock(mutex_);
        subscriptions.swap(subscriptions_);
    }
    // Outside the lock: undeclaring waits for a delivery under way, which takes the lock.
    subscriptions.clear();
}

tavrolune::Result<void> Intake::subscribe(const std::string& key_expr, bool by_key) {
    {
        std::lock_guard lock(mutex_);
        // The same expression in the other mode is not a duplicate and gets a second subscriber.
        for (const auto& s : subscriptions_)
            if (s->key_expr == key_expr && s->by_key == by_key) return tavrolune::ok();
    }
    auto subscription = std::make_unique<Subscription>();
    subscription->key_expr = key_expr;
    subscription->by_key = by_key;
    // The state exists before the subscriber, so the key is in keys() before its first sample;
    // key_state may still return null when the map is closed or full.
    if (!by_key) {
        std::lock_guard lock(mutex_);
        key_state(key_expr);  // a listed topic has its stream from the start
    }
    auto subscriber =
        by_key ? session_->declare_subscriber(
                     key_expr, [this](tavrolune_bus::Sample&& s) { deliver(s.key, std::move(s)); })
               : session_->declare_subscriber(key_expr, [this, key_expr](tavrolune_bus::Sample&& s) {
                     deliver(key_expr, std::move(s));
                 });
    if (!subscriber) {
        // A refused listed topic leaves no key behind in states_ or order_.
        if (!by_key) {
            std::lock_guard lock(mutex_);
            states_.erase(key_expr);
            order_.erase(std::remove(order_.begin(), order_.end(), key_expr), order_.end());
        }
        return std::move(subscriber).error();
    }
    subscription->subscriber.emplace(std::move(*subscriber));
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(std::move(subscription));
    return tavrolune::ok();
}

Intake::KeyState* Intake::key_state(const std::string& key) {
    // A known key always finds its state, even after keep_only; a new one gets none once the map
    // is closed or holds max_keys_ keys.
    if (auto found = states_.find(key); found != states_.end()) return &found->second;
    if (!open_) return nullptr;
    if (states_.size() >= max_keys_) {
        // Left-out keys are counted by hash, so two keys with the same hash count once, and the
        // set stops growing at kCountedLeftOut.
        if (left_out_.size() < kCountedLeftOut) left_out_.insert(std::hash<std::string>{}(key));
        return nullptr;
    }
    KeyState& state = states_[key];
    // Every stream shares the intake's total budget and stop flag.
    state.stream = std::make_shared<TopicStream>(topic_bytes_, total_, stopped_);
    order_.push_back(key);
    return &state;
}

void Intake::deliver(const std::string& stream_key, tavrolune_bus::Sample&& sample) {
    // Stamped before taking the lock, so time spent waiting for it is not in the timestamps.
    const std::uint64_t log_time = wall_clock_ns();
    const Clock::time_point received = Clock::now();
    std::shared_ptr<TopicStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (KeyState* state = key_state(stream_key)) {
            stream = state->stream;
            // The encoding becomes text only when something will note it; after start_probes
            // clears probe_encoding, the next sample fills it while first_encoding keeps the first
            // ever.
            if (!state->first_encoding || (probing_ && !state->probe_encoding)) {
                std::string text = sample.encoding.to_string();
                if (!state->first_encoding) state->first_encoding = text;
                if (probing_ && !state->probe_encoding) state->probe_encoding = std::move(text);
            }
        }
    }
    // Deliveries of one subscription come one at a time, so each stream keeps the order they came in.
    if (stream) stream->push(log_time, received, sample.payload.span());
    {
        std::lock_guard lock(mutex_);
        // Counted after the push, so a waiter woken by the count finds the sample in its stream;
        // samples with no state or refused by the budget count too.
        ++arrivals_;  // counted once it is in its stream
    }
    arrived_.notify_all();
}

std::uint64_t Intake::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::uint64_t Intake::wait_for_arrivals(std::uint64_t seen, std::optional<Clock::time_point> deadline) const {
    std::unique_lock lock(mutex_);
    // Returning the same count as `seen` tells the caller that nothing arrived before the deadline
    // or stop.
    const auto more = [&] { return arrivals_ > seen || stopped(); };
    if (deadline) {
        arrived_.wait_until(lock, *deadline, more);
    } else {
        arrived_.wait(lock, more);
    }
    return arrivals_;
}

std::vector<std::string> Intake::keys() const {
    std::lock_guard lock(mutex_);
    return order_;
}

std::size_t Intake::keys_left_out() const {
    std::lock_guard lock(mutex_);
    return left_out_.size();
}

void Intake::start_probes() {
    std::lock_guard lock(mutex_);
    probing_ = true;
    // Cleared so each probe reports a sample sent after this call, not one held from the discovery
    // window.
    for (auto& [key, state] : states_) state.probe_encoding.reset();
}

std::optional<std::string> Intake::probe(const std::string& key,
                                         std::optional<Clock::time_point> deadline) const {
    std::unique_lock lock(mutex_);
    const auto noted = [&]() -> const std::optional<std::string>* {
        const auto found = states_.find(key);
        if (found == states_.end()) return nullptr;
        return probing_ ? &found->second.probe_encoding : &found->second.first_encoding;
    };
    const auto done = [&] {
        const auto* encoding = noted();
        // A key with no state yet is not done; deliver may create it during the wait.
        return stopped() || (encoding != nullptr && encoding->has_value());
    };
    if (deadline) {
        arrived_.wait_until(lock, *deadline, done);
    } else {
        arrived_.wait(lock, done);
    }
    const auto* encoding = noted();
    // After a timeout or stop an encoding noted earlier is still returned.
    return encoding != nullptr ? *encoding : std::nullopt;
}

std::optional<std::string> Intake::known_encoding(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(key);
    if (found == states_.end()) return std::nullopt;
    // The probe's encoding, being the newer, is preferred.
    return found->second.probe_encoding ? found->second.probe_encoding : found->second.first_encoding;
}

void Intake::keep_only(const std::set<std::string>& keys) {
    std::vector<std::shared_ptr<TopicStream>> dropped;
    std::vector<std::unique_ptr<Subscription>> idle;
    {
        std::lock_guard lock(mutex_);
        // Closed first: from here deliveries of any other key are counted but not kept.
        open_ = false;
        for (auto it = states_.begin(); it != states_.end();) {
            if (keys.contains(it->first)) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second.stream));
            it = states_.erase(it);
        }
        std::erase_if(order_, [&](const std::string& key) { return !keys.contains(key); });
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            // Key-mode subscriptions stay because they feed the kept keys; a listed one stays only
            // when its key is kept.
            if ((*it)->by_key || keys.contains((*it)->key_expr)) {
                ++it;
                continue;
            }
            idle.push_back(std::move(*it));
            it = subscriptions_.erase(it);
        }
    }
    idle.clear();  // outside the lock, as in the destructor
    // A delivery that already holds a dropped stream sees it discarded and gives its buffer back.
    for (const auto& stream : dropped) stream->discard();
}

std::shared_ptr<TopicStream> Intake::stream(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = states_.find(key);
    return found != states_.end() ? found->second.stream : nullptr;
}

void TopicStream::wake() {
    // Under the lock, so that a wait that has just found no stop is waiting already.
    { const std::lock_guard lock(mutex_); }
    ready_.notify_all();
}

void Intake::stop() {
    std::vector<std::shared_ptr<TopicStream>> streams;
    {
        std::lock_guard lock(mutex_);
        // Stored under the intake lock, so a wait that has just found no stop is already waiting
        // when notified.
        stopped_->store(true);
        for (const auto& [key, state] : states_)
            if (state.stream) streams.push_back(state.stream);
    }
    arrived_.notify_all();
    // Each stream's readers wait on its own condition variable, so each is woken separately.
    for (const auto& stream : streams) stream->wake();
}

}  // namespace tavrolune_recorder
