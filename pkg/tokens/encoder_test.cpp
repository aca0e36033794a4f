/*
 * Tests the byte-pair encoder from three sides: fixed ids and a corpus of expected ids, a plain
 * merge written here as an oracle, and malformed input that must be refused. The helpers build
 * small vocabularies as tables for Encoder::FromTable, with ranks 0..255 standing for the byte of
 * the same value, so tests can write 'a' as an id. RankMapOf turns a loaded encoder back into a
 * string-to-rank map, which NaiveEncodePiece then uses to merge independently of the encoder's
 * lookup tables. Paths under testdata are relative, so the corpus test depends on the working
 * directory.
 */
#include "pkg/tokens/encoder.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/tokens/split.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::tokens {
namespace internal {
std::string_view Cl100kImage();
}  // namespace internal
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, not an error, so callers must check for
// that. Binary mode keeps the bytes exact on platforms that translate line ends.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A vocabulary in the embedded table form, ranks in list order.
std::string TableOf(const std::vector<std::string>& tokens) {
  // The length field is a single byte, so tokens passed here must be at most 255 bytes long; one
  // of 256 would be written with length 0.
  std::string table;
  const uint32_t n = uint32_t(tokens.size());
  // Lowest byte first: 257 tokens give the count bytes 01 01 00 00.
  for (int k = 0; k < 4; ++k) table.push_back(char((n >> (8 * k)) & 0xFF));
  for (const std::string& t : tokens) {
    table.push_back(char(t.size()));
    table += t;
  }
  return table;
}

std::vector<std::string> SingleBytes() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, char(b));
  return tokens;
}

// The 256 single bytes as ranks 0..255, then `extra` from rank 256 on.
std::string MakeTable(const std::vector<std::string>& extra) {
  std::vector<std::string> tokens = SingleBytes();
  tokens.insert(tokens.end(), extra.begin(), extra.end());
  return TableOf(tokens);
}

// Byte-pair merging as the reference implementations write it: scan all
// adjacent pairs, merge the lowest rank (the leftmost of equals), repeat.
std::vector<uint32_t> NaiveEncodePiece(const std::string& piece,
                                       const std::unordered_map<std::string, uint32_t>& ranks) {
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  for (;;) {
    // The strict comparison below keeps the first of equal ranks, which is what makes ties go to
    // the leftmost pair.
    size_t best_at = 0;
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        best_at = i;
      }
    }
    if (best == UINT32_MAX) break;
    parts[best_at] += parts[best_at + 1];
    parts.erase(parts.begin() + long(best_at) + 1);
  }
  std::vector<uint32_t> ids;
  // The lookup cannot miss: a part is either a single byte, which FromTable insists on, or a
  // joined string that was found in the map.
  for (const std::string& p : parts) ids.push_back(ranks.at(p));
  return ids;
}

std::unordered_map<std::string, uint32_t> RankMapOf(const Encoder& enc) {
  std::unordered_map<std::string, uint32_t> ranks;
  for (uint32_t id = 0; id < enc.VocabularySize(); ++id) ranks.emplace(*enc.Decode({id}), id);
  return ranks;
}

const Encoder& Real() {
  auto enc = Cl100k();
  // ASSERT_TRUE is not usable here because it returns without a value, and this function returns a
  // reference.
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().Text());
  return **enc;
}

// Token ids of every corpus file as js-tiktoken gives them
// (testdata/gen_expected.mjs writes expected.json).
TEST(EncoderTest, MatchesReferenceIdsOnCorpus) {
  const Encoder& enc = Real();
  EXPECT_EQ(enc.VocabularySize(), 100256u);
  const auto expected = nlohmann::json::parse(ReadFile("testdata/expected.json"));
  // Guards against an emptied expected.json, with which the loop below would pass without
  // comparing anything.
  ASSERT_GE(expected["cases"].size(), 10u);
  for (const auto& [name, want] : expected["cases"].items()) {
    const std::string text = ReadFile("testdata/cases/" + name);
    ASSERT_FALSE(text.empty()) << name;
    const std::vector<uint32_t> ids = enc.Encode(text);
    EXPECT_THAT(ids, ElementsAreArray(want["ids"].get<std::vector<uint32_t>>())) << name;
    // Count takes the same path as Encode but with a collector that only adds up parts, so its
    // result is checked separately.
    EXPECT_EQ(enc.Count(text), want["count"].get<size_t>()) << name;
    // Ids decode to the text as a UTF-8 decoder reads it.
    EXPECT_EQ(*enc.Decode(ids), ReplaceInvalidUtf8(text)) << name;
  }
}

