#include "pkg/tokens/encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <span>

#include "pkg/tokens/split.h"

namespace pelmo::tokens {

namespace {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;

// Pieces up to this many bytes are merged with linear scans over a small
// array, which beats a heap on the short pieces of prose and code; longer
// ones (long runs of CJK letters, minified data) go through a heap so they
// stay O(n log n).
constexpr size_t kSmallPiece = 24;

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// The n (<= 8) bytes at p as an integer; reads a whole word when the buffer
// allows, which is nearly always, and masks off the bytes past n (the high
// ones, as the load is little-endian).
static_assert(std::endian::native == std::endian::little, "LoadUpTo8 assumes little-endian loads");
inline uint64_t LoadUpTo8(const unsigned char* p, size_t n, const unsigned char* limit) {
  uint64_t v = 0;
  if (limit - p >= 8) {
    std::memcpy(&v, p, 8);
    if (n < 8) v &= (uint64_t{1} << (8 * n)) - 1;
  } else {
    std::memcpy(&v, p, n);
  }
  return v;
}

inline uint64_t ShortHash(uint64_t key, size_t n) { return Mix(key ^ (uint64_t(n) << 59) ^ n); }

// REQUIRES: n > 8.
inline uint64_t LongHash(const unsigned char* p, size_t n) {
  uint64_t h = uint64_t(n) * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3ull + 0x2545F4914F6CDD1Dull;
  }
  if (i < n) {
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8);  // the last 8 bytes, overlapping
    h = (h ^ w) * 0x100000001B3ull + 0x2545F4914F6CDD1Dull;
  }
  return Mix(h);
}

// Most lookups during merging are for byte strings that are no token. A bit
// per hash value, in a set small enough to stay in cache, turns nearly all of
// those away before the (much larger) table is touched.
constexpr int kFilterBits = 21;
inline uint64_t FilterIndex(uint64_t hash) { return hash >> (64 - kFilterBits); }

// Equality of n > 8 bytes; most tokens that long are at most 16 bytes, which
// two overlapping word compares settle without a call.
inline bool SameBytes(const void* a, const void* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&a1, static_cast<const char*>(a) + n - 8, 8);
  std::memcpy(&b1, static_cast<const char*>(b) + n - 8, 8);
  return a0 == b0 && a1 == b1;
}

size_t TableSizeFor(size_t entries) {
  size_t size = 16;
  while (size * 3 < entries * 4) size <<= 1;  // load at most three quarters
  return size;
}

// Output of the piece encoder: the ids themselves, or just how many.
class Collector {
 public:
  static constexpr bool kWantsIds = true;
  explicit Collector(std::vector<uint32_t>* out) : out_(out) {}
  void Push(uint32_t id) { out_->push_back(id); }
  void PushMany(size_t n) = delete;

 private:
  std::vector<uint32_t>* out_;
};

class Counter {
 public:
  static constexpr bool kWantsIds = false;
  void Push(uint32_t) { ++count_; }
  void PushMany(size_t n) { count_ += n; }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

}  // namespace

struct Encoder::ShortSlot {
  uint64_t key;
  uint32_t rank;
  uint32_t len;  // 0 marks an empty slot
};

struct Encoder::LongSlot {
  uint64_t hash;
  uint32_t rank;
  uint32_t len;  // 0 marks an empty slot
};

