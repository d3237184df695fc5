#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// An immutable, shared byte buffer: copies share the bytes. A sample's payload.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> bytes)
        : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
          offset_(0),
          size_(storage_->size()) {}
    // A window of shared storage.
    Bytes(std::shared_ptr<const std::vector<std::uint8_t>> storage, std::size_t offset, std::size_t size)
        : storage_(std::move(storage)), offset_(offset), size_(size) {}

    const std::uint8_t* data() const noexcept { return storage_ ? storage_->data() + offset_ : nullptr; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> storage_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

enum class SampleKind : std::uint8_t { Put, Delete };

// One publication as a subscriber receives it.
struct Sample {
    std::string key;  // the publication's key expression, as text
    Bytes payload;
    Encoding encoding;
    SampleKind kind = SampleKind::Put;
    std::optional<Timestamp> timestamp;  // when the publisher or a router stamped it
    // When it reached this subscriber (its queue or its handler), by the monotonic clock.
    std::chrono::steady_clock::time_point received{};
};

}  // namespace tavrolune_bus
