#include "pkg/render/writer.h"

#include <unistd.h>

#include <cstdlib>

namespace pelmo::render {

namespace {

constexpr unsigned char kESC = 0x1b;
constexpr unsigned char kBEL = 0x07;
// An unterminated sequence stops swallowing text after this many bytes: the
// introducer was never written, so what follows is plain text to the
// terminal, and a stray OSC must not hide the rest of an answer.
constexpr size_t kMaxSequenceBytes = 64 << 10;

bool KeptControl(unsigned char b) { return b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

void ControlFilter::Reset() {
  state_ = State::kGround;
  pending_c2_ = false;
  seq_bytes_ = 0;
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
      } else if (b < 0x20 || b == 0x7f) {
        if (KeptControl(b)) out.push_back(static_cast<char>(b));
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

std::string ControlFilter::Finish() {
  std::string out;
  // A lone 0xC2 at the very end is an incomplete character, not a control:
  // hand it on as the text had it.
  if (pending_c2_ && state_ == State::kGround) out.push_back(static_cast<char>(0xc2));
  Reset();
  return out;
}

std::string StripControls(std::string_view text) {
  ControlFilter f;
  std::string out = f.Feed(text);
  out += f.Finish();
  return out;
}

std::shared_ptr<TextWriter> TextWriter::ForFile(std::FILE* f) {
  return ForFile(f, f != nullptr && ::isatty(::fileno(f)) == 1);
}

std::shared_ptr<TextWriter> TextWriter::ForFile(std::FILE* f, bool filter) {
  return std::make_shared<TextWriter>(
      [f](std::string_view s) {
        if (f == nullptr || s.empty()) return;
        std::fwrite(s.data(), 1, s.size(), f);
        std::fflush(f);
      },
      filter);
}

void TextWriter::Own(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  sink_(text);
}

void TextWriter::Foreign(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!filter_) {
    if (!text.empty()) sink_(text);
    return;
  }
  std::string safe = stream_.Feed(text);
  if (!safe.empty()) sink_(safe);
}

void TextWriter::ForeignPiece(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!filter_) {
    if (!text.empty()) sink_(text);
    return;
  }
  std::string safe = StripControls(text);
  if (!safe.empty()) sink_(safe);
}

bool ColorOff(bool no_color_flag) {
  if (no_color_flag) return true;
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

}  // namespace pelmo::render
