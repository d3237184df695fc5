#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/encoding.hpp"

namespace tavrolune_bus {

// The role of a session on the bus.
enum class Mode : std::uint8_t { Router = 0, Peer = 1, Client = 2 };

// "router", "peer", "client".
std::string_view mode_name(Mode mode) noexcept;

// Publication priority, highest first; Data is the default.
enum class Priority : std::uint8_t {
    RealTime = 1,
    InteractiveHigh = 2,
    InteractiveLow = 3,
    DataHigh = 4,
    Data = 5,
    DataLow = 6,
    Background = 7,
};

// What a put does when the link's send queue is full: drop the sample, or wait for room.
enum class CongestionControl : std::uint8_t { Drop, Block };

// A Zenoh node id: 1 to 16 bytes, in wire order.
struct ZenohId {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t size = 0;

    static ZenohId random();
    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
    // Lower-case hexadecimal of the bytes as a 128-bit little-endian number (Zenoh's own form).
    std::string to_string() const;
    bool operator==(const ZenohId& other) const noexcept;
    // Ordering by that number, used to decide which of two nodes dials.
    bool operator<(const ZenohId& other) const noexcept;
};

// A hybrid-clock time stamp: NTP64 time (seconds since 1970 in the high 32 bits, fraction in the
// low 32) and the id of the node whose clock made it.
struct Timestamp {
    std::uint64_t time = 0;
    ZenohId id;
};

namespace detail {

// What copies of one Bytes share: the storage and the count of the Bytes that refer to it.
struct BytesOwner {
    explicit BytesOwner(std::shared_ptr<const std::vector<std::uint8_t>> b, std::size_t count)
        : refs(count), bytes(std::move(b)) {}
    std::atomic<std::size_t> refs;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class BatchShare;

}  // namespace detail

// An immutable, shared byte buffer: copies share the bytes. A sample's payload.
//
// One lent by the network thread to a handler holds no count of its own: the thread keeps the
// bytes until the handler returns, and a copy of it, or what it is moved into, takes a count
// (a handler's samples then cost no atomic step unless the handler keeps them).
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> bytes)
        : Bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
    // A window of shared storage.
    Bytes(std::shared_ptr<const std::vector<std::uint8_t>> storage, std::size_t offset, std::size_t size)
        : data_(storage ? storage->data() + offset : nullptr), size_(size) {
        if (storage) owner_ = new detail::BytesOwner(std::move(storage), 1);
    }
    Bytes(const Bytes& other) noexcept : owner_(other.owner_), data_(other.data_), size_(other.size_) {
        if (owner_ != nullptr) owner_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Bytes(Bytes&& other) noexcept : owner_(other.owner_), data_(other.data_), size_(other.size_) {
        if (other.lent_) {
            if (owner_ != nullptr) owner_->refs.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        other.owner_ = nullptr;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Bytes& operator=(const Bytes& other) noexcept {
        Bytes copy{other};
        swap(copy);
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        Bytes moved{std::move(other)};
        swap(moved);
        return *this;
    }
    ~Bytes() { release(); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

private:
    friend class detail::BatchShare;
    explicit Bytes(std::shared_ptr<const std::vector<std::uint8_t>> storage)
        : owner_(new detail::BytesOwner(std::move(storage), 1)),
          data_(owner_->bytes->data()),
          size_(owner_->bytes->size()) {}
    // One of the counts `owner` was made with, or will be given, is this one's.
    Bytes(detail::BytesOwner* owner, const std::uint8_t* data, std::size_t size) noexcept
        : owner_(owner), data_(data), size_(size) {}
    void swap(Bytes& other) noexcept {
        std::swap(owner_, other.owner_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(lent_, other.lent_);
    }
    void release() noexcept {
        if (owner_ != nullptr && !lent_ && owner_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete owner_;
    }

    detail::BytesOwner* owner_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool lent_ = false;  // holds no count: its lender keeps owner_ while it is in use
};

namespace detail {

// The payloads of the samples of one batch, cut from one copy of it on the network thread: each
// share() takes a count that settle() gives the copy, for all of them at once, before any of them
// leaves the thread or is let go (one atomic step a batch rather than one a sample).
class BatchShare {
public:
    BatchShare() = default;
    BatchShare(const BatchShare&) = delete;
    BatchShare& operator=(const BatchShare&) = delete;
    ~BatchShare() { reset(); }

    bool holds() const noexcept { return owner_ != nullptr; }
    // Samples from here on share `storage`; what was shared before is settled first.
    void hold(std::shared_ptr<const std::vector<std::uint8_t>> storage) {
        reset();
        owner_ = new BytesOwner(std::move(storage), 1);  // this one's own count
    }
    Bytes share(std::size_t offset, std::size_t size) noexcept {
        ++unsettled_;
        return Bytes{owner_, owner_->bytes->data() + offset, size};
    }
    // Makes `into` bytes for a handler called before the copy is let go, taking no count unless
    // kept. In place: moving a lent Bytes takes a count.
    void lend(Bytes& into, std::size_t offset, std::size_t size) const noexcept {
        into.release();
        into.owner_ = owner_;
        into.data_ = owner_->bytes->data() + offset;
        into.size_ = size;
        into.lent_ = true;
    }
    // Gives the copy the counts of the Bytes shared since the last settle.
    void settle() noexcept {
        if (unsettled_ > 0) owner_->refs.fetch_add(unsettled_, std::memory_order_relaxed);
        unsettled_ = 0;
    }
    // Settles and lets go of the copy.
    void reset() noexcept {
        if (owner_ == nullptr) return;
        settle();
        Bytes own{owner_, nullptr, 0};
        owner_ = nullptr;
    }

private:
    BytesOwner* owner_ = nullptr;
    std::size_t unsettled_ = 0;
};

}  // namespace detail

enum class SampleKind : std::uint8_t { Put, Delete };

// One publication as a subscriber receives it.
struct Sample {
    // Provided, so that a sample made in place is not first cleared whole (every member has its
    // own initial value).
    Sample() noexcept {}

    std::string key;  // the publication's key expression, as text
    Bytes payload;
    Encoding encoding;
    SampleKind kind = SampleKind::Put;
    // As it was published: a queue that is full drops a Drop sample, and keeps a Block one
    // waiting (its link is not read meanwhile).
    CongestionControl congestion_control = CongestionControl::Drop;
    std::optional<Timestamp> timestamp;  // when the publisher or a router stamped it
    // When it reached this subscriber (its queue or its handler), by the monotonic clock.
    std::chrono::steady_clock::time_point received{};
};

}  // namespace tavrolune_bus
