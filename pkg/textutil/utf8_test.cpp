#include "pkg/textutil/utf8.h"

#include <gtest/gtest.h>

namespace pelmo::textutil {
namespace {

TEST(DecodeRune, GoRulesForInvalidInput) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes wide
      {"\x80", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe4\xb8", kRuneError, 1},  // truncated
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  EXPECT_EQ(DecodeLastRune("a\xe4\xb8\xad").rune, 0x4E2Du);
  EXPECT_EQ(DecodeLastRune("a\xe4\xb8\xad").width, 3u);
  EXPECT_EQ(DecodeLastRune("\xe4\xb8\xad\xad").width, 1u);  // stray continuation
  std::string out;
  for (char32_t r : {char32_t{'x'}, char32_t{0xE9}, char32_t{0x4E2D}, char32_t{0x1F600}, char32_t{0xD800}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "x\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Cuts, SafeCutAndTruncateBytes) {
  const std::string cjk = "日本語";  // 3 bytes each
  struct Case {
    std::string in;
    size_t n;
    std::string safe;
    std::string truncated;
  } cases[] = {
      {cjk, 4, "日", "日"},
      {cjk, 3, "日", "日"},
      {cjk, 2, "", ""},
      {cjk, 9, cjk, cjk},
      {cjk, 100, cjk, cjk},
      {"abc", 0, "", ""},
      // Stray continuation bytes look like the tail of the character
      // before them to SafeCut; TruncateBytesUTF8 decodes and keeps them.
      {"ab\x80\x80\x80", 3, "a", "ab\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeCut(c.in, c.n), c.safe) << c.in << " " << c.n;
    EXPECT_EQ(TruncateBytesUTF8(c.in, c.n), c.truncated) << c.in << " " << c.n;
  }
}

TEST(Validity, CountsAndRepairs) {
  EXPECT_EQ(RuneCount("日本語abc"), 6u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe6\x97"), 2u);
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_TRUE(ValidUTF8("héllo 😀"));
  EXPECT_FALSE(ValidUTF8("h\xe9llo"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // A run of invalid bytes becomes one replacement.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xed\xa0\x80"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b",
                        ""),
            "ab");
  EXPECT_EQ(ToValidUTF8("ok 日本", "\ufffd"), "ok 日本");
}

TEST(Spaces, TrimSpaceAndFieldsUseGoSpaceSet) {
  EXPECT_EQ(TrimSpace(" \t\u00a0hello world\u3000\n\u0085"), "hello world");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields("  a b\u2003c\n\nd\u202f"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Fields("x\xffy z"), (std::vector<std::string>{"x\xffy", "z"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_TRUE(Fields("").empty());
}

TEST(Case, ToLowerAndEqualFold) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ"), "àéî σασ");  // simple mapping: no final sigma
  EXPECT_EQ(ToLower("\u0130"), "i");
  EXPECT_EQ(ToLower("A\xff"), "a\ufffd");
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\ufffd"
            "b");
  EXPECT_EQ(ToLower(std::string("A\x00", 2)), std::string("a\x00", 2));

  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},     {"Go", "Gopher", false}, {"\u212a", "k", true},   // Kelvin sign
      {"\u017f", "S", true},                                                    // long s
      {"σ", "ς", true},       {"ϑ", "ϴ", true},        {"\u0130", "i", false},  // dotted capital I folds only to itself
      {"\u0131", "I", false}, {"ß", "SS", false},      {"Straße", "STRASSE", false}, {"Ünïcödé", "üNÏCÖDÉ", true},
      {"\xff", "\xfe", true},  // both decode to U+FFFD, as in Go
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Runes, LetterOrDigitAndLowerCase) {
  struct Case {
    char32_t r;
    bool letter_or_digit;
    char32_t lower;
  } cases[] = {
      {U'a', true, U'a'},        {U'Z', true, U'z'},       {U'7', true, U'7'},
      {U'_', false, U'_'},       {U' ', false, U' '},      {U'-', false, U'-'},
      {U'\u00c9', true, U'\u00e9'},  // É
      {U'\u4e2d', true, U'\u4e2d'},  // a CJK ideograph (Lo)
      {U'\u02b0', true, U'\u02b0'},  // modifier letter (Lm)
      {U'\u01c5', true, U'\u01c6'},  // title-case Dž (Lt)
      {U'\u0663', true, U'\u0663'},  // Arabic-Indic three (Nd)
      {U'\u2167', false, U'\u2177'}, // Roman numeral eight: Nl, not a digit
      {U'\u00bd', false, U'\u00bd'}, // one half: No
      {U'\u0301', false, U'\u0301'}, // combining acute: Mn
      {U'\u212a', true, U'k'},        // Kelvin sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsLetterOrDigit(c.r), c.letter_or_digit);
    EXPECT_EQ(ToLowerRune(c.r), c.lower);
  }
}

}  // namespace
}  // namespace pelmo::textutil
