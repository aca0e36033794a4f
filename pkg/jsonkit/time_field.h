// Reading a time field of a file that Go programs also write: RFC 3339 text,
// with Go's zero time standing for the zero time point.
//
// For .cpp files only, like reader.h.
#pragma once

#include <string>
#include <string_view>

#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::jsonkit {

// The time under key into out. A missing or null field, or "", leaves out as
// it was; text that is not a time is a failure at the field.
template <typename J>
void GetTime(Reader<J>& r, std::string_view key, textutil::TimePoint& out) {
  r.Field(key, [&](Reader<J>& field) {
    std::string text;
    field.Get(text);
    if (!field.ok() || text.empty()) return;
    auto t = textutil::ParseRFC3339OrZero(text);
    if (!t) return field.Fail(t.error().Text());
    out = *t;
  });
}

// The value itself as a time into out: null leaves out as it was; anything
// else must be RFC 3339 text or Go's zero time.
template <typename J>
void ReadTime(Reader<J>& r, textutil::TimePoint& out) {
  std::string text;
  r.Get(text);
  if (!r.ok() || r.value().is_null()) return;
  auto t = textutil::ParseRFC3339OrZero(text);
  if (!t) return r.Fail(t.error().Text());
  out = *t;
}

}  // namespace pelmo::jsonkit