TEST(EncoderTest, KnownIds) {
  const Encoder& enc = Real();
  EXPECT_THAT(enc.Encode("hello world"), ElementsAre(15339, 1917));
  EXPECT_THAT(enc.Encode(""), ElementsAre());
  // Special-token text is ordinary text, never id 100257.
  EXPECT_THAT(enc.Encode("<|endoftext|>"), ElementsAre(27, 91, 8862, 728, 428, 91, 29));
}

TEST(EncoderTest, MergesLowestRankFirstAndLeftmostOnTies) {
  // Ranks: aa=256, aaaa=257, bc=258, ab=259, abc=260.
  auto enc = Encoder::FromTable(MakeTable({"aa", "aaaa", "bc", "ab", "abc"}));
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
    const char* fault;
  };
  // For "aaaaaa" the parts go aa a a a a, then aa aa a a. Here a+a (256) still beats aa+aa (257),
  // giving aa aa aa, and only then does the leftmost double form, leaving aaaa aa.
  const std::vector<Case> cases = {
      {"aaa", {256, 'a'}, "ties merge the leftmost pair"},
      {"aaaaa", {257, 'a'}, "merged pairs merge again before leftover singles"},
      {"aaaaaa", {257, 256}, "a lower-ranked single pair beats a higher-ranked double"},
      {"abcd", {260, 'd'}, "bc (258) merges before ab (259), then a+bc"},
      {"abab", {259, 259}, "independent pairs"},
  };
  for (const Case& c : cases) EXPECT_THAT((*enc)->Encode(c.text), ElementsAreArray(c.ids)) << c.fault;
}

