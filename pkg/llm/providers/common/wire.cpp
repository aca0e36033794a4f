#include "pkg/llm/providers/common/wire.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::providers::common {

namespace {
constexpr size_t kMaxReasonBytes = 200;
}  // namespace

nlohmann::ordered_json Float32Value(float v) {
  if (!std::isfinite(v)) return nullptr;
  // fmt prints the shortest text that reads back as the same float. It is
  // read back with from_chars: std::stod follows the process's C locale and
  // would stop at the '.' where the decimal separator is a comma.
  const std::string text = fmt::format("{}", v);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::optional<nlohmann::ordered_json> ParseRaw(std::string_view text) {
  auto parsed = jsonkit::Parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string Dump(const nlohmann::ordered_json& j) { return jsonkit::Dump(j); }

std::string Dump(const nlohmann::json& j) { return jsonkit::Dump(j); }

int Depth(const nlohmann::json& j, int limit) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&j, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > deepest) deepest = depth + 1;
    if (deepest > limit) return limit + 1;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

bool HasNonFinite(const nlohmann::json& j) {
  std::vector<const nlohmann::json*> stack{&j};
  while (!stack.empty()) {
    const nlohmann::json* node = stack.back();
    stack.pop_back();
    if (node->is_number_float() && !std::isfinite(node->get<double>())) return true;
    if (node->is_structured()) {
      for (const auto& child : *node) stack.push_back(&child);
    }
  }
  return false;
}

errs::Result<nlohmann::json> ParseEventData(std::string_view op, std::string_view data) {
  // The common case takes no exception; a failure is parsed again for its reason.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_discarded()) return j;
  std::string reason = "not JSON";
  try {
    nlohmann::json again = nlohmann::json::parse(data);
    (void)again;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // nlohmann's texts start with "[json.exception.<kind>.<id>] ".
    if (const size_t end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // The parser quotes what it last read, which may be long or broken text.
    reason = textutil::ToValidUTF8(textutil::TruncateBytesUTF8(what, kMaxReasonBytes), "\uFFFD");
    if (what.size() > kMaxReasonBytes) reason += "...";
  }
  return errs::Fail(errs::Error::New(errs::Kind::kProtocol, std::string(op), "malformed event data: " + reason));
}

}  // namespace pelmo::providers::common
