/*
 * Gives the copy-on-write text its slower paths: a change or a handover looks at the holder count
 * first and copies the bytes only when someone else still holds the buffer.
 */
#include "pkg/llm/shared_text.h"

#include <ostream>
#include <utility>

namespace pelmo::llm {

SharedText::SharedText(std::string text) {
  if (!text.empty()) buf_ = Ref(std::move(text));
}

const std::string& SharedText::Empty() noexcept {
  static const std::string empty;
  return empty;
}

std::string SharedText::Join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::string& SharedText::Edit() {
  if (!buf_) {
    buf_ = Ref(std::string());
  } else if (!buf_.Unique()) {
    buf_ = Ref(*buf_);
  }
  return *buf_;
}

SharedText& SharedText::operator+=(std::string_view s) {
  if (!s.empty()) Edit().append(s);
  return *this;
}

std::string SharedText::Take() {
  // Emptying buf_ first leaves this text empty on each return path below, the copying one
  // included.
  Ref buf = std::move(buf_);
  if (!buf) return {};
  if (buf.Unique()) return std::move(*buf);
  return *buf;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.view(); }

}  // namespace pelmo::llm
