/*
 * Checks decoding through Current().DecodeBytes and the validator by direct calls. The GBK sample
 * is read from testdata, while the other inputs are literals in tables whose row name is printed
 * on a failure.
 */
#include "pkg/platform/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/platform/platform.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

std::string Fixture(const char* name) {
  return testkit::ReadFile((std::filesystem::path(PELMO_TEST_SOURCE_DIR) / "testdata" / name).string());
}

TEST(DecodeBytesTest, GbkErrorMessageBecomesChinese) {
  // What cmd.exe prints for a missing path on a Chinese system, in GBK.
  std::string gbk = Fixture("gbk_error.txt");
  ASSERT_FALSE(gbk.empty());
  // Valid UTF-8 would be expected back unchanged, so this makes sure the sample really needs
  // converting.
  ASSERT_FALSE(IsValidUTF8(gbk));
  EXPECT_EQ(Current().DecodeBytes(gbk), "系统找不到指定的路径。");
}

TEST(DecodeBytesTest, PassesThroughWhatItCannotImprove) {
  struct Case {
    const char* name;
    // The lone 0x80 literal is split in two because a \x escape takes all hex digits after it, and
    // c and d are hex digits.
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"ascii", "file not found\n"},
      {"utf-8 chinese", "系统找不到指定的路径。"},
      {"utf-8 mixed", "ls: 无法访问 'x': No such file or directory 🙂"},
      // Not GB18030 either: returned byte for byte.
      {"lone 0x80", std::string("ab\x80" "cd")},
      {"0xff bytes", std::string("\xff\xff")},
      {"cut multibyte at end", std::string("ok \x81")},
  };
  for (const auto& c : cases) EXPECT_EQ(Current().DecodeBytes(c.in), c.in) << c.name;
}

// The rows sit on the validator's limits: F4 8F BF BF is 0x10FFFF and passes, F4 90 80 80 is
// 0x110000 and fails. C0 AF decodes to 0x2F, below the 0x80 a two-byte form must reach.
TEST(IsValidUTF8Test, RejectsMalformedSequences) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
  } cases[] = {
      {"two-byte", "é", true},
      {"four-byte", "🙂", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe4\xb8", false},
      {"bad continuation", "\xe4\x41\x41", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.in), c.valid) << c.name;
}

}  // namespace
}  // namespace pelmo::platform
