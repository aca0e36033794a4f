#include "pkg/llm/shared_text.h"

#include <atomic>
#include <ostream>
#include <utility>

namespace pelmo::llm {

namespace {

// Whether `buf` is held by no other SharedText. The count is read relaxed;
// the fence orders every access other holders made before letting go (their
// release of the count) before our writes.
bool Unique(const std::shared_ptr<std::string>& buf) {
  if (buf.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

SharedText::SharedText(std::string text) {
  if (!text.empty()) buf_ = std::make_shared<std::string>(std::move(text));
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
    buf_ = std::make_shared<std::string>();
  } else if (!Unique(buf_)) {
    buf_ = std::make_shared<std::string>(*buf_);
  }
  return *buf_;
}

SharedText& SharedText::operator+=(std::string_view s) {
  if (!s.empty()) Edit().append(s);
  return *this;
}

std::string SharedText::Take() {
  std::shared_ptr<std::string> buf = std::move(buf_);
  if (!buf) return {};
  if (Unique(buf)) return std::move(*buf);
  return *buf;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.view(); }

}  // namespace pelmo::llm
