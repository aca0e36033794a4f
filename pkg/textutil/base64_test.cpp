#include "pkg/textutil/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace pelmo::textutil {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  // RFC 4648 section 10, plus bytes that use the last two alphabet letters.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
      {std::string("\x00\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    auto back = DecodeBase64(EncodeBase64(all.substr(0, len)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all.substr(0, len));
    // Appending keeps what is there and writes the same text after it.
    std::string body = "data:image/png;base64,";
    AppendBase64(body, all.substr(0, len));
    EXPECT_EQ(body, "data:image/png;base64," + EncodeBase64(all.substr(0, len)));
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  auto got = DecodeBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "foobar");
}

TEST(Base64, MalformedTextFailsWithThePlace) {
  struct Case {
    const char* text;
    const char* error;  // the fault each row catches: bad text accepted, or a wrong place named
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},        // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},        // half the padding
      {"Z===", "illegal base64 data at input byte 1"},       // padding after one sextet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {"Zm9v=", "illegal base64 data at input byte 4"},      // padding of a full quantum
      {"Zm 9v", "illegal base64 data at input byte 2"},      // a space is not a line break
      {"Zm9-", "illegal base64 data at input byte 3"},       // URL alphabet
      {"Zh==", "illegal base64 data at input byte 1"},       // nonzero bits after the last byte
      {"Zm9=", "illegal base64 data at input byte 2"},       // the same with one pad
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " decoded to " << *got;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pelmo::textutil
