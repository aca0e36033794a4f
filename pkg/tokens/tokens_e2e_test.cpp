// Compares our cl100k_base ids with js-tiktoken's on text generated afresh
// for every run: a random mix of prose, code, CJK, emoji, white-space runs,
// digits, contractions, random code points and ill-formed UTF-8. The seed is
// printed; PELMO_TOKENS_SEED=<n> replays a run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/testkit/testkit.h"
#include <utf8proc.h>

#include "pkg/tokens/split.h"
#include "pkg/tokens/tokens.h"
#include "pkg/testkit/testkit.h"
#include "pkg/testkit/peers.h"

namespace pelmo::tokens {
namespace {

namespace fs = std::filesystem;

// Picks the UTF-8 length from the size of cp: below 0x80 one byte, below 0x800 two, below 0x10000
// three, otherwise four. For example, 0x4E2D gives 0xE0|4, 0x80|0x38, 0x80|0x2D, which is E4 B8
// AD. Nothing is checked, so a surrogate would come out as ill-formed bytes; callers must not pass
// one.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Every random choice draws from the single rng_, so a text depends on the seed and on all draws
// before it. Adding, removing or reordering a Pick changes what an old seed produces, and so may
// another standard library, since the results of uniform_int_distribution are
// implementation-defined.
class CorpusGenerator {
 public:
  explicit CorpusGenerator(uint64_t seed) : rng_(seed) {}

  std::string Document(size_t approx_bytes) {
    std::string doc;
    // The size is tested only between fragments, so a document is at least approx_bytes long and
    // usually somewhat longer. Fragments are joined without a separator, which lets pieces form
    // across their borders.
    while (doc.size() < approx_bytes) {
      // Values run from 0 to 10 and the default takes 10, so prose gets two chances in eleven and
      // each other kind one.
      switch (Pick(11)) {
        case 0: Prose(&doc); break;
        case 1: Code(&doc); break;
        case 2: Cjk(&doc); break;
        case 3: Emoji(&doc); break;
        case 4: WhiteSpace(&doc); break;
        case 5: Digits(&doc); break;
        case 6: Contractions(&doc); break;
        case 7: AnyCodePoints(&doc); break;
        case 8: IllFormed(&doc); break;
        case 9: LongRun(&doc); break;
        default: Prose(&doc); break;
      }
    }
    return doc;
  }

 private:
  // Both bounds are inclusive, hence n - 1. n must be at least 1, because 0 would wrap to the
  // largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Returns a reference into items. Callers that pass a temporary vector must use the result
  // within the same full expression, as the appends below do.
  template <typename T>
  const T& OneOf(const std::vector<T>& items) { return items[Pick(items.size())]; }

  void Prose(std::string* out) {
    static const std::vector<std::string> words = {
        "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "I", "you", "token", "Model",
        "context", "window", "naïve", "café", "résumé", "Straße", "HTTP", "JSON", "can't", "won't",
        "it's", "they're", "we've", "I'm", "she'll", "he'd", "O'Brien", "rock'n'roll", "e-mail"};
    // Repeated entries act as weights: a plain space is three of the twelve.
    static const std::vector<std::string> seps = {" ", " ", " ", ", ", ". ", "; ", "! ", "? ", " — ", "\n", "\n\n", ": "};
    for (size_t n = 3 + Pick(30); n > 0; --n) {
      std::string w = OneOf(words);
      // Works byte by byte, so in the default "C" locale only ASCII letters change and "café"
      // becomes "CAFé". The cast matters because toupper is undefined for negative values other
      // than EOF.
      if (Pick(6) == 0) for (char& c : w) c = char(toupper(static_cast<unsigned char>(c)));
      *out += w;
      *out += OneOf(seps);
    }
  }

