// The texts of the built-in tools, compiled in from resources/: a tool's
// description (descriptions/<name>.txt) and input schema
// (schemas/<name>.json). Every built-in tool of this package, the shell
// tools included, keeps its texts there.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::tools::builtin {

// The description with surrounding white space removed; empty when absent.
std::string ToolDescription(std::string_view tool);
// The schema as compact JSON text; "{}" when absent.
std::string ToolInputSchema(std::string_view tool);

}  // namespace pelmo::tools::builtin
