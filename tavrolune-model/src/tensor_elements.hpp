#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavrolune-model/src/output_tensors.hpp"

// Typed access to the elements of a tensor view: each element type gets its own instantiation of
// the decoding loops, dequantising on the fly, and class scores get the cheapest key that orders
// them as their dequantised values.
namespace tavrolune_model::decode {

// An element's dequantised value: float(v) * scale - offset, offset = float(zero point) * scale.
template <typename T>
struct Elements {
    const T* data;
    float scale;
    float offset;
    float operator()(std::size_t i) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return data[i];
        } else {
            return static_cast<float>(data[i]) * scale - offset;
        }
    }
};

// Class scores compared as stored: floats, and 8- and 16-bit integers whose dequantisation is
// strictly increasing (a positive normal scale and a zero point of at most 2^16 keep distinct
// values distinct after rounding), so the best element and every tie are those of the dequantised
// values.
template <typename T>
struct StoredKey {
    using Key = std::conditional_t<std::is_same_v<T, float>, float, std::int32_t>;
    const T* data;
    float scale;
    float offset;
    Key key(std::size_t i) const noexcept { return static_cast<Key>(data[i]); }
    float score(Key k) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return k;
        } else {
            return static_cast<float>(static_cast<T>(k)) * scale - offset;
        }
    }
};

// Any other integer scores are compared after dequantisation.
template <typename T>
struct DequantisedKey {
    using Key = float;
    const T* data;
    float scale;
    float offset;
    Key key(std::size_t i) const noexcept { return static_cast<float>(data[i]) * scale - offset; }
    float score(Key k) const noexcept { return k; }
};

inline bool compares_stored(const TensorValues& v) noexcept {
    return std::isnormal(v.scale) && v.scale > 0 && v.zero_point >= -65536 && v.zero_point <= 65536;
}

template <typename T>
Elements<T> elements_of(const TensorValues& v) {
    return Elements<T>{static_cast<const T*>(v.data), v.scale, static_cast<float>(v.zero_point) * v.scale};
}

template <typename F>
decltype(auto) with_elements(const TensorValues& v, F&& f) {
    switch (v.type) {
        case TensorType::Int8:
            return f(elements_of<std::int8_t>(v));
        case TensorType::UInt8:
            return f(elements_of<std::uint8_t>(v));
        case TensorType::Int16:
            return f(elements_of<std::int16_t>(v));
        case TensorType::UInt16:
            return f(elements_of<std::uint16_t>(v));
        case TensorType::Int32:
            return f(elements_of<std::int32_t>(v));
        case TensorType::UInt32:
            return f(elements_of<std::uint32_t>(v));
        case TensorType::Int64:
            return f(elements_of<std::int64_t>(v));
        case TensorType::UInt64:
            return f(elements_of<std::uint64_t>(v));
        case TensorType::Float32:
            break;
    }
    return f(elements_of<float>(v));
}

template <typename T, template <typename> class K>
K<T> key_of(const TensorValues& v) {
    return K<T>{static_cast<const T*>(v.data), v.scale, static_cast<float>(v.zero_point) * v.scale};
}

template <typename T, typename F>
decltype(auto) small_int_key(const TensorValues& v, F&& f) {
    if (compares_stored(v)) return f(key_of<T, StoredKey>(v));
    return f(key_of<T, DequantisedKey>(v));
}

template <typename F>
decltype(auto) with_score_key(const TensorValues& v, F&& f) {
    switch (v.type) {
        case TensorType::Int8:
            return small_int_key<std::int8_t>(v, f);
        case TensorType::UInt8:
            return small_int_key<std::uint8_t>(v, f);
        case TensorType::Int16:
            return small_int_key<std::int16_t>(v, f);
        case TensorType::UInt16:
            return small_int_key<std::uint16_t>(v, f);
        case TensorType::Int32:
            return f(key_of<std::int32_t, DequantisedKey>(v));
        case TensorType::UInt32:
            return f(key_of<std::uint32_t, DequantisedKey>(v));
        case TensorType::Int64:
            return f(key_of<std::int64_t, DequantisedKey>(v));
        case TensorType::UInt64:
            return f(key_of<std::uint64_t, DequantisedKey>(v));
        case TensorType::Float32:
            break;
    }
    return f(key_of<float, StoredKey>(v));
}

}  // namespace tavrolune_model::decode
