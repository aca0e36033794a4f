#include "pkg/termout/writer.h"

#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

#include "pkg/platform/system.h"
#include "pkg/platform/terminal_line.h"

namespace pelmo::termout {

namespace {

constexpr unsigned char kESC = 0x1b;
constexpr unsigned char kBEL = 0x07;
// An unterminated sequence stops swallowing text after this many bytes: the
// introducer was never written, so what follows is plain text to the
// terminal, and a stray OSC must not hide the rest of an answer.
constexpr size_t kMaxSequenceBytes = 64 << 10;

bool KeptControl(unsigned char b) { return b == '\t' || b == '\n' || b == '\r'; }

constexpr char kEscapedCR[] = "\\r";

// Lead bytes of the bidirectional formatting characters: U+061C is D8 9C;
// U+200E, U+200F, U+202A..U+202E and U+2066..U+2069 are E2 80 xx / E2 81 xx.
bool BidiLead(unsigned char b) { return b == 0xd8 || b == 0xe2; }

bool IsBidiControl(char32_t r) {
  return r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

// Our own colour: ESC "[", parameters of digits and ";", "m".
bool IsSGR(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[' || s.back() != 'm') return false;
  for (char c : s.substr(2, s.size() - 3)) {
    if (c != ';' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

std::string StripLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const bool crlf = nl != std::string_view::npos && !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    out += StripControls(line);
    if (nl == std::string_view::npos) return out;
    out += crlf ? "\r\n" : "\n";
    start = nl + 1;
  }
}

void ControlFilter::Reset() {
  state_ = State::kGround;
  pending_c2_ = false;
  pending_cr_ = false;
  held_.clear();
  seq_bytes_ = 0;
}

bool ControlFilter::Held(unsigned char b, std::string& out) {
  const auto lead = static_cast<unsigned char>(held_[0]);
  const bool continues = (b & 0xc0) == 0x80;
  // Only E2 80 and E2 81 can still become a bidi control.
  const bool may_be_bidi = continues && (lead == 0xd8 || held_.size() == 2 || b == 0x80 || b == 0x81);
  if (!may_be_bidi) {
    out += held_;
    held_.clear();
    if (!continues) return false;
    out.push_back(static_cast<char>(b));
    return true;
  }
  held_.push_back(static_cast<char>(b));
  const size_t need = lead == 0xd8 ? 2 : 3;
  if (held_.size() < need) return true;
  char32_t r = lead == 0xd8 ? ((lead & 0x1fu) << 6) | (b & 0x3fu)
                            : ((lead & 0x0fu) << 12) | ((static_cast<unsigned char>(held_[1]) & 0x3fu) << 6) |
                                  (b & 0x3fu);
  if (IsBidiControl(r)) {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
  } else {
    out += held_;
  }
  held_.clear();
  return true;
}

// An 8-bit control written as UTF-8 (0xC2 then b, b in 0x80..0x9F): the
// string and CSI introducers open a sequence like their ESC forms; the rest
// are dropped alone.
void ControlFilter::C1(unsigned char b) {
  seq_bytes_ = 0;
  switch (b) {
    case 0x9b:  // CSI
      state_ = State::kCSI;
      break;
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9d:  // OSC
    case 0x9e:  // PM
    case 0x9f:  // APC
      state_ = State::kString;
      break;
    default:  // ST and the others end or open nothing we show
      state_ = State::kGround;
      break;
  }
}

void ControlFilter::Byte(unsigned char b, std::string& out) {
  // Both are held only in the ground state, and only one at a time.
  if (pending_cr_) {
    pending_cr_ = false;
    if (b == '\n') {
      out += "\r\n";
      return;
    }
    out += kEscapedCR;
  }
  if (!held_.empty() && Held(b, out)) return;
  if (pending_c2_) {
    pending_c2_ = false;
    if (b >= 0x80 && b <= 0x9f) {
      if (state_ == State::kString || state_ == State::kStringEsc) {
        if (b == 0x9c) state_ = State::kGround;  // ST ends the string
        return;
      }
      C1(b);
      return;
    }
    if (state_ == State::kGround) out.push_back(static_cast<char>(0xc2));
  }
  if (b == 0xc2) {
    // Inside a CSI a non-ASCII byte ends nothing; keep scanning.
    pending_c2_ = true;
    return;
  }
  switch (state_) {
    case State::kGround:
      if (b == kESC) {
        state_ = State::kEsc;
        seq_bytes_ = 0;
      } else if (b == '\r' && cr_ == LoneCR::kEscape) {
        pending_cr_ = true;
      } else if (b < 0x20 || b == 0x7f) {
        if (KeptControl(b)) out.push_back(static_cast<char>(b));
      } else if (BidiLead(b)) {
        held_.push_back(static_cast<char>(b));
      } else {
        out.push_back(static_cast<char>(b));
      }
      return;
    case State::kEsc:
      if (b == '[') {
        state_ = State::kCSI;
      } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
        state_ = State::kString;
      } else if (b >= 0x20 && b <= 0x2f) {
        state_ = State::kEscIntermediate;
      } else if (b == kESC || b < 0x20) {
        // stays: a control inside an escape is swallowed with it
      } else {
        state_ = State::kGround;  // a two-byte sequence (ESC c resets the terminal)
      }
      return;
    case State::kEscIntermediate:
      if (b >= 0x20 && b <= 0x2f) return;
      state_ = b == kESC ? State::kEsc : State::kGround;
      return;
    case State::kCSI:
      if (b >= 0x40 && b <= 0x7e) {
        state_ = State::kGround;
      } else if (b == kESC) {
        state_ = State::kEsc;
      } else if (++seq_bytes_ > kMaxSequenceBytes) {
        state_ = State::kGround;
      }
      return;
    case State::kString:
      if (b == kBEL) {
        state_ = State::kGround;
      } else if (b == kESC) {
        state_ = State::kStringEsc;
      } else if (++seq_bytes_ > kMaxSequenceBytes) {
        state_ = State::kGround;
      }
      return;
    case State::kStringEsc:
      if (b == '\\') {
        state_ = State::kGround;
        return;
      }
      // Any other ESC ends the string and starts a sequence of its own.
      state_ = State::kEsc;
      Byte(b, out);
      return;
  }
}

std::string ControlFilter::Feed(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) Byte(static_cast<unsigned char>(c), out);
  return out;
}

std::string ControlFilter::Flush() {
  std::string out;
  // A lone 0xC2 or bidi lead at the very end is an incomplete character,
  // not a control: hand it on as the text had it.
  if (pending_c2_ && state_ == State::kGround) {
    out.push_back(static_cast<char>(0xc2));
    pending_c2_ = false;
  }
  out += held_;
  held_.clear();
  // Whatever comes next is not this text's line feed.
  if (pending_cr_) out += kEscapedCR;
  pending_cr_ = false;
  return out;
}

std::string ControlFilter::Finish() {
  std::string out = Flush();
  Reset();
  return out;
}

std::string StripControls(std::string_view text, ControlFilter::LoneCR cr) {
  ControlFilter f(cr);
  std::string out = f.Feed(text);
  out += f.Finish();
  return out;
}

StreamKind TextWriter::Classify(std::FILE* f, bool no_color_flag) {
  const int fd = f != nullptr ? ::fileno(f) : -1;
  return StreamKind{fd >= 0 && platform::IsTerminal(fd), platform::ColorOn(fd, no_color_flag)};
}

std::shared_ptr<TextWriter> TextWriter::ForFile(std::FILE* f, bool no_color_flag) {
  return ForFile(f, Classify(f, no_color_flag));
}

std::shared_ptr<TextWriter> TextWriter::ForFile(std::FILE* f, StreamKind kind) {
  auto w = std::make_shared<TextWriter>(
      [f](std::string_view s) {
        if (f == nullptr || s.empty()) return;
        platform::SharedWrite(::fileno(f), s, [&] {
          std::fwrite(s.data(), 1, s.size(), f);
          std::fflush(f);
        });
      },
      kind);
  w->fd_ = f != nullptr ? ::fileno(f) : -1;
  return w;
}

std::string TextWriter::HeldLocked() {
  // A CR or a character start the stream still holds belongs before what is
  // written now; held past it, it would land after it.
  return filter_ ? stream_.Flush() : std::string();
}

void TextWriter::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = HeldLocked();
  if (filter_) {
    out += StripLines(text);
  } else {
    out.append(text);
  }
  if (!out.empty()) sink_(out);
}

void TextWriter::WriteStream(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!filter_) {
    if (!text.empty()) sink_(text);
    return;
  }
  std::string safe = stream_.Feed(text);
  if (!safe.empty()) sink_(safe);
}

void TextWriter::Style(std::string_view sgr) {
  if (!color_ || !IsSGR(sgr)) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = HeldLocked();
  out.append(sgr);
  sink_(out);
}

void TextWriter::EndLine() {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::string held = HeldLocked(); !held.empty()) sink_(held);
  // The place knows whether the line is still open; a plain sink has no
  // place, and the caller's word stands.
  if (fd_ >= 0) {
    platform::EndOpenLine(fd_);
    return;
  }
  sink_("\n");
}

}  // namespace pelmo::termout