  void Code(std::string* out) {
    static const std::vector<std::string> lines = {
        "int main(int argc, char** argv) {", "  return 0;", "}", "\tif (x != nullptr && x->ok()) {",
        "def f(a, b=None):", "    return [i ** 2 for i in range(a)]", "const y = obj?.field ?? {};",
        "#include <vector>", "// comment with trailing spaces   ", "SELECT * FROM t WHERE id = 42;",
        "fn main() { println!(\"{:?}\", v); }", "    x += 1;  /* 0xFF */", "}}}})));", "<div class=\"a\">",
        "camelCaseIdentifierName = snake_case_name + CONSTANT_VALUE;", "$ ls -la | grep '\\.cpp$'"};
    // An ending may already carry indentation, which then merges with that of the next line. After
    // "}\n", six spaces before "return" must split into five spaces and " return".
    static const std::vector<std::string> ends = {"\n", "\r\n", "\n\n", "\n    ", "\n\t\t"};
    for (size_t n = 1 + Pick(8); n > 0; --n) {
      *out += std::string(Pick(3) * 2, ' ');
      *out += OneOf(lines);
      *out += OneOf(ends);
    }
  }

  void Cjk(std::string* out) {
    static const std::vector<uint32_t> punct = {0x3002, 0xFF0C, 0x3001, 0xFF01, 0xFF1F, 0x300C, 0x300D, 0x201C, 0x201D};
    for (size_t n = 1 + Pick(60); n > 0; --n) {
      const size_t r = Pick(20);
      if (r == 0) {
        AppendUtf8(out, OneOf(punct));
      } else if (r == 1) {
        AppendUtf8(out, 0x3040 + uint32_t(Pick(0x60)));  // kana
      } else if (r == 2) {
        // 11172 syllables reach exactly 0xD7A3, the end of the Hangul shortcut in PeekAt.
        AppendUtf8(out, 0xAC00 + uint32_t(Pick(11172)));  // Hangul
      } else {
        // Seventeen of twenty draws land here, covering 0x4E00 to 0x9FFF, the same block that
        // PeekAt treats as letters without a lookup.
        AppendUtf8(out, 0x4E00 + uint32_t(Pick(0x5200)));
      }
    }
  }

  void Emoji(std::string* out) {
    static const std::vector<std::string> extras = {"\xE2\x80\x8D", "\xEF\xB8\x8F", "\xF0\x9F\x8F\xBD", "\xE2\x83\xA3"};
    for (size_t n = 1 + Pick(6); n > 0; --n) {
      AppendUtf8(out, 0x1F300 + uint32_t(Pick(0x700)));
      if (Pick(3) == 0) *out += OneOf(extras);
      if (Pick(4) == 0) *out += " ";
    }
  }

  void WhiteSpace(std::string* out) {
    // 0x85 and 0x200B are not white space to the Splitter, so they cut a run in two and test that
    // boundary.
    static const std::vector<uint32_t> ws = {' ', ' ', ' ', '\t', '\n', '\r', '\v', '\f', 0xA0, 0x3000, 0x2028,
                                             0xFEFF, 0x85, 0x2003, 0x200B, 0x1680};
    // The length is drawn once: one time in four from 1 to 200, otherwise from 1 to 8.
    for (size_t n = 1 + Pick(Pick(4) == 0 ? 200 : 8); n > 0; --n) AppendUtf8(out, OneOf(ws));
    // A visible character after the run exercises the look-ahead case, where the last white-space
    // character is held back from the run.
    if (Pick(2) == 0) *out += OneOf(std::vector<std::string>{"x", "(", "1", "é", "中", "'s"});
  }

  void Digits(std::string* out) {
    // Multi-byte numbers check that groups of three count code points, not bytes. A run of seven
    // splits as 3, 3 and 1 whatever its byte length.
    static const std::vector<uint32_t> other_numbers = {0xFF11, 0x0663, 0x0967, 0xB2, 0xBD, 0x2163, 0x2460, 0x1D7CE};
    for (size_t n = 1 + Pick(5); n > 0; --n) {
      for (size_t k = 1 + Pick(12); k > 0; --k) {
        if (Pick(5) == 0) {
          AppendUtf8(out, OneOf(other_numbers));
        } else {
          out->push_back(char('0' + Pick(10)));
        }
      }
      *out += OneOf(std::vector<std::string>{" ", ".", ",", "", "px", "\n", "-"});
    }
  }

