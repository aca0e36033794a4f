// Case rules of protocols (HTTP header names, URL schemes, host names), which
// fold ASCII letters only: "Ä" and "ä" differ here, unlike in EqualFold of
// utf8.h.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::textutil {

inline constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z mapped to a-z; every other byte kept.
std::string ToLowerASCII(std::string_view s);

// Equality with A-Z and a-z taken as the same.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when needle occurs in haystack under the same rule ("" occurs everywhere).
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);

// True when s begins with prefix under the same rule.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

}  // namespace pelmo::textutil
