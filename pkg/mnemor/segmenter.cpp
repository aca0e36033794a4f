#include "pkg/mnemor/segmenter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pkg/mnemor/segmenter_data.h"
#include "pkg/textutil/utf8.h"

// Scores must come out bit-for-bit as the reference computes them, or ties
// and near-ties between routes would be broken differently. The build
// compiles this file with -ffp-contract=off so no sum is fused or reordered.

namespace pelmo::mnemor {

namespace {

using segdata::kStates;

// Characters the dictionary pass sees as one block: the ideographs of the
// model's range, ASCII letters and digits, and the few symbols that occur
// inside dictionary words and numbers ("c++", "AT&T", "3.5%", "e-mail").
bool IsBlockChar(char32_t c) {
  if (c >= segdata::kHmmFirst && c <= segdata::kHmmLast) return true;
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' || c == '-';
}

bool IsModelChar(char32_t c) { return c >= segdata::kHmmFirst && c <= segdata::kHmmLast; }

bool IsAsciiAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The states that may precede each state, in ascending state order so that a
// later candidate wins a tie (see segmenter_data.h).
constexpr int kPrev[kStates][2] = {
    /* B */ {segdata::kE, segdata::kS},
    /* E */ {segdata::kB, segdata::kM},
    /* M */ {segdata::kB, segdata::kM},
    /* S */ {segdata::kE, segdata::kS},
};

}  // namespace

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto r = textutil::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char32_t c : text) textutil::AppendRune(out, c);
  return out;
}

// ---- loading ----------------------------------------------------------------

errs::Result<const Segmenter*> Segmenter::Builtin() {
  // The compiled-in blob comes from this build's own converter, and the tests
  // run the full check over it; at start-up the header and section bounds
  // suffice, so loading touches no page of the tables.
  static const errs::Result<Segmenter> loaded = Open(segdata::Embedded(), /*deep=*/false);
  if (!loaded) return errs::Fail(loaded.error());
  return &*loaded;
}

errs::Result<Segmenter> Segmenter::FromData(std::string_view blob) { return Open(blob, /*deep=*/true); }

errs::Result<Segmenter> Segmenter::Open(std::string_view blob, bool deep) {
  auto bad = [](std::string_view why) { return errs::Fail(errs::Errorf("segmenter data: {}", why)); };
  if (reinterpret_cast<uintptr_t>(blob.data()) % alignof(double) != 0) return bad("misaligned");
  segdata::Header h;
  if (blob.size() < sizeof h) return bad("truncated header");
  std::memcpy(&h, blob.data(), sizeof h);
  if (std::memcmp(h.magic, segdata::kMagic, sizeof h.magic) != 0) return bad("bad magic");
  if (h.version != segdata::kVersion) return bad(fmt::format("version {}, want {}", h.version, segdata::kVersion));
  if (h.blob_size != blob.size()) return bad(fmt::format("size {}, header says {}", blob.size(), h.blob_size));
  if (h.node_count == 0 || h.weight_count == 0) return bad("empty tables");

  const uint64_t n = h.node_count;
  auto section = [&](uint64_t off, uint64_t count, size_t elem, size_t align) -> const char* {
    if (off % align != 0 || off > blob.size() || count > (blob.size() - off) / elem) return nullptr;
    return blob.data() + off;
  };
  const char* first_child = section(h.first_child_off, n + 1, sizeof(uint32_t), alignof(uint32_t));
  const char* label = section(h.label_off, n, sizeof(uint32_t), alignof(uint32_t));
  const char* weight_idx = section(h.weight_idx_off, n, sizeof(uint16_t), alignof(uint16_t));
  const char* weights = section(h.weights_off, h.weight_count, sizeof(double), alignof(double));
  const char* root_table = section(h.root_table_off, segdata::kRootTableSize, sizeof(uint32_t), alignof(uint32_t));
  const char* emit = section(h.emit_off, uint64_t{segdata::kHmmCount} * kStates, sizeof(double), alignof(double));
  if (!first_child || !label || !weight_idx || !weights || !root_table || !emit) return bad("section out of bounds");

  Segmenter seg;
  seg.node_count_ = h.node_count;
  seg.first_child_.base = first_child;
  seg.label_.base = label;
  seg.weight_idx_.base = weight_idx;
  seg.weights_.base = weights;
  seg.root_table_.base = root_table;
  seg.emit_.base = emit;
  seg.start_.base = blob.data() + offsetof(segdata::Header, start);
  seg.trans_.base = blob.data() + offsetof(segdata::Header, trans);
  seg.unknown_weight_ = h.unknown_weight;
  if (!deep) return seg;

  // Children lie after their parent and within the table, in ascending label
  // order; lookups rely on both.
  const auto& fc = seg.first_child_;
  if (fc[n] != n) return bad("bad child index");
  for (uint64_t i = 0; i < n; ++i) {
    if (fc[i] <= i || fc[i] > fc[i + 1]) return bad("bad child index");
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint32_t k = fc[i] + 1; k < fc[i + 1]; ++k) {
      if (seg.label_[k - 1] >= seg.label_[k]) return bad("unsorted children");
    }
    if (seg.weight_idx_[i] >= h.weight_count) return bad("bad weight index");
  }
  for (uint32_t c = 0; c < segdata::kRootTableSize; ++c) {
    const uint32_t child = seg.root_table_[c];
    if (child != 0 && (child < fc[0] || child >= fc[1] || seg.label_[child] != c)) return bad("bad root table");
  }
  return seg;
}

