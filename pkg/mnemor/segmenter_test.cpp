/*
 * Checks segmentation against recorded reference output, and the loader against damaged data. The
 * segmentation cases share the built-in segmenter, fetched through Seg; the corpus case runs
 * CutForSearch on a text file line by line and compares each result with the same line of a
 * parallel file of JSON arrays. Smaller cases pin down the round trip of text through Cut, the
 * decoding of invalid bytes and dictionary lookup. The last case copies the embedded blob, damages
 * it in one way per row and expects the error that names that damage.
 */
#include "pkg/mnemor/segmenter.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/mnemor/segmenter_data.h"

namespace pelmo::mnemor {
namespace {

// Splits on LF only; binary mode leaves a CR at a line's end in place. An unreadable file records
// a failure but still returns, with no lines, so callers have to check the count.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Show(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// The first dereference unwraps the result, the second the pointer in it. The reference outlives
// the local result because the built-in segmenter lives until the process ends.
const Segmenter& Seg() {
  auto seg = Segmenter::Builtin();
  if (!seg) ADD_FAILURE() << seg.error().Text();
  return **seg;
}

// The committed corpus against jieba's own output (regenerate with
// testdata/segmenter_expected.py): dictionary route, model for unknown words,
// search-mode pieces and the handling of non-Han text all show up here.
TEST(SegmenterTest, CorpusMatchesReference) {
  const auto texts = ReadLines(PELMO_MNEMOR_TESTDATA "/segmenter_corpus.txt");
  const auto expected = ReadLines(PELMO_MNEMOR_TESTDATA "/segmenter_corpus.expected.jsonl");
  // Must stop the test on a mismatch, since the loop indexes both vectors with one counter.
  ASSERT_EQ(texts.size(), expected.size()) << "regenerate the expectations";
  // Two empty files would pass the size check as 0 == 0 and compare nothing.
  ASSERT_GT(texts.size(), 20u);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto want = nlohmann::json::parse(expected[i]).get<std::vector<std::string>>();
    const auto got = Seg().CutForSearch(texts[i]);
    EXPECT_EQ(got, want) << "line " << i + 1 << ": " << texts[i] << "\n got: " << Show(got)
                         << "\nwant: " << Show(want);
  }
}

TEST(SegmenterTest, CutSpellsTheTextAgain) {
  // Cut must cover every character exactly once, also for broken UTF-8 and
  // the CR LF pair, or the search segments would invent or lose text.
  const char* texts[] = {
      "据说数据库很快\r\n第二行\r\r\n第三行",
      "版本v2.3.1发布了，涨幅3.5%%，c++ & AT&T",
      "无名氏甲乙丙丁戊己庚辛",  // mostly unknown to the dictionary: the model decides
      "Привет, мир! カタカナ",
  };
  for (const char* text : texts) {
    std::u32string joined;
    const std::u32string in = DecodeUtf8(text);
    Seg().Cut(in, [&](std::u32string_view w) {
      // An empty segment adds nothing to the joined text, so the comparison below could not reveal
      // it.
      EXPECT_FALSE(w.empty());
      joined += w;
    });
    // Comparing with the original bytes works because these texts are valid UTF-8; a stray byte
    // would come back as the three bytes of U+FFFD.
    EXPECT_EQ(EncodeUtf8(joined), text);
  }
  const auto words = Seg().Cut("a\r\nb");
  EXPECT_EQ(words, (std::vector<std::string>{"a", "\r\n", "b"}));
}

TEST(SegmenterTest, InvalidUtf8ReadsAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string want;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x80b" would
  // be one escape, not a byte and a letter.
  const Case cases[] = {
      {"stray continuation byte", "a\x80" "b", U"a\uFFFDb"},
      {"truncated sequence: each byte on its own", "\xE6\x95" "a", U"\uFFFD\uFFFDa"},
      {"overlong encoding of '/'", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"UTF-16 surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"valid four-byte sequence", "\xF0\xA0\x80\x80", U"\U00020000"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUtf8(c.in), c.want) << c.name;
  EXPECT_EQ(Seg().Cut("\xFF数据"), (std::vector<std::string>{"\xEF\xBF\xBD", "数据"}));
}

TEST(SegmenterTest, IsWordNeedsPositiveFrequency) {
  EXPECT_TRUE(Seg().IsWord(U"数据库"));
  EXPECT_TRUE(Seg().IsWord(U"T恤"));    // dictionary words are case-sensitive
  EXPECT_FALSE(Seg().IsWord(U"t恤"));
  EXPECT_FALSE(Seg().IsWord(U"中华人民共"));  // only a prefix of a word
  EXPECT_FALSE(Seg().IsWord(U""));
}

// Every row breaks the blob in a way that, unchecked, would send lookups
// outside it.
TEST(SegmenterTest, FromDataRejectsDamagedBlobs) {
  const std::string_view good = segdata::Embedded();
  segdata::Header h;
  std::memcpy(&h, good.data(), sizeof h);
  // Shows that the undamaged blob passes, so each refusal below comes from its row's damage.
  ASSERT_TRUE(Segmenter::FromData(good)) << "the built-in blob must load";

  struct Case {
    const char* name;
    void (*damage)(std::string& blob, const segdata::Header& h);
    const char* want;
  };
  const Case cases[] = {
      {"truncated", [](std::string& b, const segdata::Header&) { b.resize(b.size() / 2); }, "size"},
      {"header only part", [](std::string& b, const segdata::Header&) { b.resize(16); }, "truncated header"},
      {"bad magic", [](std::string& b, const segdata::Header&) { b[0] = 'X'; }, "bad magic"},
      {"other version",
       [](std::string& b, const segdata::Header&) {
         const uint32_t v = segdata::kVersion + 1;
         std::memcpy(b.data() + offsetof(segdata::Header, version), &v, sizeof v);
       },
       "version"},
      {"section past the end",
       [](std::string& b, const segdata::Header&) {
         // The blob's size is the first offset past its end, so no byte of the emission table
         // would lie inside.
         const uint64_t off = b.size();
         std::memcpy(b.data() + offsetof(segdata::Header, emit_off), &off, sizeof off);
       },
       "out of bounds"},
      {"child index beyond the table",
       [](std::string& b, const segdata::Header& h) {
         // Entry 3 ends node 2's range of children and begins node 3's; the largest valid value is
         // node_count.
         const uint32_t bad = h.node_count + 5;
         std::memcpy(b.data() + h.first_child_off + 4 * 3, &bad, sizeof bad);
       },
       "child index"},
      {"weight index beyond the table",
       [](std::string& b, const segdata::Header& h) {
         // Valid indexes end at weight_count - 1. The cast keeps the value only while weight_count
         // fits in 16 bits.
         const uint16_t bad = static_cast<uint16_t>(h.weight_count);
         std::memcpy(b.data() + h.weight_idx_off + 2 * 7, &bad, sizeof bad);
       },
       "weight index"},
      {"root table points at a grandchild",
       [](std::string& b, const segdata::Header& h) {
         // The last node is a valid node number, so a plain range check would accept it; the
         // loader must notice that it is not the root's child for U+4E2D.
         const uint32_t bad = h.node_count - 1;
         std::memcpy(b.data() + h.root_table_off + 4 * 0x4E2D, &bad, sizeof bad);
       },
       "root table"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps damage from adding up, and it outlives the segmenter, which reads
    // the blob in place.
    std::string blob(good);
    c.damage(blob, h);
    // std::string storage is at least 16-byte aligned on this platform.
    const auto seg = Segmenter::FromData(blob);
    ASSERT_FALSE(seg) << c.name;
    EXPECT_NE(seg.error().Text().find(c.want), std::string::npos) << c.name << ": " << seg.error().Text();
  }
}

}  // namespace
}  // namespace pelmo::mnemor
