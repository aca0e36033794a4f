#include "pkg/tui/renderer.h"

#include <algorithm>

#include "pkg/termout/writer.h"
#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

// Control bytes other than ESC move the terminal's cursor behind our back
// (a CR returns to the column 0 of a row we think is drawn to its end): a tab
// becomes four blanks, the others are dropped.
std::string_view CleanControls(std::string_view line, std::string& buf) {
  bool dirty = false;
  for (char c : line) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x1B) || b == 0x7F) {
      dirty = true;
      break;
    }
  }
  if (!dirty) return line;
  buf.clear();
  for (char c : line) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '\t') {
      buf += "    ";
    } else if ((b >= 0x20 && b != 0x7F) || b == 0x1B) {
      buf += c;
    }
  }
  return buf;
}

void MoveTo(std::string& out, int row) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ";1H";
}

}  // namespace

Renderer::Renderer(int width, int height) : width_(std::max(width, 1)), height_(std::max(height, 1)) {}

void Renderer::Resize(int width, int height) {
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  Invalidate();
}

void Renderer::Invalidate() {
  full_ = true;
  shown_.clear();
}

std::string Renderer::Render(std::string_view frame, std::string_view title) {
  // Split and cut the frame; keep its last height_ lines.
  std::vector<std::string_view> raw;
  size_t start = 0;
  while (true) {
    size_t nl = frame.find('\n', start);
    if (nl == std::string_view::npos) {
      raw.push_back(frame.substr(start));
      break;
    }
    raw.push_back(frame.substr(start, nl - start));
    start = nl + 1;
  }
  size_t first = raw.size() > static_cast<size_t>(height_) ? raw.size() - height_ : 0;
  std::vector<std::string> lines;
  lines.reserve(raw.size() - first);
  std::string buf;
  for (size_t i = first; i < raw.size(); ++i) {
    std::string line = Truncate(CleanControls(raw[i], buf), width_);
    // A colour left open must not bleed into the erase or the next line.
    if (line.find('\x1b') != std::string::npos && (line.size() < 4 || line.compare(line.size() - 4, 4, "\x1b[0m") != 0))
      line += "\x1b[0m";
    lines.push_back(std::move(line));
  }

  std::string out;
  if (!title.empty() && title != title_) {
    title_ = std::string(title);
    std::string clean = termout::StripControls(title);
    clean.erase(std::remove_if(clean.begin(), clean.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }),
                clean.end());
    out += "\x1b]2;" + clean + "\x07";
  }
  std::string body;
  if (full_) {
    body += "\x1b[H\x1b[2J";
    shown_.assign(height_, std::string());
    full_ = false;
  }
  for (int row = 0; row < height_; ++row) {
    const std::string empty;
    const std::string& want = row < static_cast<int>(lines.size()) ? lines[row] : empty;
    if (want == shown_[row]) continue;
    MoveTo(body, row);
    body += want;
    // Erase the rest of the old line; a line that fills the width has none.
    if (StringWidth(want) < width_) body += "\x1b[K";
    shown_[row] = want;
  }
  if (!body.empty()) {
    // Synchronized output: terminals that know it show the frame at once,
    // the others ignore the private mode.
    out += "\x1b[?2026h";
    out += body;
    out += "\x1b[?2026l";
  }
  return out;
}

}  // namespace pelmo::tui