// ---- lookups ------------------------------------------------------------------

uint32_t Segmenter::Child(uint32_t node, char32_t c) const {
  if (node == 0 && c < segdata::kRootTableSize) return root_table_[c];
  // Children sit in ascending label order: a lower bound over their labels.
  uint32_t lo = first_child_[node];
  const uint32_t end = first_child_[node + 1];
  uint32_t hi = end;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (label_[mid] < static_cast<uint32_t>(c)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == end || label_[lo] != static_cast<uint32_t>(c)) return 0;  // 0 is the root, never a child
  return lo;
}

bool Segmenter::IsWord(std::u32string_view word) const {
  if (word.empty()) return false;
  uint32_t node = 0;
  for (char32_t c : word) {
    node = Child(node, c);
    if (node == 0) return false;
  }
  return weight_idx_[node] != 0;
}

// ---- cutting --------------------------------------------------------------------

struct Segmenter::Scratch {
  std::vector<double> route_score;
  std::vector<uint32_t> route_end;
  std::vector<double> v;       // Viterbi scores, kStates per position
  std::vector<uint8_t> back;   // best previous state, kStates per position
  std::vector<uint8_t> state;  // decoded state per position
};

void Segmenter::Cut(std::u32string_view text, const WordFn& fn) const {
  Scratch scratch;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    if (IsBlockChar(text[i])) {
      while (j < text.size() && IsBlockChar(text[j])) ++j;
      CutHanBlock(text.substr(i, j - i), scratch, fn);
      i = j;
      continue;
    }
    // Everything else is given one character at a time, except that a CR LF
    // pair stays together.
    while (j < text.size() && !IsBlockChar(text[j])) ++j;
    while (i < j) {
      const size_t len = (text[i] == U'\r' && i + 1 < j && text[i + 1] == U'\n') ? 2 : 1;
      fn(text.substr(i, len));
      i += len;
    }
  }
}

void Segmenter::CutHanBlock(std::u32string_view s, Scratch& scratch, const WordFn& fn) const {
  const size_t n = s.size();
  auto& score = scratch.route_score;
  auto& end = scratch.route_end;
  score.assign(n + 1, 0.0);
  end.assign(n + 1, 0);
  // Best route from each position to the end of the block. Among equal
  // scores the longer word wins.
  for (size_t idx = n; idx-- > 0;) {
    bool found = false;
    double best = 0;
    size_t best_end = idx;
    uint32_t node = 0;
    for (size_t i = idx; i < n; ++i) {
      node = Child(node, s[i]);
      if (node == 0) break;
      const uint16_t w = weight_idx_[node];
      if (w == 0) continue;
      const double val = weights_[w] + score[i + 1];
      if (!found || val >= best) {
        best = val;
        best_end = i;
        found = true;
      }
    }
    if (!found) best = unknown_weight_ + score[idx + 1];
    score[idx] = best;
    end[idx] = static_cast<uint32_t>(best_end);
  }

  // Single characters off the route gather into a buffer; a buffer that is
  // not itself a word goes to the model, which may join them into new words.
  size_t buf = 0, buf_len = 0;
  auto flush = [&] {
    if (buf_len == 1) {
      fn(s.substr(buf, 1));
    } else if (buf_len > 1) {
      const auto run = s.substr(buf, buf_len);
      if (!IsWord(run)) {
        CutUnknown(run, scratch, fn);
      } else {
        for (size_t k = 0; k < buf_len; ++k) fn(run.substr(k, 1));
      }
    }
    buf_len = 0;
  };
  size_t x = 0;
  while (x < n) {
    const size_t y = end[x] + 1;
    if (y - x == 1) {
      if (buf_len == 0) buf = x;
      ++buf_len;
    } else {
      flush();
      fn(s.substr(x, y - x));
    }
    x = y;
  }
  flush();
}