// Short pieces merge by scans over an array and long ones through a heap;
// both must give the reference order on pieces of every length.
TEST(EncoderTest, AgreesWithNaiveMergeOnRandomPieces) {
  std::vector<std::string> extra;
  // The fixed seed, used without a library distribution, gives the same vocabulary and pieces on
  // each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const std::string alphabet = "abcd";
  std::unordered_map<std::string, bool> seen;
  // The lengths reach the separate lookup tables: 2 the pair table, 3 to 8 the short slots, 9 and
  // 12 the long slots.
  for (size_t len : {2, 2, 2, 2, 3, 3, 4, 5, 8, 9, 12}) {
    for (int k = 0; k < 12; ++k) {
      std::string t;
      for (size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
      // Only 16 two-letter strings exist for 48 draws, so repeats are certain, and FromTable
      // refuses duplicates.
      if (seen.emplace(t, true).second) extra.push_back(t);
    }
  }
  auto enc = Encoder::FromTable(MakeTable(extra));
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  const auto ranks = RankMapOf(**enc);
  // 23, 24 and 25 straddle kSmallPiece (24), where encoding switches from MergeSmall to
  // MergeLarge.
  for (size_t len : {1, 2, 3, 7, 23, 24, 25, 40, 97, 150, 400, 1200}) {
    for (int k = 0; k < 8; ++k) {
      std::string piece;
      for (size_t i = 0; i < len; ++i) piece.push_back(alphabet[rng() % alphabet.size()]);
      // Encode returns a piece that is itself a token without merging, while the naive version
      // gets there only if its merges lead to it. Of these lengths, 3 is where that matters, so a
      // different seed or vocabulary could make the two disagree.
      EXPECT_EQ((*enc)->Encode(piece), NaiveEncodePiece(piece, ranks)) << piece;
    }
  }

  // The same with the real vocabulary on long single pieces of mixed letters.
  const Encoder& real = Real();
  const auto real_ranks = RankMapOf(real);
  const std::vector<std::string> letters = {"a", "e", "n", "t", "s", "th", "ing", "\xC3\xA9", "\xE4\xB8\xAD",
                                            "\xE6\x96\x87", "\xD0\xB6", "Q"};
  for (size_t count : {30, 120, 500}) {
    std::string piece;
    for (size_t i = 0; i < count; ++i) piece += letters[rng() % letters.size()];
    // NaiveEncodePiece does no splitting, so the comparison holds only if the splitter keeps the
    // text whole.
    ASSERT_EQ(Split(piece).size(), 1u);
    EXPECT_EQ(real.Encode(piece), NaiveEncodePiece(piece, real_ranks)) << piece;
  }
}

TEST(EncoderTest, RejectsMalformedTables) {
  const std::string good = MakeTable({"ab"});
  ASSERT_TRUE(Encoder::FromTable(good).has_value());
  std::string dup = MakeTable({"ab", "ab"});
  std::vector<std::string> no_x = SingleBytes();
  // Replacing the token keeps the count at 256, so the table gets past the count check and fails
  // on the missing byte, 'x' being 120.
  no_x['x'] = "xx";
  const std::string missing_byte = TableOf(no_x);
  std::string zero_len = good;
  // Offset 4 is the length byte of the first token, right after the four count bytes.
  zero_len[4] = 0;
  std::string long_dup = MakeTable({"abcdefghijk", "abcdefghijk"});
  std::string short_dup = MakeTable({"abcd", "abcd"});
  struct Case {
    std::string table;
    const char* want;
  };
  // The two truncated cases stop at different checks. The good table has 519 bytes; cut to 300 it
  // is below the minimum of two bytes per token, while cut to 518 it passes that check and fails
  // reading the last token.
  const std::vector<Case> cases = {
      {"", "too short"},
      {std::string("\x05\x00\x00\x00", 4), "implausible token count"},
      {good.substr(0, good.size() - 1), "truncated"},
      {good.substr(0, 300), "truncated"},
      {good + "z", "trailing bytes"},
      {zero_len, "empty token"},
      {dup, "appears twice"},
      {short_dup, "appears twice"},
      {long_dup, "appears twice"},
      {missing_byte, "byte 120 is not a token"},
  };
  for (const Case& c : cases) {
    auto enc = Encoder::FromTable(c.table);
    ASSERT_FALSE(enc.has_value()) << c.want;
    EXPECT_THAT(enc.error().Text(), HasSubstr(c.want));
  }
}

// An image holds the built tables, and an encoder read from it in place
// encodes exactly as the one it was taken from.
TEST(EncoderTest, ImageRoundTripsAndRejectsForeignImages) {
  auto built = Encoder::FromTable(MakeTable({"aa", "aaaa", "bc", "ab", "abc", "abcdefghijk", "bcdefghijklmnopq"}));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // An 8-aligned copy, as the build's embedded one is.
  const std::string image = (*built)->Image();
  // FromImage keeps pointing into this buffer, so it must outlive the encoder read from it.
  std::vector<uint64_t> words((image.size() + 7) / 8);
  std::memcpy(words.data(), image.data(), image.size());
  const std::string_view aligned(reinterpret_cast<const char*>(words.data()), image.size());
  auto read = Encoder::FromImage(aligned);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ((*read)->VocabularySize(), (*built)->VocabularySize());
  for (std::string text : {"aaaaaa abcd abab", "abcdefghijk bcdefghijklmnopq abcdefghijkl", "\xff\xfe x", ""}) {
    EXPECT_EQ((*read)->Encode(text), (*built)->Encode(text)) << text;
  }
  EXPECT_EQ(*(*read)->Decode({260, 261}), "abcabcdefghijk");

  // The extra word leaves room for moving the image one byte off its boundary.
  std::vector<uint64_t> shifted(words.size() + 1);
  std::memcpy(reinterpret_cast<char*>(shifted.data()) + 1, image.data(), image.size());
  struct Case {
    std::string_view image;
    const char* want;
  };
  // 16 bytes is less than the header of seven 8-byte fields, 56 bytes.
  const std::vector<Case> cases = {
      {aligned.substr(0, 16), "too short"},
      {aligned.substr(0, aligned.size() - 1), "does not add up"},
      {std::string_view(reinterpret_cast<const char*>(shifted.data()) + 1, image.size()), "8-byte boundary"},
  };
  for (const Case& c : cases) {
    auto enc = Encoder::FromImage(c.image);
    ASSERT_FALSE(enc.has_value()) << c.want;
    EXPECT_THAT(enc.error().Text(), HasSubstr(c.want));
  }
  std::vector<uint64_t> foreign(words);
  // Changes only the first header field, so the sizes still add up and the layout check alone can
  // refuse it.
  foreign[0] ^= 1;
  auto enc = Encoder::FromImage(std::string_view(reinterpret_cast<const char*>(foreign.data()), image.size()));
  ASSERT_FALSE(enc.has_value());
  EXPECT_THAT(enc.error().Text(), HasSubstr("unknown layout"));
}

// The process-wide encoder is read from the image the build embeds; that
// image is what building from the vocabulary gives.
TEST(EncoderTest, EmbeddedImageIsTheBuiltVocabulary) {
  const Encoder& real = Real();
  std::vector<std::string> tokens;
  for (uint32_t id = 0; id < real.VocabularySize(); ++id) tokens.push_back(*real.Decode({id}));
  auto built = Encoder::FromTable(TableOf(tokens));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // Equality is byte for byte, including slot positions, so changing a hash, a table size or the
  // layout means the embedded image must be regenerated. Comparing inside EXPECT_TRUE avoids
  // printing both large images on failure.
  EXPECT_TRUE((*built)->Image() == internal::Cl100kImage());
}

TEST(EncoderTest, DecodeNamesUnknownIds) {
  const Encoder& enc = Real();
  EXPECT_EQ(*enc.Decode({15339, 1917}), "hello world");
  // The valid first id does not yield a partial result: one unknown id fails the whole call.
  auto bad = enc.Decode({15339, 100257});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("100257"));
}

}  // namespace
}  // namespace pelmo::tokens
