#include "pkg/tools/builtin/resources.h"

#include <nlohmann/json.hpp>

#include "pelmo_tools_builtin_resources.h"

namespace pelmo::tools::builtin {

std::string ToolDescription(ResourceLookup texts, std::string_view tool) {
  std::string_view text = texts("descriptions/" + std::string(tool) + ".txt");
  const char* ws = " \t\r\n";
  size_t begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string ToolInputSchema(ResourceLookup texts, std::string_view tool) {
  std::string_view text = texts("schemas/" + std::string(tool) + ".json");
  // Resource files are checked by the tests, so this only fails for a
  // missing file; the schema is written compact so that it costs the model
  // no tokens for layout.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return "{}";
  return doc.dump();
}

std::string ToolDescription(std::string_view tool) { return ToolDescription(res::Resource, tool); }
std::string ToolInputSchema(std::string_view tool) { return ToolInputSchema(res::Resource, tool); }

}  // namespace pelmo::tools::builtin