struct Encoder::Owned {
  std::string pool;
  std::vector<uint32_t> offsets, pair_rank;
  std::vector<ShortSlot> short_slots;
  std::vector<LongSlot> long_slots;
  std::vector<uint64_t> filter;
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

errs::Result<std::unique_ptr<Encoder>> Encoder::FromTable(std::string_view table) {
  auto bad = [](std::string why) { return errs::Fail(errs::Error::Plain("token table: " + std::move(why))); };
  const auto* b = reinterpret_cast<const unsigned char*>(table.data());
  if (table.size() < 4) return bad("too short");
  const uint32_t count = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (count < 256 || count > (1u << 24)) return bad("implausible token count " + std::to_string(count));
  if (table.size() - 4 < size_t(count) * 2) return bad("truncated");

  std::unique_ptr<Encoder> enc(new Encoder());
  auto own = std::make_unique<Owned>();
  own->offsets.reserve(size_t(count) + 1);
  own->pool.reserve(table.size());
  size_t pos = 4;
  size_t shorts = 0, longs = 0;
  for (uint32_t r = 0; r < count; ++r) {
    if (pos >= table.size()) return bad("truncated at rank " + std::to_string(r));
    const size_t len = b[pos++];
    if (len == 0) return bad("empty token at rank " + std::to_string(r));
    if (table.size() - pos < len) return bad("truncated at rank " + std::to_string(r));
    own->offsets.push_back(uint32_t(own->pool.size()));
    own->pool.append(table.data() + pos, len);
    pos += len;
    if (len >= 3 && len <= 8) ++shorts;
    if (len > 8) ++longs;
    enc->max_token_len_ = std::max(enc->max_token_len_, len);
  }
  if (pos != table.size()) return bad("trailing bytes after " + std::to_string(count) + " tokens");
  own->offsets.push_back(uint32_t(own->pool.size()));

  std::fill(std::begin(enc->byte_rank_), std::end(enc->byte_rank_), kNoRank);
  own->pair_rank.assign(size_t{1} << 16, kNoRank);
  own->short_slots.assign(TableSizeFor(shorts), ShortSlot{0, 0, 0});
  enc->short_mask_ = own->short_slots.size() - 1;
  own->long_slots.assign(TableSizeFor(longs), LongSlot{0, 0, 0});
  enc->long_mask_ = own->long_slots.size() - 1;
  own->filter.assign((size_t{1} << kFilterBits) / 64, 0);

  const auto* pool = reinterpret_cast<const unsigned char*>(own->pool.data());
  const unsigned char* pool_end = pool + own->pool.size();
  for (uint32_t r = 0; r < count; ++r) {
    const unsigned char* p = pool + own->offsets[r];
    const size_t len = own->offsets[r + 1] - own->offsets[r];
    bool fresh = true;
    if (len == 1) {
      fresh = enc->byte_rank_[p[0]] == kNoRank;
      enc->byte_rank_[p[0]] = r;
    } else if (len == 2) {
      uint32_t& slot = own->pair_rank[size_t(p[0]) << 8 | p[1]];
      fresh = slot == kNoRank;
      slot = r;
    } else if (len <= 8) {
      const uint64_t key = LoadUpTo8(p, len, pool_end);
      const uint64_t h = ShortHash(key, len);
      own->filter[FilterIndex(h) / 64] |= uint64_t{1} << (FilterIndex(h) % 64);
      for (uint64_t i = h & enc->short_mask_;; i = (i + 1) & enc->short_mask_) {
        ShortSlot& s = own->short_slots[i];
        if (s.len == 0) {
          s = ShortSlot{key, r, uint32_t(len)};
          break;
        }
        if (s.key == key && s.len == len) {
          fresh = false;
          break;
        }
      }
    } else {
      const uint64_t h = LongHash(p, len);
      own->filter[FilterIndex(h) / 64] |= uint64_t{1} << (FilterIndex(h) % 64);
      for (uint64_t i = h & enc->long_mask_;; i = (i + 1) & enc->long_mask_) {
        LongSlot& s = own->long_slots[i];
        if (s.len == 0) {
          s = LongSlot{h, r, uint32_t(len)};
          break;
        }
        if (s.hash == h && s.len == len && std::memcmp(pool + own->offsets[s.rank], p, len) == 0) {
          fresh = false;
          break;
        }
      }
    }
    if (!fresh) return bad("token of rank " + std::to_string(r) + " appears twice");
  }
  for (int c = 0; c < 256; ++c) {
    // Every byte must be a token, or some texts would have no encoding.
    if (enc->byte_rank_[c] == kNoRank) return bad("byte " + std::to_string(c) + " is not a token");
  }
  enc->pool_ = own->pool;
  enc->offsets_ = own->offsets;
  enc->pair_rank_ = own->pair_rank;
  enc->short_ = own->short_slots;
  enc->long_ = own->long_slots;
  enc->filter_ = own->filter;
  enc->owned_ = std::move(own);
  return enc;
}

namespace {

// The image: a header of little-endian u64 fields, then the arrays, each
// starting on an 8-byte boundary, then the token bytes.
constexpr uint64_t kImageMagic = 0x31474D494B4C4550ull;  // "PELKIMG1"
enum ImageField : size_t {
  kMagic,
  kOffsets,     // entries of offsets_ (tokens + 1)
  kPoolBytes,
  kShortSlots,  // a power of two
  kLongSlots,   // a power of two
  kFilterWords,
  kMaxTokenLen,
  kHeaderFields,
};
constexpr size_t kPairSlots = size_t{1} << 16;

size_t Padded(size_t n) { return (n + 7) & ~size_t{7}; }

template <typename T>
void AppendArray(std::string* out, std::span<const T> a) {
  out->append(reinterpret_cast<const char*>(a.data()), a.size_bytes());
  out->resize(Padded(out->size()), '\0');
}

}  // namespace

std::string Encoder::Image() const {
  uint64_t header[kHeaderFields] = {};
  header[kMagic] = kImageMagic;
  header[kOffsets] = offsets_.size();
  header[kPoolBytes] = pool_.size();
  header[kShortSlots] = short_.size();
  header[kLongSlots] = long_.size();
  header[kFilterWords] = filter_.size();
  header[kMaxTokenLen] = max_token_len_;
  std::string out;
  AppendArray(&out, std::span<const uint64_t>(header));
  AppendArray(&out, std::span<const uint32_t>(byte_rank_));
  AppendArray(&out, pair_rank_);
  AppendArray(&out, offsets_);
  AppendArray(&out, short_);
  AppendArray(&out, long_);
  AppendArray(&out, filter_);
  out.append(pool_);
  return out;
}

errs::Result<std::unique_ptr<Encoder>> Encoder::FromImage(std::string_view image) {
  auto bad = [](std::string why) { return errs::Fail(errs::Error::Plain("token image: " + std::move(why))); };
  if (reinterpret_cast<uintptr_t>(image.data()) % 8 != 0) return bad("not on an 8-byte boundary");
  uint64_t header[kHeaderFields];
  if (image.size() < sizeof header) return bad("too short");
  std::memcpy(header, image.data(), sizeof header);
  if (header[kMagic] != kImageMagic) return bad("unknown layout");
  const uint64_t limit = uint64_t{1} << 32;
  for (size_t f = kOffsets; f < kHeaderFields; ++f) {
    if (header[f] > limit) return bad("implausible size");
  }
  const auto pow2 = [](uint64_t n) { return n >= 16 && (n & (n - 1)) == 0; };
  if (header[kOffsets] < 257 || !pow2(header[kShortSlots]) || !pow2(header[kLongSlots]) ||
      header[kFilterWords] != (size_t{1} << kFilterBits) / 64) {
    return bad("sizes do not fit this encoder");
  }
  const size_t want = sizeof header + Padded(sizeof byte_rank_) + Padded(kPairSlots * sizeof(uint32_t)) +
                      Padded(header[kOffsets] * sizeof(uint32_t)) + header[kShortSlots] * sizeof(ShortSlot) +
                      header[kLongSlots] * sizeof(LongSlot) + header[kFilterWords] * sizeof(uint64_t) +
                      header[kPoolBytes];
  if (image.size() != want) return bad("size does not add up");

  std::unique_ptr<Encoder> enc(new Encoder());
  const char* at = image.data() + sizeof header;
  // Each array of the image is one of these element types, laid out by
  // Image() from arrays of the same type.
  auto take = [&at]<typename T>(size_t n, std::span<const T>* out) {
    *out = std::span<const T>(reinterpret_cast<const T*>(at), n);
    at += Padded(n * sizeof(T));
  };
  std::memcpy(enc->byte_rank_, at, sizeof byte_rank_);
  at += Padded(sizeof byte_rank_);
  take(kPairSlots, &enc->pair_rank_);
  take(header[kOffsets], &enc->offsets_);
  take(header[kShortSlots], &enc->short_);
  take(header[kLongSlots], &enc->long_);
  take(header[kFilterWords], &enc->filter_);
  enc->pool_ = std::string_view(at, header[kPoolBytes]);
  if (enc->offsets_.back() != enc->pool_.size()) return bad("token bytes do not add up");
  enc->short_mask_ = enc->short_.size() - 1;
  enc->long_mask_ = enc->long_.size() - 1;
  enc->max_token_len_ = header[kMaxTokenLen];
  return enc;
}

inline bool Encoder::InFilter(uint64_t hash) const {
  const uint64_t bit = FilterIndex(hash);
  return (filter_[bit / 64] >> (bit % 64)) & 1;
}

uint32_t Encoder::Rank(const unsigned char* p, size_t n, const unsigned char* limit) const {
  if (n == 2) return pair_rank_[size_t(p[0]) << 8 | p[1]];
  if (n <= 8) {
    if (n == 1) return byte_rank_[p[0]];
    const uint64_t key = LoadUpTo8(p, n, limit);
    const uint64_t h = ShortHash(key, n);
    if (!InFilter(h)) return kNoRank;
    for (uint64_t i = h & short_mask_;; i = (i + 1) & short_mask_) {
      const ShortSlot& s = short_[i];
      if (s.key == key && s.len == n) return s.rank;
      if (s.len == 0) return kNoRank;
    }
  }
  if (n > max_token_len_) return kNoRank;
  const uint64_t h = LongHash(p, n);
  if (!InFilter(h)) return kNoRank;
  for (uint64_t i = h & long_mask_;; i = (i + 1) & long_mask_) {
    const LongSlot& s = long_[i];
    if (s.len == 0) return kNoRank;
    if (s.hash == h && s.len == n && SameBytes(pool_.data() + offsets_[s.rank], p, n)) return s.rank;
  }
}

template <typename Out>
void Encoder::EncodePiece(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const {
  // Most pieces of prose and code are a token as they stand.
  const uint32_t whole = Rank(p, n, limit);
  if (whole != kNoRank) {
    out.Push(whole);
    return;
  }
  if (n <= kSmallPiece) {
    MergeSmall(p, n, limit, out);
  } else {
    MergeLarge(p, n, limit, out);
  }
}

// The parts of the piece live in arrays: part i starts at start[i], is token
// tok[i], and rank[i] is the rank of part i joined with part i + 1 (kNoRank
// when that is no token). Each round merges the lowest-ranked pair, the
// leftmost of equals, and refreshes the two pair ranks that touch it.
template <typename Out>
void Encoder::MergeSmall(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const {
  uint32_t start[kSmallPiece + 1];
  uint32_t rank[kSmallPiece + 1];
  uint32_t tok[kSmallPiece + 1];
  for (size_t i = 0; i + 1 < n; ++i) {
    start[i] = uint32_t(i);
    rank[i] = pair_rank_[size_t(p[i]) << 8 | p[i + 1]];
    tok[i] = byte_rank_[p[i]];
  }
  start[n - 1] = uint32_t(n - 1);
  rank[n - 1] = kNoRank;
  tok[n - 1] = byte_rank_[p[n - 1]];
  start[n] = uint32_t(n);
  rank[n] = kNoRank;
  size_t parts = n;  // entries 0..parts-1 are parts; entry `parts` marks the end

  auto pair_after_merge = [&](size_t i) {
    // Rank of parts i..i+2 taken together, read before part i+1 is removed.
    if (i + 3 > parts) return kNoRank;
    return Rank(p + start[i], start[i + 3] - start[i], limit);
  };
  for (;;) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < parts; ++i) {
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    if (at > 0) rank[at - 1] = pair_after_merge(at - 1);
    rank[at] = pair_after_merge(at);
    tok[at] = best;
    const size_t tail = parts - (at + 1);  // entries at+2..parts move down one
    std::memmove(start + at + 1, start + at + 2, tail * sizeof(uint32_t));
    std::memmove(rank + at + 1, rank + at + 2, tail * sizeof(uint32_t));
    std::memmove(tok + at + 1, tok + at + 2, tail * sizeof(uint32_t));
    --parts;
  }
  if constexpr (Out::kWantsIds) {
    for (size_t i = 0; i < parts; ++i) out.Push(tok[i]);
  } else {
    out.PushMany(parts);
  }
}

// The same merge order as MergeSmall, with the parts in a linked list (named
// by their start offset) and the pairs in a min-heap of (rank, start). A heap
// entry is current while cur[start] still holds its rank: ranks name unique
// byte strings, so a pair that changed has a different rank, and a removed
// part has cur == kNoRank.
template <typename Out>
void Encoder::MergeLarge(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const {
  // Per-thread scratch space, grown to the longest piece seen, so pieces
  // merged here cost no allocations once a thread has warmed up.
  struct Scratch {
    std::vector<uint32_t> next, prev, cur, tok;
    std::vector<uint64_t> heap;
  };
  thread_local Scratch scratch;
  if (scratch.next.size() < n) {
    scratch.next.resize(n);
    scratch.prev.resize(n);
    scratch.cur.resize(n);
    scratch.tok.resize(n);
  }
  uint32_t* next = scratch.next.data();
  uint32_t* prev = scratch.prev.data();
  uint32_t* cur = scratch.cur.data();
  uint32_t* tok = scratch.tok.data();
  std::vector<uint64_t>& heap = scratch.heap;
  heap.clear();
  for (size_t i = 0; i < n; ++i) {
    next[i] = uint32_t(i + 1);
    prev[i] = uint32_t(i - 1);  // wraps for i == 0; never read there
    tok[i] = byte_rank_[p[i]];
    cur[i] = i + 1 < n ? pair_rank_[size_t(p[i]) << 8 | p[i + 1]] : kNoRank;
    if (cur[i] != kNoRank) heap.push_back(uint64_t(cur[i]) << 32 | i);
  }
  const std::greater<uint64_t> later;  // min-heap on (rank, start)
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](uint32_t rank, uint32_t at) {
    heap.push_back(uint64_t(rank) << 32 | at);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const uint64_t top = heap.back();
    heap.pop_back();
    const uint32_t r = uint32_t(top >> 32);
    const uint32_t s = uint32_t(top);
    if (cur[s] != r) continue;
    const uint32_t t = next[s];  // the part merged into s
    const uint32_t after = next[t];
    tok[s] = r;
    cur[t] = kNoRank;
    next[s] = after;
    if (after < n) {
      prev[after] = s;
      cur[s] = Rank(p + s, next[after] - s, limit);
      if (cur[s] != kNoRank) push(cur[s], s);
    } else {
      cur[s] = kNoRank;
    }
    if (s > 0) {
      const uint32_t q = prev[s];
      cur[q] = Rank(p + q, after - q, limit);
      if (cur[q] != kNoRank) push(cur[q], q);
    }
  }
  if constexpr (Out::kWantsIds) {
    for (uint32_t s = 0; s < n; s = next[s]) out.Push(tok[s]);
  } else {
    size_t parts = 0;
    for (uint32_t s = 0; s < n; s = next[s]) ++parts;
    out.PushMany(parts);
  }
}

template <typename Out>
void Encoder::EncodeText(std::string_view text, Out& out) const {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ReplaceInvalidUtf8(text);
    text = repaired;
  }
  const auto* limit = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  Splitter splitter(text);
  std::string_view piece;
  while (splitter.Next(&piece)) {
    EncodePiece(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), limit, out);
  }
}

std::vector<uint32_t> Encoder::Encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 4 + 16);
  Collector out(&ids);
  EncodeText(text, out);
  return ids;
}

size_t Encoder::Count(std::string_view text) const {
  Counter out;
  EncodeText(text, out);
  return out.count();
}

errs::Result<std::string> Encoder::Decode(const std::vector<uint32_t>& ids) const {
  std::string bytes;
  for (uint32_t id : ids) {
    if (id >= VocabularySize()) return errs::Fail(errs::Errorf("decode: unknown token id {}", id));
    bytes.append(pool_.substr(offsets_[id], offsets_[id + 1] - offsets_[id]));
  }
  return bytes;
}

}  // namespace pelmo::tokens
