#include "pkg/textutil/base64.h"

#include <gtest/gtest.h>

namespace pelmo::textutil {
namespace {

TEST(Base64Test, KnownVectorsBothWays) {
  // RFC 4648 section 10, plus bytes that are not text.
  struct Case {
    std::string plain, coded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    auto back = Base64Decode(c.coded);
    ASSERT_TRUE(back) << c.coded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64Test, RejectsMalformedText) {
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pelmo::textutil
