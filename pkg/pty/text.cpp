/*
 * Turns raw terminal bytes into text fit to show: removes escape sequences, repairs broken UTF-8
 * and cuts lines. The functions stand alone except for the tail view, which repairs, strips and
 * then splits. The two patterns are compiled on first use and shared by later calls.
 */
#include "pkg/pty/text.h"

#include <re2/re2.h>

#include <vector>

#include "pkg/textutil/utf8.h"

namespace pelmo::pty {

namespace {

// The range @-Z stops short of [ and ], so an unfinished CSI or OSC does not lose just its first
// two bytes here.
const RE2& EscapeRe() {
  // Beyond OSC strings, CSI sequences and the C1 two-byte escapes, the
  // sequences a POSIX program sends for an xterm: keypad modes (ESC = and
  // ESC >), cursor save/restore (ESC 7, ESC 8), reset (ESC c) and character
  // set designations (ESC ( B). readline and Python's REPL emit some of them
  // at every prompt.
  static const RE2 re(
      R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\x5c)|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[()*+][0-9A-Za-z]|\x1b[@-Z\x5c\-_=>78c]|\x0f|\x0e)");
  return re;
}

const RE2& OpenOscRe() {
  static const RE2 re(R"(\x1b\][^\x07\x1b]*$)");
  return re;
}

}  // namespace

std::string StripANSI(std::string_view s) {
  std::string out(s);
  if (out.find('\x1b') == std::string::npos && out.find('\x0f') == std::string::npos &&
      out.find('\x0e') == std::string::npos) {
    return out;
  }
  RE2::GlobalReplace(&out, EscapeRe(), "");
  RE2::GlobalReplace(&out, OpenOscRe(), "");
  return out;
}

std::string SanitizeUTF8(std::string_view s) {
  if (textutil::ValidUTF8(s)) return std::string(s);
  return textutil::ToValidUTF8(s, "\xEF\xBF\xBD");
}

// Walks back over continuation bytes to the lead byte and compares the length it announces with
// the bytes present. For E4 BD, back is 2 and need is 3, so 2 is returned; once the third byte is
// there, back equals need and the result is 0.
size_t IncompleteUTF8Tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if (textutil::IsContinuationByte(b)) continue;
    size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
    }
    // ASCII and impossible lead bytes such as FF leave need at 0 and are not held back.
    return need > back ? back : 0;
  }
  return 0;
}

int CountLines(std::string_view s) {
  if (s.empty()) return 0;
  int lines = 1;
  for (char c : s) lines += c == '\n' ? 1 : 0;
  return lines;
}

std::string TailLines(std::string_view retained, int n) {
  if (n <= 0 || retained.empty()) return {};
  // Repair comes first because RE2 matches UTF-8: a stray byte inside an OSC string would stop the
  // pattern.
  const std::string text = StripANSI(SanitizeUTF8(retained));
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  for (;;) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  const size_t from = pieces.size() > static_cast<size_t>(n) ? pieces.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(pieces[i]);
  }
  return out;
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && s.front() == '\r') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace pelmo::pty
