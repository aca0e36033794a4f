// Lenient argument decoding for tools whose callers (models) sometimes send
// numbers and booleans as strings ("limit": "200", "ignore_case": "true").
#pragma once

#include <string>
#include <string_view>

namespace pelmo::tools::builtin {

// raw with every top-level argument that the schema declares "integer",
// "number" or "boolean" converted from a string holding such a value
// (surrounding white space allowed). Other values, unconvertible strings and
// input that is not a JSON object are left as they are (raw is returned
// unchanged when nothing was converted), so the argument decoder still
// reports real type errors.
std::string CoerceArgsBySchema(std::string_view raw, std::string_view schema);

}  // namespace pelmo::tools::builtin
