#pragma once

// The CDR codec behind encode/decode: a size pass, a writer and a bounds-checked reader, each a
// visitor over a type's `visit_fields` list.
//
// Rules: 4-byte encapsulation header; body positions count from the byte after it; a value of n
// bytes (n = 2, 4, 8) starts at a body position that is a multiple of n, padded with zeros; a text
// is a uint32 of its byte length + 1, the bytes and a NUL; a list is a uint32 count and its elements
// (an empty list has no padding after its count); a fixed array has no count; booleans and 8-bit
// values are single bytes without alignment.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_msgs::cdr {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::array<std::uint8_t, 4> kLittleEndianHeader = {0x00, 0x01, 0x00, 0x00};

template <typename T>
inline constexpr bool kIsScalar = std::is_arithmetic_v<T>;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

inline constexpr std::size_t padding(std::size_t pos, std::size_t align) noexcept {
    return (align - (pos & (align - 1))) & (align - 1);
}

template <typename T>
std::size_t min_encoded_size();

// Adds up the smallest encoded size of each field (padding left out, so a lower bound).
class MinSizer {
public:
    template <typename T>
    void field(const char*, const T&) {
        size_ += min_encoded_size<T>();
    }
    std::size_t size() const noexcept { return size_; }

private:
    std::size_t size_ = 0;
};

// The fewest body bytes a value of type T takes: its size for a scalar, 4 for a text (an empty one
// may be a bare count) or a list, the sum of the fields for a record. At least 1, so that it can
// bound a count.
template <typename T>
std::size_t min_encoded_size() {
    if constexpr (kIsScalar<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
        return 4;
    } else if constexpr (IsArray<T>::value) {
        return std::max<std::size_t>(1, std::tuple_size_v<T> * min_encoded_size<typename T::value_type>());
    } else {
        static const std::size_t size = [] {
            MinSizer sizer;
            const T value{};
            visit_fields(sizer, value);
            return std::max<std::size_t>(1, sizer.size());
        }();
        return size;
    }
}

// Where a field sits in the message, kept only to name it in an error: "boxes[3].track.id".
class FieldPath {
public:
    void push(const char* name) noexcept {
        if (depth_ < kMaxDepth) entries_[depth_] = {name, kNoIndex};
        ++depth_;
    }
    void pop() noexcept { --depth_; }
    void set_index(std::uint32_t index) noexcept {
        if (depth_ > 0 && depth_ <= kMaxDepth) entries_[depth_ - 1].index = index;
    }
    std::string to_string(const char* leaf) const;

private:
    static constexpr std::size_t kMaxDepth = 8;
    static constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();
    struct Entry {
        const char* name;
        std::uint32_t index;
    };
    std::array<Entry, kMaxDepth> entries_{};
    std::size_t depth_ = 0;
};

// Size pass: the body size that CdrWriter will produce, and the first field too long to encode.
class CdrSizer {
public:
    template <typename T>
    void field(const char* name, const T& value) {
        if constexpr (std::is_same_v<T, bool> || (sizeof(T) == 1 && kIsScalar<T>)) {
            pos_ += 1;
        } else if constexpr (kIsScalar<T>) {
            pos_ += padding(pos_, sizeof(T)) + sizeof(T);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (value.size() >= std::numeric_limits<std::uint32_t>::max()) fail(name, value.size());
            pos_ += padding(pos_, 4) + 4 + value.size() + 1;
        } else if constexpr (IsVector<T>::value) {
            if (value.size() > std::numeric_limits<std::uint32_t>::max()) fail(name, value.size());
            pos_ += padding(pos_, 4) + 4;
            elements(name, value.data(), value.size());
        } else if constexpr (IsArray<T>::value) {
            elements(name, value.data(), value.size());
        } else {
            path_.push(name);
            visit_fields(*this, value);
            path_.pop();
        }
    }

    std::size_t size() const noexcept { return pos_; }
    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }

private:
    template <typename E>
    void elements(const char* name, const E* data, std::size_t count) {
        if (count == 0) return;
        if constexpr (kIsScalar<E>) {
            pos_ += padding(pos_, sizeof(E)) + sizeof(E) * count;
        } else {
            path_.push(name);
            for (std::size_t i = 0; i < count; ++i) {
                path_.set_index(static_cast<std::uint32_t>(i));
                field_element(data[i]);
            }
            path_.pop();
        }
    }
    template <typename E>
    void field_element(const E& element) {
        if constexpr (std::is_same_v<E, std::string>) {
            field(nullptr, element);
        } else {
            visit_fields(*this, element);
        }
    }
    void fail(const char* name, std::size_t size);

    std::size_t pos_ = 0;
    FieldPath path_;
    std::string error_;
};

// Writes the body into a buffer that the size pass made exactly large enough.
class CdrWriter {
public:
    explicit CdrWriter(std::uint8_t* body) noexcept : body_(body) {}

