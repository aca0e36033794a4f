/*
 * Checks the shape and freshness of generated tokens, then runs tables of cases through token
 * comparison and bearer parsing. Random output can't be compared with fixed text, so the first
 * test checks length, alphabet and lack of repeats instead.
 */
#include "pkg/httpkit/token.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace pelmo::httpkit {
namespace {

TEST(Token, FreshTokensHaveTheirAlphabetAndLengthAndDiffer) {
  struct Case {
    const char* what;
    std::function<errs::Result<std::string>()> make;
    // Expected characters: 32 bytes give 2 * 32 = 64 hex digits, and 12 bytes are 96 bits, exactly
    // 16 characters of 6 bits.
    size_t size;
    const char* alphabet;
  } cases[] = {
      {"hex, 32 bytes", [] { return NewHexToken(); }, 64, "0123456789abcdef"},
      {"URL, 16 bytes", [] { return NewURLToken(16); }, 22,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
      {"URL, 12 bytes", [] { return NewURLToken(12); }, 16,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto t = c.make();
      // ASSERT leaves the test here, so a failed result is not dereferenced below.
      ASSERT_TRUE(t) << c.what;
      EXPECT_EQ(t->size(), c.size) << c.what << ": " << *t;
      EXPECT_EQ(t->find_first_not_of(c.alphabet), std::string::npos) << c.what << ": " << *t;
      seen.insert(*t);
    }
    // With at least 96 random bits per token, a repeat within 20 draws would point to a broken
    // generator, not to chance.
    EXPECT_EQ(seen.size(), 20u) << c.what;
  }
}

TEST(Token, EqualAndBearerTable) {
  struct Eq {
    std::string expected;
    std::string got;
    bool equal;
  };
  const Eq eqs[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"abc", "abcd", false},
      {"abc", "", false},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},  // bytes after a NUL still count
      // A server without a token must not let an empty one through.
      {"", "", false},
  };
  for (const auto& c : eqs) EXPECT_EQ(TokenEqual(c.expected, c.got), c.equal) << c.expected << " / " << c.got;

  struct Bearer {
    const char* header;
    const char* token;
  };
  // The scheme must be followed by a blank, so a tab or nothing in its place yields an empty
  // token.
  const Bearer bearers[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Bearer  abc ", "abc"}, {"BEARER\tabc", ""},
      {"Basic abc", ""},     {"Bearer", ""},        {"", ""},               {"Bearerabc", ""},
  };
  for (const auto& c : bearers) EXPECT_EQ(TokenFromBearer(c.header), c.token) << c.header;
  // The view points into the temporary from BearerValue, which lives until the comparison is done.
  EXPECT_EQ(TokenFromBearer(BearerValue("xyz")), "xyz");
}

}  // namespace
}  // namespace pelmo::httpkit
