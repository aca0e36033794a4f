#include "pkg/textutil/quote.h"

#include <gtest/gtest.h>

namespace pelmo::textutil {
namespace {

// Every row is what Go's strconv.Quote / %q gives for the same bytes.
TEST(Quote, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"it's", R"("it's")"},  // single quotes stay
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Invalid bytes one by one, including a truncated sequence, a
      // surrogate, an overlong slash and a value past U+10FFFF.
      {"\xff", R"("\xff")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable Unicode stays as is.
      {"日本語", R"("日本語")"},
      {"😀 ok", R"("😀 ok")"},
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"\ufffd", "\"\ufffd\""},    // a real U+FFFD is printable
      // Unprintable runes: C1 control, no-break space, format characters,
      // line separator, private use, a tag character and a noncharacter.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, IsPrintFollowsGoCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space: a space but not ASCII
  EXPECT_TRUE(IsPrint(0x4E2D));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0xAD));  // soft hyphen is a format character
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace pelmo::textutil
