// Chinese word segmentation in the manner of jieba: dictionary words found
// through a prefix trie form a graph of possible words, the most probable
// route through it wins, and runs of characters the dictionary does not
// cover go through a hidden Markov model (Viterbi over begin/middle/end/
// single states). Search mode also yields the dictionary words of two and
// three characters found inside longer words.
//
// The segments are exactly those of jieba's cut_for_search(text, HMM=True)
// over the same dictionary, non-Han text included: the search index relies
// on that dictionary's behaviour, and tests compare against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::mnemor {

// Decodes UTF-8 the way the rest of the system does (pkg/textutil): a byte
// that does not begin a valid sequence reads as one U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);

// A segmenter over read-only data. Copies are cheap and share the data.
// Safe for concurrent use: every call keeps its own working state.
class Segmenter {
 public:
  // Called with each segment, a view into the text being cut; valid only
  // during the call.
  using WordFn = std::function<void(std::u32string_view word)>;

  // The segmenter over the data compiled into the program. The first call
  // checks the data's header and section bounds (microseconds; the tables'
  // structure is checked by the tests, over this same blob); later calls
  // return the same result. The segmenter lives until the process ends.
  static errs::Result<const Segmenter*> Builtin();

  // A segmenter over a blob in the layout of segmenter_data.h, after a
  // structural check that makes every later lookup stay inside the blob.
  // REQUIRES: the blob outlives the segmenter and is 8-byte aligned.
  static errs::Result<Segmenter> FromData(std::string_view blob);

  // The words of the text, in order; together they spell the text.
  void Cut(std::u32string_view text, const WordFn& fn) const;
  std::vector<std::string> Cut(std::string_view text) const;

  // Search mode: each word of Cut, preceded by its two-character and then its
  // three-character pieces that are dictionary words (pieces only of words
  // longer than the piece).
  void CutForSearch(std::u32string_view text, const WordFn& fn) const;
  std::vector<std::string> CutForSearch(std::string_view text) const;

  // True when the dictionary lists the word with a positive frequency.
  bool IsWord(std::u32string_view word) const;

  uint32_t node_count() const { return node_count_; }

 private:
  struct Scratch;

  Segmenter() = default;
  static errs::Result<Segmenter> Open(std::string_view blob, bool deep);
  uint32_t Child(uint32_t node, char32_t c) const;
  void CutHanBlock(std::u32string_view block, Scratch& scratch, const WordFn& fn) const;
  void CutUnknown(std::u32string_view run, Scratch& scratch, const WordFn& fn) const;
  void Viterbi(std::u32string_view run, Scratch& scratch, const WordFn& fn) const;

  // A table of T laid out in the data blob. The blob's bytes are not T
  // objects, so elements are read by copying them out (a plain load once
  // compiled), never through a T pointer.
  template <typename T>
  struct Table {
    const char* base = nullptr;
    T operator[](size_t i) const {
      T v;
      std::memcpy(&v, base + i * sizeof(T), sizeof(T));
      return v;
    }
  };

  uint32_t node_count_ = 0;
  Table<uint32_t> first_child_;
  Table<uint32_t> label_;
  Table<uint16_t> weight_idx_;
  Table<double> weights_;
  Table<uint32_t> root_table_;
  Table<double> emit_;
  Table<double> start_;
  Table<double> trans_;  // row-major, kStates x kStates
  double unknown_weight_ = 0;
};

}  // namespace pelmo::mnemor
