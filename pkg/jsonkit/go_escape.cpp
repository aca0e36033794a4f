/*
 * Puts text into the form Go's JSON encoder gives strings, by two routes: one rewrites JSON that
 * is already dumped, the other quotes and escapes a raw string straight into the caller's buffer.
 * Output of the second passes through the first unchanged. A key matcher for the reading side sits
 * beside them.
 */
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
      // Both characters take three bytes (E2 80 A8 or A9); the loop's own ++i passes the last.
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

void AppendGoString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t i) { out.append(s.data() + run, i - run); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      run = ++i;
      continue;
    }
    const textutil::DecodedRune d = textutil::DecodeRune(s.substr(i));
    // A real U+FFFD in the text is three bytes wide and gets copied; width 1 marks a bad byte,
    // which is replaced alone before decoding resumes at the next.
    if (d.rune == textutil::kRuneError && d.width == 1) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      run = i += d.width;
      continue;
    }
    i += d.width;
  }
  flush(s.size());
  out += '"';
}

}  // namespace pelmo::jsonkit