void Segmenter::CutUnknown(std::u32string_view s, Scratch& scratch, const WordFn& fn) const {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (IsModelChar(s[i])) {
      while (j < s.size() && IsModelChar(s[j])) ++j;
      Viterbi(s.substr(i, j - i), scratch, fn);
      i = j;
      continue;
    }
    while (j < s.size() && !IsModelChar(s[j])) ++j;
    // Letters and digits, with an optional decimal part and per cent sign,
    // are one word; the symbols between them are another.
    while (i < j) {
      size_t k = i;
      if (IsAsciiAlnum(s[k])) {
        while (k < j && IsAsciiAlnum(s[k])) ++k;
        if (k + 1 < j && s[k] == U'.' && IsAsciiDigit(s[k + 1])) {
          k += 2;
          while (k < j && IsAsciiDigit(s[k])) ++k;
        }
        if (k < j && s[k] == U'%') ++k;
      } else {
        while (k < j && !IsAsciiAlnum(s[k])) ++k;
      }
      fn(s.substr(i, k - i));
      i = k;
    }
  }
}

void Segmenter::Viterbi(std::u32string_view obs, Scratch& scratch, const WordFn& fn) const {
  const size_t n = obs.size();
  auto& v = scratch.v;
  auto& back = scratch.back;
  v.resize(n * kStates);
  back.resize(n * kStates);
  auto emit = [&](char32_t c, int state) { return emit_[static_cast<size_t>(c - segdata::kHmmFirst) * kStates + state]; };

  for (int y = 0; y < kStates; ++y) v[y] = start_[y] + emit(obs[0], y);
  for (size_t t = 1; t < n; ++t) {
    const double* prev = &v[(t - 1) * kStates];
    for (int y = 0; y < kStates; ++y) {
      const double em = emit(obs[t], y);
      double best = 0;
      int best_state = kPrev[y][0];
      for (int k = 0; k < 2; ++k) {
        const int p = kPrev[y][k];
        const double val = prev[p] + trans_[static_cast<size_t>(p) * kStates + y] + em;
        if (k == 0 || val >= best) {
          best = val;
          best_state = p;
        }
      }
      v[t * kStates + y] = best;
      back[t * kStates + y] = static_cast<uint8_t>(best_state);
    }
  }
  // A word cannot end halfway: the last character is an end or a single.
  const double* last = &v[(n - 1) * kStates];
  int state = last[segdata::kS] >= last[segdata::kE] ? segdata::kS : segdata::kE;
  auto& states = scratch.state;
  states.resize(n);
  for (size_t t = n; t-- > 0;) {
    states[t] = static_cast<uint8_t>(state);
    if (t > 0) state = back[t * kStates + state];
  }

  size_t begin = 0, next = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (states[i]) {
      case segdata::kB:
        begin = i;
        break;
      case segdata::kE:
        fn(obs.substr(begin, i + 1 - begin));
        next = i + 1;
        break;
      case segdata::kS:
        fn(obs.substr(i, 1));
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < n) fn(obs.substr(next));
}

void Segmenter::CutForSearch(std::u32string_view text, const WordFn& fn) const {
  Cut(text, [&](std::u32string_view w) {
    if (w.size() > 2) {
      for (size_t i = 0; i + 2 <= w.size(); ++i) {
        if (IsWord(w.substr(i, 2))) fn(w.substr(i, 2));
      }
    }
    if (w.size() > 3) {
      for (size_t i = 0; i + 3 <= w.size(); ++i) {
        if (IsWord(w.substr(i, 3))) fn(w.substr(i, 3));
      }
    }
    fn(w);
  });
}

std::vector<std::string> Segmenter::Cut(std::string_view text) const {
  std::vector<std::string> out;
  Cut(DecodeUtf8(text), [&](std::u32string_view w) { out.push_back(EncodeUtf8(w)); });
  return out;
}

std::vector<std::string> Segmenter::CutForSearch(std::string_view text) const {
  std::vector<std::string> out;
  CutForSearch(DecodeUtf8(text), [&](std::u32string_view w) { out.push_back(EncodeUtf8(w)); });
  return out;
}

}  // namespace pelmo::mnemor
