#include "pkg/mnemor/tokenizer.h"

#include <exception>
#include <vector>
#include <utility>

#include "pkg/textutil/utf8.h"

namespace pelmo::mnemor {

namespace {

std::u32string_view TrimSpace(std::u32string_view s) {
  while (!s.empty() && textutil::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && textutil::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The ordered token list of one call, and the set of tokens it holds. A
// token is written straight into the output and taken back when it is
// dropped; the set (open addressing) refers to tokens by their place in the
// output, so no token is copied or allocated on its own.
class TokenList {
 public:
  // Starts a token; its bytes are appended to out() until Commit.
  void Begin() {
    mark_ = out_.size();
    if (!out_.empty()) out_.push_back(' ');
    start_ = out_.size();
  }
  std::string& out() { return out_; }
  // Ends the token. It stays unless it is empty or, with `once`, the list
  // already holds it.
  void Commit(bool once) {
    const size_t len = out_.size() - start_;
    if (len == 0 || (!Insert(start_, len) && once)) out_.resize(mark_);
  }
  std::string Release() { return std::move(out_); }

 private:
  struct Slot {
    size_t hash = 0;
    size_t pos = 0;
    size_t len = 0;  // 0: free
  };

  std::string_view View(size_t pos, size_t len) const { return std::string_view(out_).substr(pos, len); }

  // Adds the token at [pos, pos+len); false when an equal one is held.
  bool Insert(size_t pos, size_t len) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const size_t hash = std::hash<std::string_view>()(View(pos, len));
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.len == 0) {
        s = Slot{hash, pos, len};
        ++count_;
        return true;
      }
      if (s.hash == hash && s.len == len && View(s.pos, s.len) == View(pos, len)) return false;
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.len == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].len != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::string out_;
  size_t mark_ = 0, start_ = 0;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace

bool IsCJK(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF);
}

bool IsAllPunct(std::string_view text) {
  while (!text.empty()) {
    const auto r = textutil::DecodeRune(text);
    if (textutil::IsLetterOrDigit(r.rune)) return false;
    text.remove_prefix(r.width);
  }
  return true;
}

Tokenizer::Tokenizer() : Tokenizer(SegmenterLoader(&Segmenter::Builtin)) {}

Tokenizer::Tokenizer(SegmenterLoader loader) : loader_(std::move(loader)) {}

errs::Status Tokenizer::Init() {
  std::call_once(init_once_, [this] {
    errs::Result<const Segmenter*> seg = errs::Fail("no segmenter loader");
    try {
      if (loader_) seg = loader_();
    } catch (const std::exception& e) {
      seg = errs::Fail(errs::Errorf("load segmenter: {}", e.what()));
    }
    if (seg && *seg == nullptr) seg = errs::Fail("load segmenter: no segmenter");
    if (!seg) {
      init_err_ = seg.error();
      return;
    }
    seg_ = *seg;
    ready_.store(true, std::memory_order_release);
  });
  if (init_err_) return errs::Fail(*init_err_);
  return {};
}

std::string Tokenizer::TokensForIndex(std::string_view text) const { return Tokens(text, true); }

std::string Tokenizer::TokensForQuery(std::string_view text) const { return Tokens(text, false); }

std::string Tokenizer::Tokens(std::string_view text, bool index) const {
  const std::u32string decoded = DecodeUtf8(text);
  const std::u32string_view trimmed = TrimSpace(decoded);
  if (trimmed.empty()) return {};

  // The index form keeps repeats in the stream; see the header.
  const bool once = !index;
  TokenList list;
  bool in_run = false;
  for (char32_t c : trimmed) {
    if (IsCJK(c)) {
      if (in_run) list.Commit(once);
      in_run = false;
      list.Begin();
      textutil::AppendRune(list.out(), c);
      list.Commit(once);
    } else if (textutil::IsLetterOrDigit(c)) {
      if (!in_run) list.Begin();
      in_run = true;
      textutil::AppendRune(list.out(), textutil::ToLowerRune(c));
    } else if (in_run) {
      list.Commit(once);
      in_run = false;
    }
  }
  if (in_run) list.Commit(once);

  if (index && ready()) {
    seg_->CutForSearch(trimmed, [&](std::u32string_view word) {
      word = TrimSpace(word);
      bool has_ideograph = false;
      for (char32_t c : word) {
        if (!textutil::IsLetterOrDigit(c)) return;
        has_ideograph = has_ideograph || IsCJK(c);
      }
      if (!has_ideograph) return;
      list.Begin();
      for (char32_t c : word) textutil::AppendRune(list.out(), textutil::ToLowerRune(c));
      list.Commit(true);
    });
  }
  return list.Release();
}

Tokenizer& Default() {
  // Never destroyed: threads may still tokenize while the process exits.
  static Tokenizer* const instance = [] {
    auto* tk = new Tokenizer();
    (void)tk->Init();  // a failure is kept in the instance and returned by Init
    return tk;
  }();
  return *instance;
}

}  // namespace pelmo::mnemor
