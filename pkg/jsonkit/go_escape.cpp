#include "pkg/jsonkit/go_escape.h"

#include "pkg/textutil/utf8.h"

namespace pelmo::jsonkit {

std::string GoHTMLEscape(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool GoKeyIs(std::string_view key, std::string_view field) {
  return key == field || textutil::EqualFold(key, field);
}

}  // namespace pelmo::jsonkit
