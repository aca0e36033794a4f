/*
 * Implements an ordered multi-map of header fields over one vector, with a linear scan for each
 * lookup. Lookups, replacement and deletion share one case-insensitive name test, so they agree on
 * which fields match, while appending makes no test and so permits duplicates.
 */
#include "pkg/httpkit/headers.h"

#include <algorithm>

#include "pkg/textutil/ascii.h"

namespace pelmo::httpkit {

namespace {

// Header names compare without regard to ASCII case.
auto Named(std::string_view name) {
  // The lambda holds a view, not a copy, so it must not outlive the characters of name.
  return [name](const Headers::Field& f) { return textutil::EqualFoldASCII(f.first, name); };
}

}  // namespace

Headers::Headers(std::initializer_list<Field> fields) {
  for (const auto& f : fields) Add(f.first, f.second);
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            Named(name));
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->first.assign(name);
  first->second.assign(value);
  // Starting after first spares the field just rewritten: with A:1, B:2, a:3, setting A to 9
  // leaves A:9, B:2.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               Named(name)),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               Named(name)),
                fields_.end());
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     Named(name));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (Named(name)(f)) return f.second;
  }
  // An absent name and a field with an empty value look alike here; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (Named(name)(f)) out.push_back(f.second);
  }
  return out;
}

}  // namespace pelmo::httpkit
