/*
 * Folds byte by byte through LowerASCII, so lengths never change and bytes outside A-Z and a-z
 * match only themselves. The substring and prefix searches both hand equal-length slices to
 * EqualFoldASCII.
 */
#include "pkg/textutil/ascii.h"

namespace pelmo::textutil {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  // An empty needle matches at i = 0 even in an empty haystack, since 0 + 0 <= 0.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace pelmo::textutil
