#include "pkg/llm/providers/common/body_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/llm/providers/common/wire.h"

namespace pelmo::providers::common {
namespace {

using J = nlohmann::ordered_json;

// What the tree dump writes for a string value.
std::string TreeString(const std::string& s) { return Dump(J(s)); }

std::string WriterString(const std::vector<std::string>& pieces) {
  std::string out;
  JsonWriter w(out);
  w.BeginString();
  for (const auto& p : pieces) w.StringPiece(p);
  w.EndString();
  return out;
}

// Each row is a fault a hand-written escaper makes easily: the tree dump is
// the reference, so the body's bytes stay what they were.
TEST(JsonWriterTest, StringsMatchTheTreeDump) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "hello world"},
      {"quotes and backslashes", R"(a "b" \c\)"},
      {"short escapes", "\b\t\n\f\r"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1a\x1f", 4)},
      {"delete is not escaped", "\x7f"},
      {"slash is not escaped", "a/b"},
      {"two-byte", "caf\xc3\xa9"},
      {"three-byte", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"four-byte", "\xf0\x9f\x98\x80"},
      {"line separators kept raw", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"lone continuation", "a\x80z"},
      {"overlong two-byte lead", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"encoded surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"invalid lead bytes", "\xf5\xff\xfe"},
      {"sequence broken by ASCII", "\xe4\xbdX"},
      {"sequence broken by a new lead", "\xe4\xbd\xe4\xbd\xa0"},
      {"cut at the end", "ok\xf0\x9f\x98"},
      {"lone lead at the end", "ok\xc3"},
      {"control after a broken sequence", "\xe4\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriterString({c.text}), TreeString(c.text)) << c.name;
  }
}

// Random byte strings from an alphabet of the bytes where UTF-8 validity
// turns, whole and cut into pieces at every point: a sequence split across
// pieces must come out as if the text were one.
TEST(JsonWriterTest, RandomBytesMatchTheTreeDumpWholeAndInPieces) {
  const unsigned char alphabet[] = {'a',  '"',  '\\', '\n', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                    0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1,
                                    0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<size_t> length(0, 10);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s += static_cast<char>(alphabet[pick(rng)]);
    const std::string want = TreeString(s);
    ASSERT_EQ(WriterString({s}), want) << "round " << round;
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      ASSERT_EQ(WriterString({s.substr(0, cut), "", s.substr(cut)}), want) << "round " << round << " cut " << cut;
    }
    if (s.size() >= 2) {
      std::vector<std::string> bytes;
      for (char ch : s) bytes.emplace_back(1, ch);
      ASSERT_EQ(WriterString(bytes), want) << "round " << round << " byte by byte";
    }
  }
}

TEST(JsonWriterTest, ShapesMatchTheTreeDump) {
  const J tree = J{{"model", "m\n"},
                   {"messages", J::array({J{{"role", "user"}, {"content", "hi"}}, J::object(), J::array()})},
                   {"n", -42},
                   {"flag", false},
                   {"none", nullptr},
                   {"small", J{{"t", Float32Value(0.7f)}, {"list", {1, 2}}}}};
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("model");
  w.String("m\n");
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.BeginString();
  w.StringPiece("h");
  w.StringPiece("i");
  w.EndString();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("n");
  w.Int(-42);
  w.Key("flag");
  w.Bool(false);
  w.Key("none");
  w.Null();
  w.Key("small");
  w.Value(tree["small"]);
  w.EndObject();
  EXPECT_EQ(out, Dump(tree));
}

}  // namespace
}  // namespace pelmo::providers::common
