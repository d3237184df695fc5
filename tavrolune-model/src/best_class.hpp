#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavrolune-model/src/tensor_elements.hpp"

// The best class of every candidate row, searched a block or a vector of candidates at a time.
//
// The best entry of a score row is found scanning from index 0: an entry replaces the best so far
// unless it is smaller, so ties go to the highest index, a NaN replaces the best, and the entry after
// a NaN replaces the NaN.
namespace tavrolune_model::decode {

// Score rows stored as columns of a [classes, n] table (the yolov8 layout): candidates [j0, j1),
// class k of candidate j at (first_class_row + k) * n + j. Runs a block of candidates at a time
// through all classes, so that the inner loop is a plain element-wise select.
template <typename Key>
void best_of_columns(const Key& key, std::size_t first_class_row, std::size_t classes, std::size_t n,
                     std::size_t j0, std::size_t j1, float* best_score, std::uint32_t* best_label) {
    using K = typename Key::Key;
    constexpr std::size_t kBlock = 1024;
    K best[kBlock];
    std::uint32_t label[kBlock];
    for (std::size_t b = j0; b < j1; b += kBlock) {
        const std::size_t width = std::min(kBlock, j1 - b);
        const std::size_t first = first_class_row * n + b;
        for (std::size_t j = 0; j < width; ++j) {
            best[j] = key.key(first + j);
            label[j] = 0;
        }
        for (std::size_t k = 1; k < classes; ++k) {
            const std::size_t row = (first_class_row + k) * n + b;
            const auto class_index = static_cast<std::uint32_t>(k);
            for (std::size_t j = 0; j < width; ++j) {
                const K v = key.key(row + j);
                const bool take = !(v < best[j]);
                best[j] = take ? v : best[j];
                label[j] = take ? class_index : label[j];
            }
        }
        for (std::size_t j = 0; j < width; ++j) {
            best_score[b + j] = key.score(best[j]);
            best_label[b + j] = label[j];
        }
    }
}

// 16-byte vectors of a score type and of the comparison masks of the same lane width, in which
// the class labels are kept as well.
template <typename T, typename MaskLane, typename LabelLane>
struct LaneTypes {
    typedef T Value __attribute__((vector_size(16)));
    typedef MaskLane Mask __attribute__((vector_size(16)));
    using Label = LabelLane;
};
template <typename T>
struct Lanes;
template <>
struct Lanes<float> : LaneTypes<float, std::int32_t, std::uint32_t> {};
template <>
struct Lanes<std::int8_t> : LaneTypes<std::int8_t, std::int8_t, std::uint8_t> {};
template <>
struct Lanes<std::uint8_t> : LaneTypes<std::uint8_t, std::int8_t, std::uint8_t> {};
template <>
struct Lanes<std::int16_t> : LaneTypes<std::int16_t, std::int16_t, std::uint16_t> {};
template <>
struct Lanes<std::uint16_t> : LaneTypes<std::uint16_t, std::int16_t, std::uint16_t> {};

// best_of_columns on scores compared as stored, a vector of candidates at a time; the same
// select per lane, so the same result. Needs labels that fit a lane (classes <= 2^bits).
template <typename T>
void best_of_column_lanes(const StoredKey<T>& key, std::size_t first_class_row, std::size_t classes,
                          std::size_t n, std::size_t j0, std::size_t j1, float* best_score,
                          std::uint32_t* best_label) {
    using Value = typename Lanes<T>::Value;
    using Mask = typename Lanes<T>::Mask;
    using MaskLane = std::remove_reference_t<decltype(Mask{}[0])>;
    using Label = typename Lanes<T>::Label;
    constexpr std::size_t kWidth = sizeof(Value) / sizeof(T);
    constexpr std::size_t kBlock = 1024;
    Value best[kBlock / kWidth];
    Mask label[kBlock / kWidth];
    for (std::size_t b = j0; b < j1; b += kBlock) {
        const std::size_t vectors = std::min(kBlock, j1 - b) / kWidth;
        const T* first = key.data + first_class_row * n + b;
        for (std::size_t v = 0; v < vectors; ++v) {
            std::memcpy(&best[v], first + v * kWidth, sizeof(Value));
            label[v] = Mask{};
        }
        for (std::size_t k = 1; k < classes; ++k) {
            const T* row = key.data + (first_class_row + k) * n + b;
            const Mask class_index = Mask{} + static_cast<MaskLane>(static_cast<Label>(k));
            for (std::size_t v = 0; v < vectors; ++v) {
                Value x;
                std::memcpy(&x, row + v * kWidth, sizeof(Value));
                const Mask take = ~(x < best[v]);
                best[v] = take ? x : best[v];
                label[v] = take ? class_index : label[v];
            }
        }
        for (std::size_t v = 0; v < vectors; ++v) {
            for (std::size_t lane = 0; lane < kWidth; ++lane) {
                const std::size_t j = b + v * kWidth + lane;
                best_score[j] = key.score(static_cast<typename StoredKey<T>::Key>(best[v][lane]));
                best_label[j] = static_cast<Label>(label[v][lane]);
            }
        }
        const std::size_t done = b + vectors * kWidth;
        const std::size_t end = std::min(b + kBlock, j1);
        if (done < end) best_of_columns(key, first_class_row, classes, n, done, end, best_score, best_label);
    }
}

template <typename Key>
void best_of_columns_fastest(const Key& key, std::size_t first_class_row, std::size_t classes, std::size_t n,
                             std::size_t j0, std::size_t j1, float* best_score, std::uint32_t* best_label) {
    if constexpr (requires { Lanes<std::remove_cvref_t<decltype(*key.data)>>{}; } &&
                  std::is_same_v<Key, StoredKey<std::remove_cvref_t<decltype(*key.data)>>>) {
        using T = std::remove_cvref_t<decltype(*key.data)>;
        const auto lanes = static_cast<std::size_t>(std::numeric_limits<typename Lanes<T>::Label>::max()) + 1;
        if (classes <= lanes) {
            best_of_column_lanes(key, first_class_row, classes, n, j0, j1, best_score, best_label);
            return;
        }
    }
    best_of_columns(key, first_class_row, classes, n, j0, j1, best_score, best_label);
}

// Score rows stored as rows of a [rows, classes] table: rows [r0, r1).
template <typename Key>
void best_of_rows(const Key& key, std::size_t classes, std::size_t r0, std::size_t r1, float* best_score,
                  std::uint32_t* best_label) {
    using K = typename Key::Key;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t first = r * classes;
        K best = key.key(first);
        std::uint32_t label = 0;
        for (std::size_t k = 1; k < classes; ++k) {
            const K v = key.key(first + k);
            if (!(v < best)) {
                best = v;
                label = static_cast<std::uint32_t>(k);
            }
        }
        best_score[r] = key.score(best);
        best_label[r] = label;
    }
}

}  // namespace tavrolune_model::decode
