#include "pkg/tui/width.h"

#include <utf8proc.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::tui {
namespace {

constexpr char kEsc = '\x1b';

bool IsZeroWidthJoiner(char32_t r) { return r == 0x200D; }

// Regional indicators and the emoji blocks are drawn two cells wide by every
// terminal of today, although older Unicode data gives some of them one.
bool IsWideEmoji(char32_t r) {
  return (r >= 0x1F300 && r <= 0x1F64F) || (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x1F680 && r <= 0x1F6FF) ||
         (r >= 0x1FA70 && r <= 0x1FAFF) || (r >= 0x1F1E6 && r <= 0x1F1FF);
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  if (IsZeroWidthJoiner(r)) return 0;
  if (IsWideEmoji(r)) return 2;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  if (w < 0) return 0;
  return w > 2 ? 2 : w;
}

size_t EscapeLength(std::string_view s) {
  if (s.empty() || s[0] != kEsc) return 0;
  if (s.size() == 1) return 1;
  unsigned char kind = static_cast<unsigned char>(s[1]);
  if (kind == '[') {
    // CSI: parameter and intermediate bytes, then one final byte.
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) return i + 1;
      if (b < 0x20 || b > 0x7E) return i;  // broken: stop before the stray byte
    }
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end with BEL (OSC only) or ST (ESC \).
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a' && kind == ']') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  // Two-byte forms, with intermediates (ESC ( B).
  size_t i = 1;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F) ++i;
  return i < s.size() ? i + 1 : s.size();
}

Cell NextCell(std::string_view s, bool after_zwj) {
  Cell c;
  const unsigned char b = static_cast<unsigned char>(s[0]);
  c.rune = b;
  if (b < 0x80) {
    c.width = (b >= 0x20 && b < 0x7F) ? 1 : 0;
    return c;
  }
  auto d = textutil::DecodeRune(s);
  c.bytes = d.width;
  c.rune = d.rune;
  if (d.rune == textutil::kRuneError && d.width == 1) {
    c.width = 1;
  } else {
    // The character after a zero-width joiner joins the cluster before it.
    c.width = after_zwj ? 0 : RuneWidth(d.rune);
  }
  return c;
}

bool IsZeroWidthJoinerRune(char32_t r) { return IsZeroWidthJoiner(r); }

int StringWidth(std::string_view s) {
  int w = 0;
  bool after_zwj = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      i += EscapeLength(s.substr(i));
      continue;
    }
    const Cell c = NextCell(s.substr(i), after_zwj);
    w += c.width;
    after_zwj = IsZeroWidthJoiner(c.rune);
    i += c.bytes;
  }
  return w;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (width <= 0) return {};
  if (StringWidth(s) <= width) return std::string(s);
  int tail_w = StringWidth(tail);
  std::string tail_cut;
  if (tail_w > width) {
    tail_cut = Truncate(tail, width, {});
    tail = tail_cut;
    tail_w = StringWidth(tail);
  }
  const int room = width - tail_w;
  std::string out;
  out.reserve(s.size());
  bool kept_escape = false;
  bool after_zwj = false;
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == static_cast<unsigned char>(kEsc)) {
      size_t n = EscapeLength(s.substr(i));
      out.append(s.substr(i, n));
      kept_escape = true;
      i += n;
      continue;
    }
    const Cell c = NextCell(s.substr(i), after_zwj);
    const size_t n = c.bytes;
    const int cw = c.width;
    const char32_t r = c.rune;
    if (w + cw > room) break;
    // A zero-width character after the last kept cell belongs to it only when
    // something was kept; at the edge it would be drawn on nothing.
    w += cw;
    out.append(s.substr(i, n));
    after_zwj = IsZeroWidthJoiner(r);
    i += n;
  }
  if (kept_escape) out += "\x1b[0m";
  out.append(tail);
  return out;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = StringWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

}  // namespace pelmo::tui
