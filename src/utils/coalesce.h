/*
 * Picks the first value that is_empty_value does not call empty, going left to right through a
 * list or separate arguments. The argument form recurses without its leading value until none is
 * left.
 */
#pragma once
// coalesce(values...): the first value that is not empty, or an empty value.

#include <optional>
#include <string>
#include <utility>

namespace orvane {

template <class T>
bool is_empty_value(const T& v) {
    // An optional also converts to bool, so it must be tested before that branch. One that holds
    // an empty string or 0 counts as empty.
    if constexpr (requires { v.has_value(); }) {
        if (!v.has_value()) return true;
        return is_empty_value(*v);
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else if constexpr (requires { static_cast<bool>(v); }) {
        return !static_cast<bool>(v);
    } else {
        return false;
    }
}

template <class T>
T coalesce(std::initializer_list<T> values) {
    for (const auto& v : values)
        if (!is_empty_value(v)) return v;
    return T{};
}

template <class T, class... Rest>
T coalesce(T first, Rest&&... rest) {
    if (!is_empty_value(first)) return first;
    if constexpr (sizeof...(rest) == 0) {
        return T{};
    } else {
        // Naming T keeps the first argument's type as the result type, and the others are
        // converted to it.
        return coalesce<T>(T(std::forward<Rest>(rest))...);
    }
}

}  // namespace orvane