  void Contractions(std::string* out) {
    // Mixes real contractions with near misses such as a lone "r" or "x", which must fall through
    // to the other rules.
    static const std::vector<std::string> tails = {"s", "S", "t", "T", "re", "RE", "rE", "Re", "ve", "VE", "m",
                                                   "M", "ll", "LL", "lL", "d", "D", "x", "\xC5\xBF", "r", "l", "'", ""};
    for (size_t n = 1 + Pick(6); n > 0; --n) {
      // A space in front changes the result: " 's" splits into " '" and "s", because the space
      // takes the apostrophe before the contraction rule can see it.
      if (Pick(2) == 0) *out += OneOf(std::vector<std::string>{"we", "don", "I", " ", "x", "1"});
      *out += "'";
      *out += OneOf(tails);
      if (Pick(2) == 0) *out += OneOf(std::vector<std::string>{"ab", " ", "\n", "'", "9"});
    }
  }

  // Code points assigned in Unicode 15.0 (utf8proc's tables), so that any
  // node release since version 20 classes them as we do.
  void AnyCodePoints(std::string* out) {
    // The header has no decrement: a rejected code point is drawn again and does not count towards
    // n.
    for (size_t n = 1 + Pick(20); n > 0;) {
      uint32_t cp;
      switch (Pick(3)) {
        // The three cases match the two-, three- and four-byte lengths, so each length is tried
        // equally often before rejection.
        case 0: cp = 0x80 + uint32_t(Pick(0x780)); break;
        case 1: cp = 0x800 + uint32_t(Pick(0xF800)); break;
        default: cp = 0x10000 + uint32_t(Pick(0x100000)); break;
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (utf8proc_category(utf8proc_int32_t(cp)) == UTF8PROC_CATEGORY_CN) continue;
      AppendUtf8(out, cp);
      --n;
    }
  }

  void IllFormed(std::string* out) {
    // The number of replacements differs by entry: "\xE4\xB8" cut short is one maximal subpart,
    // while "\xE0\x80\x80" gives three. Neighbours can also combine, as "\xE4\xB8" followed by
    // "\x80" is a well-formed character.
    static const std::vector<std::string> bad = {"\x80", "\xBF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                                                 "\xF4\x90\x80\x80", "\xFF", "\xE4\xB8", "\xF0\x9F\x98", "\xC3"};
    for (size_t n = 1 + Pick(4); n > 0; --n) {
      *out += OneOf(bad);
      if (Pick(2) == 0) *out += OneOf(std::vector<std::string>{"a", " ", "\n", "'s", "\xE4\xB8\xAD"});
    }
  }

  void LongRun(std::string* out) {
    // Gives 50 to 649. The multi-byte cases divide n by their bytes per character, so runs stay of
    // similar byte length.
    const size_t n = 50 + Pick(600);
    switch (Pick(4)) {
      case 0:
        for (size_t i = 0; i < n; ++i) out->push_back(char('a' + Pick(26)));
        break;
      case 1:
        *out += std::string(n, OneOf(std::vector<char>{'=', '-', '*', '#', ' '}));
        break;
      case 2:
        for (size_t i = 0; i < n / 3; ++i) AppendUtf8(out, 0x4E00 + uint32_t(Pick(0x5200)));
        break;
      default:
        for (size_t i = 0; i < n / 2; ++i) AppendUtf8(out, 0x430 + uint32_t(Pick(32)));
        break;
    }
  }

  std::mt19937_64 rng_;
};

bool NodeAvailable() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// A failed run yields an empty string, which the test then reports as too few results.
std::string RunCapture(const std::string& command) {
  auto run = testkit::RunChild({"/bin/sh", "-c", command}, "", std::chrono::seconds(240));
  return run ? run->out : std::string();
}

TEST(TokensE2ETest, MatchesJsTiktokenOnFreshRandomText) {
  const fs::path peers = PELMO_PEERS_DIR;
  if (!fs::exists(peers / "node_modules" / "js-tiktoken")) {
    PELMO_MISSING_PEER() << "js-tiktoken is not installed in " << peers << " (run scripts/setup)";
  }
  if (!NodeAvailable()) PELMO_MISSING_PEER() << "node is not on PATH";

  const uint64_t seed = pelmo::testkit::TestSeed("PELMO_TOKENS_SEED", 20240229);
  SCOPED_TRACE("PELMO_TOKENS_SEED=" + std::to_string(seed));

  // mkdtemp overwrites the trailing X characters in place, so dir may be taken from tmpl only
  // after the call.
  std::string tmpl = (fs::temp_directory_path() / "pelmo-tokens-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  CorpusGenerator gen(seed);
  std::vector<std::string> docs;
  std::string command = "PELMO_PEERS_DIR='" + peers.string() + "' node '" +
                        (fs::path(PELMO_TOKENS_TESTDATA) / "gen_expected.mjs").string() + "'";
  for (int i = 0; i < 24; ++i) {
    // Sizes grow from about 2000 to 11200 bytes. The file arguments follow the order of docs,
    // which is how results are matched later.
    docs.push_back(gen.Document(2000 + size_t(i) * 400));
    const fs::path file = dir / ("doc" + std::to_string(i) + ".bin");
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // node starts.
    std::ofstream(file, std::ios::binary) << docs.back();
    command += " '" + file.string() + "'";
  }
  // Error output is merged in so that the assertions below can show it; a stray message also takes
  // the place of a result line.
  const std::string output = RunCapture(command + " 2>&1");

  size_t line_start = 0;
  size_t compared = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Expects one newline-terminated JSON line for each document.
    const size_t nl = output.find('\n', line_start);
    ASSERT_NE(nl, std::string::npos) << "reference gave too few results:\n" << output.substr(0, 2000);
    // The final false turns off exceptions, so bad JSON arrives as a discarded value.
    const auto ref = nlohmann::json::parse(output.substr(line_start, nl - line_start), nullptr, false);
    ASSERT_FALSE(ref.is_discarded()) << "not JSON from the reference:\n" << output.substr(0, 2000);
    line_start = nl + 1;

    const std::vector<uint32_t> want = ref["ids"].get<std::vector<uint32_t>>();
    const std::vector<uint32_t> got = *Encode(docs[i]);
    EXPECT_EQ(Estimate(docs[i]), ref["count"].get<int>()) << "doc " << i;
    if (got != want) {
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      const Encoder& enc = **Cl100k();
      auto context = [&](const std::vector<uint32_t>& ids) {
        // Shows up to three tokens before the mismatch and four from it on: at = 10 gives tokens 7
        // to 13. If one list is a prefix of the other, at equals its size and the slice just ends
        // there.
        const size_t from = at >= 3 ? at - 3 : 0;
        const size_t to = std::min(ids.size(), at + 4);
        // A slice of tokens may begin or end inside a character, and dump would throw on such
        // bytes without the replace handler.
        return nlohmann::json(*enc.Decode(std::vector<uint32_t>(ids.begin() + long(from), ids.begin() + long(to))))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      };
      ADD_FAILURE() << "doc " << i << " (" << (dir / ("doc" + std::to_string(i) + ".bin")).string()
                    << ") differs at token " << at << ": ours " << context(got) << " reference " << context(want);
      continue;
    }
    ++compared;
  }
  // compared counts only documents whose ids matched. A failed ASSERT returns earlier and so
  // leaves the directory too.
  if (compared == docs.size()) fs::remove_all(dir);  // kept for inspection on failure
}

}  // namespace
}  // namespace pelmo::tokens
