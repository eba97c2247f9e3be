// Field equality of the model values: strings under canonical equivalence, floating-point
// numbers as numbers (NaN equals nothing, +0 equals -0), optionals and lists element-wise,
// everything else by its own ==; and hashes that agree with it.
#pragma once

#include "kestu/Model/UnicodeText.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

inline bool valueEqual(const std::string& a, const std::string& b) { return canonicallyEqual(a, b); }
inline bool valueEqual(double a, double b) { return a == b; }

template <class T>
bool valueEqual(const T& a, const T& b) {
    return a == b;
}

template <class T>
bool valueEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || valueEqual(*a, *b);
}

template <class T>
bool valueEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!valueEqual(a[i], b[i])) return false;
    }
    return true;
}

template <class K, class V, class C>
bool valueEqual(const std::map<K, V, C>& a, const std::map<K, V, C>& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (!valueEqual(ia->first, ib->first) || !valueEqual(ia->second, ib->second)) return false;
    }
    return true;
}

// Hashes that agree with valueEqual (strings through their NFC form; an absent optional apart
// from every present one), and one hash of several fields.
inline std::size_t valueHash(const std::string& value) { return canonicalHash(value); }

template <class T>
std::size_t valueHash(const T& value) {
    return std::hash<T>{}(value);
}

template <class T>
std::size_t valueHash(const std::optional<T>& value) {
    return value ? valueHash(*value) * 31 + 1 : 0;
}

template <class... T>
std::size_t fieldsHash(const T&... fields) {
    std::size_t hash = 17;
    ((hash = hash * 1'000'003 ^ valueHash(fields)), ...);
    return hash;
}

} // namespace kestu
