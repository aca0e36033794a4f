// The model's view of a file: pelmo's secret values masked however a reader
// cuts the file.
#include "pkg/tools/builtin/model_view.h"

#include <gtest/gtest.h>

#include "pkg/config/secret_values.h"
#include "pkg/summary/content.h"

namespace pelmo::tools::builtin {
namespace {

constexpr char kKey[] = "qk-QUILLOKEY-z7f3a9c21";
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

std::shared_ptr<config::SecretValues> Values(const std::vector<std::string>& values) {
  auto table = std::make_shared<config::SecretValues>();
  table->Add(values);
  return table;
}

// A summary reads samples, line ranges and byte ranges of a file wherever
// they fall: a range that begins or ends inside a key must show none of
// it. Every range of the view is the same range of the whole file masked.
TEST(ModelViewTest, EveryByteRangeOfAFileShowsNoPartOfAValue) {
  const std::string text = std::string(kKey) + "\nA=1\n" + std::string(40, 'y') + kToken + "z" + kKey;
  const ModelView view(SecretFiles{}, Values({kKey, kToken}));
  auto content = view.Content(summary::StringContent(text), 0, 0, "f.txt");
  ASSERT_TRUE(content);
  std::string whole = text;
  ASSERT_TRUE(Values({kKey, kToken})->MaskKeepingLength(whole));
  ASSERT_EQ((*content)->Size(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(whole.find("QUILLOKEY"), std::string::npos) << whole;
  EXPECT_NE(whole.find("******************9c21\nA=1"), std::string::npos) << whole;
  for (size_t off = 0; off < text.size(); ++off) {
    for (size_t n = 1; off + n <= text.size(); ++n) {
      auto got = (*content)->ReadAt(static_cast<int64_t>(off), static_cast<int64_t>(n));
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, whole.substr(off, n)) << "offset " << off << " length " << n;
    }
  }
}

// Where a reader that shows only the head of a long line cuts it: never
// inside a value, whose head alone no mask would find.
TEST(ModelViewTest, ACutMovesBeforeAValueItWouldSplit) {
  const ModelView view(SecretFiles{}, Values({kKey, "AAAAAAAA1111", "1111BBBBBBBB", "BBBBCCCCCCCC"}));
  const std::string key = kKey;
  struct Case {
    const char* what;
    std::string text;
    size_t at;
    size_t want;
  } cases[] = {
      {"no value near", "plain text of no interest", 10, 10},
      {"a value ending at the cut", "ab" + key + "cd", 2 + key.size(), 2 + key.size()},
      {"a value starting at the cut", "ab" + key + "cd", 2, 2},
      {"a value across the cut", "ab" + key + "cd", 7, 2},
      {"the cut one past a value's first byte", "ab" + key + "cd", 3, 2},
      // The cut moves to the second value's start, which splits the first.
      {"overlapping values across the cut", "xxAAAAAAAA1111BBBBBBBBxx", 16, 2},
      // A chain longer than the longest value: its first link starts too far
      // back to be seen from the cut.
      {"a chain of values across the cut", "xxAAAAAAAA1111BBBBBBBBCCCCCCCCxx", 28, 2},
      {"a text shorter than the reach", "ab" + key.substr(0, 5), 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(view.CutBefore(c.text, c.at), c.want);
  }
  EXPECT_EQ(ModelView(SecretFiles{}, nullptr).CutBefore("ab" + key, 5), 5u);
}

// An edit finds its places in the shown text and makes them on the file's
// bytes: every range of the shown text that keeps clear of the masks (an
// empty one may stand at a mask's edge) stands for the same bytes of the
// file, and every range that takes in part of a mask is told as touching it.
TEST(ModelViewTest, APlaceInTheShownTextStandsForTheSameBytesOfTheFile) {
  const std::string raw = std::string("k=") + kKey + " # a\n" + kToken + "\nend " + kKey;
  const ShownText shown = ModelView(SecretFiles{}, Values({kKey, kToken})).Shown(raw);
  ASSERT_EQ(shown.text(), "k=****9c21 # a\n****cdef\nend ****9c21");
  ASSERT_TRUE(shown.masked());
  std::vector<std::pair<size_t, size_t>> masks;  // where the masks stand in the shown text
  for (size_t at = shown.text().find("****"); at != std::string::npos; at = shown.text().find("****", at + 8)) {
    masks.emplace_back(at, at + 8);
  }
  ASSERT_EQ(masks.size(), 3u);
  const std::string text(shown.text());
  for (size_t b = 0; b <= text.size(); ++b) {
    for (size_t e = b; e <= text.size(); ++e) {
      bool into = false;
      for (const auto& [mb, me] : masks) into = into || (b == e ? b > mb && b < me : b < me && e > mb);
      const ShownText::Mask* m = shown.Touched(b, e);
      ASSERT_EQ(m != nullptr, into) << "range " << b << "-" << e;
      if (m != nullptr) {
        EXPECT_EQ(m->shown, text.substr(m->begin, m->end - m->begin));
        continue;
      }
      const size_t rb = shown.RawOffset(b);
      const size_t re = shown.RawOffset(e);
      ASSERT_EQ(raw.substr(rb, re - rb), text.substr(b, e - b)) << "range " << b << "-" << e;
    }
  }
  EXPECT_EQ(shown.RawOffset(text.size()), raw.size());
  // Without values, or without any in the bytes, the view is the bytes.
  EXPECT_FALSE(ModelView(SecretFiles{}, nullptr).Shown(raw).masked());
  EXPECT_EQ(ModelView(SecretFiles{}, Values({kKey})).Shown("no key").text(), "no key");
}

}  // namespace
}  // namespace pelmo::tools::builtin
