#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

// Primitive wire forms of the Zenoh protocol: variable-length integers ("zint": 7 bits per byte,
// little-endian groups, at most 9 bytes), raw bytes, length-prefixed byte strings.
namespace tavrolune_bus::codec {

// Appends wire forms to a byte vector that the caller owns (a batch being filled, a scratch
// buffer). Never fails; the vector grows as needed.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}

    void u8(std::uint8_t v) { out_->push_back(v); }
    void u16le(std::uint16_t v) {
        out_->push_back(static_cast<std::uint8_t>(v & 0xFF));
        out_->push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void zint(std::uint64_t v) {
        // Inline for the common single byte (lengths, ids, scopes): one per field of every sample.
        if (v < 0x80) {
            out_->push_back(static_cast<std::uint8_t>(v));
            return;
        }
        zint_long(v);
    }
    void raw(std::span<const std::uint8_t> bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
    void raw(std::string_view text) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        out_->insert(out_->end(), p, p + text.size());
    }
    // zint length, then the bytes.
    void bytes(std::span<const std::uint8_t> b) {
        zint(b.size());
        raw(b);
    }
    void text(std::string_view t) {
        zint(t.size());
        raw(t);
    }

    std::size_t size() const noexcept { return out_->size(); }
    std::vector<std::uint8_t>& buffer() noexcept { return *out_; }

private:
    void zint_long(std::uint64_t v);
    std::vector<std::uint8_t>* out_;
};

// The number of bytes zint(v) writes.
std::size_t zint_size(std::uint64_t v) noexcept;

// Reads wire forms from a byte span. The first failure (a read past the end, a value too wide
// for its field) makes the reader fail: every later read returns 0 or an empty view, and ok()
// stays false. Callers check ok() once after a group of reads. Views point into the span.
class Reader {
public:
    Reader() = default;
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept
        : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const noexcept { return ok_; }
    void fail() noexcept {
        ok_ = false;
        pos_ = size_;
    }
    bool empty() const noexcept { return pos_ >= size_; }
    std::size_t remaining() const noexcept { return size_ - pos_; }
    std::size_t position() const noexcept { return pos_; }
    // The next byte without consuming it; 0 when none is left (check empty() first).
    std::uint8_t peek() const noexcept { return pos_ < size_ ? data_[pos_] : 0; }

    std::uint8_t u8() noexcept {
        if (pos_ >= size_) {
            fail();
            return 0;
        }
        return data_[pos_++];
    }
    std::uint16_t u16le() noexcept {
        if (remaining() < 2) {
            fail();
            return 0;
        }
        const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    // A zint no wider than `max`; a wider value fails the reader.
    std::uint64_t zint(std::uint64_t max = UINT64_MAX) noexcept {
        if (pos_ < size_ && data_[pos_] < 0x80 && data_[pos_] <= max) return data_[pos_++];
        return zint_long(max);
    }
    std::uint32_t zint32() noexcept { return static_cast<std::uint32_t>(zint(UINT32_MAX)); }
    std::uint16_t zint16() noexcept { return static_cast<std::uint16_t>(zint(UINT16_MAX)); }

    std::span<const std::uint8_t> raw(std::size_t n) noexcept {
        if (remaining() < n) {
            fail();
            return {};
        }
        std::span<const std::uint8_t> out{data_ + pos_, n};
        pos_ += n;
        return out;
    }
    // zint length (at most `max`), then that many bytes.
    std::span<const std::uint8_t> bytes(std::uint64_t max = UINT32_MAX) noexcept {
        const auto n = zint(max);
        return raw(static_cast<std::size_t>(n));
    }
    std::string_view text(std::uint64_t max = UINT32_MAX) noexcept {
        const auto b = bytes(max);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    std::span<const std::uint8_t> rest() noexcept { return raw(remaining()); }
    // What is left to read, without reading it.
    std::span<const std::uint8_t> ahead() const noexcept { return {data_ + pos_, size_ - pos_}; }

private:
    std::uint64_t zint_long(std::uint64_t max) noexcept;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace tavrolune_bus::codec
