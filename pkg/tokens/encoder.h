// A byte-pair encoder for the cl100k_base vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::tokens {

// Encodes text into cl100k_base token ids: the text is cut into pieces (see
// split.h) and each piece is byte-pair merged, always merging the adjacent
// pair of lowest rank first (the leftmost of equals). Results are identical
// to tiktoken's ordinary encoding.
//
// Immutable once built; safe for concurrent use.
class Encoder {
 public:
  // Builds an encoder from a vocabulary in the compact table form the build
  // embeds: a little-endian u32 token count N, then for each rank 0..N-1 a u8
  // byte length and the token's bytes. Fails on a truncated or malformed
  // table, duplicate tokens, or a missing single-byte token.
  static errs::Result<std::unique_ptr<Encoder>> FromTable(std::string_view table);

  // The built lookup tables as one byte string, for the build to embed: an
  // encoder read back from it with FromImage costs nothing to build.
  std::string Image() const;

  // An encoder that looks words up in an image Image() made, in place: the
  // image is not copied and must outlive the encoder, and it must start on an
  // 8-byte boundary. Fails on an image of another layout or of sizes that do
  // not add up; the contents are trusted (the build made them).
  static errs::Result<std::unique_ptr<Encoder>> FromImage(std::string_view image);

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // The token ids of text. Texts of special tokens ("<|endoftext|>" ...) are
  // ordinary text here, never control tokens. Ill-formed UTF-8 is read as
  // U+FFFD for each maximal ill-formed subpart, as a UTF-8 decoder would.
  std::vector<uint32_t> Encode(std::string_view text) const;

  // Encode(text).size(), without building the list.
  size_t Count(std::string_view text) const;

  // The bytes of the tokens, concatenated; fails naming the first id that is
  // not in the vocabulary.
  errs::Result<std::string> Decode(const std::vector<uint32_t>& ids) const;

  // Number of tokens in the vocabulary.
  size_t VocabularySize() const { return offsets_.size() - 1; }

 private:
  struct ShortSlot;
  struct LongSlot;

  Encoder();

  // Rank of the bytes [p, p + n), or kNoRank. `limit` is the end of the
  // buffer around them, so the lookup knows how far it may read ahead.
  uint32_t Rank(const unsigned char* p, size_t n, const unsigned char* limit) const;
  bool InFilter(uint64_t hash) const;
  template <typename Out>
  void EncodePiece(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const;
  template <typename Out>
  void MergeSmall(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const;
  template <typename Out>
  void MergeLarge(const unsigned char* p, size_t n, const unsigned char* limit, Out& out) const;
  template <typename Out>
  void EncodeText(std::string_view text, Out& out) const;

  // The tables below view either storage of the encoder's own (built from a
  // table) or an image.
  struct Owned;
  std::unique_ptr<Owned> owned_;

  std::string_view pool_;               // token bytes in rank order
  std::span<const uint32_t> offsets_;   // token r is pool_[offsets_[r], offsets_[r + 1])
  uint32_t byte_rank_[256] = {};        // rank of each single byte
  std::span<const uint32_t> pair_rank_;  // rank of each two-byte string, indexed by b0 << 8 | b1
  std::span<const ShortSlot> short_;     // tokens of 3..8 bytes
  std::span<const LongSlot> long_;       // tokens of 9 or more bytes
  std::span<const uint64_t> filter_;     // one bit per hash value of the tokens in short_ and long_
  uint64_t short_mask_ = 0;
  uint64_t long_mask_ = 0;
  size_t max_token_len_ = 0;
};

}  // namespace pelmo::tokens
