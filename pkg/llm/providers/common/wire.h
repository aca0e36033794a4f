// JSON helpers shared by the providers' request builders and stream
// decoders. Private to the provider packages: included by .cpp files only
// (it pulls in json.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errs/errs.h"

namespace pelmo::providers::common {

// Trees nested deeper than this are refused where we would recurse over them.
inline constexpr int kMaxJSONDepth = 512;

// A float as JSON the way it was written: 0.7f becomes 0.7, not the double
// nearest to the float (0.699999988079071).
nlohmann::ordered_json Float32Value(float v);

// Parses a raw JSON text from a history or a tool declaration (key order
// kept); nullopt for text that is not JSON or nests deeper than kMaxJSONDepth.
std::optional<nlohmann::ordered_json> ParseRaw(std::string_view text);

// Compact JSON text; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string Dump(const nlohmann::ordered_json& j);
std::string Dump(const nlohmann::json& j);

// Depth of the deepest container in j (0 for a scalar), counted without
// recursion and giving up past limit (then limit + 1).
int Depth(const nlohmann::json& j, int limit = kMaxJSONDepth);

// True when j holds a NaN or infinite number anywhere (JSON has no form for it).
bool HasNonFinite(const nlohmann::json& j);

// Parses the data of one stream event. Data that is not JSON (truncated, or
// holding invalid UTF-8) gives a protocol error with op and the message
// "malformed event data: <reason>".
errs::Result<nlohmann::json> ParseEventData(std::string_view op, std::string_view data);

}  // namespace pelmo::providers::common
