/*
 * Converts message values to ordered JSON and back, choosing the form for each type at compile
 * time. Booleans and strings stay as they are, 64-bit integers become decimal strings, other
 * numbers become JSON numbers, containers become arrays and anything else becomes an object.
 * Objects go through visit_fields, which calls the ToJson or FromJson visitor's field once per
 * member, and each field call recurses into to_json_value or from_json_value. Keys keep visit
 * order because ordered_json keeps insertion order.
 */
#pragma once

// Message values to and from JSON through the same field lists the codec uses, for exchanging
// expected values with the public implementations in the interoperability tests. 64-bit integers
// travel as decimal strings (JSON numbers lose them past 2^53); float32 values as the doubles they
// convert to exactly.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_msgs::testing {

// Declared ahead so that ToJson::field can recurse into it for nested members.
template <typename T>
nlohmann::ordered_json to_json_value(const T& v);

struct ToJson {
    nlohmann::ordered_json& out;
    template <typename T>
    void field(const char* name, const T& v) {
        out[name] = to_json_value(v);
    }
};

template <typename T>
nlohmann::ordered_json to_json_value(const T& v) {
    // Checked before the arithmetic branches because bool is arithmetic and would otherwise become
    // an integer.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
        return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_arithmetic_v<T>) {
        // Narrower integers widen to int64, which holds every uint32 value.
        return static_cast<std::int64_t>(v);
    } else if constexpr (requires {
                             v.begin();
                             v.size();
                         }) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& e : v) a.push_back(to_json_value(e));
        return a;
    } else {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        ToJson visitor{o};
        visit_fields(visitor, v);
        return o;
    }
}

template <typename T>
void from_json_value(const nlohmann::ordered_json& j, T& v);

struct FromJson {
    const nlohmann::ordered_json& in;
    template <typename T>
    void field(const char* name, T& v) {
        // at throws when the key is missing, so an object lacking a field fails instead of leaving
        // the member unchanged.
        from_json_value(in.at(name), v);
    }
};

template <typename T>
void from_json_value(const nlohmann::ordered_json& j, T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        v = j.get<T>();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        v = std::stoull(j.get<std::string>());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        v = std::stoll(j.get<std::string>());
    } else if constexpr (std::is_floating_point_v<T>) {
        v = static_cast<T>(j.get<double>());
    } else if constexpr (std::is_arithmetic_v<T>) {
        v = static_cast<T>(j.get<std::int64_t>());
    } else if constexpr (requires { v.resize(0); }) {
        // Resizable lists take the JSON array's length, which drops any old elements past it.
        v.resize(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) from_json_value(j[i], v[i]);
    } else if constexpr (requires {
                             v.size();
                             v[0];
                         }) {
        // Fixed-size arrays keep their size: at throws if the JSON array is shorter, and extra
        // JSON elements are ignored.
        for (std::size_t i = 0; i < v.size(); ++i) from_json_value(j.at(i), v[i]);
    } else {
        FromJson visitor{j};
        visit_fields(visitor, v);
    }
}

}  // namespace tavrolune_msgs::testing
