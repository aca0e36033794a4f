// SharedText: the text of a content block, held in one immutable buffer that
// every copy of the block shares.
//
// A conversation is copied whole many times a turn: the request's snapshot
// of the history, the token estimate, a save, the index. With plain strings
// each copy duplicated every text, so a 50 MB piped input was held once per
// copy at the peak of a model call. Copying a SharedText copies a reference;
// changing one (assignment, +=, Edit) gives it a buffer of its own and leaves
// the other copies as they were (copy-on-write).
//
// Thread safety: as for std::string, one SharedText object must not be read
// and written at once. Distinct objects that share a buffer may be used from
// any threads at once: a buffer is never written while two objects hold it,
// so a copy taken under the history's lock may be read on another thread
// while the history's own text is replaced or appended to.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace pelmo::llm {

class SharedText {
 public:
  SharedText() noexcept = default;
  // Implicit: a block's text is built from strings everywhere. The string is
  // moved into the buffer, never copied when passed as an rvalue.
  SharedText(std::string text);  // NOLINT(google-explicit-constructor)
  SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const char* text) : SharedText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  SharedText(const SharedText&) noexcept = default;
  SharedText(SharedText&&) noexcept = default;
  SharedText& operator=(const SharedText&) noexcept = default;
  SharedText& operator=(SharedText&&) noexcept = default;

  const std::string& str() const noexcept { return buf_ ? *buf_ : Empty(); }
  std::string_view view() const noexcept { return str(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const noexcept { return str(); }    // NOLINT(google-explicit-constructor)

  size_t size() const noexcept { return str().size(); }
  size_t length() const noexcept { return str().size(); }
  bool empty() const noexcept { return !buf_ || buf_->empty(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  std::string::const_iterator begin() const noexcept { return str().begin(); }
  std::string::const_iterator end() const noexcept { return str().end(); }
  char operator[](size_t i) const noexcept { return str()[i]; }
  char front() const noexcept { return str().front(); }
  char back() const noexcept { return str().back(); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = std::string::npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = std::string::npos) const noexcept { return view().rfind(c, pos); }
  std::string substr(size_t pos = 0, size_t n = std::string::npos) const { return str().substr(pos, n); }

  // A string to change in place: the buffer itself when no other SharedText
  // holds it, else a private copy first. The reference is valid until the
  // next call on this object.
  std::string& Edit();
  SharedText& operator+=(std::string_view s);
  void clear() noexcept { buf_.reset(); }
  // The text as a string of the caller's: the buffer is moved out when no
  // other SharedText holds it, else copied. Leaves this text empty.
  std::string Take();

  // True when both hold the same buffer (so neither text was copied), or
  // both are empty.
  bool SharesBufferWith(const SharedText& other) const noexcept { return buf_ == other.buf_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.buf_ == b.buf_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) noexcept { return a.view() <=> b.view(); }
  friend auto operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }

  friend std::string operator+(const SharedText& a, std::string_view b) { return Join(a.view(), b); }
  friend std::string operator+(std::string_view a, const SharedText& b) { return Join(a, b.view()); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return Join(a.view(), b); }
  friend std::string operator+(const std::string& a, const SharedText& b) { return Join(a, b.view()); }
  friend std::string operator+(const SharedText& a, const char* b) { return Join(a.view(), b); }
  friend std::string operator+(const char* a, const SharedText& b) { return Join(a, b.view()); }

 private:
  // The shared buffer with its own count of holders. Not std::shared_ptr:
  // telling "no one else holds it" needs an acquiring read of the count
  // (so every holder's reads happen before our writes), which shared_ptr's
  // relaxed use_count cannot give without a fence.
  struct Buffer {
    std::atomic<long> holders{1};
    std::string text;
  };
  class Ref {
   public:
    Ref() noexcept = default;
    explicit Ref(std::string text) : p_(new Buffer{.text = std::move(text)}) {}
    Ref(const Ref& o) noexcept : p_(o.p_) {
      if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(const Ref& o) noexcept {
      Ref(o).swap(*this);
      return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
      Ref(std::move(o)).swap(*this);
      return *this;
    }
    ~Ref() { reset(); }
    void reset() noexcept {
      if (p_ && p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
      p_ = nullptr;
    }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
    bool Unique() const noexcept { return p_ && p_->holders.load(std::memory_order_acquire) == 1; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    std::string& operator*() const noexcept { return p_->text; }
    std::string* operator->() const noexcept { return &p_->text; }
    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }

   private:
    Buffer* p_ = nullptr;
  };

  static const std::string& Empty() noexcept;
  static std::string Join(std::string_view a, std::string_view b);

  // Null for the empty text. Written through only by Edit and Take, and
  // only while this object is its one holder.
  Ref buf_;
};

std::ostream& operator<<(std::ostream& os, const SharedText& text);

}  // namespace pelmo::llm
