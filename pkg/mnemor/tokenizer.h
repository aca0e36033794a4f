// The search tokenizer: turns free text into one line of space-separated
// tokens for the full-text tables (index form) and for match expressions
// (query form).
//
// Both forms give Han ideographs one token each and everything else as
// lower-cased runs of letters and decimal digits. SQLite's unicode61
// tokenizer then only has to split on the spaces, so all language-specific
// work happens here.
//
// Query form: those tokens in text order, each kept only the first time.
//
// Index form: the same token stream, but complete: a repeated token stays at
// every place it occurs. FTS5 matches a phrase against consecutive token
// positions, so dropping a repeat would break every phrase that runs across
// it ("数据库" in "据说数据库很快" repeats 据; "error handling" after an
// earlier "error"). Behind the stream come the words of the dictionary
// segmenter, in search mode, once each and only those not already in the
// stream. Only segments holding an ideograph are kept: each becomes one
// full-text token of several ideographs, which no query form ever contains,
// so the segments can neither break nor fake a phrase match. Segments
// without an ideograph are left out because the stream already holds their
// letters and digits, in order; as extra tokens they would make single
// letters and pieces of words match (the segmenter gives Cyrillic and
// accented text one letter at a time).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/mnemor/segmenter.h"

namespace pelmo::mnemor {

// Loads the segmenter for a Tokenizer; the result must live until the
// process ends.
using SegmenterLoader = std::function<errs::Result<const Segmenter*>()>;

class Tokenizer {
 public:
  // A tokenizer over the built-in segmenter, not yet loaded.
  Tokenizer();
  // A tokenizer whose Init calls `loader` (tests inject failures this way).
  explicit Tokenizer(SegmenterLoader loader);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Loads the segmenter the first time it is called; every call returns the
  // result of that one load. Concurrent first callers wait for it.
  errs::Status Init();

  // True once the segmenter loaded without error. While false, the index
  // form carries no segments.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // The two forms. Never fail; safe for concurrent use, also while Init runs.
  std::string TokensForIndex(std::string_view text) const;
  std::string TokensForQuery(std::string_view text) const;

 private:
  std::string Tokens(std::string_view text, bool index) const;

  SegmenterLoader loader_;
  std::once_flag init_once_;
  std::optional<errs::Error> init_err_;  // written once, inside init_once_
  const Segmenter* seg_ = nullptr;       // published by ready_
  std::atomic<bool> ready_{false};
};

// The process-wide tokenizer, created and initialised on the first call
// (concurrent first callers wait). Always usable: after a failed load it is
// unready and its Init returns the kept error. Nothing is printed; callers
// that must not run unready (the daemon) check Init themselves.
Tokenizer& Default();

// True for a code point of the ideograph ranges that get one token each:
// U+4E00–U+9FFF, U+3400–U+4DBF and U+20000–U+2A6DF.
bool IsCJK(char32_t cp);

// True when the text holds no letter (category L) and no decimal digit (Nd).
// Invalid UTF-8 reads as U+FFFD, which is neither.
bool IsAllPunct(std::string_view text);

}  // namespace pelmo::mnemor