    template <typename T>
    void field(const char*, const T& value) {
        write(value);
    }
    std::size_t size() const noexcept { return pos_; }

private:
    template <typename T>
    void write(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            body_[pos_++] = value ? 1 : 0;
        } else if constexpr (kIsScalar<T>) {
            pad(sizeof(T));
            scalar(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            pad(4);
            scalar(static_cast<std::uint32_t>(value.size() + 1));
            std::memcpy(body_ + pos_, value.data(), value.size());
            pos_ += value.size();
            body_[pos_++] = 0;
        } else if constexpr (IsVector<T>::value) {
            pad(4);
            scalar(static_cast<std::uint32_t>(value.size()));
            elements(value.data(), value.size());
        } else if constexpr (IsArray<T>::value) {
            elements(value.data(), value.size());
        } else {
            visit_fields(*this, value);
        }
    }
    template <typename E>
    void elements(const E* data, std::size_t count) {
        if (count == 0) return;
        if constexpr (kIsScalar<E> && !std::is_same_v<E, bool>) {
            pad(sizeof(E));
            static_assert(std::endian::native == std::endian::little, "the writer copies host values");
            std::memcpy(body_ + pos_, data, sizeof(E) * count);
            pos_ += sizeof(E) * count;
        } else {
            for (std::size_t i = 0; i < count; ++i) write(data[i]);
        }
    }
    void pad(std::size_t align) {
        const std::size_t n = padding(pos_, align);
        for (std::size_t i = 0; i < n; ++i) body_[pos_++] = 0;
    }
    template <typename T>
    void scalar(T value) {
        std::memcpy(body_ + pos_, &value, sizeof(T));
        pos_ += sizeof(T);
    }

    std::uint8_t* body_;
    std::size_t pos_ = 0;
};

// Reads a body in either byte order. The first failure sticks: later reads do nothing and leave
// their fields as they are, so a decoder reads straight through and checks ok() once at the end.
class CdrReader {
public:
#define TAVROLUNE_CDR_INLINE [[gnu::always_inline]] inline
    // Checks the encapsulation header; Protocol error when it is short or not plain CDR.
    static tavrolune::Result<CdrReader> open(std::span<const std::uint8_t> payload);

    template <typename T>
    TAVROLUNE_CDR_INLINE void field(const char* name, T& value) {
        if (failed_) [[unlikely]]
            return;
        if constexpr (std::is_same_v<T, bool>) {
            if (!need(1, name)) return;
            const std::uint8_t b = body_[pos_];
            if (b > 1) [[unlikely]] {
                fail_boolean(name, b);
                return;
            }
            value = b == 1;
            ++pos_;
        } else if constexpr (kIsScalar<T>) {
            if (!align(sizeof(T), name) || !need(sizeof(T), name)) return;
            value = scalar<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            text(name, value);
        } else if constexpr (IsVector<T>::value) {
            list(name, value);
        } else if constexpr (IsArray<T>::value) {
            elements(name, value.data(), value.size());
        } else {
            path_.push(name);
            visit_fields(*this, value);
            path_.pop();
        }
    }

    bool ok() const noexcept { return !failed_; }
    std::size_t position() const noexcept { return pos_; }
    bool big_endian() const noexcept { return big_endian_; }
    // The failure, as "decode <type_name>: <field path>: <what> at body offset <n>".
    tavrolune::Error error(std::string_view type_name) const;

private:
    CdrReader(const std::uint8_t* body, std::size_t size, bool big_endian) noexcept
        : body_(body), size_(size), big_endian_(big_endian) {}

