#include "pkg/tuiapp/cells.h"

#include <utf8proc.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::tuiapp {

size_t EscapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 1;
  unsigned char kind = static_cast<unsigned char>(s[i + 1]);
  if (kind == '[') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7E) return j - i + 1;
    }
    return s.size() - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end at BEL or ST (ESC \).
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j - i + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j - i + 2;
    }
    return s.size() - i;
  }
  return 2;
}

namespace {

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

}  // namespace

int CellWidth(std::string_view text) {
  int w = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += EscapeLength(text, i);
      continue;
    }
    auto d = textutil::DecodeRune(text.substr(i));
    w += RuneWidth(d.rune);
    i += d.width == 0 ? 1 : d.width;
  }
  return w;
}

std::string CutCells(std::string_view text, int width, std::string_view tail) {
  if (CellWidth(text) <= width) return std::string(text);
  int budget = width - CellWidth(tail);
  std::string out;
  bool styled = false;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      size_t n = EscapeLength(text, i);
      out.append(text.substr(i, n));
      styled = true;
      i += n;
      continue;
    }
    auto d = textutil::DecodeRune(text.substr(i));
    size_t n = d.width == 0 ? 1 : d.width;
    int rw = RuneWidth(d.rune);
    if (used + rw > budget) break;
    used += rw;
    out.append(text.substr(i, n));
    i += n;
  }
  // Escape sequences past the cut are dropped; a style left open is closed.
  if (styled) out += "\x1b[0m";
  if (budget >= 0) out.append(tail);
  return out;
}

std::string FitAndPad(std::string_view text, int width) {
  if (width <= 0) return {};
  std::string s = CutCells(text, width, "…");
  int w = CellWidth(s);
  if (w < width) s.append(static_cast<size_t>(width - w), ' ');
  return s;
}

std::string Paint(std::string_view params, std::string_view text, bool no_color) {
  if (no_color) return std::string(text);
  std::string s = "\x1b[";
  s.append(params);
  s += 'm';
  s.append(text);
  s += "\x1b[0m";
  return s;
}

}  // namespace pelmo::tuiapp
