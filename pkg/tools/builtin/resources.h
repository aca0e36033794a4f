// The texts of the built-in tools, compiled in from a package's resources/:
// a tool's description (descriptions/<name>.txt) and input schema
// (schemas/<name>.json). The tool packages beside this one (shell, schedule,
// sub-agent, history) embed their own folders and pass their lookup.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::tools::builtin {

// A package's embedded texts by relative name (the Resource function its
// embed step generates); empty when absent.
using ResourceLookup = std::string_view (*)(std::string_view name);

// The description with surrounding white space removed; empty when absent.
std::string ToolDescription(ResourceLookup texts, std::string_view tool);
// The schema as compact JSON text; "{}" when absent.
std::string ToolInputSchema(ResourceLookup texts, std::string_view tool);

// The same for this package's own tools.
std::string ToolDescription(std::string_view tool);
std::string ToolInputSchema(std::string_view tool);

}  // namespace pelmo::tools::builtin
