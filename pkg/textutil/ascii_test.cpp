#include "pkg/textutil/ascii.h"

#include <gtest/gtest.h>

namespace pelmo::textutil {
namespace {

TEST(ASCIIFold, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"a", "ab", false},            // a prefix is not equal
      {"@", "`", false},             // the bytes either side of the letter ranges
      {"[", "{", false},             // 'Z'+1 and 'z'+1 must not fold into each other
      {"\xc3\x84", "\xc3\xa4", false},  // Ä/ä: only ASCII folds
      {"K", "\xe2\x84\xaa", false},   // Kelvin sign is not K here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(ASCIIFold, ContainsPrefixAndLower) {
  EXPECT_TRUE(ContainsFoldASCII("X-Api-KEY", "key"));
  EXPECT_TRUE(ContainsFoldASCII("anything", ""));
  EXPECT_FALSE(ContainsFoldASCII("ke", "key"));
  EXPECT_FALSE(ContainsFoldASCII("k-e-y", "key"));
  EXPECT_TRUE(HasPrefixFoldASCII("Bearer abc", "bearer "));
  EXPECT_FALSE(HasPrefixFoldASCII("Bear", "bearer"));
  EXPECT_EQ(ToLowerASCII("MiXeD-\xc3\x84Z09"), "mixed-\xc3\x84z09");
}

}  // namespace
}  // namespace pelmo::textutil
