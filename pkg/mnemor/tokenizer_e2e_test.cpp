// Runs Debian's Python jieba over a large generated corpus and compares its
// search-mode segments with ours, text by text. Needs /usr/bin/python3 with
// the jieba module (python3-jieba); skipped without it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/mnemor/segmenter.h"
#include "pkg/testkit/peers.h"

namespace pelmo::mnemor {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Each word is dumped as a JSON string in brackets, so white space and control characters stay
// visible and the borders between segments are clear: the words "a" and CR LF print as
// ["a"]["\r\n"] on one line.
std::string Show(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + nlohmann::json(w).dump() + "]";
  return out;
}

// Texts built from pieces that each exercise one part of the segmenter:
// real sentences (dictionary route), runs of common characters the
// dictionary may not join (the model), rare and unassigned ideographs (the
// model's impossible-event scores and their tie-breaking), ASCII words,
// numbers and symbols (the block rules), and everything the dictionary pass
// leaves to single characters.
class CorpusGenerator {
 public:
  // The sentences are decoded once here, so later slices are cut between code points and can never
  // split a UTF-8 sequence.
  explicit CorpusGenerator(uint32_t seed) : rng_(seed) {
    std::ifstream in(PELMO_MNEMOR_TESTDATA "/segmenter_corpus.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) sentences_.push_back(DecodeUtf8(line));
  }

  // Pieces are joined without a separator, so the segmenter also meets borders that no single
  // piece contains. A sentence slice can be empty, so a whole text can be empty too.
  std::string Text() {
    std::u32string text;
    const int pieces = Uniform(1, 24);
    for (int i = 0; i < pieces; ++i) text += Piece();
    return EncodeUtf8(text);
  }

 private:
  // Both bounds are inclusive. Every draw advances the one generator, so adding, removing or
  // reordering a draw changes the texts that follow it. How the distribution maps the generator's
  // output is left to the standard library, so one seed need not give the same corpus everywhere.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    // The list must not be empty, since the upper bound is size - 1. The result refers into the
    // list, which therefore has to outlive its use; the lists passed here are static or a member.
    return v[static_cast<size_t>(Uniform(0, static_cast<int>(v.size()) - 1))];
  }

  std::u32string Chars(std::u32string_view pool, int lo, int hi) {
    std::u32string out;
    const int n = Uniform(lo, hi);
    for (int i = 0; i < n; ++i) out.push_back(pool[static_cast<size_t>(Uniform(0, static_cast<int>(pool.size()) - 1))]);
    return out;
  }

  // Both ends of the code point range can be drawn, and nothing checks whether a drawn code point
  // is assigned.
  std::u32string Range(char32_t lo, char32_t hi, int min_len, int max_len) {
    std::u32string out;
    const int n = Uniform(min_len, max_len);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(Uniform(static_cast<int>(lo), static_cast<int>(hi))));
    return out;
  }

  std::u32string Piece() {
    static const std::u32string_view kCommon =
        U"的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过"
        U"家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从知使全明工长"
        U"王李张刘陈杨赵黄周吴徐孙胡朱高林何郭马罗梁宋郑谢韩唐冯于董萧程曹袁邓许傅沈曾彭吕苏卢蒋蔡贾丁魏薛叶阎余潘";
    static const std::u32string_view kAscii = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static const std::u32string_view kSymbols = U"+#&._%-";
    static const std::vector<std::u32string> kWords = {
        U"error", U"Handling", U"API", U"v2.3.1", U"3.14", U"50%", U"12.5%", U"1.2.3", U"c++", U"C#", U"AT&T",
        U"T恤", U"U盘", U"4S店", U"e-mail", U"user_name", U"x86_64", U"a.b", U"..", U"%%", U"-1", U"3.", U".5"};
    static const std::vector<std::u32string> kSpaces = {U" ", U"  ", U"\t", U"\r\n", U"\r", U"\n", U"\u3000",
                                                         U"\u00A0", U"\u2003", U"\x1C", U"\r\r\n", U"\v"};
    static const std::u32string_view kPunct = U"，。！？：；“”（）《》、…—·「」,.!?;:()[]{}'\"/\\|@$^*=~`<>";
    static const std::u32string_view kOther =
        U"😀🚀✓①Ⅻ²ＡＢＣ１２３カタカナひらがな한국어ПриветαβγéüßÆ\uFFFD\u0301\u200B";

    // Twelve equally likely outcomes: the shared labels give sentence slices 3 in 12 and runs of
    // common characters 2 in 12, while each remaining kind gets 1 in 12.
    switch (Uniform(0, 11)) {
      case 0:
      case 1:
      case 2: {  // a slice of a real sentence
        const auto& s = Pick(sentences_);
        // The start may equal the length, which gives an empty slice. With 20 code points and a =
        // 5, b is drawn from 5 to min(20, 35) = 20; a slice never exceeds 30 code points.
        const int a = Uniform(0, static_cast<int>(s.size()));
        const int b = Uniform(a, std::min(static_cast<int>(s.size()), a + 30));
        return s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
      }
      case 3:
      case 4:
        return Chars(kCommon, 1, 12);
      case 5:
        return Range(0x4E00, 0x9FD5, 1, 8);  // anywhere in the model's range, rare characters included
      case 6:
        // The first range straddles U+9FD5, the upper end used in the case above, so one piece can
        // hold characters from both sides of that border.
        return Uniform(0, 1) ? Range(0x9FD0, 0x9FFF, 1, 4) : Range(0x3400, 0x4DBF, 1, 3);
      case 7:
        return Uniform(0, 1) ? Pick(kWords) : Chars(kAscii, 1, 8) + (Uniform(0, 2) == 0 ? Chars(kSymbols, 1, 2) : U"");
      case 8:
        return Pick(kSpaces);
      case 9:
        return Chars(kPunct, 1, 3);
      case 10:
        return Chars(kOther, 1, 4) + (Uniform(0, 3) == 0 ? U"\U00020000\U0002A6D6" : U"");
      default:
        // Ideographs, ASCII characters and at most one symbol touch directly here, which puts
        // script changes inside what may be one word.
        return Chars(kCommon, 1, 3) + Chars(kAscii, 1, 3) + Chars(kSymbols, 0, 1) + Chars(kCommon, 1, 3);
    }
  }