    TAVROLUNE_CDR_INLINE bool need(std::size_t n, const char* name) {
        if (size_ - pos_ >= n) [[likely]]
            return true;
        fail_short(name, n);
        return false;
    }
    TAVROLUNE_CDR_INLINE bool align(std::size_t n, const char* name) {
        const std::size_t pad = padding(pos_, n);
        if (!need(pad, name)) [[unlikely]]
            return false;
        pos_ += pad;
        return true;
    }
    template <typename T>
    TAVROLUNE_CDR_INLINE T scalar() noexcept {
        using U = std::conditional_t<
            sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        U raw;
        std::memcpy(&raw, body_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        if (big_endian_) raw = byteswap(raw);
        return std::bit_cast<T>(raw);
    }
    template <typename U>
    static U byteswap(U v) noexcept {
        if constexpr (sizeof(U) == 1) {
            return v;
        } else if constexpr (sizeof(U) == 2) {
            return __builtin_bswap16(v);
        } else if constexpr (sizeof(U) == 4) {
            return __builtin_bswap32(v);
        } else {
            return __builtin_bswap64(v);
        }
    }
    bool count(const char* name, std::uint32_t& n) {
        if (!align(4, name) || !need(4, name)) return false;
        n = scalar<std::uint32_t>();
        return true;
    }
    void text(const char* name, std::string& value);
    // A count larger than what is left at the element's smallest encoded size is damage, found
    // before anything is allocated for it. Scalar lists are then sized at once (their bytes are
    // all there). Other lists take room up front for at most twice the bytes left, and grow from
    // there as their elements decode, never past the count: what they hold follows the bytes
    // actually read, not the count the payload claims.
    template <typename E>
    void list(const char* name, std::vector<E>& value) {
        std::uint32_t n = 0;
        if (!count(name, n)) return;
        const std::size_t min_bytes = min_encoded_size<E>();
        if (n > (size_ - pos_) / min_bytes) [[unlikely]] {
            fail_count(name, n, min_bytes);
            return;
        }
        if constexpr (kIsScalar<E> && !std::is_same_v<E, bool>) {
            value.resize(n);
            elements(name, value.data(), n);
        } else {
            if (value.size() > n) value.resize(n);  // the elements kept lend their storage
            if (value.capacity() < n) {
                value.reserve(
                    std::min<std::size_t>(n, std::max<std::size_t>(8, 2 * (size_ - pos_) / sizeof(E))));
            }
            if (value.capacity() >= n) {
                value.resize(n);
                elements(name, value.data(), n);
            } else {
                growing(name, value, n);
            }
        }
        if (failed_) value.clear();
    }
    // The elements of a list whose room is less than its count, added as they decode.
    template <typename E>
    void growing(const char* name, std::vector<E>& value, std::uint32_t n) {
        path_.push(name);
        for (std::uint32_t i = 0; i < n && !failed_; ++i) {
            if (i == value.size()) {
                if (value.size() == value.capacity())
                    value.reserve(std::min<std::size_t>(n, 2 * value.capacity()));
                value.emplace_back();
            }
            path_.set_index(i);
            element(value[i]);
        }
        path_.pop();
    }
    template <typename E>
    void element(E& e) {
        if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, bool>) {
            field(nullptr, e);
        } else {
            visit_fields(*this, e);
        }
    }
    template <typename E>
    void elements(const char* name, E* data, std::size_t n) {
        if (n == 0) return;
        if constexpr (kIsScalar<E> && !std::is_same_v<E, bool>) {
            if (!align(sizeof(E), name) || !need(sizeof(E) * n, name)) return;
            if (sizeof(E) == 1 || !big_endian_) {
                std::memcpy(data, body_ + pos_, sizeof(E) * n);
                pos_ += sizeof(E) * n;
            } else {
                for (std::size_t i = 0; i < n; ++i) data[i] = scalar<E>();
            }
        } else {
            path_.push(name);
            for (std::size_t i = 0; i < n && !failed_; ++i) {
                path_.set_index(static_cast<std::uint32_t>(i));
                element(data[i]);
            }
            path_.pop();
        }
    }
    // The failure paths stay out of line, away from the field reads.
    [[gnu::cold, gnu::noinline]] void fail_short(const char* name, std::size_t n);
    [[gnu::cold, gnu::noinline]] void fail_boolean(const char* name, std::uint8_t b);
    [[gnu::cold, gnu::noinline]] void fail_count(const char* name, std::uint32_t n, std::size_t min_bytes);
    [[gnu::cold, gnu::noinline]] void fail(const char* name, const std::string& what);

    const std::uint8_t* body_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool big_endian_;
    bool failed_ = false;
    FieldPath path_;
    std::string error_;
#undef TAVROLUNE_CDR_INLINE
};

// A whole payload: header + body, allocated once at its exact size.
template <typename T>
tavrolune::Result<std::vector<std::uint8_t>> encode_payload(const T& message, std::string_view type_name) {
    CdrSizer sizer;
    visit_fields(sizer, message);
    if (!sizer.ok()) {
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "encode " + std::string(type_name) + ": " + sizer.error()};
    }
    std::vector<std::uint8_t> out(kHeaderSize + sizer.size());
    std::memcpy(out.data(), kLittleEndianHeader.data(), kHeaderSize);
    CdrWriter writer(out.data() + kHeaderSize);
    visit_fields(writer, message);
    TAVROLUNE_ASSERT(writer.size() == sizer.size(), "cdr size pass and writer disagree");
    return out;
}

template <typename T>
tavrolune::Result<void> decode_payload_into(std::span<const std::uint8_t> payload, std::string_view type_name,
                                            T& message) {
    auto reader = CdrReader::open(payload);
    if (!reader) return std::move(reader).error().context("decode " + std::string(type_name));
    visit_fields(*reader, message);
    if (!reader->ok()) return reader->error(type_name);
    return {};
}

template <typename T>
tavrolune::Result<T> decode_payload(std::span<const std::uint8_t> payload, std::string_view type_name) {
    T message;
    TAVROLUNE_TRY_VOID(decode_payload_into(payload, type_name, message));
    return message;
}

}  // namespace tavrolune_msgs::cdr
