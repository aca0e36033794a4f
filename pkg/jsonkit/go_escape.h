// Go's encoding/json escapes <, > and & (and U+2028, U+2029) inside strings
// so that its output is safe to embed in HTML. Files that Go programs also
// read and write keep that form.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::jsonkit {

// Dumped JSON text with those characters written as \u003c, \u003e, \u0026,
// \u2028 and \u2029. They can occur only inside strings, so the text is
// rewritten as a whole.
std::string GoHTMLEscape(std::string_view dumped);

// Appends s as Go's encoder writes a string: '"' and '\\' escaped, \b \f \n
// \r \t short, other controls as \u00xx, "<" ">" "&" U+2028 U+2029 as \u
// escapes, and each byte that does not start valid UTF-8 as \ufffd. One pass
// that copies the runs needing nothing: texts can be megabytes.
void AppendGoString(std::string& out, std::string_view s);

// Whether an object key names a field as Go's decoder matches them: the exact
// name, else the name under Unicode case folding. Sound for a record whose
// field names stay distinct under folding.
bool GoKeyIs(std::string_view key, std::string_view field);

}  // namespace pelmo::jsonkit