  std::mt19937 rng_;
  std::vector<std::u32string> sentences_;
};

TEST(TokenizerE2ETest, SegmenterMatchesPythonJiebaOnGeneratedCorpus) {
  // The cheap file check comes first; only when it passes is Python started, to see whether the
  // module can be imported.
  if (access(kPython, X_OK) != 0 ||
      std::system((std::string(kPython) + " -c 'import jieba' >/dev/null 2>&1").c_str()) != 0) {
    PELMO_MISSING_PEER() << kPython << " with the jieba module (python3-jieba) is not installed";
  }
  auto seg = Segmenter::Builtin();
  ASSERT_TRUE(seg) << seg.error().Text();

  // The process id keeps runs that share a temporary directory from overwriting each other's
  // files.
  const std::string dir = ::testing::TempDir() + "/tokenizer_e2e_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string in_path = dir + "/corpus.jsonl";
  const std::string out_path = dir + "/expected.jsonl";
  const std::string err_path = dir + "/python.err";

  // The seed is fixed so that a mismatch can be reproduced by running the test again.
  CorpusGenerator gen(20240531);
  std::vector<std::string> texts;
  {
    // The stream lives in its own block, so it is flushed and closed before Python opens the file.
    // JSON escapes line breaks inside a text, which keeps one text per line and lets line numbers
    // pair the two files.
    std::ofstream in(in_path, std::ios::binary);
    for (int i = 0; i < 5000; ++i) {
      texts.push_back(gen.Text());
      in << nlohmann::json(texts.back()).dump() << "\n";
    }
  }
  const std::string cmd = std::string(kPython) + " '" PELMO_MNEMOR_TESTDATA "/segmenter_expected.py' '" + in_path +
                          "' '" + out_path + "' 2>'" + err_path + "'";
  // A failure here leaves the test at once, before the cleanup at the end, so the error file named
  // in the message is still there to read.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "reference run failed; see " << err_path;

  std::ifstream out(out_path, std::ios::binary);
  std::string line;
  size_t i = 0, failures = 0;
  while (std::getline(out, line)) {
    // Stops before texts[i] would run past the end when the reference wrote too many lines; too
    // few lines are caught by the count after the loop.
    ASSERT_LT(i, texts.size());
    const auto want = nlohmann::json::parse(line).get<std::vector<std::string>>();
    const auto got = (*seg)->CutForSearch(texts[i]);
    // The counter moves only on a mismatch, and the first ten are printed in full. With 25
    // mismatches there are ten messages, and the final check reports 25.
    if (got != want && ++failures <= 10) {
      ADD_FAILURE() << "text " << i << ": " << nlohmann::json(texts[i]).dump() << "\n got: " << Show(got)
                    << "\nwant: " << Show(want);
    }
    ++i;
  }
  EXPECT_EQ(i, texts.size());
  EXPECT_EQ(failures, 0u);
  // With an error code argument, a failed removal neither throws nor fails the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pelmo::mnemor
