// Unicode text rules shared by the model values: canonical equivalence (NFC) for equality,
// ordering and hashing of strings; white-space trimming and splitting; user-perceived
// characters (extended grapheme clusters); locale-independent upper-casing; and the
// localized standard comparison used to sort names for display.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

// --- Canonical equivalence -------------------------------------------------------------
// Strings are UTF-8. Two strings are equal when their NFC forms are equal; ordering and
// hashing go through the NFC form as well, so they agree with equality.

std::string toNFC(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);
std::weak_ordering canonicalCompare(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view text);

// Ordering for maps and sets keyed by text under canonical equivalence.
struct CanonicalLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicalCompare(a, b) < 0; }
};

// --- White space -------------------------------------------------------------------------

// Removes white space and line breaks from both ends, scalar by scalar: the space
// separators, U+0009 to U+000D, U+0085 and the line and paragraph separators.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// The pieces between runs of white-space characters, in order, without empty pieces. A
// character is white space when its first scalar has the Unicode White_Space property.
std::vector<std::string> splitOnWhitespace(std::string_view text);

// --- User-perceived characters -------------------------------------------------------------

// The extended grapheme clusters of the text, in order (views into the text).
std::vector<std::string_view> characters(std::string_view text);
// The first and last cluster; empty for empty text.
std::string_view firstCharacter(std::string_view text);
std::string_view lastCharacter(std::string_view text);
// The first `count` clusters.
std::string_view prefixCharacters(std::string_view text, std::size_t count);

// --- Case and collation ----------------------------------------------------------------------

// Full Unicode upper-case mapping, independent of the user's language ("ß" gives "SS").
std::string uppercased(std::string_view text);

// The comparison used to sort names for display: ignores case (and width), compares runs
// of digits by their value, and collates by the process's current locale.
std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b);

} // namespace kestu
